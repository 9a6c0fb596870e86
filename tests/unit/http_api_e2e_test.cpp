// End to end through KIVOSMTPSendEmail with the built-in API host names and
// the production trust settings. A forked child enters private mount and
// network namespaces, where /etc/hosts points both API hosts at the
// namespace's own loopback, the system CA bundle is the test CA, and the
// test server listens on port 443. Nothing of this reaches the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detail/last_error.h"
#include "kivosmtp.h"
#include "support/https_api_peer.h"
#include "support/log_capture.h"
#include "support/namespaces.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using kivosmtp::detail::gszLastError;
using kivotest::ApiServerArgs;
using kivotest::MailRequest;
using kivotest::PeerProcess;
using kivotest::ReadFile;
using kivotest::ReadRecords;
using kivotest::TempDir;
using kivotest::TestCa;
using kivotest::WriteFile;

// Goes out as the bearer token in the sends below and is then searched for in the captured log, so
// it must be a string that cannot turn up there by chance.
constexpr char kToken[] = "ya29.end-to-end-Zq8";
// Has to differ from 0 and 1, the other codes RunInNamespaces returns, because the parent turns
// exactly this one into a skipped test.
constexpr int kSkipped = 77;
// A bind mount needs an existing target, so on a system without this file the mount fails and the
// test is skipped.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The callback carries no context argument, so the count lives in a global. The child updates its
// own copy after the fork, which is why the number travels back through the result file.
int gCallbacks = 0;
void CountCallback(const char *) { ++gCallbacks; }

// Filled in by the parent before the fork. These files are the channel between the two processes:
// the child and its servers write records and the result, and the parent reads them after waitpid.
struct Paths {
    std::string hosts, records, refusedRecords, uploadRecords, attachment, result;
};

// The namespace side, run in the forked child. Writes one line per send to
// the result file: "<label> <result> <callbacks> <last-error text>".
int RunInNamespaces(const Paths &paths) {
    // Each step runs only while the text is still empty, so the first failure is the one reported
    // and nothing later runs on a half-built set-up.
    std::string step = kivotest::EnterNamespaces(CLONE_NEWNS | CLONE_NEWNET);
    // A new mount namespace may inherit shared propagation. Making the whole tree private first
    // keeps the two bind mounts below from spreading back to the host.
    if (step.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        step = std::string("private mounts: ") + std::strerror(errno);
    if (step.empty() && mount(paths.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        step = std::string("bind mount over /etc/hosts: ") + std::strerror(errno);
    // Certificate checking stays on: the library loads its usual bundle path, and in this
    // namespace that path holds the CA that signed the test server's certificate.
    if (step.empty() && mount(TestCa::Get().caCert.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
        step = std::string("bind mount over ") + kSystemBundle + ": " + std::strerror(errno);
    if (step.empty()) step = kivotest::BringLoopbackUp();
    // A failed set-up step means the machine does not allow the test, not that the code is broken.
    // The reason goes to the result file for the parent's skip message.
    if (!step.empty()) {
        WriteFile(paths.result, step);
        return kSkipped;
    }

    // libcurl honours proxy variables; the namespace's server must be reached directly.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    // Declared before the servers and kept until the end, so the token check in the last line
    // covers all five sends.
    kivotest::LogCapture log;
    std::ostringstream out;
    const auto send = [&](const char *label, int32_t authType, bool large = false) {
        MailRequest request(authType, kToken);
        if (large) request.Attach(paths.attachment);
        // Both values are reset before the send, so a line shows only what this call did. A clean
        // success gives "gmail 0 0 ", with a trailing space because the error text is empty.
        gCallbacks = 0;
        gszLastError[0] = '\0';
        const int32_t result = KIVOSMTPSendEmail(request.get(), CountCallback);
        out << label << ' ' << result << ' ' << gCallbacks << ' ' << gszLastError << '\n';
    };
    {
        // The braces end this server's lifetime before the next block asks for the same port 443.
        PeerProcess server(ApiServerArgs(paths.records, {"--port", "443"}));
        if (!server.ready()) {
            WriteFile(paths.result, "the API server did not start on port 443");
            return 1;
        }
        send("gmail", AUTH_GMAIL_OAUTH);
        send("graph", AUTH_GRAPH_OAUTH);
    }
    {
        // The refusing server records into its own directory, so its request can be told apart
        // from the two accepted ones.
        PeerProcess server(
            ApiServerArgs(paths.refusedRecords, {"--port", "443", "--status", "401", "--body", "denied"}));
        if (!server.ready()) {
            WriteFile(paths.result, "the refusing API server did not start on port 443");
            return 1;
        }
        send("graph-refused", AUTH_GRAPH_OAUTH);
    }
    {
        // Messages over each service's one-request size take its upload path.
        PeerProcess server({"/usr/bin/python3", kivotest::SourcePath("tests/peers/mail_api_server.py"),
                            "--cert", TestCa::Get().serverCert, "--key", TestCa::Get().serverKey,
                            "--record-dir", paths.uploadRecords, "--port", "443"});
        if (!server.ready()) {
            WriteFile(paths.result, "the upload API server did not start on port 443");
            return 1;
        }
        send("gmail-upload", AUTH_GMAIL_OAUTH, true);
        send("graph-upload", AUTH_GRAPH_OAUTH, true);
    }
    out << "token-logged " << (log.AnyContains(kToken) ? 1 : 0) << '\n';
    WriteFile(paths.result, out.str());
    return 0;
}

// getline drops the line breaks, and a break at the very end adds no empty last element, so the
// expected list needs none.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HttpApiEndToEnd, SendEmailReachesTheBuiltInHostsThroughTheSystemTrustStore) {
    const TestCa &ca = TestCa::Get();  // made before the fork, removed by this process
    (void)ca;
    TempDir dir;
    const Paths paths{dir.File("hosts"),   dir.File("records"),    dir.File("refused"),
                      dir.File("uploads"), dir.File("report.bin"), dir.File("result")};
    ASSERT_EQ(mkdir(paths.records.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(paths.refusedRecords.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(paths.uploadRecords.c_str(), 0700), 0);
    WriteFile(paths.attachment, std::string(6 * 1024 * 1024, 'A'));  // 8 MB encoded: over both switches
    // Both API names share one loopback address, so the Host header in the records is what tells
    // the services apart later.
    WriteFile(paths.hosts, "127.0.0.1 localhost gmail.googleapis.com graph.microsoft.com\n");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves without unwinding or exit handlers, so the child neither deletes the temporary
    // files the parent still reads nor goes on running the test program.
    if (child == 0) _exit(RunInNamespaces(paths));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child died";
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "private mount and network namespaces are not available here ("
                     << ReadFile(paths.result) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(paths.result);

    EXPECT_EQ(Lines(ReadFile(paths.result)), (std::vector<std::string>{
                                                 "gmail 0 0 ",
                                                 "graph 0 0 ",
                                                 "graph-refused -1 1 Error: Server Response Code: 401",
                                                 "gmail-upload 0 0 ",
                                                 "graph-upload 0 0 ",
                                                 "token-logged 0",
                                             }));

    // The upload paths reached the built-in hosts' upload endpoints.
    std::vector<std::string> uploads;
    // Sixteen characters are enough to name the endpoint and leave out the parts that vary:
    // "/upload/gmail/v1" fits exactly, while "/v1.0/me/messages" loses its last letter.
    for (const auto &r : ReadRecords(paths.uploadRecords))
        uploads.push_back(r.method + " " + r.Header("Host") + " " + r.path.substr(0, 16));
    // The order matters too: two requests for the Gmail send, then five for the Graph send, whose
    // content goes out in two PUTs.
    EXPECT_EQ(uploads, (std::vector<std::string>{
                           "POST gmail.googleapis.com /upload/gmail/v1",
                           "PUT gmail.googleapis.com /upload/gmail/v1",
                           "POST graph.microsoft.com /v1.0/me/message",
                           "POST graph.microsoft.com /v1.0/me/message",
                           "PUT graph.microsoft.com /upload-session/",
                           "PUT graph.microsoft.com /upload-session/",
                           "POST graph.microsoft.com /v1.0/me/message",
                       }));

    auto records = ReadRecords(paths.records);
    // Appending the refused request last gives the order gmail, graph, graph-refused, which is the
    // order of the expected table.
    for (auto &refused : ReadRecords(paths.refusedRecords)) records.push_back(std::move(refused));
    // Must stop the test on a mismatch, because the loop indexes the three-row table by record
    // number.
    ASSERT_EQ(records.size(), 3u);
    struct Expected {
        const char *host, *path, *contentType, *bodyStart;
    };
    const Expected expected[] = {
        {"gmail.googleapis.com", "/gmail/v1/users/me/messages/send", "application/json", "{ \"raw\": \""},
        {"graph.microsoft.com", "/v1.0/me/sendMail", "text/plain", ""},
        {"graph.microsoft.com", "/v1.0/me/sendMail", "text/plain", ""},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].method, "POST");
        EXPECT_EQ(records[i].Header("Host"), expected[i].host);
        EXPECT_EQ(records[i].path, expected[i].path);
        EXPECT_EQ(records[i].Header("Content-type"), expected[i].contentType);
        EXPECT_EQ(records[i].Header("Authorization"), std::string("Bearer ") + kToken);
        // rfind with position 0 is a starts-with test. The empty start in the two Graph rows
        // matches anything, which is why the next check asks for a non-empty body.
        EXPECT_EQ(records[i].body.rfind(expected[i].bodyStart, 0), 0u);
        EXPECT_FALSE(records[i].body.empty());
    }
}

}  // namespace
