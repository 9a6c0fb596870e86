// The listener behind --print. The command uses only the library's public
// interface, whose one way to compose a message is to send it; so --print
// sends it to this minimal SMTP receiver on a loopback port inside the same
// process, which keeps the message text instead of delivering it. No server
// outside the process is contacted, and the text is byte for byte what an
// SMTP server receiving this mail would store.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "handles.h"

namespace kivosmtp::tool {

class CaptureListener {
public:
    // Binds 127.0.0.1 on a free port and starts receiving in a thread. Only a
    // connection from a socket of this process is served.
    CaptureListener();
    ~CaptureListener();
    CaptureListener(const CaptureListener &) = delete;
    CaptureListener &operator=(const CaptureListener &) = delete;

    int port() const { return port_; }

    // Stops the receiver and returns the message it took, dot-stuffing undone;
    // nothing when no complete message arrived.
    std::optional<std::string> Finish();

private:
    void Run();
    void Serve(int fd);

    UniqueFd listener_;
    UniqueFd stopRead_, stopWrite_;
    int port_ = 0;
    std::optional<std::string> message_;
    std::thread thread_;
};

}  // namespace kivosmtp::tool
