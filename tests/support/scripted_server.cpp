/*
 * Runs a Python SMTP peer on a transcript and hands the outcome back to the test. The constructor
 * writes the transcript and an empty record file into a temporary directory, then launches the
 * peer with both paths on its command line. Finish collects the exit status, and Report reads the
 * peer's output only once a status has been collected. Received reads the record file and does not
 * depend on that order.
 */
#include "support/scripted_server.h"

#include <sstream>
#include <vector>

#include "support/test_ca.h"

namespace kivotest {
namespace {

// The first word of a line must be exactly "tls": an indented "tls" or one before a CR counts,
// "tlsx" does not.
bool HasTlsStep(std::string_view transcript) {
    std::istringstream lines{std::string(transcript)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 3, "tls") == 0 &&
            (line.size() == start + 3 || line[start + 3] == ' ' || line[start + 3] == '\r'))
            return true;
    }
    return false;
}

}  // namespace

ScriptedServer::ScriptedServer(std::string_view transcript, ScriptedServerOptions options) {
    const std::string script = dir_.File("transcript");
    WriteFile(script, std::string(transcript));
    WriteFile(dir_.File("record"), "");
    std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/peers/scripted_smtp.py"),
                                     "--script",         script,
                                     "--record",         dir_.File("record"),
                                     "--host",           options.host,
                                     "--port",           std::to_string(options.port),
                                     "--connections",    std::to_string(options.connections),
                                     "--timeout",        std::to_string(options.timeoutSeconds)};
    // Certificate files given by the caller win, and a plain transcript does not trigger making
    // the test authority.
    if (options.certFile.empty() && HasTlsStep(transcript)) {
        const TestCa &ca = TestCa::Get();
        options.certFile = ca.serverCert;
        options.keyFile = ca.serverKey;
    }
    if (!options.certFile.empty()) {
        argv.insert(argv.end(), {"--cert", options.certFile, "--key", options.keyFile});
    }
    peer_ = std::make_unique<PeerProcess>(std::move(argv));
}

ScriptedServer::~ScriptedServer() = default;

int ScriptedServer::Finish(std::chrono::milliseconds timeout) {
    const int status = peer_->Wait(timeout);
    if (status >= 0) exited_ = true;
    return status;
}

const std::string &ScriptedServer::Report() {
    static const std::string kRunning = "(the peer has not finished)";
    if (!exited_) return kRunning;  // reading its output now would block
    // The output can be read from the peer once, so later calls return the kept text.
    if (!reportRead_) {
        report_ = peer_->ReadRest();
        reportRead_ = true;
    }
    return report_;
}

std::string ScriptedServer::Received() const { return ReadFile(dir_.File("record")); }

}  // namespace kivotest
