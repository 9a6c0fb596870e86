// The send driver against a scripted server: replies a real server would
// not give on cue (a refused greeting, AUTH or STARTTLS, a 251 recipient,
// a broken handshake, a close at every step), and the requests the driver
// must refuse before it connects.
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
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace {

using drivertest::Callbacks;
using drivertest::List;
using drivertest::Listener;
using drivertest::RecordCallback;
using drivertest::Request;

constexpr char kGreeting[] = "reply 220 mail.test ESMTP\n";

// The dialogue of a plain HELO send, as (what the client says, what the
// server answers) pairs; the end-of-data step reads the whole message.
struct Exchange {
    const char *expect;
    const char *reply;
};
constexpr Exchange kPlainDialogue[] = {
    {"expect HELO client.example.test", "reply 250 mail.test"},
    {"expect MAIL FROM:<sender@example.test>", "reply 250 2.1.0 ok"},
    {"expect RCPT TO:<to1@example.test>", "reply 250 2.1.5 ok"},
    {"expect DATA", "reply 354 go ahead"},
    {"data", "reply 250 2.0.0 queued"},
};

std::string PlainTranscript(const char *greeting = kGreeting) {
    std::string script = greeting;
    for (const Exchange &step : kPlainDialogue) script += std::string(step.expect) + "\n" + step.reply + "\n";
    return script + "expect QUIT\n";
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
        // Port 465 may be held for a moment by another suite's server.
        std::unique_ptr<kivotest::ScriptedServer> server;
        for (int attempt = 0; attempt < 20; ++attempt) {
            server = std::make_unique<kivotest::ScriptedServer>(c.transcript, c.options);
            if (server->ready() || c.options.port == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (!server->ready() && c.options.port != 0) {
            std::cout << "[  SKIPPED ] " << c.label << ": port " << c.options.port << " cannot be bound\n";
            return;
        }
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

TEST_F(DriverScriptedTest, RepliesAndHandshakesDecideTheOutcome) {
    const auto &ca = kivotest::TestCa::Get();
    kivotest::ScriptedServerOptions untrusted;
    untrusted.certFile = ca.untrustedCert;
    untrusted.keyFile = ca.untrustedKey;
    kivotest::ScriptedServerOptions untrusted465 = untrusted;
    untrusted465.port = 465;
    const std::string startTlsOpening =
        std::string(kGreeting) +
        "expect EHLO client.example.test\nreply 250-mail.test\nreply 250 STARTTLS\n"
        "expect STARTTLS\n";

    const std::vector<ScriptedCase> cases = {
        {"a 554 greeting is logged and the dialogue goes on",
         PlainTranscript("reply 554 no service here\n"),
         {},
         0,
         std::nullopt,
         "554 no service here",
         ""},
        {"AUTH LOGIN answered 504 fails with the reply",
         std::string(kGreeting) + "expect EHLO\nreply 250 mail.test\nexpect AUTH LOGIN\nreply 504 5.5.4 "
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
        {"an untrusted certificate on port 465 fails the handshake", "tls\n",
         [](Request &r) {
             UseStartTls(r);
             r->port = 465;
         },
         -1, "Failed to start SSL connection.", "Failed to SSL_connect()", "EHLO", untrusted465, false},
        {"a missing attachment fails after DATA",
         std::string(kGreeting) +
             "expect HELO\nreply 250 mail.test\nexpect MAIL FROM:\nreply 250 ok\nexpect RCPT\nreply 250 ok\n"
             "expect DATA\nreply 354 go ahead\ndrain 1\n",
         [](Request &r) {
             r.Set(r->szBodyHeader, "Content-Type: text/plain\n");
             r.Set(r->szAttachHeader, "Content-Type: application/octet-stream\n\n");
             r.Set(r->szContentType, "multipart/mixed");
             r.Set(r->szBoundary, "b0undary");
             r.Set(r->szAttachPath, "/nonexistent/kivosmtp/attachment.bin");
         },
         -1, "Failed to create mail message.", "Cannot open file: /nonexistent/kivosmtp/attachment.bin",
         "Subject:"},
        {"end of data answered 552 fails the send",
         std::string(kGreeting) +
             "expect HELO\nreply 250 mail.test\nexpect MAIL FROM:\nreply 250 ok\nexpect RCPT\nreply 250 ok\n"
             "expect DATA\nreply 354 go ahead\ndata\nreply 552 5.3.4 Message too big\ndrain 1\n",
         {},
         -1,
         "552 5.3.4 Message too big",
         "smtp (1149) Failed to write smtp command.",
         "QUIT"},
    };
    for (const ScriptedCase &c : cases) Run(c);
}

// The server goes away at each step: the send fails once with the reason,
// and never reports a half-done dialogue as sent.
TEST_F(DriverScriptedTest, ServerClosingAtEachStepFailsOnce) {
    constexpr std::size_t kSteps = std::size(kPlainDialogue);
    for (std::size_t cut = 0; cut < kSteps; ++cut) {
        std::string transcript = kGreeting;
        for (std::size_t i = 0; i < cut; ++i) {
            transcript += std::string(kPlainDialogue[i].expect) + "\n" + kPlainDialogue[i].reply + "\n";
        }
        transcript += std::string(kPlainDialogue[cut].expect) + "\nclose\n";
        Run({"close after: " + std::string(kPlainDialogue[cut].expect),
             transcript,
             {},
             -1,
             "Timeout while reading server reply",
             "Timeout while reading server reply.",
             ""});
    }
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
};

// Refused requests never connect: the injection refusals call back once
// with the field named, the bad parameters not at all.
TEST_F(DriverScriptedTest, RefusedRequestsNeverConnect) {
    const RefusalCase cases[] = {
        {"LF in the sender address", [](Request &r) { r->pFrom->szAddress[3] = '\n'; },
         "Refused: the From address holds a control character"},
        {"CR in a To address",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = List({{"Ok", "ok@example.test"}, {"Bad", "bad@example.test\r\nRCPT TO:<x@evil.test>"}});
         },
         "Refused: the To address holds a control character"},
        {"a tab in a Cc address",
         [](Request &r) {
             r->pCc = List({{"Cc", "cc\t@example.test"}});
         },
         "Refused: the Cc address holds a control character"},
        {"DEL in a Bcc address",
         [](Request &r) {
             r->pBcc = List({{"Bcc", "bcc\x7f@example.test"}});
         },
         "Refused: the Bcc address holds a control character"},
        {"a line break in the subject",
         [](Request &r) { r.Set(r->szSubject, "Hello\r\nBcc: everyone@example.test"); },
         "Refused: the Subject holds a line break"},
        {"a line break in a display name",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = List({{"Name\nX-Injected: 1", "to@example.test"}});
         },
         "Refused: the To name holds a line break"},
        // The checks of the request itself: no callback, no last-error text.
        {"no server", [](Request &r) { r.Set(r->szServer, nullptr); }, nullptr},
        {"no sender",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pFrom);
             r->pFrom = nullptr;
         },
         nullptr},
        {"no recipient list",
         [](Request &r) {
             KIVOSMTPFreeEmailAccount(r->pTo);
             r->pTo = nullptr;
         },
         nullptr},
        {"a sender without an address",
         [](Request &r) {
             std::free(r->pFrom->szAddress);
             r->pFrom->szAddress = nullptr;
         },
         nullptr},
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
            EXPECT_FALSE(log.At(LOG_ERR).empty());
        } else {
            EXPECT_TRUE(Callbacks().empty());
            EXPECT_TRUE(log.Has(LOG_ERR, "smtp (1012) Bad parameter.")) << log.Dump();
        }
        EXPECT_FALSE(listener.Connected());
        EXPECT_FALSE(log.AnyContains("Write cmd"));
    }
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPSendEmail(nullptr, RecordCallback), -1);
    EXPECT_TRUE(log.Has(LOG_ERR, "smtp (1012) Bad parameter."));
    EXPECT_TRUE(Callbacks().empty());
}

}  // namespace
