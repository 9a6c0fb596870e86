// MAIL FROM's BODY=8BITMIME (RFC 6152): given exactly when the server
// offers 8BITMIME and the composed message holds 8-bit bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/namespaces.h"
#include "support/scripted_server.h"

namespace {

testing::Environment *const gPrivateNetwork =
    testing::AddGlobalTestEnvironment(new kivotest::PrivateNetworkEnvironment);

using drivertest::Request;

class EightBitMimeTest : public drivertest::SendTest {
protected:
    drivertest::ShortTimeouts timeouts_;
};

TEST_F(EightBitMimeTest, MailFromSaysBodyEightBitOnlyWhenBothHold) {
    struct Case {
        const char *label;
        const char *ehloKeywords;  // the reply lines after the first
        std::string subject;
        std::string body;
        const char *mailFrom;  // what MAIL FROM must be, line end included
    };
    const std::vector<Case> cases = {
        {"8-bit body, 8BITMIME offered", "reply 250 8BITMIME\n", "Hi", "Caf\xc3\xa9\n",
         "MAIL FROM:<sender@example.test> BODY=8BITMIME\\r\\n"},
        {"8-bit body, 8BITMIME not offered", "reply 250 SIZE 100000\n", "Hi", "Caf\xc3\xa9\n",
         "MAIL FROM:<sender@example.test>\\r\\n"},
        // The Subject is encoded: the message holds no 8-bit byte.
        {"UTF-8 subject, ASCII body, 8BITMIME offered", "reply 250 8BITMIME\n", "Caf\xc3\xa9", "Hi\n",
         "MAIL FROM:<sender@example.test>\\r\\n"},
        // A line too long for the wire is sent quoted-printable: 7-bit.
        {"8-bit body with a long line, 8BITMIME offered", "reply 250 8BITMIME\n", "Hi",
         std::string(1200, 'a') + "\xc3\xa9\n", "MAIL FROM:<sender@example.test>\\r\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        kivotest::ScriptedServer server("reply 220 mail.test ESMTP\nexpect EHLO\nreply 250-mail.test\n" +
                                        std::string(c.ehloKeywords) + "expect " + c.mailFrom +
                                        "\nreply 250 ok\nexpect RCPT\nreply 250 ok\nexpect DATA\n"
                                        "reply 354 go\ndata\nreply 250 queued\nexpect QUIT\n");
        ASSERT_TRUE(server.ready());
        Request request;
        drivertest::FillSimple(request, server.port());
        // AUTH LOGIN without a password: EHLO, and no AUTH.
        request->authType = AUTH_LOGIN;
        request.Set(request->szUser, "user");
        request.Set(request->szSubject, c.subject.c_str());
        request.Set(request->szBody, c.body.c_str());
        kivotest::LogCapture log;
        EXPECT_EQ(KIVOSMTPSendEmail(request.get(), drivertest::RecordCallback), 0) << log.Dump();
        EXPECT_EQ(server.Finish(), 0) << server.Report();
    }
}

}  // namespace
