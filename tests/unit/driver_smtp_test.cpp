// End-to-end sends against a real SMTP server (aiosmtpd) on loopback: the
// greeting, STARTTLS and TLS from the first byte, AUTH LOGIN, the envelope,
// and the message as a MIME parser sees it on arrival.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "detail/compose.h"
#include "detail/driver.h"
#include "detail/raii.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/namespaces.h"
#include "support/process.h"

namespace {

// Ports 465 and 25 are bound in this process's own network namespace.
testing::Environment *const gPrivateNetwork =
    testing::AddGlobalTestEnvironment(new kivotest::PrivateNetworkEnvironment);

using drivertest::Base64;
using drivertest::Callbacks;
using drivertest::List;
using drivertest::RecordCallback;
using drivertest::Request;
using drivertest::ServerOptions;
using drivertest::SmtpServer;

using drivertest::kClientName;

// Empty subclass, so these tests get a suite name of their own while the set-up comes from
// SendTest.
class DriverSmtpTest : public drivertest::SendTest {};

// One row of the greeting table: the request and host name going in, and what the server must have
// heard. The strings are borrowed pointers, so whatever they point to has to outlive the table.
struct GreetingCase {
    const char *label;
    int32_t authType;
    const char *hostName;
    // True expects EHLO, false expects HELO; compared with what the server recorded.
    bool esmtp;
    // Differs from hostName only in the rows whose host name is not announced as it stands.
    const char *announced;
    bool credentials;  // user and password set: only AUTH_LOGIN may use them
};

TEST_F(DriverSmtpTest, PlainSendGreetsAsTheRequestAsks) {
    // 60 letters plus the 4 characters of ".bcd" make 64. The dot matters: without one the name
    // would be a single label, and those rows expect the address literal instead. The string is a
    // named local because the table keeps its c_str().
    const std::string name64 = std::string(60, 'a') + ".bcd";
    ASSERT_EQ(name64.size(), 64u);
    const GreetingCase cases[] = {
        {"no authentication says HELO and logs in with nothing", AUTH_NONE, kClientName, false, kClientName,
         true},
        {"AUTH_LOGIN without credentials says EHLO", AUTH_LOGIN, kClientName, true, kClientName, false},
        {"an unknown authType says EHLO and logs in with nothing", 9, kClientName, true, kClientName, true},
        {"a negative authType is unknown too", -1, kClientName, true, kClientName, true},
        {"a 64-character host name is announced whole", AUTH_NONE, name64.c_str(), false, name64.c_str(),
         false},
        // Not fully qualified: the address literal of the client's end
        // (RFC 5321 4.1.3), which servers that check accept.
        {"an invalid host name gives the address literal", AUTH_NONE, "1bad.example", false, "[127.0.0.1]",
         false},
        {"a single-label host name gives the address literal", AUTH_LOGIN, "mailhost", true, "[127.0.0.1]",
         false},
    };
    // One server takes the sends of all the rows, so its message list grows from row to row and
    // `delivered` tracks the expected length.
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    std::size_t delivered = 0;
    for (const GreetingCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The override must be in place before the send, and each row sets its own, so no row
        // depends on the one before it.
        kivosmtp::detail::SetHostNameForTesting(c.hostName);
        Request request;
        drivertest::FillSimple(request, server.port());
        request->authType = c.authType;
        if (c.credentials) {
            // The server offers no login: an AUTH command would fail the send.
            request.Set(request->szUser, "user");
            request.Set(request->szPassword, "password");
        }
        // Created anew for each row, so the check for AUTH below looks at this send alone.
        kivotest::LogCapture log;
        ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0) << log.Dump();
        EXPECT_FALSE(log.AnyContains("Write cmd: AUTH"));
        EXPECT_TRUE(Callbacks().empty());
        const auto messages = server.Messages();
        // The count rises by exactly one per send: after the third row the server must hold 3
        // messages. That catches a lost or doubled delivery, and makes back() the message of this
        // row.
        ASSERT_EQ(messages.size(), ++delivered);
        const auto &got = messages.back();
        EXPECT_EQ(got.esmtp, c.esmtp);
        EXPECT_EQ(got.helo, c.announced);
        EXPECT_EQ(got.mailFrom, "sender@example.test");
        EXPECT_EQ(got.rcpts, std::vector<std::string>{"to1@example.test"});
        EXPECT_FALSE(got.tls);
    }
}

// Covers the whole secured path: the switch to TLS, the login inside it, and a log that shows the
// commands without the credentials.
TEST_F(DriverSmtpTest, StartTlsThenAuthLoginDelivers) {
    ServerOptions options;
    options.starttls = options.requireStarttls = options.authRequireTls = true;
    options.user = "mailer@example.test";
    options.password = "s3cret-Pa55";
    SmtpServer server(options);
    ASSERT_TRUE(server.ready());

    kivotest::LogCapture log;
    Request request;
    drivertest::FillSimple(request, server.port());
    request->authType = AUTH_LOGIN;
    request->useSSL = 1;
    // The tests that use TLS name the server "localhost"; the plaintext ones keep the value from
    // FillSimple.
    request.Set(request->szServer, "localhost");
    request.Set(request->szUser, options.user.c_str());
    request.Set(request->szPassword, options.password.c_str());
    ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0) << log.Dump();
    EXPECT_TRUE(Callbacks().empty());

    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
    EXPECT_TRUE(messages[0].esmtp);
    EXPECT_EQ(messages[0].auth, "LOGIN mailer@example.test");
    // Besides proving the upgrade, this shows that protocol commands do reach the captured log, so
    // the absence checks below are not passing on an empty capture.
    EXPECT_TRUE(log.Has(LOG_DEBUG, "Write cmd: STARTTLS\r\n")) << log.Dump();
    EXPECT_FALSE(log.AnyContains(options.password));
    // AUTH LOGIN sends user name and password as base64, so a search for the plain text alone
    // would miss a logged credential.
    EXPECT_FALSE(log.AnyContains(Base64(options.password)));
    EXPECT_FALSE(log.AnyContains(Base64(options.user)));
}

TEST_F(DriverSmtpTest, WrongPasswordFailsOnceWithTheServersReply) {
    ServerOptions options;
    options.starttls = options.authRequireTls = true;
    options.user = "mailer@example.test";
    options.password = "right";
    SmtpServer server(options);
    ASSERT_TRUE(server.ready());

    Request request;
    drivertest::FillSimple(request, server.port());
    request->authType = AUTH_LOGIN;
    request->useSSL = 1;
    request.Set(request->szServer, "localhost");
    request.Set(request->szUser, "mailer@example.test");
    request.Set(request->szPassword, "wrong");
    EXPECT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), -1);
    // Comparing the whole vector pins both the text, without its line ending, and the number of
    // callbacks: a second report of the same failure would not match.
    EXPECT_EQ(Callbacks(), std::vector<std::string>{"535 5.7.8 Authentication credentials invalid"});
    EXPECT_TRUE(server.Messages().empty());
    // A single entry means a single attempt; a retry after the 535 would add another.
    EXPECT_EQ(server.AuthEvents(), std::vector<std::string>{"LOGIN rejected"});
}

TEST_F(DriverSmtpTest, TlsFromTheFirstByteOnPort465) {
    ServerOptions options;
    options.implicitTls = true;
    options.port = 465;
    // Has to come before the server is constructed, because that is what binds port 465.
    KIVOTEST_REQUIRE_PRIVATE_NETWORK();
    SmtpServer server(options);
    ASSERT_TRUE(server.ready());

    kivotest::LogCapture log;
    Request request;
    // useSSL is 1 here just as in the STARTTLS tests; the port is what differs, and with 465 the
    // handshake comes before any SMTP command.
    drivertest::FillSimple(request, 465);
    request->useSSL = 1;
    request.Set(request->szServer, "localhost");
    ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0) << log.Dump();
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
    EXPECT_TRUE(messages[0].esmtp);
    EXPECT_FALSE(log.AnyContains("STARTTLS"));
}

TEST_F(DriverSmtpTest, PortZeroMeansTwentyFive) {
    ServerOptions options;
    options.port = 25;
    KIVOTEST_REQUIRE_PRIVATE_NETWORK();
    SmtpServer server(options);
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, 0);
    ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0);
    // The default is written back into the caller's request, so the struct no longer holds 0 after
    // the send.
    EXPECT_EQ(request->port, 25);
    EXPECT_EQ(server.Messages().size(), 1u);
}

struct CompositionCase {
    const char *label;
    bool attachment;
};

// What arrives, parsed by Python's email package, is what the builder
// composed (less the Bcc field), with the one CRLF the end-of-data line adds.
TEST_F(DriverSmtpTest, EveryRecipientGetsTheComposedMessage) {
    const CompositionCase cases[] = {{"single part", false}, {"multipart with an attachment", true}};
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    kivotest::TempDir files;
    std::string attachment;
    // 131 is odd, so each run of 256 steps passes through every byte value once: 7, 138, 13 and so
    // on, NUL and line-break bytes included. 5000 bytes cover the full range many times over.
    for (int i = 0; i < 5000; ++i) attachment.push_back(static_cast<char>((i * 131 + 7) % 256));
    // Adds an end-of-data look-alike and lines of dots. These 9 bytes bring the length to 5009,
    // which leaves 2 over when divided by 3, so the base64 form ends in padding.
    attachment += "\r\n.\r\n..\n.";
    kivotest::WriteFile(files.File("blob.bin"), attachment);

    std::size_t delivered = 0;
    for (const CompositionCase &c : cases) {
        SCOPED_TRACE(c.label);
        Request request;
        drivertest::FillSimple(request, server.port());
        // The list from FillSimple is released first, as overwriting the pointer would lose it.
        KIVOSMTPFreeEmailAccount(request->pTo);
        // An entry without an address is skipped, while an empty or null display name does not
        // stop delivery. So three To entries give two recipients, and the envelope lists To, Cc
        // and Bcc in that order.
        request->pTo =
            List({{"To One", "to1@example.test"}, {"No Address", nullptr}, {"", "to2@example.test"}});
        request->pCc = List({{"Cc One", "cc1@example.test"}});
        request->pBcc = List({{"Hidden One", "bcc1@example.test"}, {nullptr, "bcc2@example.test"}});
        // Each dotted line tests SMTP dot-stuffing: a leading dot must survive, a lone dot must
        // not end the message, and two dots must stay two. The bare LFs are expected to arrive as
        // CRLF.
        request.Set(request->szBody, ".leading dot\n.\n..two dots\nlast line\n");
        if (c.attachment) {
            request.Set(request->szBodyHeader, "Content-Type: text/plain; charset=utf-8\n");
            request.Set(request->szAttachHeader,
                        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                        "Content-Disposition: attachment; filename=\"blob.bin\"\n\n");
            request.Set(request->szContentType, "multipart/mixed");
            request.Set(request->szBoundary, "=-=boundary-driver-test=-=");
            request.Set(request->szAttachPath, files.File("blob.bin").c_str());
            request->isAttachBinary = 1;
        }
        ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0);
        EXPECT_TRUE(Callbacks().empty());

        const auto messages = server.Messages();
        ASSERT_EQ(messages.size(), ++delivered);
        const auto &got = messages.back();
        EXPECT_EQ(got.rcpts,
                  (std::vector<std::string>{"to1@example.test", "to2@example.test", "cc1@example.test",
                                            "bcc1@example.test", "bcc2@example.test"}));

        // Composed a second time from the same request, after the send, so Date and Message-Id may
        // differ from the delivered copy; the comparison below lets those two vary.
        const kivosmtp::detail::MallocPtr<char> composed(
            kivosmtp::detail::BuildMailMessage(request.get(), kivosmtp::detail::BccHeader::Omit));
        // Fatal on null, because building a std::string from a null pointer is undefined.
        ASSERT_NE(composed, nullptr);
        const std::string expectedPath = files.File("expected.eml");
        kivotest::WriteFile(expectedPath, std::string(composed.get()) + "\r\n");
        std::vector<std::string> compare = {
            "/usr/bin/python3", kivotest::SourcePath("tests/peers/mime_compare.py"),
            expectedPath,       got.emlPath,
            "--vary",           "Date",
            "--vary",           "Message-Id",
            "--absent",         "Bcc"};
        if (c.attachment) compare.insert(compare.end(), {"--attachment", files.File("blob.bin")});
        std::string differences;
        // Exit status 0 means the two messages match; otherwise the captured output becomes the
        // failure text.
        EXPECT_EQ(kivotest::RunCommand(compare, &differences), 0) << differences;
        EXPECT_NE(got.data.find("\r\n.leading dot\r\n.\r\n..two dots\r\n"), std::string::npos) << got.data;
        EXPECT_EQ(got.data.find("bcc1@"), std::string::npos);
    }
}

// Bcc recipients belong in the envelope alone: the server must be given the address in RCPT, yet
// neither the field nor the address may appear in the message data.
TEST_F(DriverSmtpTest, BccOnlyRequestIsDelivered) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    KIVOSMTPFreeEmailAccount(request->pTo);
    // Cleared after the free so that the request does not keep a dangling list; null stands for no
    // To recipients.
    request->pTo = nullptr;
    request->pBcc = List({{"Hidden", "bcc@example.test"}});
    ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0);
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rcpts, std::vector<std::string>{"bcc@example.test"});
    EXPECT_EQ(messages[0].data.find("Bcc:"), std::string::npos);
    EXPECT_EQ(messages[0].data.find("bcc@example.test"), std::string::npos);
}

}  // namespace
