// SMTP login with an OAuth access token (XOAUTH2) and with AUTH PLAIN,
// against the aiosmtpd test server's authenticator, plus the replies and
// requests a real server would not produce on cue.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detail/driver.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

using drivertest::Base64;
using drivertest::Callbacks;
using drivertest::RecordCallback;
using drivertest::Request;
using drivertest::ServerOptions;
using drivertest::SmtpServer;

// Drives KIVOSMTPSendEmail through XOAUTH2, PLAIN and LOGIN requests and checks the result, the
// callback texts, the log and what the server saw. Accepted and rejected logins run against an
// SmtpServer, exact dialogues against a ScriptedServer, and requests that must not connect against
// a bare Listener. The fixture starts the login server, fills the requests and searches the log
// and callbacks for secrets. Callbacks() is shared by all sends, so tables with failing rows clear
// it before each row.
constexpr char kMailbox[] = "mailer@example.test";
constexpr char kPassword[] = "plain-Pa55word";

// Builds a repeatable token of `length` characters: the prefix, then alphabet entries picked by a
// step of 37, which shares no factor with 66 and so reaches the whole alphabet, while i / 7 shifts
// the pattern. Token(8) picks entries 0, 37 and 8 and gives "ya29.AlI". A length of 5 or less
// returns the bare prefix, and a shorter token is always the start of a longer one.
std::string Token(std::size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string token = "ya29.";
    for (std::size_t i = 0; token.size() < length; ++i) token.push_back(kAlphabet[(i * 37 + i / 7) % 66]);
    return token;
}

class DriverSaslTest : public drivertest::SendTest {
protected:
    // A STARTTLS server that accepts kMailbox with kPassword (LOGIN, PLAIN)
    // or with `token` (XOAUTH2), and only after STARTTLS.
    std::unique_ptr<SmtpServer> StartServer(const std::string &token) {
        // Written before the server is created, because the server is given only the path.
        kivotest::WriteFile(files_.File("token"), token);
        ServerOptions options;
        options.starttls = options.requireStarttls = options.authRequireTls = true;
        options.user = kMailbox;
        options.password = kPassword;
        options.tokenFile = files_.File("token");
        auto server = std::make_unique<SmtpServer>(options);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is only
        // recorded here; callers assert ready() again to stop the test.
        EXPECT_TRUE(server->ready());
        return server;
    }

    static void FillLogin(Request &request, int port, int32_t authType, const std::string &secret) {
        drivertest::FillSimple(request, port);
        request.Set(request->szServer, "localhost");
        request->useSSL = 1;
        request->authType = authType;
        request.Set(request->szUser, kMailbox);
        request.Set(request->szPassword, secret.c_str());
    }

    // Neither the secret, nor its base64, nor the base64 of the whole
    // mechanism response reaches a log line or the callback.
    static void ExpectNoSecretShown(const kivotest::LogCapture &log,
                                    const std::vector<std::string> &secrets) {
        // Secrets must not be empty, since an empty text is found in every string and would fail
        // the check. The failure output is cut to 40 characters to keep a 2,500-byte token from
        // flooding it.
        for (const std::string &secret : secrets) {
            EXPECT_FALSE(log.AnyContains(secret)) << secret.substr(0, 40);
            for (const std::string &shown : Callbacks()) EXPECT_EQ(shown.find(secret), std::string::npos);
        }
    }

    const drivertest::ShortTimeouts timeouts_;
    // Servers are locals of the test bodies, so they are gone before this directory is.
    kivotest::TempDir files_;
};

// One login that must succeed; `mechanism` is the name expected in front of the mailbox in the
// server's record of the message.
struct LoginCase {
    const char *label;
    int32_t authType;
    std::string secret;
    std::string mechanism;
};

TEST_F(DriverSaslTest, GoodCredentialsDeliver) {
    const std::string token = Token(40);
    // The response around this token is 2,539 bytes, or 3,388 in base64, far beyond the 1,023
    // characters that bound an ordinary SMTP command.
    const std::string longToken = Token(2500);
    auto server = StartServer(token);
    auto longServer = StartServer(longToken);
    ASSERT_TRUE(server->ready() && longServer->ready());
    const LoginCase cases[] = {
        {"XOAUTH2 with a token", AUTH_XOAUTH2, token, "XOAUTH2"},
        {"XOAUTH2 with a 2,500-byte token", AUTH_XOAUTH2, longToken, "XOAUTH2"},
        {"PLAIN", AUTH_PLAIN, kPassword, "PLAIN"},
    };
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Each server knows one token, so the row's secret also selects the server; PLAIN shares
        // the first one with the short token.
        SmtpServer &target = c.secret == longToken ? *longServer : *server;
        // The first server serves two rows, so the check is for one more message than before, not
        // for a total of one.
        const std::size_t before = target.Messages().size();
        kivotest::LogCapture log;
        Request request;
        FillLogin(request, target.port(), c.authType, c.secret);
        ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0) << log.Dump();
        EXPECT_TRUE(Callbacks().empty());
        const auto messages = target.Messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().auth, c.mechanism + " " + kMailbox);
        EXPECT_TRUE(messages.back().tls);
        EXPECT_TRUE(messages.back().esmtp);
        // The placeholder must be present: it shows that the credential command was logged, so the
        // missing secret below is not just a missing line.
        EXPECT_TRUE(log.Has(LOG_DEBUG, "Write cmd: <credentials hidden>")) << log.Dump();
        // Rebuilds the mechanism response. The "\0" pieces need an explicit length, or the string
        // would end at once and be empty. "\x01" is a literal of its own because the 'a' of "auth"
        // would otherwise be read as another hex digit.
        const std::string response = c.authType == AUTH_PLAIN
                                         ? std::string("\0", 1) + kMailbox + std::string("\0", 1) + c.secret
                                         : "user=" + std::string(kMailbox) +
                                               "\x01"
                                               "auth=Bearer " +
                                               c.secret + "\x01\x01";
        // The base64 of the secret alone is not enough: the token starts at byte 37 of the
        // response, which is not a multiple of 3, so it is encoded differently there than on its
        // own.
        ExpectNoSecretShown(log, {c.secret, Base64(c.secret), Base64(response)});
    }
}

// The published XOAUTH2 failure: 334 with a base64 JSON error, the client's
// empty line, then 535. The send fails once, with the final reply and the
// error's status, and delivers nothing.
TEST_F(DriverSaslTest, RejectedCredentialsFailOnceWithTheReply) {
    // The bad token below is as long as this one and differs only in its last character, 'X' in
    // place of 'q', so the rejection cannot come from the length or the prefix.
    const std::string token = Token(64);
    auto server = StartServer(token);
    ASSERT_TRUE(server->ready());
    struct Case {
        const char *label;
        int32_t authType;
        std::string secret;
        const char *callback;
        const char *authEvent;
    } cases[] = {
        {"a bad token", AUTH_XOAUTH2, Token(63) + "X",
         "535 5.7.8 Username and Password not accepted (XOAUTH2 error status 401)",
         "XOAUTH2 rejected, empty-line"},
        {"a bad PLAIN password", AUTH_PLAIN, "wrong", "535 5.7.8 Authentication credentials invalid",
         "PLAIN rejected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        kivotest::LogCapture log;
        Request request;
        FillLogin(request, server->port(), c.authType, c.secret);
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
        // Comparing the whole list also proves that the callback ran once. The status in brackets
        // comes from the XOAUTH2 challenge; PLAIN gets no challenge, so its text is the bare
        // reply.
        EXPECT_EQ(Callbacks(), std::vector<std::string>{c.callback});
        const auto events = server->AuthEvents();
        ASSERT_FALSE(events.empty());
        // Both rows use one server and its events add up, so only the last belongs to this row.
        EXPECT_EQ(events.back(), c.authEvent);
        ExpectNoSecretShown(log, {c.secret, Base64(c.secret)});
    }
    EXPECT_TRUE(server->Messages().empty());
}

// One scripted continuation after the AUTH command. No `callback` means that none may arrive; an
// empty `neverSent` turns that check off.
struct ScriptedLoginCase {
    const char *label;
    std::string afterAuth;  // the server's part from the AUTH line on
    int32_t result;
    std::optional<std::string> callback;
    std::string neverSent;
};

// Server answers a real server would not give on cue.
TEST_F(DriverSaslTest, UnusualAnswersToXoauth2) {
    // The status is a quoted JSON string here and appears bare in the callback, as "(XOAUTH2 error
    // status 400)". The last row sends the same challenge but ends in 235, and then the status
    // must not be reported at all.
    const std::string challenge = Base64("{\"status\":\"400\",\"schemes\":\"Bearer\"}");
    const ScriptedLoginCase cases[] = {
        {"a challenge that is not JSON: the final reply alone",
         "reply 334 bm90IGpzb24=\nexpect \\r\\n\nreply 535 5.7.8 rejected\ndrain 1\n", -1,
         "535 5.7.8 rejected", ""},
        {"a status without quotes",
         "reply 334 " + challenge + "\nexpect \\r\\n\nreply 535 5.7.8 no\ndrain 1\n", -1,
         "535 5.7.8 no (XOAUTH2 error status 400)", ""},
        {"XOAUTH2 offered but refused: 504, no empty line",
         "reply 504 5.5.4 Unrecognized authentication type\ndrain 1\n", -1,
         "504 5.5.4 Unrecognized authentication type", "\r\n\r\n"},
        {"accepted after the empty line",
         "reply 334 " + challenge +
             "\nexpect \\r\\n\nreply 235 2.7.0 ok\n"
             "expect MAIL\nreply 250 ok\nexpect RCPT\nreply 250 ok\nexpect DATA\nreply 354 go\ndata\nreply "
             "250 ok\n"
             "expect QUIT\n",
         0, std::nullopt, ""},
    };
    for (const ScriptedLoginCase &c : cases) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        // The opening offers XOAUTH2, without which the driver would quit before sending AUTH. The
        // connection stays in plain text.
        kivotest::ScriptedServer server(
            "reply 220 mail.test\nexpect EHLO\nreply 250-mail.test\nreply 250 AUTH PLAIN XOAUTH2\n"
            "expect AUTH XOAUTH2 \n" +
            c.afterAuth);
        ASSERT_TRUE(server.ready());
        Request request;
        drivertest::FillSimple(request, server.port());
        request->authType = AUTH_XOAUTH2;
        request.Set(request->szUser, kMailbox);
        request.Set(request->szPassword, "token");
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), c.result);
        if (c.callback) {
            EXPECT_EQ(Callbacks(), std::vector<std::string>{*c.callback});
        } else {
            EXPECT_TRUE(Callbacks().empty());
        }
        EXPECT_EQ(server.Finish(), 0) << server.Report();
        const std::string sent = server.Received();
        const std::string wanted = "AUTH XOAUTH2 " +
                                   Base64(std::string("user=") + kMailbox +
                                          "\x01"
                                          "auth=Bearer token\x01\x01") +
                                   "\r\n";
        // The match runs from the command name to the line end, so a response that was split or
        // cut would not be found.
        EXPECT_NE(sent.find(wanted), std::string::npos) << sent;
        if (!c.neverSent.empty()) {
            // For the 504 row, "\r\n\r\n" is the end of the AUTH line followed by the empty answer
            // that only a 334 calls for. A row that goes on to DATA cannot use this text, because
            // a message has a blank line after its headers.
            EXPECT_EQ(sent.find(c.neverSent), std::string::npos) << sent;
        }
    }
}

struct FramingCase {
    const char *label;
    int32_t authType;
    const char *user;
    const char *secret;
    const char *lastError;  // none: the request is sent
};

// Bytes that would forge XOAUTH2 fields are refused before connecting.
TEST_F(DriverSaslTest, CredentialsThatBreakTheFramingAreRefused) {
    // XOAUTH2 separates its fields with 0x01, so the first user name would place an auth field of
    // its own ahead of the real token.
    const FramingCase cases[] = {
        {"0x01 in the user", AUTH_XOAUTH2,
         "a\x01"
         "auth=Bearer x",
         "token", "Refused: the XOAUTH2 user name holds a line break or a 0x01 byte"},
        {"LF in the user", AUTH_XOAUTH2, "a\nb", "token",
         "Refused: the XOAUTH2 user name holds a line break or a 0x01 byte"},
        {"0x01 in the token", AUTH_XOAUTH2, kMailbox, "tok\x01\x01",
         "Refused: the XOAUTH2 access token holds a line break or a 0x01 byte"},
        {"CR in the token", AUTH_XOAUTH2, kMailbox, "tok\ren",
         "Refused: the XOAUTH2 access token holds a line break or a 0x01 byte"},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        // A new listener for each row, so Connected() speaks for this request alone.
        drivertest::Listener listener;
        kivotest::LogCapture log;
        Request request;
        drivertest::FillSimple(request, listener.port());
        request->authType = c.authType;
        request.Set(request->szUser, c.user);
        request.Set(request->szPassword, c.secret);
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
        EXPECT_EQ(Callbacks(), std::vector<std::string>{c.lastError});
        EXPECT_FALSE(listener.Connected());
        // The refusal for a bad token contains the word "token", so rows that draw it use other
        // secrets, such as "tok\ren"; "token" itself serves only the rows with a bad user name.
        EXPECT_FALSE(log.AnyContains(c.secret));
    }
}

// Without both texts no login is attempted; PLAIN and XOAUTH2 greet with
// EHLO all the same.
TEST_F(DriverSaslTest, MissingCredentialsSkipTheLogin) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    for (const int32_t authType : {AUTH_XOAUTH2, AUTH_PLAIN}) {
        SCOPED_TRACE(authType);
        kivotest::LogCapture log;
        Request request;
        drivertest::FillSimple(request, server.port());
        request->authType = authType;
        // Only the user name is set; the password left out is what makes the driver skip the
        // login.
        request.Set(request->szUser, kMailbox);
        ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0);
        // Two searches, because a login could show up as a readable AUTH command or as the
        // placeholder that replaces credentials.
        EXPECT_FALSE(log.AnyContains("Write cmd: AUTH")) << log.Dump();
        EXPECT_FALSE(log.AnyContains("Write cmd: <credentials hidden>"));
        EXPECT_TRUE(server.Messages().back().esmtp);
        EXPECT_TRUE(server.Messages().back().auth.empty());
    }
}

}  // namespace

namespace {

// One set of EHLO offers that lacks the requested mechanism. `offered` is pasted into the
// transcript, so it must end with a newline, and its last reply needs "250 " with a space to close
// the reply that "250-" opened. `tls` decides both the scripted STARTTLS steps and the request's
// useSSL.
struct OfferCase {
    const char *label;
    int32_t authType;
    bool tls;
    const char *offered;  // the EHLO lines after the greeting line, as transcript
    const char *callback;
};

// Credentials go out only when the server offered their mechanism on this
// connection: a server that offers AUTH only after STARTTLS must never see a
// decodable AUTH PLAIN line in plain text. The send fails before any
// credential byte, and closes the dialogue with QUIT.
TEST_F(DriverSaslTest, CredentialsGoOnlyToAServerThatOffersTheMechanism) {
    const OfferCase cases[] = {
        {"PLAIN in plain text, no AUTH offered", AUTH_PLAIN, false, "reply 250 PIPELINING\n",
         "Server offers no AUTH PLAIN on this connection; use TLS"},
        {"LOGIN in plain text, only PLAIN offered", AUTH_LOGIN, false, "reply 250 AUTH PLAIN\n",
         "Server offers no AUTH LOGIN on this connection; use TLS"},
        {"XOAUTH2 after STARTTLS, nothing offered", AUTH_XOAUTH2, true, "reply 250 SIZE 1000000\n",
         "Server offers no AUTH XOAUTH2 on this connection"},
        {"PLAIN after STARTTLS, LOGIN and CRAM-MD5 offered", AUTH_PLAIN, true,
         "reply 250 AUTH LOGIN CRAM-MD5\n",
         "Server offers no AUTH PLAIN on this connection (it offers LOGIN CRAM-MD5)"},
    };
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(c.label);
        Callbacks().clear();
        std::string transcript = "reply 220 mail.test\nexpect EHLO\nreply 250-mail.test\n";
        // The client greets again after STARTTLS, and the row's offers follow that second EHLO:
        // what counts is the offer made on the encrypted connection.
        if (c.tls) {
            transcript +=
                "reply 250 STARTTLS\nexpect STARTTLS\nreply 220 go\ntls\nexpect EHLO\nreply 250-mail.test\n";
        }
        // QUIT is expected right after the offers, so any command sent in between would break the
        // script.
        transcript += std::string(c.offered) + "expect QUIT\n";
        kivotest::ScriptedServer server(transcript);
        ASSERT_TRUE(server.ready());
        kivotest::LogCapture log;
        Request request;
        drivertest::FillSimple(request, server.port());
        request->authType = c.authType;
        request->useSSL = c.tls ? 1 : 0;
        if (c.tls) request.Set(request->szServer, "localhost");
        request.Set(request->szUser, kMailbox);
        request.Set(request->szPassword, "s3cret-Pa55");
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
        EXPECT_EQ(Callbacks(), std::vector<std::string>{c.callback});
        EXPECT_EQ(server.Finish(), 0) << server.Report();
        // Looks for the bare word, so even an AUTH LOGIN command that carries no credentials yet
        // would fail the test.
        EXPECT_EQ(server.Received().find("AUTH"), std::string::npos) << server.Received();
        ExpectNoSecretShown(log, {"s3cret-Pa55", Base64("s3cret-Pa55")});
    }
}

}  // namespace
