// The listener behind --print. The command uses only the library's public
// interface, whose one way to compose a message is to send it; so --print
// sends it to this minimal SMTP receiver on a loopback port inside the same
// process, which writes the message text out as it arrives instead of
// delivering it. No server outside the process is contacted, and the text is
// byte for byte what an SMTP server receiving this mail would store.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "handles.h"

namespace kivosmtp::tool {

// How the message went to the output.
struct CaptureResult {
    bool complete = false;  // the end of the data arrived and all of the text was written
    int writeError = 0;     // errno of a failed write to the output; 0 when none failed
};

class CaptureListener {
public:
    // Binds 127.0.0.1 on a free port and starts receiving in a thread, which
    // writes the message text, dot-stuffing undone, to `out` a block at a
    // time while the library sends it. Only a connection from a socket of
    // this process is served.
    explicit CaptureListener(int out);
    ~CaptureListener();
    CaptureListener(const CaptureListener &) = delete;
    CaptureListener &operator=(const CaptureListener &) = delete;

    int port() const { return port_; }

    // Stops the receiver, waits for its thread and says how the text went.
    CaptureResult Finish();

private:
    void Run();
    void Serve(int fd);

    int out_;
    UniqueFd listener_;
    UniqueFd stopRead_, stopWrite_;
    int port_ = 0;
    // Taken before the thread starts, so that it cannot fail for want of them.
    std::unique_ptr<char[]> readBuffer_, outBuffer_;
    CaptureResult result_;
    std::thread thread_;
};

}  // namespace kivosmtp::tool
