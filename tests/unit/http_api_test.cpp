// HTTPS API delivery against a real HTTPS server (Python's http.server with
// ssl and the test CA) on loopback: the request on the wire for both routes,
// the status handling, transfer failures, and the bearer token's secrecy.
#include "detail/http_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detail/compose.h"
#include "detail/http_client.h"
#include "detail/last_error.h"
#include "detail/raii.h"
#include "detail/send_settings.h"
#include "detail/smtp_message.h"
#include "support/https_api_peer.h"
#include "support/log_capture.h"
#include "support/message_bytes.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using kivosmtp::detail::ApiBody;
using kivosmtp::detail::Base64BlockSize;
using kivosmtp::detail::BuildApiBody;
using kivosmtp::detail::BuildMailMessage;
using kivosmtp::detail::CollectResponseBody;
using kivosmtp::detail::DeliverOverHttpApi;
using kivosmtp::detail::gszLastError;
using kivosmtp::detail::HttpAnswer;
using kivosmtp::detail::HttpApiSettings;
using kivosmtp::detail::HttpApiTestSettings;
using kivosmtp::detail::HttpCall;
using kivosmtp::detail::HttpHandle;
using kivosmtp::detail::kGmailSendUrl;
using kivosmtp::detail::kGraphSendUrl;
using kivosmtp::detail::kMaxResponseText;
using kivosmtp::detail::MallocPtr;
using kivosmtp::detail::PerformHttpCall;
using kivosmtp::detail::RESPONSE_BUFFER;
using kivosmtp::detail::SendSettings;
using kivosmtp::detail::SendViaHttpApi;
using kivotest::ApiServerArgs;
using kivotest::Base64;
using kivotest::Base64Decode;
using kivotest::kStandardAlphabet;
using kivotest::kUrlSafeAlphabet;
using kivotest::LogCapture;
using kivotest::MailRequest;
using kivotest::PeerProcess;
using kivotest::RandomBytes;
using kivotest::ReadRecords;
using kivotest::TempDir;
using kivotest::TestCa;
using kivotest::WithoutStamps;

// The fixture's TearDown looks for this text in the log, the last error and the callback texts, so
// tests that send with it get the secrecy check for free.
constexpr char kToken[] = "ya29.test-token-7Qx";
// Follows "Failed to execute request" when the failure was a time-out. Other transfer failures
// give that sentence alone.
constexpr char kNoAnswerInTime[] =
    ": the server did not answer in time (no connection, or under 1 KiB/s for the reply wait)";

// Keeps the texts in order of arrival, so comparing with a one-element vector checks both the
// wording and that the callback ran exactly once.
std::vector<std::string> gCallbacks;
void RecordCallback(const char *text) { gCallbacks.emplace_back(text); }

// What differs between the two services in these tests. With json set, the body is a JSON object
// around unpadded URL-safe base64; without it, the body is plain padded base64.
struct Route {
    const char *label;
    const char *builtInUrl;
    const char *contentType;
    bool json;
};
const Route kGmail = {"gmail", kGmailSendUrl, "application/json", true};
const Route kGraph = {"graph", kGraphSendUrl, "text/plain", false};

// The built-in URL's path on the loopback test server.
std::string LoopbackUrl(const Route &route, int port) {
    const std::string url = route.builtInUrl;
    const std::size_t path = url.find('/', std::strlen("https://"));
    return "https://127.0.0.1:" + std::to_string(port) + url.substr(path);
}

// Cuts the URL at the same place as LoopbackUrl, so the result can be compared with the path the
// server recorded.
std::string PathOf(const Route &route) {
    const std::string url = route.builtInUrl;
    return url.substr(url.find('/', std::strlen("https://")));
}

// Gives a test short time limits, trust in the test CA, a log capture and a record directory. The
// settings it changes are shared by the process, so SetUp saves them and TearDown puts them back.
class HttpApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the first change below, since the reference refers to the very settings
        // being saved.
        saved_ = HttpApiTestSettings();
        HttpApiSettings &settings = HttpApiTestSettings();
        settings.caFile = TestCa::Get().caCert.c_str();
        settings.connectTimeoutMs = 2000;
        settings.stallTimeoutS = 10;  // generous: a loaded test machine must not look like a stall
        gCallbacks.clear();
        gszLastError[0] = '\0';
        // libcurl honours proxy variables; the loopback server must be reached directly.
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }
    // Runs even when an assertion ended the test body early, so changed limits do not leak into
    // the next test and the token is checked on failing paths as well.
    void TearDown() override {
        HttpApiTestSettings() = saved_;
        // Whatever happened, the token was never logged or shown.
        EXPECT_FALSE(log_.AnyContains(kToken)) << log_.Dump();
        EXPECT_EQ(std::strstr(gszLastError, kToken), nullptr) << gszLastError;
        for (const std::string &text : gCallbacks) EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }

    // The server records into whatever directory records_ holds at this moment, so FreshRecords
    // has to be called before Start, not after.
    std::unique_ptr<PeerProcess> Start(std::vector<std::string> extra = {},
                                       const std::string &cert = TestCa::Get().serverCert,
                                       const std::string &key = TestCa::Get().serverKey) {
        auto peer =
            std::make_unique<PeerProcess>(ApiServerArgs(records_->path(), std::move(extra), cert, key));
        // An EXPECT, because gtest's ASSERT macros need a function returning void. A server that
        // failed to start is reported here and the test carries on.
        EXPECT_TRUE(peer->ready()) << "https_api_server.py did not start";
        return peer;
    }

    int32_t Send(MailRequest &request, const Route &route, int port, const char *scheme = "https") {
        std::string url = LoopbackUrl(route, port);
        url.replace(0, url.find(':'), scheme);
        return SendViaHttpApi(request.get(), RecordCallback, url.c_str(), route.contentType);
    }

    std::vector<kivotest::RecordedRequest> Records() const { return ReadRecords(records_->path()); }
    // Each server of a table row records into a directory of its own.
    void FreshRecords() { records_ = std::make_unique<TempDir>(); }

    // Held by pointer so that a loop can swap in an empty directory. The loops declare their
    // server inside the body, so it is gone before the next swap.
    std::unique_ptr<TempDir> records_ = std::make_unique<TempDir>();
    TempDir files_;
    LogCapture log_;
    HttpApiSettings saved_;
};

TEST_F(HttpApiTest, EachRoutePostsTheComposedMessageWithTheTokenInOrder) {
    // Random attachment bytes give "+" and "/" in the standard base64 text.
    const std::string attachment = files_.File("report.bin");
    kivotest::WriteFile(attachment, RandomBytes(3001, 7));

    for (const Route &route : {kGmail, kGraph}) {
        SCOPED_TRACE(route.label);
        FreshRecords();
        MailRequest request(route.json ? AUTH_GMAIL_OAUTH : AUTH_GRAPH_OAUTH, kToken);
        request.Attach(attachment);
        // Built from the same request as the one sent, but in a separate call, so the stamps of
        // the two messages can differ. The comparison below strips them from both sides.
        const MallocPtr<char> expected(BuildMailMessage(request.get()));
        ASSERT_NE(expected, nullptr);

        auto server = Start();
        ASSERT_EQ(Send(request, route, server->port()), 0) << gszLastError;
        EXPECT_TRUE(gCallbacks.empty());
        EXPECT_TRUE(log_.At(LOG_ERR).empty()) << log_.Dump();

        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        const auto &sent = records[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, PathOf(route));
        const int contentType = sent.IndexOf("Content-type");
        const int authorization = sent.IndexOf("Authorization");
        // Stops the test here because the value is used as an index two lines down.
        ASSERT_GE(contentType, 0);
        // Looks at the stored name itself, which pins the spelling with a small "t" as it went
        // over the wire.
        EXPECT_EQ(sent.headers[static_cast<std::size_t>(contentType)].first, "Content-type");
        // contentType is at least 0 at this point, so passing this check also proves that an
        // Authorization header was found.
        EXPECT_GT(authorization, contentType) << "Content-type goes before Authorization";
        EXPECT_EQ(sent.Header("Content-type"), route.contentType);
        EXPECT_EQ(sent.Header("Authorization"), std::string("Bearer ") + kToken);

        std::string decoded;
        if (route.json) {
            const std::string prefix = "{ \"raw\": \"", suffix = "\" }";
            ASSERT_EQ(sent.body.rfind(prefix, 0), 0u) << sent.body.substr(0, 40);
            ASSERT_EQ(sent.body.substr(sent.body.size() - suffix.size()), suffix);
            // What is left between the fixed prefix and suffix is the encoded message. Both ends
            // were asserted above, so the subtraction cannot cut into other text.
            const std::string raw =
                sent.body.substr(prefix.size(), sent.body.size() - prefix.size() - suffix.size());
            ASSERT_TRUE(Base64Decode(raw, kUrlSafeAlphabet, &decoded)) << "not URL-safe base64";
            // Encoding the decoded bytes again must give the identical text, which would expose
            // stray padding or another spelling of the same data.
            EXPECT_EQ(raw, Base64(decoded, kUrlSafeAlphabet, false)) << "URL-safe form without padding";
        } else {
            ASSERT_TRUE(Base64Decode(sent.body, kStandardAlphabet, &decoded)) << "not standard base64";
            EXPECT_EQ(sent.body, Base64(decoded, kStandardAlphabet, true)) << "standard form with padding";
        }
        EXPECT_EQ(WithoutStamps(decoded), WithoutStamps(expected.get()));
        EXPECT_NE(decoded.find("\r\nBcc: "), std::string::npos) << "the APIs read Bcc from the headers";
        // The result names the Message-ID the service was handed.
        EXPECT_FALSE(kivosmtp::detail::CurrentOutcome().messageId.empty());
        // The expected ID is taken from the message the server received, not from the separately
        // built one, so the reported ID is tied to what was really delivered.
        EXPECT_EQ(kivosmtp::detail::CurrentOutcome().messageId, kivosmtp::detail::FindMessageId(decoded));
    }
}

// Runs seven statuses through both routes. Those from 200 to 299 succeed without a callback or an
// error line, and the others fail with the number in the error text and the body in the log.
TEST_F(HttpApiTest, StatusDecidesTheOutcomeAndRedirectsAreNotFollowed) {
    struct Row {
        const char *label;
        int status;
        const char *body;
        bool accepted;
    };
    const Row rows[] = {
        {"200 ok", 200, "{\"id\":\"18c\"}", true},
        {"202 accepted", 202, "", true},
        {"199 has no final status", 199, "", false},
        {"300 multiple choices", 300, "choose", false},
        {"302 redirect", 302, "moved", false},
        {"401 unauthorized", 401, "{\"error\":{\"code\":401,\"status\":\"UNAUTHENTICATED\"}}", false},
        {"403 with an empty body", 403, "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        for (const Route &route : {kGmail, kGraph}) {
            SCOPED_TRACE(route.label);
            FreshRecords();
            gCallbacks.clear();
            log_.Clear();
            // The redirect points at the same server, so following it would
            // show up as a second request.
            auto server = Start({"--status", std::to_string(row.status), "--body", row.body, "--location",
                                 "https://127.0.0.1:{port}" + PathOf(route) + "?again"});
            // The URL and content type come from the route through Send, while the auth type stays
            // the same for both.
            MailRequest request(AUTH_GMAIL_OAUTH, kToken);

            const int32_t result = Send(request, route, server->port());
            EXPECT_EQ(Records().size(), 1u);
            if (row.accepted) {
                EXPECT_EQ(result, 0) << gszLastError;
                EXPECT_TRUE(gCallbacks.empty());
                EXPECT_TRUE(log_.At(LOG_ERR).empty()) << log_.Dump();
                continue;
            }
            // For 401 this is "Error: Server Response Code: 401". The same text must reach the
            // last error and the callback, while the server's own words go to the log.
            const std::string text = "Error: Server Response Code: " + std::to_string(row.status);
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(gszLastError, text.c_str());
            EXPECT_EQ(gCallbacks, std::vector<std::string>{text});
            // The line is written even for an empty body: the 403 row expects "smtp:921 Error
            // Message: " with nothing after the space.
            EXPECT_EQ(log_.At(LOG_ERR),
                      std::vector<std::string>{std::string("smtp:921 Error Message: ") + row.body});
        }
    }
}

TEST_F(HttpApiTest, TransferFailuresReportFailedToExecuteAndTimeOutsSayWhy) {
    // One-second limits keep the two stalling rows short. They replace the values from SetUp, and
    // TearDown restores the originals.
    HttpApiTestSettings().connectTimeoutMs = 1000;
    HttpApiTestSettings().stallTimeoutS = 1;
    const TestCa &ca = TestCa::Get();
    // An empty cert means that no server is started. The last two members have defaults, so a row
    // names them only where it times out or changes the scheme.
    struct Row {
        const char *label;
        std::vector<std::string> extra;
        std::string cert, key;
        bool requestArrives;
        bool timesOut = false;
        const char *scheme = "https";
    };
    const Row rows[] = {
        {"certificate from an untrusted authority", {}, ca.untrustedCert, ca.untrustedKey, false},
        {"certificate for another name", {}, ca.wrongNameCert, ca.wrongNameKey, false},
        {"server never starts TLS", {"--mode", "stall-handshake"}, ca.serverCert, ca.serverKey, false, true},
        {"server never answers", {"--mode", "stall-response"}, ca.serverCert, ca.serverKey, true, true},
        {"refused port", {}, "", "", false},
        // The token must never go out in the clear, whatever the URL says.
        {"plain HTTP URL", {"--plain"}, ca.serverCert, ca.serverKey, false, false, "http"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FreshRecords();
        gCallbacks.clear();
        log_.Clear();
        std::unique_ptr<PeerProcess> server;
        // With no server started, nothing is expected to listen on this port, which produces the
        // refused connection. The other rows overwrite it with their server's port.
        int port = kivotest::FreePort();
        if (!row.cert.empty()) {
            server = Start(row.extra, row.cert, row.key);
            port = server->port();
        }
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(request, kGraph, port, row.scheme), -1);
        // Far above the one-second limits, so a slow machine passes but a transfer that hangs does
        // not.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "bounded wait";
        const std::string text = row.timesOut ? std::string("Failed to execute request") + kNoAnswerInTime
                                              : "Failed to execute request";
        EXPECT_EQ(gszLastError, text);
        EXPECT_EQ(gCallbacks, std::vector<std::string>{text});
        if (row.timesOut) {
            // A time-out leaves exactly one log line. The other failures leave none, and their
            // text appears only in the last error and the callback.
            EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
            EXPECT_TRUE(log_.AnyContains("HTTPS request timed out")) << log_.Dump();
        } else {
            EXPECT_TRUE(log_.lines().empty()) << log_.Dump();
        }
        // Zero records show that a bad certificate or a plain HTTP URL stops the transfer before
        // the token leaves. Only the server that never answers has already read the request.
        EXPECT_EQ(Records().size(), row.requestArrives ? 1u : 0u);
    }
}

TEST_F(HttpApiTest, LargeUploadThatKeepsMovingIsNotCut) {
    // The server reads slowly, so the whole exchange lasts well beyond the
    // no-progress limit while bytes keep moving. The limit stays above
    // libcurl's one-second wait for "100 Continue", during which nothing
    // moves at all; a busy test machine may make the server that late.
    HttpApiTestSettings().stallTimeoutS = 3;
    const std::string attachment = files_.File("big.bin");
    // Gmail's form encodes twice: 2,560,000 bytes become about 3.4 MB in the mail message and
    // about 4.5 MB as the raw value in the JSON body.
    kivotest::WriteFile(attachment, RandomBytes(2500 * 1024, 3));
    // A message under Gmail's simple-request size: one request of 4.5 MB.
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    request.Attach(attachment);
    auto server = Start({"--mode", "slow-read", "--read-pause", "0.08"});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(request, kGmail, server->port()), 0) << gszLastError;
    // The exchange must outlast the three-second stall limit. Otherwise a success would not show
    // that the limit watches progress and not total time.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
        << "the upload was too fast to prove anything";
    const auto records = Records();
    // One record shows that the message went out as a single request and not through the upload
    // path in several.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GT(records[0].body.size(), 3u * 1024 * 1024);
}

// A server that answers at once and then trickles its body (2 bytes a
// second, 40 s in all) is ended by the no-progress bound of the reply wait,
// the options' or the built-in one: a time-out, worth retrying later.
TEST_F(HttpApiTest, TricklingAnswerFailsTheSendAsATimeOut) {
    // replyTimeoutMs is the caller's option, where 0 leaves the choice to builtInStallS, the
    // fallback from the test settings.
    struct Row {
        const char *label;
        const Route &route;
        int32_t replyTimeoutMs;
        long builtInStallS;
    };
    // In the first two rows the fallback is 300 seconds, so only the options' 2000 ms can end the
    // send in time. The third row passes 0, and there the two-second fallback has to do it.
    const Row rows[] = {
        {"gmail, the options' reply wait", kGmail, 2000, 300},
        {"graph, the options' reply wait", kGraph, 2000, 300},
        {"graph, the built-in reply wait", kGraph, 0, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FreshRecords();
        log_.Clear();
        // The outcome outlives a send, so without this reset the time-out of one row could satisfy
        // the checks of the next.
        kivosmtp::detail::CurrentOutcome() = kivosmtp::detail::Outcome();
        HttpApiTestSettings().stallTimeoutS = row.builtInStallS;
        // Two bytes a second is far below the 1 KiB/s floor, so bytes do arrive but do not count
        // as progress.
        auto server = Start({"--mode", "trickle", "--trickle-rate", "2", "--trickle-for", "40"});
        // Zero-initialised, so everything apart from the size and the reply wait keeps its unset
        // value.
        KIVOSMTP_OPTIONS options{};
        options.size = sizeof options;
        options.replyTimeoutMs = row.replyTimeoutMs;
        SendSettings settings;
        ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings)) << gszLastError;
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);

        const auto started = std::chrono::steady_clock::now();
        // Called directly because Send has no way to pass settings. No callback is involved on
        // this path, so only the last error and the outcome are checked.
        EXPECT_EQ(DeliverOverHttpApi(request.get(), LoopbackUrl(row.route, server->port()).c_str(),
                                     row.route.contentType, settings),
                  -1);
        // Below the 40 seconds the server would go on for, so passing means the send was cut short
        // and did not simply run to the end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "bounded wait";
        EXPECT_EQ(gszLastError, std::string("Failed to execute request") + kNoAnswerInTime);
        EXPECT_EQ(kivosmtp::detail::CurrentOutcome().kind, kivosmtp::detail::ErrorKind::Timeout);
        EXPECT_TRUE(kivosmtp::detail::CurrentOutcome().Transient());
        EXPECT_TRUE(log_.AnyContains("HTTPS request timed out")) << log_.Dump();
        EXPECT_EQ(Records().size(), 1u);
    }
}

// All requests of one send share one deadline: a service that answers each
// of them slowly but surely runs out of time over several; a request after
// the deadline is not sent at all, but a clean-up step still goes.
// A host process that forks and execs while a request is under way must not
// hand the connection to its child. Only network sockets are looked at:
// libcurl 7.88 makes its internal wake-up socket pair itself, out of reach
// of any option.
TEST_F(HttpApiTest, ARequestInProgressHoldsOnlyCloseOnExecConnections) {
    // The two-second delay keeps the connection open and idle long enough for the scan below to
    // find it.
    auto server = Start({"--answer-delay", "2", "--body", "{}"});
    // Lists the process's IPv4 and IPv6 sockets from /proc/self/fd. Another thread opens and
    // closes descriptors meanwhile, so an entry that fails at any step is skipped and not treated
    // as an error.
    const auto sockets = [] {
        std::vector<std::pair<int, bool>> found;  // descriptor, close-on-exec
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // With an error code, a descriptor that vanished since the listing makes the loop move
            // on, where the other overload would throw.
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (error || target.rfind("socket:", 0) != 0) continue;
            // Entries in this directory are named after the descriptor number.
            const int fd = std::stoi(entry.path().filename().string());
            int domain = 0;
            socklen_t length = sizeof domain;
            if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;
            if (domain != AF_INET && domain != AF_INET6) continue;
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) found.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
        }
        return found;
    };
    std::set<int> before;
    // Network sockets that are open before the request starts do not belong to it and must not be
    // judged.
    for (const auto &[fd, closeOnExec] : sockets()) before.insert(fd);
    HttpHandle handle(std::chrono::milliseconds(20000));
    HttpCall request;
    request.url = LoopbackUrl(kGraph, server->port());
    request.body = "";
    HttpAnswer answer;
    // PerformHttpCall blocks until the answer is in, so it runs on a second thread while this one
    // inspects the descriptors.
    std::thread call([&] { EXPECT_TRUE(PerformHttpCall(request, SendSettings(), &answer, handle)); });
    bool sawOne = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks every five milliseconds until a new socket shows up. The ten-second limit ends the
    // loop if none does.
    while (!sawOne && std::chrono::steady_clock::now() < until) {
        for (const auto &[fd, closeOnExec] : sockets()) {
            if (before.count(fd) != 0) continue;
            EXPECT_TRUE(closeOnExec) << "socket descriptor " << fd;
            // Without this flag the test would pass when no connection was ever seen, having
            // checked nothing.
            sawOne = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The answer may be read only after the join, since the other thread writes it. The loop uses
    // EXPECT, which does not return early, so the join is always reached.
    call.join();
    EXPECT_TRUE(sawOne) << "no connection was seen while the request waited";
    EXPECT_EQ(answer.status, 200);
}

// The budget is six seconds and an answer takes four. The first call fits, the second has under
// two seconds left and runs out, the third starts too late, and the clean-up call goes through
// regardless.
TEST_F(HttpApiTest, RequestsOfOneSendShareOneDeadline) {
    // Longer than the whole budget, so a time-out here comes from the shared deadline and not from
    // the connect limit.
    HttpApiTestSettings().connectTimeoutMs = 8000;
    auto server = Start({"--answer-delay", "4", "--body", "{}"});
    // The same handle is passed to all four calls, which is what ties them to one deadline.
    HttpHandle handle(std::chrono::milliseconds(6000));
    const std::string url = LoopbackUrl(kGraph, server->port());
    const auto call = [&](bool cleanup) {
        HttpCall request;
        request.url = url;
        request.body = "";
        request.cleanup = cleanup;
        HttpAnswer answer;
        // True is expected even for the calls that time out: the transfer's failure is reported in
        // the answer's result, not in the return value.
        EXPECT_TRUE(PerformHttpCall(request, SendSettings(), &answer, handle));
        return answer;
    };

    const HttpAnswer first = call(false);
    EXPECT_EQ(first.result, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer second = call(false);  // under two seconds of the budget left
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "bounded wait";
    EXPECT_EQ(second.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(second.deadlinePassed);
    // No response arrived before the cut, so there is no status to report.
    EXPECT_EQ(second.status, 0);
    const HttpAnswer third = call(false);
    EXPECT_EQ(third.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(third.deadlinePassed);
    // The first two requests reached the server, the second without getting its answer in time. A
    // third record would mean that the late call was sent.
    EXPECT_EQ(Records().size(), 2u) << "nothing is sent after the deadline";
    // This succeeds although the server again takes four seconds and the deadline has passed, so a
    // clean-up call is not held to the spent budget.
    const HttpAnswer cleanup = call(true);
    EXPECT_EQ(cleanup.result, CURLE_OK);
    EXPECT_EQ(cleanup.status, 200);
    EXPECT_EQ(Records().size(), 3u);
}

// The attachment was never created, so composing fails. A working server is running all the same,
// so that the empty record list means something.
TEST_F(HttpApiTest, UnbuildableMessageSendsNoRequest) {
    auto server = Start();
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    request.Attach(files_.File("missing.bin"));

    EXPECT_EQ(Send(request, kGmail, server->port()), -1);
    EXPECT_STREQ(gszLastError, "Error: Message create failed");
    EXPECT_EQ(gCallbacks, std::vector<std::string>{"Error: Message create failed"});
    EXPECT_TRUE(Records().empty());
}

TEST_F(HttpApiTest, MissingOrBrokenTokenFailsBeforeAnyRequest) {
    struct Row {
        const char *label;
        const char *token;
        const char *error;
    };
    // A line break in the token would end the Authorization header and let the rest pass as a
    // header of its own, so such a token is refused, as are null and empty ones.
    const Row rows[] = {
        {"no token", nullptr, "Error: Missing access token"},
        {"empty token", "", "Error: Missing access token"},
        {"token with a line break", "abc\r\nX-Injected: 1", "Error: Invalid access token"},
        {"token with a bare line feed", "abc\nX-Injected: 1", "Error: Invalid access token"},
    };
    // One server serves all the rows and the call without a callback, so the single check at the
    // end covers them together.
    auto server = Start();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        gCallbacks.clear();
        log_.Clear();
        MailRequest request(AUTH_GMAIL_OAUTH, row.token);

        EXPECT_EQ(Send(request, kGmail, server->port()), -1);
        EXPECT_STREQ(gszLastError, row.error);
        EXPECT_EQ(gCallbacks, std::vector<std::string>{row.error});
        EXPECT_EQ(log_.At(LOG_ERR).size(), 1u) << log_.Dump();
    }
    // The callback is optional.
    MailRequest request(AUTH_GRAPH_OAUTH, nullptr);
    // Bypasses Send, which always passes RecordCallback.
    EXPECT_EQ(
        SendViaHttpApi(request.get(), nullptr, LoopbackUrl(kGraph, server->port()).c_str(), "text/plain"),
        -1);
    EXPECT_TRUE(Records().empty());
}

TEST_F(HttpApiTest, TokenEchoedByTheServerIsMaskedInTheLog) {
    // The server returns the request headers in its answer, and status 400 makes the client log
    // that answer, which brings the token to the log by a second way.
    auto server = Start({"--status", "400", "--echo-headers"});
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);

    EXPECT_EQ(Send(request, kGmail, server->port()), -1);
    EXPECT_STREQ(gszLastError, "Error: Server Response Code: 400");
    ASSERT_EQ(log_.At(LOG_ERR).size(), 1u);
    const std::string line = log_.At(LOG_ERR)[0];
    // The mask has one star per token character, 19 for this token, and the words around it stay
    // readable.
    EXPECT_NE(line.find("Authorization: Bearer " + std::string(std::strlen(kToken), '*')), std::string::npos)
        << line;
    // TearDown checks that the token itself appears nowhere.
}

TEST_F(HttpApiTest, TokenCutAtTheResponseBoundIsMaskedToo) {
    // A token long enough that the echoed Authorization line straddles the
    // bound: what is kept of it ends the text and must not be logged.
    std::string token(kMaxResponseText + 4000, '\0');
    // A fixed seed gives the same token on each run, so a failure can be repeated.
    std::mt19937 gen(11);
    // Drawing from the URL-safe alphabet gives a valid header value. A random line break would be
    // rejected before any request was made.
    for (char &c : token) c = kUrlSafeAlphabet[gen() % 64];
    auto server = Start({"--status", "400", "--echo-headers"});
    MailRequest request(AUTH_GRAPH_OAUTH, token.c_str());

    EXPECT_EQ(Send(request, kGraph, server->port()), -1);
    EXPECT_STREQ(gszLastError, "Error: Server Response Code: 400");
    ASSERT_EQ(log_.At(LOG_ERR).size(), 1u);
    const std::string line = log_.At(LOG_ERR)[0];
    const std::size_t bearer = line.find("Authorization: Bearer ");
    ASSERT_NE(bearer, std::string::npos) << line.substr(0, 200);
    // Everything after the header name up to the end of the line, because the bound cut the answer
    // inside the token.
    const std::string kept = line.substr(bearer + std::strlen("Authorization: Bearer "));
    // An empty rest would pass the star check below without proving anything.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.find_first_not_of('*'), std::string::npos) << "unmasked: " << kept.substr(0, 60);
    // The whole token cannot fit within the bound, so the search is for its first 16 characters.
    EXPECT_EQ(line.find(token.substr(0, 16)), std::string::npos);
}

TEST_F(HttpApiTest, ResponseTextIsBoundedButTheStatusStillCounts) {
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        log_.Clear();
        gCallbacks.clear();
        // The body is 204,800 characters long, beyond what the client keeps, so the collector ends
        // the transfer early in both runs.
        auto server = Start({"--status", std::to_string(status), "--body", "x", "--repeat", "204800"});
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);

        const int32_t result = Send(request, kGraph, server->port());
        // Cutting the answer off makes the transfer itself stop with an error, yet a 200 already
        // received must still count as delivered.
        if (status == 200) {
            EXPECT_EQ(result, 0) << gszLastError;
            EXPECT_TRUE(gCallbacks.empty());
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(gszLastError, "Error: Server Response Code: 500");
        const auto lines = log_.At(LOG_ERR);
        ASSERT_EQ(lines.size(), 1u);
        // Compares inside EXPECT_TRUE so that a failure prints the length and the first 60
        // characters instead of two very long strings.
        EXPECT_TRUE(lines[0] == "smtp:921 Error Message: " + std::string(kMaxResponseText, 'x'))
            << "logged " << lines[0].size() << " characters: " << lines[0].substr(0, 60);
    }
}

// Pure pieces: sizes, body forms, the response collector.

TEST(HttpApiBody, Base64BlockSizeNeverWraps) {
    struct Row {
        const char *label;
        std::size_t length, expected;
    };
    // The expected size is 4 * L / 3 + 5 in whole numbers: 1 gives 1 + 5 = 6 and 3 gives 4 + 5 =
    // 9. For 600 MiB the product is 2,516,582,400, which no longer fits a signed 32-bit integer. A
    // result of 0 stands for a length that cannot be encoded.
    const Row rows[] = {
        {"empty", 0, 5},
        {"one byte", 1, 6},
        {"three bytes", 3, 9},
        // 4 * L in 32 bits wraps above 512 MiB.
        {"600 MiB", 600u << 20, (4 * (std::size_t{600} << 20)) / 3 + 5},
        {"largest encodable", INT32_MAX, 4 * std::size_t{INT32_MAX} / 3 + 5},
        {"beyond the encoder's length", std::size_t{INT32_MAX} + 1, 0},
        {"absurd", SIZE_MAX, 0},
    };
    for (const Row &row : rows) EXPECT_EQ(Base64BlockSize(row.length), row.expected) << row.label;
}

TEST(HttpApiBody, BodyFormsOfBothRoutes) {
    struct Row {
        const char *label;
        std::string message;
        const char *standard, *json;
    };
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are "+/+/" in the
    // standard alphabet and "-_-_" in the URL-safe one. The JSON form also drops the "=" signs, so
    // "YQ==" becomes "YQ".
    const Row rows[] = {
        {"two pad characters", "a", "YQ==", "{ \"raw\": \"YQ\" }"},
        {"one pad character", "ab", "YWI=", "{ \"raw\": \"YWI\" }"},
        {"no padding", "abc", "YWJj", "{ \"raw\": \"YWJj\" }"},
        {"plus and slash", "\xfb\xff\xbf", "+/+/", "{ \"raw\": \"-_-_\" }"},
        {"plus, slash and padding", "\xfb\xff", "+/8=", "{ \"raw\": \"-_8\" }"},
        {"empty message", "", "", "{ \"raw\": \"\" }"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        for (const bool json : {false, true}) {
            ApiBody body;
            // A null return means success. On failure the function returns the error text, as the
            // next test shows.
            ASSERT_EQ(BuildApiBody(row.message.data(), row.message.size(), json, &body), nullptr);
            const std::string expected = json ? row.json : row.standard;
            // The text has to be a terminated string even for the empty message, since it is read
            // here without its length.
            EXPECT_EQ(std::string(body.text.get()), expected);
            // The length counts the characters of the body without the terminator.
            EXPECT_EQ(body.length, expected.size());
        }
    }
}

TEST(HttpApiBody, MessageTooLargeToEncodeFailsWithAllocateError) {
    // The length alone decides; the encoder never reads the message.
    const char message[] = "x";
    ApiBody body;
    // 2,147,483,648 is one more than the encoder's length type can hold, so the call must give up
    // before it touches the one-character message.
    EXPECT_STREQ(BuildApiBody(message, std::size_t{INT32_MAX} + 1, true, &body),
                 "Error: Base64 allocate failed");
    EXPECT_STREQ(BuildApiBody(message, std::size_t{INT32_MAX} + 1, false, &body),
                 "Error: Base64 allocate failed");
    // Neither failed call may leave a buffer behind in the body.
    EXPECT_EQ(body.text, nullptr);
}

TEST(HttpApiBody, CollectorKeepsTextUpToTheBoundThenEndsTheTransfer) {
    // Starts with no memory at all. The collector allocates as chunks arrive.
    RESPONSE_BUFFER response{nullptr, 0, false};
    std::string chunk(kMaxResponseText - 10, 'a');
    // libcurl treats any return value other than the number of bytes offered as an error and
    // aborts, so taking a chunk means returning its full size.
    EXPECT_EQ(CollectResponseBody(chunk.data(), 1, chunk.size(), &response), chunk.size());
    std::string exact(10, 'b');
    // The byte count is the product of both arguments, 2 * 5 = 10, which fills the remaining ten
    // places exactly and is not yet a truncation.
    EXPECT_EQ(CollectResponseBody(exact.data(), 2, 5, &response), 10u) << "exactly full is still fine";
    EXPECT_FALSE(response.truncated);
    std::string more = "c";
    // Returning 0 for one offered byte is how the collector makes libcurl stop, and the flag
    // checked next records that the bound was the reason.
    EXPECT_EQ(CollectResponseBody(more.data(), 1, 1, &response), 0u) << "beyond the bound ends the transfer";
    EXPECT_TRUE(response.truncated);
    ASSERT_NE(response.szData, nullptr);
    // The refused "c" is not stored, so the length stays at the bound and the terminator sits
    // right after the last "b".
    EXPECT_EQ(response.length, kMaxResponseText);
    EXPECT_EQ(std::strlen(response.szData), kMaxResponseText);
    EXPECT_EQ(std::string(response.szData), chunk + exact);
    // The struct does not release its buffer, so whoever owns it has to free the text.
    std::free(response.szData);
}

}  // namespace
