// What a failed send tells a retrying caller: the kind, whether a retry may
// help and the code of the reply that failed it, against scripted and real
// peers; and that a refused pin still ends the dialogue with QUIT.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace {

using drivertest::FillSimple;
using drivertest::Request;

constexpr const char *kStartTlsOffer =
    "reply 220 mail.test ESMTP\n"
    "expect EHLO\n"
    "reply 250-mail.test\n"
    "reply 250 STARTTLS\n"
    "expect STARTTLS\n";
constexpr const char *kNoStartTlsOffer =
    "reply 220 mail.test ESMTP\n"
    "expect EHLO\n"
    "reply 250 mail.test\n"
    "expect STARTTLS\n";

enum class Peer { Scripted, Tls12Only, Tls12StartTls };

struct VerdictCase {
    const char *label;
    Peer peer;
    const char *transcript;  // for the scripted peer
    int32_t tlsMode;
    int32_t tlsMinVersion;
    const char *cert;  // "server" or "untrusted", for the scripted peer's tls step
    const char *pin;   // a pin to require, or nullptr
    bool login;        // AUTH PLAIN with a user and password
    int32_t error;
    int32_t transient;
    int32_t smtpCode;
    const char *received;  // what the peer must have seen last, or nullptr
};

void PrintTo(const VerdictCase &c, std::ostream *out) { *out << c.label; }

// The pin of a key that is not the server's (the SHA-256 of nothing).
constexpr const char *kOtherPin = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

const VerdictCase kCases[] = {
    // RFC 3207 4: 454 is temporary where STARTTLS is offered; a server that
    // never offered it will not on a retry.
    {"StartTls454WithoutOffer", Peer::Scripted, "reply 454 4.7.0 TLS not available\nexpect QUIT\n",
     KIVOSMTP_TLS_STARTTLS, 0, "server", nullptr, false, KIVOSMTP_ERR_TLS, 0, 454, "STARTTLS\r\nQUIT\r\n"},
    {"StartTls454WithOffer", Peer::Scripted, "reply 454 4.7.0 TLS not available\nexpect QUIT\n",
     KIVOSMTP_TLS_STARTTLS, 0, "server", nullptr, false, KIVOSMTP_ERR_TLS, 1, 454, "STARTTLS\r\nQUIT\r\n"},
    {"StartTls502WithoutOffer", Peer::Scripted, "reply 502 5.5.1 unknown command\nexpect QUIT\n",
     KIVOSMTP_TLS_STARTTLS, 0, "server", nullptr, false, KIVOSMTP_ERR_TLS, 0, 502, "STARTTLS\r\nQUIT\r\n"},
    // A server that stops at TLS 1.2 stays so.
    {"TlsVersionMismatch", Peer::Tls12Only, nullptr, KIVOSMTP_TLS_IMPLICIT, 13, nullptr, nullptr, false,
     KIVOSMTP_ERR_TLS, 0, 0, nullptr},
    {"TlsVersionMismatchAfterStartTls", Peer::Tls12StartTls, nullptr, KIVOSMTP_TLS_STARTTLS, 13, nullptr,
     nullptr, false, KIVOSMTP_ERR_TLS, 0, 0, nullptr},
    // The certificate was refused: no reply failed (the last one was 220).
    {"UntrustedAfterStartTls", Peer::Scripted, "reply 220 go ahead\ntls\n", KIVOSMTP_TLS_STARTTLS, 0,
     "untrusted", nullptr, false, KIVOSMTP_ERR_TLS_VERIFY, 0, 0, nullptr},
    // The same broken handshake on both ways into TLS.
    {"HandshakeBrokenAfterStartTls", Peer::Scripted,
     "reply 220 go ahead\nread 5\nsend garbage\\r\\n\nclose\n", KIVOSMTP_TLS_STARTTLS, 0, "server", nullptr,
     false, KIVOSMTP_ERR_TLS, 0, 0, nullptr},
    {"HandshakeBrokenOnImplicitTls", Peer::Scripted, "read 5\nsend garbage\\r\\n\nclose\n",
     KIVOSMTP_TLS_IMPLICIT, 0, "server", nullptr, false, KIVOSMTP_ERR_TLS, 0, 0, nullptr},
    // A key that matches no pin: refused, and the dialogue ends with QUIT
    // over the TLS channel instead of a dropped connection.
    {"PinMismatchAfterStartTls", Peer::Scripted, "reply 220 go ahead\ntls\nexpect QUIT\n",
     KIVOSMTP_TLS_STARTTLS, 0, "server", kOtherPin, false, KIVOSMTP_ERR_TLS_VERIFY, 0, 0,
     "STARTTLS\r\nQUIT\r\n"},
    {"PinMismatchOnImplicitTls", Peer::Scripted, nullptr, KIVOSMTP_TLS_IMPLICIT, 0, "server", kOtherPin,
     false, KIVOSMTP_ERR_TLS_VERIFY, 0, 0, "QUIT\r\n"},
    // Over the announced size after a login: the size check refuses, no
    // reply did (the last one was 235).
    {"SizeRefusedAfterLogin", Peer::Scripted, nullptr, KIVOSMTP_TLS_NONE, 0, "server", nullptr, true,
     KIVOSMTP_ERR_TOO_LARGE, 0, 0, "QUIT\r\n"},
    // A refused recipient keeps its code.
    {"RecipientRefused", Peer::Scripted, nullptr, KIVOSMTP_TLS_NONE, 0, "server", nullptr, false,
     KIVOSMTP_ERR_RECIPIENT, 0, 550, "QUIT\r\n"},
};

std::string TranscriptOf(const VerdictCase &c) {
    const std::string label = c.label;
    if (label == "StartTls454WithoutOffer" || label == "StartTls502WithoutOffer")
        return std::string(kNoStartTlsOffer) + c.transcript;
    if (label == "PinMismatchOnImplicitTls") return "tls\nreply 220 mail.test ESMTP\nexpect QUIT\n";
    if (label == "SizeRefusedAfterLogin")
        return "reply 220 mail.test ESMTP\nexpect EHLO\nreply 250-mail.test\nreply 250-SIZE 10\n"
               "reply 250 AUTH PLAIN\nexpect AUTH PLAIN\nreply 235 2.7.0 ok\nexpect QUIT\n";
    if (label == "RecipientRefused")
        return "reply 220 mail.test ESMTP\nexpect HELO\nreply 250 mail.test\nexpect MAIL FROM\n"
               "reply 250 ok\nexpect RCPT TO\nreply 550 5.1.1 no such user\nexpect QUIT\n";
    if (c.tlsMode == KIVOSMTP_TLS_IMPLICIT) return c.transcript;
    return std::string(kStartTlsOffer) + c.transcript;
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, NamesTheFailureAsARetryingCallerNeedsIt) {
    const VerdictCase &c = GetParam();
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    std::unique_ptr<kivotest::ScriptedServer> scripted;
    std::unique_ptr<kivotest::PeerProcess> tls12;
    kivotest::TempDir store;
    int port = 0;
    if (c.peer == Peer::Scripted) {
        kivotest::ScriptedServerOptions options;
        const bool untrusted = std::strcmp(c.cert, "untrusted") == 0;
        options.certFile = untrusted ? ca.untrustedCert : ca.serverCert;
        options.keyFile = untrusted ? ca.untrustedKey : ca.serverKey;
        options.timeoutSeconds = 10;
        scripted = std::make_unique<kivotest::ScriptedServer>(TranscriptOf(c), options);
        ASSERT_TRUE(scripted->ready());
        port = scripted->port();
    } else if (c.peer == Peer::Tls12Only) {
        tls12 = std::make_unique<kivotest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", kivotest::SourcePath("tests/peers/tls12_smtp.py"),
                                     "--cert", ca.serverCert, "--key", ca.serverKey});
        ASSERT_TRUE(tls12->ready());
        port = tls12->port();
    } else {
        tls12 = std::make_unique<kivotest::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", kivotest::SourcePath("tests/peers/smtp_server.py"), "--store", store.path(),
            "--cert", ca.serverCert, "--key", ca.serverKey, "--starttls", "--tls-max", "1.2"});
        ASSERT_TRUE(tls12->ready());
        port = tls12->port();
    }

    Request request;
    FillSimple(request, port);
    request.Set(request->szServer, "localhost");
    if (c.login) {
        request->authType = AUTH_PLAIN;
        request.Set(request->szUser, "user");
        request.Set(request->szPassword, "secret");
    }
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.tlsMode = c.tlsMode;
    options.tlsMinVersion = c.tlsMinVersion;
    options.caFile = ca.caCert.c_str();
    options.pinSha256 = c.pin;
    options.replyTimeoutMs = 10000;
    KIVOSMTP_RESULT result{};
    result.size = sizeof result;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result, nullptr), -1);
    EXPECT_EQ(result.error, c.error) << result.text;
    EXPECT_EQ(result.transient, c.transient) << result.text;
    EXPECT_EQ(result.smtpCode, c.smtpCode) << result.text;
    if (c.smtpCode == 0) {
        EXPECT_STREQ(result.enhancedCode, "");
    }
    KIVOSMTPFreeResult(&result);
    if (scripted != nullptr && c.received != nullptr) {
        EXPECT_EQ(scripted->Finish(), 0) << scripted->Report();
        const std::string received = scripted->Received();
        const std::string tail = c.received;
        ASSERT_GE(received.size(), tail.size()) << received;
        EXPECT_EQ(received.substr(received.size() - tail.size()), tail) << received;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, Verdict, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<VerdictCase> &info) {
                             return std::string(info.param.label);
                         });

// A trust file or directory that cannot be read is an input error that
// names it, found before any connection is made, on both routes.
TEST(TrustSettings, UnreadableCaIsAnInputErrorBeforeConnecting) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("plain.txt"), "not a directory\n");
    struct Case {
        const char *label;
        std::string caFile, caPath;
        int authType;
        std::string named;
    };
    const std::string missing = dir.File("missing-ca.pem");
    const Case cases[] = {
        {"MissingFileOverSmtp", missing, "", AUTH_NONE, "The CA file \"" + missing + "\" cannot be read"},
        {"MissingFileOverHttps", missing, "", AUTH_GMAIL_OAUTH,
         "The CA file \"" + missing + "\" cannot be read"},
        {"DirectoryGivenAsFile", dir.path(), "", AUTH_NONE,
         "The CA file \"" + dir.path() + "\" cannot be read"},
        {"FileGivenAsDirectory", "", dir.File("plain.txt"), AUTH_NONE,
         "The CA directory \"" + dir.File("plain.txt") + "\" cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        kivotest::ScriptedServer server("reply 220 mail.test ESMTP\nexpect\n");  // must never be reached
        ASSERT_TRUE(server.ready());
        Request request;
        FillSimple(request, server.port());
        request->authType = c.authType;
        if (c.authType == AUTH_GMAIL_OAUTH) {
            request.Set(request->szUser, "sender@example.test");
            request.Set(request->szPassword, "token");
        }
        KIVOSMTP_OPTIONS options{};
        options.size = sizeof options;
        options.tlsMode = KIVOSMTP_TLS_STARTTLS;
        options.caFile = c.caFile.empty() ? nullptr : c.caFile.c_str();
        options.caPath = c.caPath.empty() ? nullptr : c.caPath.c_str();
        KIVOSMTP_RESULT result{};
        result.size = sizeof result;
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result, nullptr), -1);
        EXPECT_EQ(result.error, KIVOSMTP_ERR_INPUT) << result.text;
        EXPECT_EQ(result.transient, 0);
        EXPECT_EQ(std::string(result.text).rfind(c.named, 0), 0u) << result.text;
        KIVOSMTPFreeResult(&result);
        EXPECT_EQ(server.Received(), "");
    }
}

}  // namespace
