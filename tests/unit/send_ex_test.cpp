// The extended send: options a deployment needs beyond the record, and a
// structured result whose kind and permanence a caller can act on. Each
// outcome comes from a real condition: the aiosmtpd peer where a real
// server gives it, the scripted peer for replies on cue.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace {

using drivertest::Callbacks;
using drivertest::List;
using drivertest::RecordCallback;
using drivertest::Request;
using drivertest::ServerOptions;
using drivertest::SmtpServer;

// In SMTP the server speaks first, so most scripts below begin with this line. It is a character
// array, which is why it is turned into a std::string before another literal is added to it.
constexpr char kGreeting[] = "reply 220 mail.test ESMTP\n";

// A result released when the test ends.
struct Result {
    KIVOSMTP_RESULT r{};
    // The library goes by this size to know how much of the struct it may write, so it has to be
    // set before the first send; a size that is too small is refused.
    Result() { r.size = sizeof r; }
    // Runs also when an ASSERT leaves the test early, so no test has to release its result by
    // hand.
    ~Result() { KIVOSMTPFreeResult(&r); }
    // A copy would hold the same pointers, and the two destructors would release them twice.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
};

// Zeroed options with a valid size ask for nothing beyond the record, so each test sets only the
// fields it is about. The struct holds plain pointers: strings and parts put into it must stay
// alive until the send returns.
KIVOSMTP_OPTIONS NoOptions() {
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    return options;
}

// The base64 SHA-256 of a certificate's SubjectPublicKeyInfo, as curl's
// --pinnedpubkey takes it.
std::string PinOf(const std::string &certFile) {
    // Reads the PEM certificate, writes its public key info as DER, hashes that and encodes the
    // digest. A file that cannot be opened or parsed gives an empty string, which the caller has
    // to check for.
    FILE *file = std::fopen(certFile.c_str(), "r");
    if (file == nullptr) return "";
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return "";
    // Starting as null tells i2d_X509_PUBKEY to allocate the buffer itself, which is then released
    // with OPENSSL_free.
    unsigned char *der = nullptr;
    // The public key object still belongs to the certificate, so the certificate is freed only
    // after the key has been written out.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(cert);
    // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64 bytes are
    // used.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, 32);
    return reinterpret_cast<const char *>(encoded);
}

// GoogleTest makes a new fixture object for each test, so timeouts_ is constructed before a test
// body runs and destroyed after it.
class SendExTest : public drivertest::SendTest {
protected:
    drivertest::ShortTimeouts timeouts_;
};

// Passes null options and checks that the result describes a successful send in full, with one
// entry for each recipient, To before Cc.
TEST_F(SendExTest, WithoutOptionsItIsTheRecordsSendAndTheResultTellsTheOutcome) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request->pCc = List({{"Cc", "cc@example.test"}});
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), nullptr, &result.r, RecordCallback), 0);
    // The callback stays silent when the send succeeds.
    EXPECT_TRUE(Callbacks().empty());
    EXPECT_EQ(result.r.error, KIVOSMTP_OK);
    EXPECT_EQ(result.r.transient, 0);
    EXPECT_EQ(result.r.smtpCode, 250);
    EXPECT_STREQ(result.r.text, "");
    // Ends the test when the count is wrong, because the entries below are read by index.
    ASSERT_EQ(result.r.recipientCount, 2);
    EXPECT_STREQ(result.r.recipients[0].address, "to1@example.test");
    EXPECT_EQ(result.r.recipients[0].accepted, 1);
    EXPECT_EQ(result.r.recipients[0].code, 250);
    EXPECT_STREQ(result.r.recipients[1].address, "cc@example.test");
    EXPECT_EQ(server.Messages().size(), 1u);
    // Released and reused: a second send fills it afresh.
    KIVOSMTPFreeResult(&result.r);
    // The pointer is null after the release, so the destructor of Result can release the same
    // struct again. The size survives too: the second send uses the struct without setting it
    // anew.
    EXPECT_EQ(result.r.recipients, nullptr);
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), nullptr, &result.r, nullptr), 0);
    EXPECT_EQ(result.r.recipientCount, 2);
}

// Structs from a caller built against an older header are read and written
// only up to their size; one smaller than the first version is refused.
TEST_F(SendExTest, StructsTooSmallAreRefusedBeforeAnything) {
    Request request;
    // Stands in for the server and only records whether anybody connected. One listener serves
    // both sends, so the check at the end covers both.
    drivertest::Listener listener;
    drivertest::FillSimple(request, listener.port());
    KIVOSMTP_OPTIONS options = NoOptions();
    // Replaces the valid size from NoOptions. The result struct is fine in this case, so the
    // reason can be written into it.
    options.size = 8;
    Result result;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, RecordCallback), -1);
    EXPECT_EQ(result.r.error, KIVOSMTP_ERR_INPUT);
    EXPECT_EQ(Callbacks().size(), 1u);
    EXPECT_NE(std::string(result.r.text).find("options struct is too small"), std::string::npos)
        << result.r.text;

    // The recorded texts are shared between sends, so the first refusal has to be removed before
    // the second one is counted.
    Callbacks().clear();
    KIVOSMTP_RESULT small{};
    small.size = 4;
    // A marker that shows whether the library wrote into the struct. With no usable result, the
    // return value and the callback are the ways left to report the refusal, and both are checked.
    small.error = 12345;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), nullptr, &small, RecordCallback), -1);
    EXPECT_EQ(small.error, 12345) << "nothing is written into a struct of unknown size";
    EXPECT_EQ(Callbacks().size(), 1u);
    EXPECT_FALSE(listener.Connected());
}

struct BadOptionCase {
    const char *label;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Data that the
    // options point to has to outlive the lambda, which is why those lambdas keep it in static
    // variables.
    void (*adjust)(KIVOSMTP_OPTIONS &);
    // Only a piece of the message is compared, enough to show that it names the option or the
    // value at fault.
    const char *textPart;
};

// Each row spoils one option of an otherwise good send. The refusal has to be an input error that
// is not transient, carry the right text, reach the callback once, and come before any connection
// is made.
TEST_F(SendExTest, UnusableOptionsAreRefusedWithTheirName) {
    const BadOptionCase cases[] = {
        {"unknown TLS mode", [](KIVOSMTP_OPTIONS &o) { o.tlsMode = 7; }, "TLS mode 7"},
        {"minimum TLS version 11", [](KIVOSMTP_OPTIONS &o) { o.tlsMinVersion = 11; },
         "minimum TLS version 11"},
        {"a pin that is no digest", [](KIVOSMTP_OPTIONS &o) { o.pinSha256 = "sha256//abc"; }, "pin \"abc\""},
        {"a pin of 31 bytes",
         [](KIVOSMTP_OPTIONS &o) { o.pinSha256 = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; },
         "is not the base64 of a SHA-256 digest"},
        {"a HELO name with a space", [](KIVOSMTP_OPTIONS &o) { o.heloName = "bad name"; }, "HELO name"},
        {"a negative time-out", [](KIVOSMTP_OPTIONS &o) { o.replyTimeoutMs = -1; }, "negative"},
        {"NOTIFY NEVER with FAILURE", [](KIVOSMTP_OPTIONS &o) { o.dsnNotify = "NEVER,FAILURE"; },
         "NEVER with"},
        {"an unknown NOTIFY keyword", [](KIVOSMTP_OPTIONS &o) { o.dsnNotify = "SOMETIMES"; }, "SOMETIMES"},
        {"RET BODY", [](KIVOSMTP_OPTIONS &o) { o.dsnRet = "BODY"; }, "FULL or HDRS"},
        {"an extra From header", [](KIVOSMTP_OPTIONS &o) { o.extraHeaders = "From: boss@example.test\n"; },
         "From"},
        {"an extra header smuggling a line",
         [](KIVOSMTP_OPTIONS &o) { o.extraHeaders = "X-A: 1\rBcc: x@y\n"; }, "extra header"},
        {"a part with neither path nor data",
         [](KIVOSMTP_OPTIONS &o) {
             // Static because options.parts keeps its address: the lambda has returned by the time
             // the send reads the part.
             static const KIVOSMTP_PART empty{};
             o.parts = &empty;
             o.partCount = 1;
         },
         "neither a path nor data"},
        {"a part whose file cannot be read",
         [](KIVOSMTP_OPTIONS &o) {
             static KIVOSMTP_PART missing{};
             missing.path = "/nonexistent/kivosmtp/report.pdf";
             o.parts = &missing;
             o.partCount = 1;
         },
         "cannot read the file \"/nonexistent/kivosmtp/report.pdf\""},
        {"a negative part count", [](KIVOSMTP_OPTIONS &o) { o.partCount = -1; }, "part count is negative"},
        // A pipe would block the open or the send, a device never ends.
        {"a FIFO as a part",
         [](KIVOSMTP_OPTIONS &o) {
             static const kivotest::TempDir dir;
             static const std::string fifo = dir.File("report.fifo");
             // As the initialiser of a static, mkfifo runs once, after the directory and the path
             // it needs. Statics are destroyed in reverse order, so the path outlives the
             // variables declared after it.
             static const int made = mkfifo(fifo.c_str(), 0600);
             (void)made;
             static KIVOSMTP_PART part{};
             part.path = fifo.c_str();
             o.parts = &part;
             o.partCount = 1;
         },
         "report.fifo\" is not a regular file"},
        {"/dev/zero as a part",
         [](KIVOSMTP_OPTIONS &o) {
             static KIVOSMTP_PART part{};
             part.path = "/dev/zero";
             o.parts = &part;
             o.partCount = 1;
         },
         "parts[0]: \"/dev/zero\" is not a regular file"},
        // A prepared message nothing on the server could make sendable is
        // refused before connecting.
        {"an empty prepared message",
         [](KIVOSMTP_OPTIONS &o) {
             // An empty text is not the same as no text. With a null message the library composes
             // one from the record; a pointer with length 0 is a prepared message that happens to
             // be empty, and is refused.
             o.message = "";
             o.messageLength = 0;
         },
         "the prepared message is empty"},
        {"a prepared message of Bcc fields only",
         [](KIVOSMTP_OPTIONS &o) {
             static const char text[] = "Bcc: hidden@example.test\r\nResent-Bcc: other@example.test\r\n";
             o.message = text;
             // Leaves out the NUL that ends the literal. Counted in, it would be part of the
             // message and cause a refusal for the NUL byte instead.
             o.messageLength = sizeof text - 1;
         },
         "nothing but Bcc header fields"},
        {"a prepared message with a line over 998 octets",
         [](KIVOSMTP_OPTIONS &o) {
             static const std::string text = "Subject: s\r\n\r\n" + std::string(1200, 'b') + "\r\n";
             o.message = text.c_str();
             o.messageLength = text.size();
         },
         "line 3 of the prepared message is 1200 octets long"},
        {"extra headers beside a prepared message",
         [](KIVOSMTP_OPTIONS &o) {
             // This message is good by itself, so the refusal can only come from the extra headers
             // set beside it.
             static const char text[] = "Subject: s\r\n\r\nbody\r\n";
             o.message = text;
             o.messageLength = sizeof text - 1;
             o.extraHeaders = "X-Ticket: 42\r\n";
         },
         "extraHeaders cannot be added to a prepared message"},
        {"an extra Resent-Bcc header",
         [](KIVOSMTP_OPTIONS &o) { o.extraHeaders = "Resent-Bcc: hidden@example.test\n"; }, "Resent-Bcc"},
        // A caller's value is quoted with its control bytes made visible, so
        // it cannot break the text or forge a log line.
        {"a HELO name with a line break",
         [](KIVOSMTP_OPTIONS &o) { o.heloName = "relay\r\nMAIL FROM:<x@evil.test>"; },
         "\"relay\\r\\nMAIL FROM:<x@evil.test>\""},
    };
    for (const BadOptionCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves only this row's text for the comparison with a one-element list below.
        Callbacks().clear();
        // A new listener for each row, so a connection made by one row cannot be blamed on
        // another.
        drivertest::Listener listener;
        Request request;
        drivertest::FillSimple(request, listener.port());
        KIVOSMTP_OPTIONS options = NoOptions();
        c.adjust(options);
        Result result;
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, RecordCallback), -1);
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_INPUT);
        EXPECT_EQ(result.r.transient, 0);
        const std::string text = result.r.text;
        EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
        // Looks for control bytes in the range 0 to 31. Where char is signed, the bytes of a
        // non-ASCII character are negative and would also be below 0x20, so they are excluded
        // first. The HELO name with a line break depends on this check: its CR and LF must arrive
        // as visible escapes.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) { return ch >= 0 && ch < 0x20; }))
            << text;
        // Compares the whole list, so a second callback or one with a different text fails as
        // well.
        EXPECT_EQ(Callbacks(), std::vector<std::string>{result.r.text});
        EXPECT_FALSE(listener.Connected());
    }
}

// TLS from the first byte on a port that is not 465, trusting a private
// authority given by file while the default store does not know it.
TEST_F(SendExTest, ImplicitTlsOnAnyPortWithAPrivateAuthority) {
    // Sends twice with the same options apart from caFile. The first send fails and the second
    // succeeds, so it is the given authority file that makes the difference.
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    ServerOptions serverOptions;
    serverOptions.implicitTls = true;
    SmtpServer server(serverOptions);
    ASSERT_TRUE(server.ready());
    // Copied into a string because the setenv below may invalidate the text that getenv returned.
    const std::string saved = std::getenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);  // the default store: no test CA

    Request request;
    drivertest::FillSimple(request, server.port());
    request.Set(request->szServer, "localhost");
    KIVOSMTP_OPTIONS options = NoOptions();
    options.tlsMode = KIVOSMTP_TLS_IMPLICIT;
    Result untrusted;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &untrusted.r, nullptr), -1);
    EXPECT_EQ(untrusted.r.error, KIVOSMTP_ERR_TLS_VERIFY);
    EXPECT_EQ(untrusted.r.transient, 0);
    // The general text says only that TLS did not start; the exact reason from the certificate
    // check is in tlsVerify.
    EXPECT_STREQ(untrusted.r.tlsVerify, "unable to get local issuer certificate");
    EXPECT_STREQ(untrusted.r.text, "Failed to start SSL connection.");

    options.caFile = ca.caCert.c_str();
    Result trusted;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &trusted.r, nullptr), 0) << trusted.r.text;
    // The variable belongs to the whole process and later tests read it too. It is put back here,
    // before the ASSERT below, which could leave the test early.
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    const auto messages = server.Messages();
    // Exactly one message: the send that did not trust the server delivered nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
}

// The certificate is acceptable in both sends, as the second one proves, so the first is refused
// for the pin alone.
TEST_F(SendExTest, PinnedKeysDecideOnTopOfTheCertificate) {
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    ServerOptions serverOptions;
    // The server offers STARTTLS and also insists on it, so a send that skipped the upgrade could
    // not deliver.
    serverOptions.starttls = serverOptions.requireStarttls = true;
    SmtpServer server(serverOptions);
    ASSERT_TRUE(server.ready());
    const std::string pin = PinOf(ca.serverCert);
    const std::string otherPin = PinOf(ca.untrustedCert);
    // Base64 of 32 bytes has 44 characters. PinOf returns an empty string when it fails, and this
    // catches that before an empty pin is used.
    ASSERT_EQ(pin.size(), 44u);

    Request request;
    drivertest::FillSimple(request, server.port());
    request.Set(request->szServer, "localhost");
    KIVOSMTP_OPTIONS options = NoOptions();
    options.tlsMode = KIVOSMTP_TLS_STARTTLS;
    const std::string wrong = "sha256//" + otherPin;
    options.pinSha256 = wrong.c_str();
    Result refused;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &refused.r, nullptr), -1);
    EXPECT_EQ(refused.r.error, KIVOSMTP_ERR_TLS_VERIFY);
    EXPECT_STREQ(refused.r.tlsVerify, "the server's public key matches none of the pinned keys");
    // The key is checked before any mail is handed over, so the refusing send leaves no message at
    // the server.
    EXPECT_TRUE(server.Messages().empty());

    // One of several pins is enough.
    const std::string list = wrong + "; sha256//" + pin;
    // The list still begins with the wrong pin, so the search has to go on past a pin that does
    // not match, and past the space after the semicolon.
    options.pinSha256 = list.c_str();
    Result accepted;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &accepted.r, nullptr), 0) << accepted.r.text;
    EXPECT_EQ(server.Messages().size(), 1u);
}

// A server that stops at TLS 1.2: accepted by default, refused when the
// caller asks for TLS 1.3.
TEST_F(SendExTest, MinimumTlsVersion) {
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    kivotest::PeerProcess server({"/usr/bin/python3", kivotest::SourcePath("tests/peers/tls12_smtp.py"),
                                  "--cert", ca.serverCert, "--key", ca.serverKey});
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request.Set(request->szServer, "localhost");
    KIVOSMTP_OPTIONS options = NoOptions();
    options.tlsMode = KIVOSMTP_TLS_IMPLICIT;
    Result tls12;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &tls12.r, nullptr), 0) << tls12.r.text;
    options.tlsMinVersion = 13;
    Result refused;
    // Created after the successful send, so the log line looked for below can only come from the
    // refused one.
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &refused.r, nullptr), -1);
    EXPECT_EQ(refused.r.error, KIVOSMTP_ERR_TLS);
    // Empty because no certificate was rejected: the two sides found no common version. This
    // separates KIVOSMTP_ERR_TLS from KIVOSMTP_ERR_TLS_VERIFY.
    EXPECT_STREQ(refused.r.tlsVerify, "");
    EXPECT_TRUE(log.AnyContains("ssl (101) TLS handshake with localhost failed: ")) << log.Dump();
}

// The server accepts mail only after STARTTLS, while the record does not ask for TLS, so delivery
// shows that the options' mode takes precedence. The name checked at the end is the one the server
// recorded with the message.
TEST_F(SendExTest, HeloNameAndStartTlsModeOnAPlainRecord) {
    ServerOptions serverOptions;
    serverOptions.starttls = serverOptions.requireStarttls = true;
    SmtpServer server(serverOptions);
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request.Set(request->szServer, "localhost");  // useSSL stays 0: the mode decides
    KIVOSMTP_OPTIONS options = NoOptions();
    options.tlsMode = KIVOSMTP_TLS_STARTTLS;
    options.heloName = "relay.example.org";
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), 0) << result.r.text;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
    EXPECT_EQ(messages[0].helo, "relay.example.org");
}

struct ScriptedOutcomeCase {
    const char *label;
    // What the scripted server does, in order: an expect line names what the client has to send
    // next, a reply line is the answer to it.
    std::string transcript;
    // May be null when the simple request and empty options are enough; the loop checks for that
    // before the call.
    void (*adjust)(Request &, KIVOSMTP_OPTIONS &);
    int32_t sent;
    int32_t error;
    // Follows the first digit of the reply: 451 is a temporary refusal and gives 1, while the 5xx
    // replies give 0. A successful send also gives 0.
    int32_t transient;
    int32_t smtpCode;
    const char *enhanced;
    // One entry for each recipient that was tried, in order. The loop treats code 250 as accepted
    // and any other code as refused.
    std::vector<std::pair<std::string, int32_t>> recipients;  // address, code
    const char *mustSend = "";                                // a line the client must send
};

// Puts two recipients in place of the one set by FillSimple. The old list is freed first, since
// overwriting the pointer would leak it. The signature is that of ScriptedOutcomeCase::adjust, so
// it serves as a table entry as well as a helper inside other lambdas.
void TwoRecipients(Request &r, KIVOSMTP_OPTIONS &) {
    KIVOSMTPFreeEmailAccount(r->pTo);
    r->pTo = List({{"One", "one@example.test"}, {"Two", "two@example.test"}});
}

const char *const kMailOk = "expect MAIL FROM:<sender@example.test>\nreply 250 2.1.0 ok\n";
// The end of a delivery that succeeds, from DATA to QUIT. The rows join these pieces in the order
// of the SMTP dialogue: greeting, MAIL, RCPT, then this one.
const char *const kDataOk = "expect DATA\nreply 354 go\ndata\nreply 250 2.0.0 queued\nexpect QUIT\n";

// Each row scripts one SMTP dialogue and states the result it must lead to. When a recipient is
// refused without allowRecipientFailures, the client goes straight to QUIT, so the second
// recipient is not tried and the result lists only the first.
TEST_F(SendExTest, RepliesBecomeKindsCodesAndRecipientOutcomes) {
    const std::string helo = std::string(kGreeting) + "expect HELO\nreply 250 mail.test\n";
    // The DSN rows expect EHLO, the others HELO. A server names its extensions only in the answer
    // to EHLO, so a client that wants DSN has to ask that way.
    const std::string ehloDsn = std::string(kGreeting) + "expect EHLO\nreply 250-mail.test\nreply 250 DSN\n";
    const std::vector<ScriptedOutcomeCase> cases = {
        {"a refused recipient fails the send, permanently",
         helo + kMailOk + "expect RCPT TO:<one@example.test>\nreply 550 5.1.1 no such user\nexpect QUIT\n",
         TwoRecipients,
         -1,
         KIVOSMTP_ERR_RECIPIENT,
         0,
         550,
         "5.1.1",
         {{"one@example.test", 550}}},
        {"a 451 recipient is transient",
         helo + kMailOk + "expect RCPT TO:<one@example.test>\nreply 451 4.3.0 try later\nexpect QUIT\n",
         TwoRecipients,
         -1,
         KIVOSMTP_ERR_RECIPIENT,
         1,
         451,
         "4.3.0",
         {{"one@example.test", 451}}},
        {"allowed recipient failures: the accepted one gets the mail",
         helo + kMailOk +
             "expect RCPT TO:<one@example.test>\nreply 550 5.1.1 no such user\n"
             "expect RCPT TO:<two@example.test>\nreply 250 2.1.5 ok\n" +
             kDataOk,
         [](Request &r, KIVOSMTP_OPTIONS &o) {
             TwoRecipients(r, o);
             // Now a refused recipient no longer ends the dialogue: the second one is tried, gets
             // 250, and the message is sent. The result counts as success, while the 550 stays
             // visible in the first recipient's entry.
             o.allowRecipientFailures = 1;
         },
         0,
         KIVOSMTP_OK,
         0,
         250,
         "2.0.0",
         {{"one@example.test", 550}, {"two@example.test", 250}}},
        {"allowed recipient failures, but every one refused",
         helo + kMailOk +
             "expect RCPT TO:<one@example.test>\nreply 550 5.1.1 no\n"
             "expect RCPT TO:<two@example.test>\nreply 550 5.1.1 no\nexpect QUIT\n",
         [](Request &r, KIVOSMTP_OPTIONS &o) {
             TwoRecipients(r, o);
             // The same option when both recipients are refused. Nobody is left to receive the
             // message, so the script expects QUIT without DATA and the send fails.
             o.allowRecipientFailures = 1;
         },
         -1,
         KIVOSMTP_ERR_RECIPIENT,
         0,
         550,
         "5.1.1",
         {{"one@example.test", 550}, {"two@example.test", 550}}},
        {"a refused sender",
         helo + "expect MAIL\nreply 553 5.7.1 not yours\nexpect QUIT\n",
         nullptr,
         -1,
         KIVOSMTP_ERR_SENDER,
         0,
         553,
         "5.7.1",
         {}},
        {"a message too big at the end of data",
         helo + kMailOk +
             "expect RCPT\nreply 250 ok\nexpect DATA\nreply 354 go\ndata\nreply 552 5.3.4 too big\nexpect "
             "QUIT\n",
         nullptr,
         -1,
         KIVOSMTP_ERR_TOO_LARGE,
         0,
         552,
         "5.3.4",
         {{"to1@example.test", 250}}},
        {"a 554 greeting",
         "reply 554 5.7.1 go away\nexpect QUIT\n",
         nullptr,
         -1,
         KIVOSMTP_ERR_PROTOCOL,
         0,
         554,
         "5.7.1",
         {}},
        {"DSN parameters go to a server that offers DSN",
         ehloDsn + "expect MAIL FROM:<sender@example.test> RET=HDRS\\r\\n\nreply 250 ok\n" +
             "expect RCPT TO:<to1@example.test> NOTIFY=FAILURE,DELAY\\r\\n\nreply 250 ok\n" + kDataOk,
         [](Request &, KIVOSMTP_OPTIONS &o) {
             // Written in lower case and with a space after the comma; the script expects the
             // normal form NOTIFY=FAILURE,DELAY and RET=HDRS on the wire.
             o.dsnNotify = "failure, delay";
             o.dsnRet = "hdrs";
         },
         0,
         KIVOSMTP_OK,
         0,
         250,
         "2.0.0",
         {{"to1@example.test", 250}}},
        {"no DSN parameters to a server without DSN",
         std::string(kGreeting) + "expect EHLO\nreply 250 mail.test\n" +
             "expect MAIL FROM:<sender@example.test>\\r\\n\nreply 250 ok\n" +
             "expect RCPT TO:<to1@example.test>\\r\\n\nreply 250 ok\n" + kDataOk,
         [](Request &, KIVOSMTP_OPTIONS &o) { o.dsnNotify = "NEVER"; },
         0,
         KIVOSMTP_OK,
         0,
         250,
         "2.0.0",
         {{"to1@example.test", 250}}},
    };
    for (const ScriptedOutcomeCase &c : cases) {
        SCOPED_TRACE(c.label);
        kivotest::ScriptedServer server(c.transcript);
        ASSERT_TRUE(server.ready());
        Request request;
        drivertest::FillSimple(request, server.port());
        KIVOSMTP_OPTIONS options = NoOptions();
        if (c.adjust != nullptr) c.adjust(request, options);
        Result result;
        kivotest::LogCapture log;
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), c.sent) << log.Dump();
        EXPECT_EQ(result.r.error, c.error) << result.r.text;
        EXPECT_EQ(result.r.transient, c.transient);
        EXPECT_EQ(result.r.smtpCode, c.smtpCode);
        EXPECT_STREQ(result.r.enhancedCode, c.enhanced);
        // Ends the test on a wrong count, because the loop below uses the expected list's length
        // to index the result.
        ASSERT_EQ(result.r.recipientCount, static_cast<int32_t>(c.recipients.size()));
        for (std::size_t i = 0; i < c.recipients.size(); ++i) {
            EXPECT_EQ(result.r.recipients[i].address, c.recipients[i].first);
            EXPECT_EQ(result.r.recipients[i].code, c.recipients[i].second);
            EXPECT_EQ(result.r.recipients[i].accepted, c.recipients[i].second == 250 ? 1 : 0);
        }
        // The result can be right even though the client left the script, for example by sending
        // an extra parameter. The script's own verdict covers that side.
        EXPECT_EQ(server.Finish(), 0) << server.Report();
    }
}

// Three ways for a send to fail before the server has answered a command, each with its own error
// kind. Each block has its own request and result, so nothing carries over.
TEST_F(SendExTest, TimeOutsAndUnreachableServersAreTransient) {
    {
        kivotest::ScriptedServer server(std::string(kGreeting) + "expect HELO\nstall 2\nreply 250 late\n");
        ASSERT_TRUE(server.ready());
        Request request;
        drivertest::FillSimple(request, server.port());
        KIVOSMTP_OPTIONS options = NoOptions();
        // Shorter than the pause in the script, so the client has to give up before the late reply
        // arrives.
        options.replyTimeoutMs = 300;
        Result result;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), -1);
        // Five times the permitted 300 ms, which leaves a slow machine some room and still shows
        // that the time-out from the options was in force.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_TIMEOUT);
        EXPECT_EQ(result.r.transient, 1);
        EXPECT_STREQ(result.r.text, "Timeout while reading server reply");
    }
    {
        Request request;
        // Uses a port on which no server was started, so the connection attempt itself is what
        // fails.
        drivertest::FillSimple(request, kivotest::FreePort());
        Result result;
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), nullptr, &result.r, nullptr), -1);
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_CONNECT);
        EXPECT_EQ(result.r.transient, 1);
    }
    {
        // RFC 6761: names under .invalid never resolve.
        Request request;
        drivertest::FillSimple(request, 25);
        request.Set(request->szServer, "no-such-host.invalid");
        Result result;
        EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), nullptr, &result.r, nullptr), -1);
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_RESOLVE);
        EXPECT_STREQ(result.r.text, "Failed to resolve host address.");
    }
}

// User name and server setup agree, and only the password differs, so the 535 reply can only be
// about the password. It is not transient, because trying again with the same password would give
// the same answer.
TEST_F(SendExTest, WrongPasswordIsAPermanentAuthFailure) {
    ServerOptions serverOptions;
    serverOptions.user = "mailer@example.test";
    serverOptions.password = "right";
    SmtpServer server(serverOptions);
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request->authType = AUTH_PLAIN;
    request.Set(request->szUser, "mailer@example.test");
    request.Set(request->szPassword, "wrong");
    KIVOSMTP_OPTIONS options = NoOptions();
    options.tlsMode = KIVOSMTP_TLS_NONE;
    Result result;
    EXPECT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), -1);
    EXPECT_EQ(result.r.error, KIVOSMTP_ERR_AUTH);
    EXPECT_EQ(result.r.transient, 0);
    EXPECT_EQ(result.r.smtpCode, 535);
}

// A prepared message goes out as the caller made it, with the request's
// envelope, and without its Bcc header (its address stays in the envelope).
TEST_F(SendExTest, PreparedMessageLeavesWithoutItsBccHeader) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    request->pBcc = List({{nullptr, "hidden@example.test"}});
    const std::string message =
        "From: Robot <sender@example.test>\nTo: to1@example.test\nBcc: hidden@example.test,\n"
        " other@example.test\nSubject: prepared\nMessage-ID: <p1@example.test>\n\n.leading dot\nbody\n";
    KIVOSMTP_OPTIONS options = NoOptions();
    options.message = message.data();
    options.messageLength = message.size();
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), 0) << result.r.text;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The line with a leading dot arrives with a single dot: the one added for transport is
    // removed again by the server. Line ends are CR LF, and the folded Bcc is gone with its
    // continuation line.
    EXPECT_EQ(messages[0].data,
              "From: Robot <sender@example.test>\r\nTo: to1@example.test\r\nSubject: prepared\r\n"
              "Message-ID: <p1@example.test>\r\n\r\n.leading dot\r\nbody\r\n");
    EXPECT_EQ(messages[0].rcpts, (std::vector<std::string>{"to1@example.test", "hidden@example.test"}));
}

// Gives the headers with bare LF line ends and expects them in the stored message with CR LF, in
// the order given.
TEST_F(SendExTest, ExtraHeadersJoinTheComposedMessage) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    KIVOSMTP_OPTIONS options = NoOptions();
    options.extraHeaders = "Reply-To: ops@example.test\nX-Alert-Id: 42\n";
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), 0) << result.r.text;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string &data = messages[0].data;
    const std::size_t headerEnd = data.find("\r\n\r\n");
    // The search begins with a line break, so the first header has to start a line of its own and
    // the second has to follow it directly.
    EXPECT_NE(data.find("\r\nReply-To: ops@example.test\r\nX-Alert-Id: 42\r\n"), std::string::npos) << data;
    // The first empty line ends the header section, so a position before it shows that the headers
    // did not slip into the body.
    EXPECT_LT(data.find("X-Alert-Id"), headerEnd);
}

// Parts and an HTML body through the extended send: the library lays out
// the message, the SMTP route leaves the Bcc header out, and what the
// server stored reads back part by part.
TEST_F(SendExTest, LibraryBuiltMimeMessageArrivesWhole) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    kivotest::TempDir dir;
    std::string report;
    // Since 131 is odd, the sequence runs through all 256 byte values before it repeats, so the
    // file holds NUL, CR and LF bytes that only a proper encoding carries unchanged.
    for (int i = 0; i < 5000; ++i) report += static_cast<char>((i * 131) & 0xff);
    kivotest::WriteFile(dir.File("report.bin"), report);
    const std::string reportPath = dir.File("report.bin");
    // The length is given because the data holds NUL bytes, at which a string built from the bare
    // literal would end.
    const std::string logo("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Zeroed, so unset fields stay null or 0. The second part sets no content type and arrives as
    // application/octet-stream, and without isInline it arrives as an attachment.
    KIVOSMTP_PART parts[2] = {};
    parts[0].data = logo.data();
    parts[0].length = logo.size();
    parts[0].fileName = "logo.png";
    parts[0].contentType = "image/png";
    parts[0].isInline = 1;
    // Has to be the same name as in the "cid:" reference of the HTML body, or the image could not
    // be found there. It is given without angle brackets, and the message carries it with them.
    parts[0].contentId = "logo@example.test";
    parts[1].path = reportPath.c_str();
    // Combines accented letters, a comma and quotes, each of which needs special treatment in a
    // header. The name must read back exactly as given.
    parts[1].fileName = "R\xc3\xa9sum\xc3\xa9, \"final\".bin";

    Request request;
    drivertest::FillSimple(request, server.port());
    request->pBcc = List({{nullptr, "hidden@example.test"}});
    KIVOSMTP_OPTIONS options = NoOptions();
    options.htmlBody = "<p>Hello <img src=\"cid:logo@example.test\"></p>";
    options.parts = parts;
    options.partCount = 2;
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, RecordCallback), 0) << result.r.text;
    EXPECT_TRUE(Callbacks().empty());
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rcpts, (std::vector<std::string>{"to1@example.test", "hidden@example.test"}));

    std::string out;
    ASSERT_EQ(kivotest::RunCommand({"/usr/bin/python3", kivotest::SourcePath("tests/peers/mime_parts.py"),
                                    messages[0].emlPath},
                                   &out),
              0)
        << out;
    const nlohmann::json read = nlohmann::json::parse(out);
    // The nesting follows the use of each piece: the image sits beside the HTML that shows it,
    // both together are the alternative to the plain text, and the attachment stands outside that
    // group.
    EXPECT_EQ(read["shape"],
              "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png)),"
              "application/octet-stream)");
    EXPECT_EQ(read["defects"], nlohmann::json::array());
    EXPECT_EQ(read["bcc"], "") << "the SMTP route shows no Bcc address";
    EXPECT_EQ(read["subject"], "Driver test");
    const auto &leaves = read["leaves"];
    // Leaves are numbered in the order of the shape above: 0 is the plain text, 1 the HTML, 2 the
    // image and 3 the attachment.
    ASSERT_EQ(leaves.size(), 4u);
    const auto hex = kivotest::Hex;
    EXPECT_EQ(leaves[0]["hex"], hex("Hello.\r\n"));
    EXPECT_EQ(leaves[2]["hex"], hex(logo));
    EXPECT_EQ(leaves[2]["cid"], "<logo@example.test>");
    EXPECT_EQ(leaves[2]["disposition"], "inline");
    EXPECT_EQ(leaves[3]["hex"], hex(report));
    EXPECT_EQ(leaves[3]["filename"], "R\xc3\xa9sum\xc3\xa9, \"final\".bin");
    EXPECT_EQ(leaves[3]["disposition"], "attachment");
}

// A caller built before htmlBody and parts passes the smaller size: the
// record's own composition stays in force, whatever lies beyond it.
TEST_F(SendExTest, OlderOptionsSizeKeepsTheRecordsComposition) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    KIVOSMTP_OPTIONS options = NoOptions();
    // States a struct that ends right before htmlBody, so this field and the part count lie
    // outside it, although the memory behind them is there.
    options.size = offsetof(KIVOSMTP_OPTIONS, htmlBody);
    options.htmlBody = "<p>beyond the caller's struct</p>";
    // A negative count is refused when it is read, as the table of unusable options shows. The
    // send succeeds, so the field was not looked at.
    options.partCount = -3;
    Result result;
    ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &result.r, nullptr), 0) << result.r.text;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data.find("multipart"), std::string::npos) << messages[0].data;
    EXPECT_EQ(messages[0].data.find("beyond"), std::string::npos) << messages[0].data;
    EXPECT_NE(messages[0].data.find("\r\n\r\nHello.\r\n"), std::string::npos) << messages[0].data;
}

}  // namespace
