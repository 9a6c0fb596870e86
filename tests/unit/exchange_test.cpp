// The SMTP command/reply engine against a scripted server: one table of
// transcripts, each with the result, the last-error text, the log lines and
// the bytes the server received.
#include "detail/exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "detail/conn.h"
#include "detail/last_error.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"
#include "support/transport_settings.h"

// Rows name only the fields they need; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using kivosmtp::detail::gszLastError;
using kivosmtp::detail::gTLSActive;

constexpr const char *kUntouched = "(untouched)";
constexpr const char *kTimeoutText = "Timeout while reading server reply";
const std::string kReadTimeoutLine = "smtp (228) Timeout while reading server reply.";
const std::string kBadEndLine = "smtp (189) SMTP response has incorrect line termination.";

std::string Mismatch(const std::string &line, int expected) {
    return "smtp (216) Error occured while sending email. The mail server responded error "
           "message: " +
           line + ". (require: " + std::to_string(expected) + ")";
}

enum class Action {
    kReadReply,           // SMTPReadReply alone, as for the greeting
    kCommand,             // SMTPCommand(expected, fd, "%s", command)
    kCredential,          // SMTPCredentialCommand(expected, fd, "%s", command)
    kSendLine,            // SMTPSendLine(..., credential = false)
    kSendLineCredential,  // SMTPSendLine(..., credential = true)
    kQuit,                // SMTPSendQuit on the process channel of fd
};

struct Row {
    std::string label;
    std::string transcript;  // what the server does
    Action action = Action::kReadReply;
    std::string command;  // the text handed to the engine
    int32_t expected = 250;
    int32_t result = 0;
    std::string lastError = kUntouched;
    std::vector<std::string> errors;              // every error-level line, in order
    std::vector<std::string> responses;           // every "response: " debug line, in order
    std::string received;                         // every byte the server got
    bool completes = true;                        // the server plays its transcript to the end
    bool repeats = false;                         // the one response line comes again and again
    bool tls = false;                             // the dialogue runs through TLS from the first byte
    int replies = 1;                              // replies read after the action (the last decides)
    std::chrono::milliseconds receiveTimeout{0};  // 0: the built-in socket time-out
    std::chrono::milliseconds replyWait{0};       // 0: the built-in first-byte wait
    std::chrono::milliseconds replyBound{0};      // 0: the built-in whole-reply bound
    bool noWrite = false;                         // the engine refuses the command unwritten
};

// Failure messages name the row, not its bytes.
void PrintTo(const Row &row, std::ostream *out) { *out << row.label; }

std::string Response(const std::string &line) { return "response: " + line + "\n"; }

std::vector<Row> Rows() {
    const std::string longText(600, 'a');
    const std::string kept = "250 " + longText.substr(0, 507);  // 511 characters
    const std::string longCommand = "NOOP " + std::string(1100, 'x') + "\r\n";
    const std::string longSasl = std::string(6000, 'Q') + "\r\n";
    return {
        {.label = "MultiLineReplyParsesOnlyTheLastLine",
         .transcript = "reply 250-mail.test\nreply 250 SIZE 1000\n",
         .responses = {Response("250-mail.test"), Response("250 SIZE 1000")}},
        // Server text reaches the log, the callback and a terminal: ESC, BEL,
        // a tab, DEL and bytes of 0x80 and more are stored as "?"; NUL bytes
        // are dropped as before.
        {.label = "ControlBytesOfAReplyAreStoredAsQuestionMarks",
         .transcript =
             "send 550-first \\x1b]0;owned\\x07\\r\\n550 \\x1b[2Jgone\\tnow\\x7f\\xc3\\xa9\\0!\\r\\n\n",
         .result = -1,
         .lastError = "550 ?[2Jgone?now\?\?\?!",
         .errors = {"smtp (216) Error occured while sending email. The mail server responded error message: "
                    "550 ?[2Jgone?now\?\?\?!. (require: 250)"},
         .responses = {Response("550-first ?]0;owned?"), Response("550 ?[2Jgone?now\?\?\?!")}},
        {.label = "ExpectedZeroAccepts220",
         .transcript = "reply 220 ready\n",
         .expected = 0,
         .responses = {Response("220 ready")}},
        {.label = "ExpectedZeroRejects550WithTheWholeLine",
         .transcript = "reply 550 no such user here\n",
         .expected = 0,
         .result = -1,
         .lastError = "550 no such user here",
         .errors = {Mismatch("550 no such user here", 0)},
         .responses = {Response("550 no such user here")}},
        {.label = "ExpectedZeroAcceptsCodeZero",
         .transcript = "reply 000 odd but equal\n",
         .expected = 0,
         .responses = {Response("000 odd but equal")}},
        {.label = "Expected354Accepts354",
         .transcript = "reply 354 go ahead\n",
         .expected = 354,
         .responses = {Response("354 go ahead")}},
        {.label = "Expected354Rejects250",
         .transcript = "reply 250 ok\n",
         .expected = 354,
         .result = -1,
         .lastError = "250 ok",
         .errors = {Mismatch("250 ok", 354)},
         .responses = {Response("250 ok")}},
        {.label = "Expected250Rejects251",
         .transcript = "reply 251 forwarded\n",
         .result = -1,
         .lastError = "251 forwarded",
         .errors = {Mismatch("251 forwarded", 250)},
         .responses = {Response("251 forwarded")}},
        {.label = "LettersNeverPassEvenWithExpectedZero",
         .transcript = "reply hello there\n",
         .expected = 0,
         .result = -1,
         .lastError = "hello there",
         .errors = {Mismatch("hello there", 0)},
         .responses = {Response("hello there")}},
        {.label = "BareLineFeedsAreReadSilently",
         .transcript = "send 250-one\\n250 two\\n\n",
         .responses = {Response("250-one"), Response("250 two")}},
        {.label = "CarriageReturnThenOtherByteLosesTheByte",
         .transcript = "send 250-first\\rX250 last\\r\\n\n",
         .errors = {kBadEndLine},
         .responses = {Response("250-first"), Response("250 last")}},
        {.label = "NulBytesAreSkipped",
         .transcript = "send 2\\05\\00 o\\0k\\r\\n\n",
         .responses = {Response("250 ok")}},
        {.label = "OverlongLineKeeps511Characters",
         .transcript = "reply 250 " + longText + "\n",
         .expected = 550,
         .result = -1,
         .lastError = kept.substr(0, 255),
         .errors = {Mismatch(kept, 550)},
         .responses = {Response(kept)}},
        {.label = "BareThreeDigitCodeIsACompleteLine",
         .transcript = "reply 250\n",
         .responses = {Response("250")}},
        {.label = "BareThreeDigitContinuationThenLastLine",
         .transcript = "reply 250-\nreply 250\n",
         .responses = {Response("250-"), Response("250")}},
        {.label = "TwoCharacterLineIsContinuedByTheNextBytes",
         .transcript = "reply 25\nreply 0 ok\n",
         .responses = {Response("250 ok")}},
        {.label = "EmptyLineDoesNotEndTheReply",
         .transcript = "reply \nreply 250 ok\n",
         .responses = {Response("250 ok")}},
        {.label = "ShortLineAloneWaitsForTheReceiveTimeout",
         .transcript = "reply 25\nstall 20\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .completes = false,
         .receiveTimeout = 300ms},
        {.label = "ThreeLettersAreNoCompleteLine",
         .transcript = "reply abc\nstall 20\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .completes = false,
         .receiveTimeout = 300ms},
        {.label = "StallMidLineFailsAtTheReceiveTimeout",
         .transcript = "send 250 hal\nstall 20\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .completes = false,
         .receiveTimeout = 300ms},
        {.label = "ServerClosesMidReply",
         .transcript = "send 250-partial\\r\\n250 o\nclose\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .responses = {Response("250-partial")}},
        {.label = "ServerNeverAnswers",
         .transcript = "stall 20\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {"[KIVOSMTP] Timeout while reading SMTP server response"},
         .completes = false,
         .replyWait = 300ms},
        {.label = "EndlessByteTrickleIsCutOffByTheBound",
         .transcript = "trickle 0.02 x\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .completes = false,
         .replyBound = 500ms},
        {.label = "EndlessContinuationLinesAreCutOffByTheBound",
         .transcript = "trickle 0.005 250-more\\r\\n\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .responses = {Response("250-more")},
         .completes = false,
         .repeats = true,
         .replyBound = 500ms},
        {.label = "CommandIsWrittenAndItsReplyChecked",
         .transcript = "expect MAIL FROM:<a@mail.test>\\r\\n\nreply 250 sender ok\n",
         .action = Action::kCommand,
         .command = "MAIL FROM:<a@mail.test>\r\n",
         .responses = {Response("250 sender ok")},
         .received = "MAIL FROM:<a@mail.test>\r\n"},
        {.label = "QuitIsWrittenWithoutReadingAReply",
         .transcript = "expect QUIT\nclose\n",
         .action = Action::kQuit,
         .command = "QUIT\r\n",
         .received = "QUIT\r\n"},
        // Only the quit call skips the reply: QUIT as a command's text is
        // a command like any other.
        {.label = "QuitAsACommandReadsItsReply",
         .transcript = "expect QUIT\nreply 221 bye\n",
         .action = Action::kCommand,
         .command = "QUIT\r\n",
         .expected = 221,
         .responses = {Response("221 bye")},
         .received = "QUIT\r\n"},
        // Cut, it would go out without its line end and leave the server
        // waiting for the rest of the line.
        {.label = "CommandTooLongForTheBufferIsNotSent",
         .transcript = "drain 1\n",
         .action = Action::kCommand,
         .command = longCommand,
         .result = -1,
         .lastError = "Failed to write command: it is longer than 1023 characters",
         .errors = {"smtp (151) Command too long."},
         .received = "",
         .noWrite = true},
        {.label = "CredentialLineIsSentButMaskedInTheLog",
         .transcript = "expect dXNlcg==\\r\\n\nreply 334 UGFzc3dvcmQ6\n",
         .action = Action::kCredential,
         .command = "dXNlcg==\r\n",
         .expected = 334,
         .responses = {Response("334 UGFzc3dvcmQ6")},
         .received = "dXNlcg==\r\n"},
        {.label = "LongLineIsWrittenWhole",
         .transcript = "expect QQQ\nreply 235 ok\n",
         .action = Action::kSendLine,
         .command = longSasl,
         .expected = 235,
         .responses = {Response("235 ok")},
         .received = longSasl},
        {.label = "LongCredentialLineIsMasked",
         .transcript = "expect QQQ\nreply 235 ok\n",
         .action = Action::kSendLineCredential,
         .command = longSasl,
         .expected = 235,
         .responses = {Response("235 ok")},
         .received = longSasl},
        {.label = "TlsMultiLineReply",
         .transcript = "tls\nexpect EHLO\nreply 250-mail.test\nreply 250 AUTH LOGIN\n",
         .action = Action::kCommand,
         .command = "EHLO client.test\r\n",
         .responses = {Response("250-mail.test"), Response("250 AUTH LOGIN")},
         .received = "EHLO client.test\r\n",
         .tls = true},
        {.label = "TlsCredentialLineIsMasked",
         .transcript = "tls\nexpect c2VjcmV0\nreply 235 accepted\n",
         .action = Action::kCredential,
         .command = "c2VjcmV0\r\n",
         .expected = 235,
         .responses = {Response("235 accepted")},
         .received = "c2VjcmV0\r\n",
         .tls = true},
        // Both replies arrive in one TLS record: the second is already
        // decrypted when it is asked for, and the socket itself is empty.
        {.label = "TlsSecondReplyAlreadyDecrypted",
         .transcript = "tls\nsend 250 first\\r\\n250 second\\r\\n\nstall 20\n",
         .responses = {Response("250 first"), Response("250 second")},
         .completes = false,
         .tls = true,
         .replies = 2,
         .replyWait = 1000ms},
        {.label = "TlsStallMidLine",
         .transcript = "tls\nsend 250 hal\nstall 20\n",
         .result = -1,
         .lastError = kTimeoutText,
         .errors = {kReadTimeoutLine},
         .completes = false,
         .tls = true,
         .receiveTimeout = 300ms},
    };
}

// The logged text of every write: the command, or the mask for credentials.
std::string WriteLine(const Row &row) {
    const bool masked = row.action == Action::kCredential || row.action == Action::kSendLineCredential;
    if (masked) return std::string("Write cmd: ") + kivosmtp::detail::kMaskedCommand;
    if (row.action == Action::kCommand) return "Write cmd: " + row.command.substr(0, 1023);
    return "Write cmd: " + row.command;
}

class ExchangeTable : public testing::TestWithParam<Row> {};

TEST_P(ExchangeTable, PlaysTheTranscript) {
    const Row &row = GetParam();
    kivotest::ScriptedServer server(row.transcript);
    ASSERT_TRUE(server.ready());

    kivotest::ScopedTransportSettings limits;
    if (row.receiveTimeout.count() > 0) limits.SetConnectTimeouts(row.receiveTimeout, row.receiveTimeout);
    if (row.replyWait.count() > 0) limits.SetReplyWait(row.replyWait);
    if (row.replyBound.count() > 0) limits.SetReplyBound(row.replyBound);

    const int fdsBefore = kivotest::OpenFdCount();
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0) << gszLastError;
    if (row.tls) {
        ASSERT_EQ(KIVOSSLInit(), 0);
        ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
        gTLSActive = 1;
    }

    std::snprintf(gszLastError, sizeof gszLastError, "%s", kUntouched);
    kivotest::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    int32_t result = -1;
    switch (row.action) {
        case Action::kReadReply:
            result = kivosmtp::detail::SMTPReadReply(row.expected, fd);
            break;
        case Action::kCommand:
            result = kivosmtp::detail::SMTPCommand(row.expected, fd, "%s", row.command.c_str());
            break;
        case Action::kCredential:
            result = kivosmtp::detail::SMTPCredentialCommand(row.expected, fd, "%s", row.command.c_str());
            break;
        case Action::kSendLine:
        case Action::kSendLineCredential:
            result = kivosmtp::detail::SMTPSendLine(row.expected, fd, row.command.data(), row.command.size(),
                                                    row.action == Action::kSendLineCredential);
            break;
        case Action::kQuit: {
            kivosmtp::detail::Connection channel = kivosmtp::detail::ProcessChannel(fd);
            result = kivosmtp::detail::SMTPSendQuit(channel);
            break;
        }
    }
    for (int extra = 1; extra < row.replies && result == 0; ++extra)
        result = kivosmtp::detail::SMTPReadReply(row.expected, fd);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result, row.result);
    EXPECT_STREQ(gszLastError, row.lastError.c_str());
    EXPECT_EQ(log.At(LOG_ERR), row.errors) << log.Dump();
    std::vector<std::string> responses, writes;
    for (const std::string &line : log.At(LOG_DEBUG)) {
        if (line.rfind("response: ", 0) == 0) responses.push_back(line);
        if (line.rfind("Write cmd: ", 0) == 0) writes.push_back(line);
    }
    if (row.repeats) {
        EXPECT_GE(responses.size(), 2u);
        for (const std::string &line : responses) EXPECT_EQ(line, row.responses.at(0));
    } else {
        EXPECT_EQ(responses, row.responses);
    }
    if (row.action == Action::kReadReply || row.noWrite) {
        EXPECT_TRUE(writes.empty()) << log.Dump();
    } else {
        EXPECT_EQ(writes, std::vector<std::string>{WriteLine(row)});
    }
    const bool masked = row.action == Action::kCredential || row.action == Action::kSendLineCredential;
    if (masked) {
        EXPECT_FALSE(log.AnyContains(row.command.substr(0, 8))) << log.Dump();
    }
    // Every limit that ends a row here is well under the built-in ones.
    EXPECT_LT(elapsed, 10s);

    gTLSActive = 0;
    KIVOSSLEnd();
    close(fd);
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
    if (row.completes) {
        EXPECT_EQ(server.Finish(), 0) << server.Report();
    }
    EXPECT_EQ(server.Received(), row.received);
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeTable, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.label; });

// The wait and registration failures of a reply, which no server can cause.
TEST(ExchangeFailures, UnregistrableDescriptorIsReported) {
    kivotest::LogCapture log;
    std::snprintf(gszLastError, sizeof gszLastError, "%s", kUntouched);
    const int fdsBefore = kivotest::OpenFdCount();
    EXPECT_EQ(kivosmtp::detail::SMTPReadReply(250, -1), -1);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"[KIVOSMTP] Failed to register fd -1 to epoll"});
    EXPECT_STREQ(gszLastError, "Failed to wait for the server reply: Bad file descriptor");
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
}

TEST(ExchangeFailures, NoDescriptorLeftForEpollIsReported) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor number becomes the limit: no new one fits.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int32_t result;
    std::vector<std::string> errors;
    {
        kivotest::LogCapture log;
        result = kivosmtp::detail::SMTPReadReply(250, sv[0]);
        errors = log.At(LOG_ERR);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errors, std::vector<std::string>{"[KIVOSMTP] Failed to create epoll fd Too many open files"});
    close(sv[0]);
    close(sv[1]);
}

void IgnoreAlarm(int) {}

// epoll_wait is never restarted after a signal handler, SA_RESTART or not; a
// host process with a handler of its own must not lose its send to it.
TEST(ExchangeFailures, InterruptedWaitGoesOn) {
    kivotest::ScriptedServer server("stall 0.4\nreply 250 ok\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    struct sigaction action {
    }, saved{};
    action.sa_handler = IgnoreAlarm;  // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &timer, nullptr);

    kivotest::LogCapture log;
    std::snprintf(gszLastError, sizeof gszLastError, "%s", kUntouched);
    EXPECT_EQ(kivosmtp::detail::SMTPReadReply(250, fd), 0);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{});
    EXPECT_STREQ(gszLastError, kUntouched);
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    close(fd);
}

// The same for the reads inside a reply: a socket with a receive time-out
// is not restarted after a handler either, so a host process's interval
// timer firing every few milliseconds must not cut a reply that trickles in.
TEST(ExchangeFailures, InterruptedReadsGoOn) {
    kivotest::ScriptedServer server("send 25\nstall 0.1\nsend 0 o\nstall 0.1\nreply k\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    struct sigaction action {
    }, saved{};
    action.sa_handler = IgnoreAlarm;
    action.sa_flags = SA_RESTART;  // no help on a socket with time-outs
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 5000;
    timer.it_interval.tv_usec = 5000;
    setitimer(ITIMER_REAL, &timer, nullptr);

    kivotest::LogCapture log;
    const int32_t result = kivosmtp::detail::SMTPReadReply(250, fd);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(result, 0) << log.Dump();
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    close(fd);
}

// A server that drops the connection: writes fail, plain and through TLS,
// and the process gets no SIGPIPE (its default action would end this test).
// After an orderly close the first write still goes out and draws a reset;
// the reply read then meets the reset, and the next write the broken pipe.
struct DroppedCase {
    const char *label;
    bool tls;
    const char *transcript;
};

void PrintTo(const DroppedCase &c, std::ostream *out) { *out << c.label; }

class DroppedConnection : public testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedConnection, WritesFailWithoutKillingTheProcess) {
    const DroppedCase &c = GetParam();
    signal(SIGPIPE, SIG_DFL);
    kivotest::ScriptedServer server(c.transcript);
    ASSERT_TRUE(server.ready());
    const int fdsBefore = kivotest::OpenFdCount();
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    if (c.tls) {
        ASSERT_EQ(KIVOSSLInit(), 0);
        ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
        gTLSActive = 1;
    }
    // The server drops the connection only once it is fully set up; a reset
    // that raced the connect would fail the connect instead.
    ASSERT_EQ(kivosmtp::detail::ConnWrite(fd, "HELLO\r\n", 7), 7);
    ASSERT_EQ(server.Finish(), 0) << server.Report();

    kivotest::LogCapture log;
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(kivosmtp::detail::SMTPCommand(250, fd, "NOOP\r\n"), -1) << attempt;
    EXPECT_LE(kivosmtp::detail::ConnWrite(fd, "NOOP\r\n", 6), 0);

    gTLSActive = 0;
    KIVOSSLEnd();
    close(fd);
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Paths, DroppedConnection,
                         testing::Values(DroppedCase{"PlainClose", false, "expect HELLO\nclose\n"},
                                         DroppedCase{"PlainReset", false, "expect HELLO\nreset\n"},
                                         DroppedCase{"TlsClose", true, "tls\nexpect HELLO\nclose\n"},
                                         DroppedCase{"TlsReset", true, "tls\nexpect HELLO\nreset\n"}),
                         [](const testing::TestParamInfo<DroppedCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
