// A scripted SMTP peer for tests (tests/peers/scripted_smtp.py): give it a
// transcript of a few lines, point the client at port(), then read what the
// client sent and whether the transcript played to the end.
//
//   kivotest::ScriptedServer server("reply 220 hi\nexpect EHLO\nreply 250 ok\n");
//   ... connect to server.port() and talk ...
//   EXPECT_EQ(server.Finish(), 0) << server.Report();
//   EXPECT_EQ(server.Received(), "EHLO me\r\n");
//
// The transcript format is described at the top of scripted_smtp.py. A
// transcript with a "tls" step is served with the test authority's server
// certificate unless other certificate files are given.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace kivotest {

struct ScriptedServerOptions {
    std::string host = "127.0.0.1";  // or "::1"
    int port = 0;                    // 0: a free port
    std::string certFile, keyFile;   // empty: the test CA's server.pem when needed
    int connections = 1;             // connections served one after the other
    double timeoutSeconds = 30;      // the peer's own bound on waiting for the client
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::string_view transcript, ScriptedServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool ready() const { return peer_->ready(); }
    int port() const { return peer_->port(); }

    // Waits for the peer to play its transcript to the end; returns its exit
    // status: 0 when every connection played through, 1 when one stopped
    // (mismatch, client gone, time-out), -1 when it is still running.
    int Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The peer's report lines ("OK" or why a play stopped), after Finish.
    const std::string &Report();
    // Every byte the client has sent so far, over all connections.
    std::string Received() const;

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
    std::string report_;
    bool exited_ = false;
    bool reportRead_ = false;
};

}  // namespace kivotest
