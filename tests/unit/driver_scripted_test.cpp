// The send driver against a scripted server: replies a real server would
// not give on cue (a refused greeting, AUTH or STARTTLS, a 251 recipient,
// a broken handshake, a close at every step), and the requests the driver
// must refuse before it connects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detail/driver.h"
#include "detail/raii.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/namespaces.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace {

testing::Environment *const gPrivateNetwork =
    testing::AddGlobalTestEnvironment(new kivotest::PrivateNetworkEnvironment);

using drivertest::Callbacks;
using drivertest::List;
using drivertest::Listener;
using drivertest::RecordCallback;
using drivertest::Request;

constexpr char kGreeting[] = "reply 220 mail.test ESMTP\n";

// A dialogue as (what the client says, what the server answers) steps,
// each with the line number the client's failure log names when the server
// goes away at that step; the end-of-data step reads the whole message.
struct Exchange {
    const char *expect;
    const char *reply;
    int line;
};
constexpr Exchange kPlainDialogue[] = {
    {"expect HELO client.example.test", "reply 250 mail.test", 1084},
    {"expect MAIL FROM:<sender@example.test>", "reply 250 2.1.0 ok", 1107},
    {"expect RCPT TO:<to1@example.test>", "reply 250 2.1.5 ok", 1115},
    {"expect DATA", "reply 354 go ahead", 1138},
    {"data", "reply 250 2.0.0 queued", 1149},
};
// Every row of the dialogue: STARTTLS, AUTH LOGIN, and a recipient on each
// of the three lists (see UseEveryRow).
constexpr Exchange kFullDialogue[] = {
    {"expect EHLO client.example.test", "reply 250-mail.test\nreply 250 STARTTLS", 1066},
    {"expect STARTTLS", "reply 220 go ahead\ntls", 1070},
    {"expect EHLO client.example.test", "reply 250-mail.test\nreply 250 AUTH LOGIN", 1080},
    {"expect AUTH LOGIN", "reply 334 VXNlcm5hbWU6", 1095},
    {"expect dXNlcg==\\r\\n", "reply 334 UGFzc3dvcmQ6", 1099},
    {"expect cGFzc3dvcmQ=\\r\\n", "reply 235 2.7.0 ok", 1103},
    {"expect MAIL FROM:<sender@example.test>", "reply 250 2.1.0 ok", 1107},
    {"expect RCPT TO:<to1@example.test>", "reply 250 2.1.5 ok", 1115},
    {"expect RCPT TO:<cc1@example.test>", "reply 250 2.1.5 ok", 1124},
    {"expect RCPT TO:<bcc1@example.test>", "reply 250 2.1.5 ok", 1133},
    {"expect DATA", "reply 354 go ahead", 1138},
    {"data", "reply 250 2.0.0 queued", 1149},
};

// Steps `from` to `to` (not included), as transcript lines.
template <std::size_t N>
std::string StepsBetween(const Exchange (&dialogue)[N], std::size_t from, std::size_t to) {
    std::string script;
    for (std::size_t i = from; i < to && i < N; ++i) {
        script += std::string(dialogue[i].expect) + "\n" + dialogue[i].reply + "\n";
    }
    return script;
}
// The steps before `cut`.
template <std::size_t N>
std::string Steps(const Exchange (&dialogue)[N], std::size_t cut = N) {
    return StepsBetween(dialogue, 0, cut);
}

std::string PlainTranscript(const char *greeting = kGreeting) {
    return greeting + Steps(kPlainDialogue) + "expect QUIT\n";
}

struct ScriptedCase {
    std::string label;
    std::string transcript;
    std::function<void(Request &)> adjust;  // may be empty
    int32_t result;
    std::optional<std::string> callback;  // the one callback text, or none
    std::string logged;                   // an error line that must be logged
    std::string neverSent;                // the client must not send this
    kivotest::ScriptedServerOptions options = {};
    bool playsThrough = true;
};

class DriverScriptedTest : public drivertest::SendTest {
protected:
    drivertest::ShortTimeouts timeouts_;

    static void Run(const ScriptedCase &c) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        const auto server = std::make_unique<kivotest::ScriptedServer>(c.transcript, c.options);
        ASSERT_TRUE(server->ready());
        kivotest::LogCapture log;
        Request request;
        drivertest::FillSimple(request, server->port());
        if (c.adjust) c.adjust(request);
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), c.result) << log.Dump();
        if (c.callback) {
            EXPECT_EQ(Callbacks(), std::vector<std::string>{*c.callback});
        } else {
            EXPECT_TRUE(Callbacks().empty());
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.AnyContains(c.logged)) << log.Dump();
        }
        const int status = server->Finish();
        if (c.playsThrough) {
            EXPECT_EQ(status, 0) << server->Report();
        }
        if (!c.neverSent.empty()) {
            EXPECT_EQ(server->Received().find(c.neverSent), std::string::npos) << server->Received();
        }
    }
};

void UseStartTls(Request &request) {
    request->useSSL = 1;
    request.Set(request->szServer, "localhost");
}

void UseEveryRow(Request &request) {
    UseStartTls(request);
    request->authType = AUTH_LOGIN;
    request.Set(request->szUser, "user");
    request.Set(request->szPassword, "password");
    request->pCc = List({{"Cc One", "cc1@example.test"}});
    request->pBcc = List({{"Bcc One", "bcc1@example.test"}});
}

// A body of about 16 MB in short lines: more than any socket buffer holds.
std::string LargeBody() {
    const std::string line(79, 'b');
    std::string body;
    body.reserve(16 << 20);
    while (body.size() < (16u << 20)) body += line + "\n";
    return body;
}

TEST_F(DriverScriptedTest, RepliesAndHandshakesDecideTheOutcome) {
    const auto &ca = kivotest::TestCa::Get();
    kivotest::ScriptedServerOptions untrusted;
    untrusted.certFile = ca.untrustedCert;
    untrusted.keyFile = ca.untrustedKey;
    const std::string startTlsOpening =
        std::string(kGreeting) +
        "expect EHLO client.example.test\nreply 250-mail.test\nreply 250 STARTTLS\n"
        "expect STARTTLS\n";

    const std::vector<ScriptedCase> cases = {
        // RFC 5321 3.1: a server that greets with 554 will not serve us.
        {"a 554 greeting ends the send with the server's text",
         "reply 554 no service here\nexpect QUIT\n",
         {},
         -1,
         "554 no service here",
         "554 no service here",
         "HELO"},
        {"another unexpected greeting is logged and the dialogue goes on",
         PlainTranscript("reply 421 busy, try later\n"),
         {},
         0,
         std::nullopt,
         "421 busy, try later",
         ""},
        {"AUTH LOGIN answered 504 fails with the reply",
         std::string(kGreeting) +
             "expect EHLO\nreply 250-mail.test\nreply 250 AUTH LOGIN\nexpect AUTH LOGIN\nreply 504 5.5.4 "
             "Unrecognized authentication type\n"
             "drain 1\n",
         [](Request &r) {
             r->authType = AUTH_LOGIN;
             r.Set(r->szUser, "user");
             r.Set(r->szPassword, "password");
         },
         -1, "504 5.5.4 Unrecognized authentication type", "smtp (1095) Failed to write smtp command.",
         "MAIL FROM"},
        {"AUTH_LOGIN without a password goes on without AUTH",
         std::string(kGreeting) +
             "expect EHLO\nreply 250 mail.test\nexpect MAIL FROM:\nreply 250 ok\nexpect RCPT\nreply 250 ok\n"
             "expect DATA\nreply 354 go\ndata\nreply 250 queued\nexpect QUIT\n",
         [](Request &r) {
             r->authType = AUTH_LOGIN;
             r.Set(r->szUser, "user");
         },
         0, std::nullopt, "", "AUTH"},
        {"a recipient answered 251 fails the send",
         std::string(kGreeting) + "expect HELO\nreply 250 mail.test\nexpect MAIL FROM:\nreply 250 ok\nexpect "
                                  "RCPT TO:<to1@example.test>\n"
                                  "reply 251 2.1.5 User not local; will forward\ndrain 1\n",
         {},
         -1,
         "251 2.1.5 User not local; will forward",
         "smtp (1115) Failed to write smtp command.",
         "DATA"},
        {"a refused STARTTLS fails; no plain-text fallback",
         startTlsOpening + "reply 454 4.7.0 TLS not available\ndrain 1\n", UseStartTls, -1,
         "454 4.7.0 TLS not available", "smtp (1070) Failed to write smtp command.", "MAIL FROM"},
        {"an untrusted certificate after STARTTLS fails the handshake",
         startTlsOpening + "reply 220 go ahead\ntls\n", UseStartTls, -1, "Failed to start SSL connection.",
         "Failed to SSL_connect()", "MAIL FROM", untrusted, false},
        {"a server gone after its STARTTLS reply fails the handshake",
         startTlsOpening + "reply 220 go ahead\nclose\n", UseStartTls, -1, "Failed to start SSL connection.",
         "Failed to SSL_connect()", ""},
        // The message is composed before the envelope, so a failed build
        // leaves no half-made transaction behind.
        {"a missing attachment fails before the envelope",
         std::string(kGreeting) + "expect HELO\nreply 250 mail.test\nexpect QUIT\n",
         [](Request &r) {
             r.Set(r->szBodyHeader, "Content-Type: text/plain\n");
             r.Set(r->szAttachHeader, "Content-Type: application/octet-stream\n\n");
             r.Set(r->szContentType, "multipart/mixed");
             r.Set(r->szBoundary, "b0undary");
             r.Set(r->szAttachPath, "/nonexistent/kivosmtp/attachment.bin");
         },
         -1, "Failed to create mail message.", "Cannot open file: /nonexistent/kivosmtp/attachment.bin",
         "MAIL FROM"},
        {"a user name of 765 bytes (1,020 in base64) still fits the command line",
         std::string(kGreeting) +
             "expect EHLO\nreply 250-mail.test\nreply 250 AUTH LOGIN\nexpect AUTH LOGIN\nreply 334 "
             "VXNlcm5hbWU6\n" +
             "expect " +
             [] {
                 std::string encoded;
                 for (int i = 0; i < 255; ++i) encoded += "dXV1";  // "uuu"
                 return encoded;
             }() +
             "\\r\\n\nreply 334 UGFzc3dvcmQ6\nexpect cHc=\\r\\n\nreply 235 2.7.0 ok\n" +
             StepsBetween(kPlainDialogue, 1, std::size(kPlainDialogue)) + "expect QUIT\n",
         [](Request &r) {
             r->authType = AUTH_LOGIN;
             r.Set(r->szUser, std::string(765, 'u').c_str());
             r.Set(r->szPassword, "pw");
         },
         0, std::nullopt, "", ""},
        {"a user name too long for the command line fails before AUTH LOGIN",
         std::string(kGreeting) + "expect EHLO\nreply 250-mail.test\nreply 250 AUTH LOGIN\nexpect QUIT\n",
         [](Request &r) {
             r->authType = AUTH_LOGIN;
             r.Set(r->szUser, std::string(766, 'u').c_str());
             r.Set(r->szPassword, "pw");
         },
         -1, "The user name is too long for AUTH LOGIN",
         "smtp (1093) The user name is too long for AUTH LOGIN.", "AUTH"},
        {"a password too long for the command line fails before AUTH LOGIN",
         std::string(kGreeting) + "expect EHLO\nreply 250-mail.test\nreply 250 AUTH LOGIN\nexpect QUIT\n",
         [](Request &r) {
             r->authType = AUTH_LOGIN;
             r.Set(r->szUser, "user");
             r.Set(r->szPassword, std::string(766, 'p').c_str());
         },
         -1, "The password is too long for AUTH LOGIN",
         "smtp (1094) The password is too long for AUTH LOGIN.", "AUTH"},
        // The failed write sets its own text: the callback never gets what
        // an earlier send left behind.
        {"a message the server stops taking fails the write with its own text",
         std::string(kGreeting) + Steps(kPlainDialogue, 4) + "stall 0.3\nreset\n",
         [](Request &r) {
             r.Set(r->szBody, LargeBody().c_str());
             KIVOSMTPErrorSet("an earlier failure");
         },
         -1, "Failed to write message: Connection reset by peer",
         "smtp (1146) Failed to write [Date: ", "QUIT"},
        // A refusal is followed by QUIT (RFC 5321 4.1.1.10).
        {"end of data answered 552 fails the send and quits",
         std::string(kGreeting) +
             "expect HELO\nreply 250 mail.test\nexpect MAIL FROM:\nreply 250 ok\nexpect RCPT\nreply 250 ok\n"
             "expect DATA\nreply 354 go ahead\ndata\nreply 552 5.3.4 Message too big\nexpect QUIT\n",
         {},
         -1,
         "552 5.3.4 Message too big",
         "smtp (1149) Failed to write smtp command.",
         ""},
        {"a message within the SIZE limit goes out",
         std::string(kGreeting) + "expect EHLO\nreply 250-mail.test\nreply 250 SIZE 1000000\n" +
             StepsBetween(kPlainDialogue, 1, std::size(kPlainDialogue)) + "expect QUIT\n",
         [](Request &r) { r->authType = AUTH_LOGIN; }, 0, std::nullopt, "", ""},
    };
    for (const ScriptedCase &c : cases) Run(c);
}

// Port 465 means TLS from the first byte only with useSSL. The fixed port is
// bound in this process's own network namespace, never on the host.
TEST_F(DriverScriptedTest, Port465) {
    KIVOTEST_REQUIRE_PRIVATE_NETWORK();
    const auto &ca = kivotest::TestCa::Get();
    kivotest::ScriptedServerOptions untrusted465;
    untrusted465.certFile = ca.untrustedCert;
    untrusted465.keyFile = ca.untrustedKey;
    untrusted465.port = 465;
    kivotest::ScriptedServerOptions plain465;
    plain465.port = 465;
    const std::vector<ScriptedCase> cases = {
        {"an untrusted certificate on port 465 fails the handshake", "tls\n",
         [](Request &r) {
             UseStartTls(r);
             r->port = 465;
         },
         -1, "Failed to start SSL connection.", "Failed to SSL_connect()", "EHLO", untrusted465, false},
        {"port 465 without useSSL talks plain text",
         PlainTranscript(),
         {},
         0,
         std::nullopt,
         "",
         "STARTTLS",
         plain465},
    };
    for (const ScriptedCase &c : cases) Run(c);
}

// RFC 1870: a message over the limit the server announced is never uploaded;
// the send fails before the envelope and says both sizes.
TEST_F(DriverScriptedTest, MessageOverTheAnnouncedSizeFailsBeforeTheEnvelope) {
    kivotest::ScriptedServer server(std::string(kGreeting) +
                                    "expect EHLO\nreply 250-mail.test\nreply 250 SIZE 100\nexpect QUIT\n");
    ASSERT_TRUE(server.ready());
    kivotest::LogCapture log;
    Request request;
    drivertest::FillSimple(request, server.port());
    request->authType = AUTH_LOGIN;
    EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
    ASSERT_EQ(Callbacks().size(), 1u);
    EXPECT_THAT(Callbacks()[0],
                testing::MatchesRegex("The message \\([0-9]+ bytes\\) exceeds the server's size "
                                      "limit of 100 bytes"));
    EXPECT_TRUE(log.AnyContains("smtp (1104) Message of ")) << log.Dump();
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    EXPECT_EQ(server.Received().find("MAIL FROM"), std::string::npos);
}

// The longest envelope addresses that fit the command buffer go out whole,
// line end included: the server reads each command through its LF.
TEST_F(DriverScriptedTest, LongestEnvelopeAddressesGoOutWhole) {
    const std::string sender = std::string(1009 - 13, 's') + "@example.test";
    const std::string recipient = std::string(1011 - 13, 'r') + "@example.test";
    kivotest::ScriptedServer server(
        std::string(kGreeting) + "expect HELO\nreply 250 mail.test\nexpect MAIL FROM:<" + sender +
        ">\\r\\n\nreply 250 ok\nexpect RCPT TO:<" + recipient +
        ">\\r\\n\nreply 250 ok\nexpect DATA\nreply 354 go\ndata\nreply 250 queued\n"
        "expect QUIT\n");
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request.Set(request->pFrom->szAddress, sender.c_str());
    request.Set(request->pTo->szAddress, recipient.c_str());
    // Header lines keep to 998 octets, so addresses this long go in a
    // prepared message's envelope only.
    const std::string message = "From: s@example.test\nTo: r@example.test\nSubject: long envelope\n\nbody\n";
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.message = message.c_str();
    options.messageLength = message.size();
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, nullptr, RecordCallback), 0) << log.Dump();
    EXPECT_TRUE(Callbacks().empty());
    EXPECT_EQ(server.Finish(), 0) << server.Report();
}

// TLS 1.3 servers send session tickets right after the handshake, which makes
// the socket readable before the EHLO reply exists. The reply must still get
// the whole reply wait, not only the socket's receive time-out.
TEST_F(DriverScriptedTest, ReplyAfterTheTls13HandshakeGetsTheWholeReplyWait) {
    const auto receiveTimeout =
        std::exchange(kivosmtp::detail::gConnectFirstTimeout, std::chrono::milliseconds(400));
    Run({"EHLO answered 1.2 s after STARTTLS, socket time-out 0.4 s",
         std::string(kGreeting) +
             "expect EHLO\nreply 250-mail.test\nreply 250 STARTTLS\nexpect STARTTLS\nreply 220 go "
             "ahead\ntls\n"
             "expect EHLO\nstall 1.2\nreply 250 mail.test\n" +
             StepsBetween(kPlainDialogue, 1, std::size(kPlainDialogue)) + "expect QUIT\n",
         UseStartTls, 0, std::nullopt, "", ""});
    kivosmtp::detail::gConnectFirstTimeout = receiveTimeout;
}

// Every row of the dialogue in its order, played through to QUIT.
TEST_F(DriverScriptedTest, EveryRowInItsOrder) {
    Run({"STARTTLS, AUTH LOGIN, To, Cc and Bcc", kGreeting + Steps(kFullDialogue) + "expect QUIT\n",
         UseEveryRow, 0, std::nullopt, "", ""});
}

// The server goes away at each step: the send fails once with the reason,
// logs the line of the step that failed, and never reports a half-done
// dialogue as sent.
TEST_F(DriverScriptedTest, ServerClosingAtEachStepFailsOnce) {
    const auto closeAtEachStep = [](const auto &dialogue, const std::function<void(Request &)> &adjust) {
        for (std::size_t cut = 0; cut < std::size(dialogue); ++cut) {
            Run({"close after: " + std::string(dialogue[cut].expect),
                 kGreeting + Steps(dialogue, cut) + dialogue[cut].expect + "\nclose\n", adjust, -1,
                 "Timeout while reading server reply",
                 "smtp (" + std::to_string(dialogue[cut].line) + ") Failed to write smtp command.", ""});
        }
    };
    closeAtEachStep(kPlainDialogue, {});
    closeAtEachStep(kFullDialogue, UseEveryRow);
    Run({"close before the greeting",
         "close\n",
         {},
         -1,
         "Timeout while reading server reply",
         "",
         "MAIL FROM"});
}

struct RefusalCase {
    const char *label;
    std::function<void(Request &)> adjust;
    const char *lastError;  // the one callback text; none for a bad parameter
    const char *logged;     // the error line
};

// Refused requests never connect: the injection refusals call back once
// with the field named, the bad parameters not at all.
TEST_F(DriverScriptedTest, RefusedRequestsNeverConnect) {
    static constexpr char kBadParameter[] = "smtp (1012) Bad parameter.";
    const RefusalCase cases[] = {
        {"LF in the sender address", [](Request &r) { r->pFrom->szAddress[3] = '\n'; },
         "Refused: the From address holds a control character",
         "smtp (1014) Refused to send: the From address holds a control character."},
        {"CR in a To address",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = List({{"Ok", "ok@example.test"}, {"Bad", "bad@example.test\r\nRCPT TO:<x@evil.test>"}});
         },
         "Refused: the To address holds a control character",
         "smtp (1014) Refused to send: the To address holds a control character."},
        {"a tab in a Cc address",
         [](Request &r) {
             r->pCc = List({{"Cc", "cc\t@example.test"}});
         },
         "Refused: the Cc address holds a control character",
         "smtp (1014) Refused to send: the Cc address holds a control character."},
        {"DEL in a Bcc address",
         [](Request &r) {
             r->pBcc = List({{"Bcc", "bcc\x7f@example.test"}});
         },
         "Refused: the Bcc address holds a control character",
         "smtp (1014) Refused to send: the Bcc address holds a control character."},
        // ESMTP parameters smuggled through the path: "a@b> RET=FULL" would
        // go out as MAIL FROM:<a@b> RET=FULL>.
        {"'>' and parameters in the sender address",
         [](Request &r) { r.Set(r->pFrom->szAddress, "me@example.com> RET=FULL ENVID=x"); },
         "Refused: the From address holds '<', '>' or a space; give the bare address",
         "smtp (1014) Refused to send: the From address holds '<', '>' or a space."},
        {"a space in a To address",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = List({{"Ok", "ok@example.test"}, {"Bad", "bad@example.test NOTIFY=NEVER"}});
         },
         "Refused: the To address holds '<', '>' or a space; give the bare address",
         "smtp (1014) Refused to send: the To address holds '<', '>' or a space."},
        {"'<' in a Bcc address",
         [](Request &r) {
             r->pBcc = List({{"Bcc", "<bcc@example.test"}});
         },
         "Refused: the Bcc address holds '<', '>' or a space; give the bare address",
         "smtp (1014) Refused to send: the Bcc address holds '<', '>' or a space."},
        // One character more than the command buffer takes: cut, the command
        // would go out without its line end and the server would wait.
        {"a sender address one character too long for MAIL FROM",
         [](Request &r) {
             r.Set(r->pFrom->szAddress, (std::string(1009 - 13, 's') + "@example.test" + "x").c_str());
         },
         "Refused: the From address is too long for an SMTP command (at most 1023 characters)",
         "smtp (1014) Refused to send: the From address is too long for an SMTP command."},
        {"a Cc address one character too long for RCPT TO",
         [](Request &r) {
             r->pCc = List({{"Cc", (std::string(1011 - 13, 'c') + "@example.test" + "x").c_str()}});
         },
         "Refused: the Cc address is too long for an SMTP command (at most 1023 characters)",
         "smtp (1014) Refused to send: the Cc address is too long for an SMTP command."},
        {"a line break in the subject",
         [](Request &r) { r.Set(r->szSubject, "Hello\r\nBcc: everyone@example.test"); },
         "Refused: the Subject holds a line break",
         "smtp (1015) Refused to send: the Subject holds a line break."},
        {"a line break in a display name",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = List({{"Name\nX-Injected: 1", "to@example.test"}});
         },
         "Refused: the To name holds a line break",
         "smtp (1015) Refused to send: the To name holds a line break."},
        // The checks of the request itself: no callback, no last-error text.
        {"no server", [](Request &r) { r.Set(r->szServer, nullptr); }, nullptr, kBadParameter},
        {"no sender",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pFrom);
             r->pFrom = nullptr;
         },
         nullptr, kBadParameter},
        {"no recipient list",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = nullptr;
         },
         nullptr, kBadParameter},
        {"a sender without an address",
         [](Request &r) {
             std::free(r->pFrom->szAddress);
             r->pFrom->szAddress = nullptr;
         },
         nullptr, kBadParameter},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        Listener listener;
        kivotest::LogCapture log;
        Request request;
        drivertest::FillSimple(request, listener.port());
        c.adjust(request);
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
        if (c.lastError != nullptr) {
            EXPECT_EQ(Callbacks(), std::vector<std::string>{c.lastError});
        } else {
            EXPECT_TRUE(Callbacks().empty());
        }
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{c.logged}) << log.Dump();
        EXPECT_FALSE(listener.Connected());
        EXPECT_FALSE(log.AnyContains("Write cmd"));
    }
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPSendEmail(nullptr, RecordCallback), -1);
    EXPECT_TRUE(log.Has(LOG_ERR, kBadParameter));
    EXPECT_TRUE(Callbacks().empty());
}

// No server on the port: the connector's text reaches the callback once,
// after the driver's own line naming the server and port.
TEST_F(DriverScriptedTest, NoConnectionFailsOnce) {
    const int port = kivotest::FreePort();
    kivotest::LogCapture log;
    Request request;
    drivertest::FillSimple(request, port);
    EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Callbacks(), std::vector<std::string>{"Failed to connect to " + where});
    EXPECT_TRUE(log.Has(LOG_ERR, "smtp (1041) Failed to connect to " + where)) << log.Dump();
}

}  // namespace
