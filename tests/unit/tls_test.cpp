// The TLS channel against a real OpenSSL server (Python's ssl module behind
// the scripted peer) with the test certificate authority, and the two
// connection primitives on both paths.
#include "detail/tls.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "detail/conn.h"
#include "detail/exchange.h"
#include "detail/last_error.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"
#include "support/transport_settings.h"

namespace {

using namespace std::chrono_literals;
using kivosmtp::detail::ConnReadByte;
using kivosmtp::detail::ConnWrite;
using kivosmtp::detail::gTLSActive;
using kivosmtp::detail::gTLSContext;
using kivosmtp::detail::gTLSSession;

const std::string kHandshakeFailed = "ssl (100) Failed to SSL_connect()";

// Every test leaves the channel as a send leaves it: ended, flag cleared.
class TlsTest : public testing::Test {
protected:
    void SetUp() override {
        kivotest::TestCa::Get();
        signal(SIGPIPE, SIG_DFL);  // a stray SIGPIPE must end the test
        fdsBefore_ = kivotest::OpenFdCount();
    }
    void TearDown() override {
        gTLSActive = 0;
        KIVOSSLEnd();
        EXPECT_EQ(gTLSContext, nullptr);
        EXPECT_EQ(gTLSSession, nullptr);
        EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore_);
    }
    int fdsBefore_ = 0;
};

struct HandshakeCase {
    const char *label;
    const char *listenOn;    // the server's address
    const char *serverName;  // what the client asks for
    const char *cert;        // "server", "wrongname" or "untrusted"
    bool succeeds;
    const char *sni;               // the SNI the server saw; nullptr when the handshake fails
    const char *reason = nullptr;  // the logged verdict of a failed handshake
};

void PrintTo(const HandshakeCase &c, std::ostream *out) { *out << c.label; }

class Handshake : public TlsTest, public testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, VerifiesTheChainAndTheName) {
    const HandshakeCase &c = GetParam();
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    kivotest::ScriptedServerOptions options;
    options.host = c.listenOn;
    const std::string cert = c.cert;
    options.certFile = cert == "server"      ? ca.serverCert
                       : cert == "wrongname" ? ca.wrongNameCert
                                             : ca.untrustedCert;
    options.keyFile = cert == "server"      ? ca.serverKey
                      : cert == "wrongname" ? ca.wrongNameKey
                                            : ca.untrustedKey;
    kivotest::ScriptedServer server("tls\nexpect PING\\r\\n\nreply 250 pong\n", options);
    ASSERT_TRUE(server.ready());

    const int fd = KIVOSMTPConnect(c.listenOn, server.port());
    ASSERT_GE(fd, 0);
    kivotest::LogCapture log;
    ASSERT_EQ(KIVOSSLInit(), 0);
    const int32_t started = KIVOSSLStart(fd, c.serverName);
    if (c.succeeds) {
        ASSERT_EQ(started, 0) << log.Dump();
        EXPECT_TRUE(log.lines().empty()) << log.Dump();
        EXPECT_EQ(KIVOSSLWrite("PING\r\n", 6), 6);
        char reply[16] = {};
        int got = 0;
        while (got < 10) {
            const int n = KIVOSSLRead(reply + got, 10 - got);
            ASSERT_GT(n, 0);
            got += n;
        }
        EXPECT_STREQ(reply, "250 pong\r\n");
        close(fd);
        EXPECT_EQ(server.Finish(), 0) << server.Report();
        EXPECT_NE(server.Report().find(std::string("SNI ") + c.sni + "\n"), std::string::npos)
            << server.Report();
    } else {
        EXPECT_EQ(started, -1);
        EXPECT_EQ(log.At(LOG_ERR),
                  (std::vector<std::string>{kHandshakeFailed, std::string("ssl (101) TLS handshake with ") +
                                                                  c.serverName + " failed: " + c.reason}));
        close(fd);
        // A failed start keeps no half-made session.
        EXPECT_EQ(gTLSSession, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, Handshake,
    testing::Values(HandshakeCase{"HostName", "127.0.0.1", "localhost", "server", true, "localhost"},
                    HandshakeCase{"OtherHostNameOfTheCertificate", "127.0.0.1", "mail.test", "server", true,
                                  "mail.test"},
                    HandshakeCase{"Ipv4AddressWithoutSni", "127.0.0.1", "127.0.0.1", "server", true, "-"},
                    HandshakeCase{"Ipv6AddressWithoutSni", "::1", "::1", "server", true, "-"},
                    HandshakeCase{"CertificateForAnotherName", "127.0.0.1", "localhost", "wrongname", false,
                                  nullptr, "hostname mismatch"},
                    HandshakeCase{"HostNameNotInTheCertificate", "127.0.0.1", "other.test", "server", false,
                                  nullptr, "hostname mismatch"},
                    HandshakeCase{"AddressNotInTheCertificate", "127.0.0.1", "127.0.0.2", "server", false,
                                  nullptr, "IP address mismatch"},
                    HandshakeCase{"UntrustedChain", "127.0.0.1", "localhost", "untrusted", false, nullptr,
                                  "unable to get local issuer certificate"}),
    [](const testing::TestParamInfo<HandshakeCase> &info) { return std::string(info.param.label); });

TEST_F(TlsTest, MissingServerNameIsABadParameter) {
    kivotest::LogCapture log;
    ASSERT_EQ(KIVOSSLInit(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(KIVOSSLStart(sv[0], ""), -1);
    EXPECT_EQ(KIVOSSLStart(sv[0], nullptr), -1);
    EXPECT_EQ(log.At(LOG_ERR),
              (std::vector<std::string>{"ssl (84) Bad parameter.", "ssl (84) Bad parameter."}));
    close(sv[0]);
    close(sv[1]);
}

TEST_F(TlsTest, StartWithoutInitFailsAtTheSession) {
    kivotest::LogCapture log;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(KIVOSSLStart(sv[0], "localhost"), -1);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"ssl (89) Failed to SSL_new()"});
    close(sv[0]);
    close(sv[1]);
}

// STARTTLS: the reply is read byte by byte, so whatever the server sends
// after it is still in the socket when the handshake begins.
TEST_F(TlsTest, BytesAfterTheStartTlsReplyStayInTheSocket) {
    kivotest::ScriptedServer server("expect STARTTLS\nsend 220 go ahead\\r\\nEXTRA\nstall 20\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kivosmtp::detail::SMTPCommand(220, fd, "STARTTLS\r\n"), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    usleep(50000);  // "EXTRA" came in the same write; give it every chance
    char rest[16] = {};
    EXPECT_EQ(recv(fd, rest, sizeof rest - 1, MSG_PEEK | MSG_DONTWAIT), 5);
    EXPECT_STREQ(rest, "EXTRA");
    close(fd);
}

// Handshakes that a server breaks: each fails with the line-100 text, in
// bounded time, without a signal.
struct BrokenHandshakeCase {
    const char *label;
    const char *transcript;
    bool startTls;       // send STARTTLS and read its reply before the handshake
    const char *reason;  // the logged cause; "a|b" when the kernel may report either
};

// Whether `line` is the cause line for one of the "|"-separated reasons.
bool IsCauseLine(const std::string &line, const std::string &reasons) {
    const std::string prefix = "ssl (101) TLS handshake with localhost failed: ";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = reasons.find('|', start);
        if (line == prefix + reasons.substr(start, end == std::string::npos ? end : end - start)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

void PrintTo(const BrokenHandshakeCase &c, std::ostream *out) { *out << c.label; }

class BrokenHandshake : public TlsTest, public testing::WithParamInterface<BrokenHandshakeCase> {};

TEST_P(BrokenHandshake, FailsWithTheHandshakeText) {
    const BrokenHandshakeCase &c = GetParam();
    kivotest::ScriptedServer server(c.transcript);
    ASSERT_TRUE(server.ready());
    kivotest::ScopedTransportSettings limits;
    limits.SetConnectTimeouts(300ms, 300ms);
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    if (c.startTls) {
        ASSERT_EQ(kivosmtp::detail::SMTPCommand(220, fd, "STARTTLS\r\n"), 0);
    }
    ASSERT_EQ(KIVOSSLInit(), 0);
    kivotest::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KIVOSSLStart(fd, "localhost"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const std::vector<std::string> errors = log.At(LOG_ERR);
    ASSERT_EQ(errors.size(), 2u) << log.Dump();
    EXPECT_EQ(errors[0], kHandshakeFailed);
    EXPECT_TRUE(IsCauseLine(errors[1], c.reason)) << errors[1];
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BrokenHandshake,
    testing::Values(BrokenHandshakeCase{"SilentServerHitsTheSocketTimeout", "stall 20\n", false,
                                        "the server did not answer in time"},
                    // 5 bytes: the header of the ClientHello record.
                    BrokenHandshakeCase{"ResetDuringHandshake", "read 5\nreset\n", false,
                                        "Connection reset by peer"},
                    BrokenHandshakeCase{"CloseDuringHandshake", "read 5\nclose\n", false,
                                        // Closed with the client's bytes unread: the kernel may reset.
                                        "the server closed the connection during the handshake|"
                                        "Connection reset by peer"},
                    // A reply smuggled in after the STARTTLS reply is no reply: it reaches
                    // the handshake and spoils it, instead of answering the next command.
                    BrokenHandshakeCase{"PlainTextInjectedAfterStartTls",
                                        "expect STARTTLS\nsend 220 go ahead\\r\\n250 injected\\r\\n\ntls\n",
                                        true, "wrong version number"}),
    [](const testing::TestParamInfo<BrokenHandshakeCase> &info) { return std::string(info.param.label); });

TEST_F(TlsTest, StartTlsDialogueSwitchesTheConnection) {
    kivotest::ScriptedServer server(
        "reply 220 mail.test ESMTP\n"
        "expect EHLO client.test\\r\\n\n"
        "reply 250-mail.test\nreply 250 STARTTLS\n"
        "expect STARTTLS\\r\\n\n"
        "reply 220 go ahead\n"
        "tls\n"
        "expect EHLO client.test\\r\\n\n"
        "reply 250 mail.test\n"
        "expect QUIT\\r\\n\n"
        "reply 221 bye\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    using kivosmtp::detail::SMTPCommand;
    ASSERT_EQ(kivosmtp::detail::SMTPReadReply(220, fd), 0);
    ASSERT_EQ(SMTPCommand(250, fd, "EHLO %s\r\n", "client.test"), 0);
    ASSERT_EQ(SMTPCommand(220, fd, "STARTTLS\r\n"), 0);
    ASSERT_EQ(KIVOSSLInit(), 0);
    ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
    gTLSActive = 1;
    EXPECT_EQ(SMTPCommand(250, fd, "EHLO %s\r\n", "client.test"), 0);
    EXPECT_EQ(SMTPCommand(221, fd, "QUIT\r\n"), 0);
    close(fd);
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    EXPECT_EQ(server.Received(), "EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\nQUIT\r\n");
}

TEST_F(TlsTest, EndWithNothingSetAndTwiceInARowDoesNothing) {
    KIVOSSLEnd();
    KIVOSSLEnd();
    EXPECT_EQ(gTLSContext, nullptr);
    ASSERT_EQ(KIVOSSLInit(), 0);
    EXPECT_NE(gTLSContext, nullptr);
    KIVOSSLEnd();
    EXPECT_EQ(gTLSContext, nullptr);
    KIVOSSLEnd();
    EXPECT_EQ(gTLSContext, nullptr);
    EXPECT_EQ(gTLSSession, nullptr);
}

int Unseeded() { return 0; }

// A failed init keeps no half-made context (LeakSanitizer would report a
// lost one).
TEST_F(TlsTest, FailedInitKeepsNoContext) {
    kivotest::ScopedTransportSettings settings;
    settings.SetRandStatus(Unseeded);
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSSLInit(), -1);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"ssl (56) Not enough TLS random seed data."});
    EXPECT_EQ(gTLSContext, nullptr);
    KIVOSSLEnd();
    EXPECT_EQ(gTLSContext, nullptr);
}

TEST_F(TlsTest, SecondInitReplacesTheContext) {
    ASSERT_EQ(KIVOSSLInit(), 0);
    ASSERT_EQ(KIVOSSLInit(), 0);  // the first context is released, not leaked
    EXPECT_NE(gTLSContext, nullptr);
}

// With the flag set but no session (before a start, or after an end while the
// flag is still 1) both primitives fail and touch nothing released.
TEST_F(TlsTest, PrimitivesWithoutASessionFail) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gTLSActive = 1;
    char byte = 0;
    EXPECT_EQ(ConnWrite(sv[0], "x", 1), -1);
    EXPECT_EQ(ConnReadByte(sv[0], &byte), -1);
    EXPECT_EQ(KIVOSSLRead(&byte, 1), -1);
    EXPECT_EQ(KIVOSSLWrite("x", 1), -1);

    kivotest::ScriptedServer server("tls\nstall 20\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KIVOSSLInit(), 0);
    ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
    close(fd);
    KIVOSSLEnd();
    EXPECT_EQ(ConnWrite(fd, "x", 1), -1);
    EXPECT_EQ(ConnReadByte(fd, &byte), -1);
    // Nothing went to the plain socket either.
    EXPECT_EQ(recv(sv[1], &byte, 1, MSG_DONTWAIT), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(TlsTest, PlainPrimitivesUseTheGivenSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    gTLSActive = 0;
    EXPECT_EQ(ConnWrite(sv[0], "ab", 2), 2);
    char byte = 0;
    EXPECT_EQ(ConnReadByte(sv[1], &byte), 1);
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(ConnReadByte(sv[1], &byte), 1);
    EXPECT_EQ(byte, 'b');
    close(sv[0]);
    EXPECT_EQ(ConnReadByte(sv[1], &byte), 0);  // the peer's orderly close
    EXPECT_EQ(ConnWrite(sv[1], "x", 1), -1);   // EPIPE, and no SIGPIPE
    close(sv[1]);

    // A descriptor that is no socket is written all the same.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(ConnWrite(pipeFds[1], "cd", 2), 2);
    EXPECT_EQ(ConnReadByte(pipeFds[0], &byte), 1);
    EXPECT_EQ(byte, 'c');
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// With the flag set, both primitives talk through the session and leave the
// socket they are given alone.
TEST_F(TlsTest, ActivePrimitivesIgnoreTheSocketArgument) {
    kivotest::ScriptedServer server("tls\nexpect PING\\r\\n\nreply 250 pong\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KIVOSSLInit(), 0);
    ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "plain", 5), 5);  // what a read of the wrong socket would see

    gTLSActive = 1;
    EXPECT_EQ(ConnWrite(sv[0], "PING\r\n", 6), 6);
    std::string reply;
    char byte = 0;
    while (reply.size() < 10 && ConnReadByte(sv[0], &byte) == 1) reply += byte;
    EXPECT_EQ(reply, "250 pong\r\n");
    char rest[8] = {};
    EXPECT_EQ(recv(sv[0], rest, sizeof rest, MSG_DONTWAIT), 5);   // still unread
    EXPECT_EQ(recv(sv[1], rest, sizeof rest, MSG_DONTWAIT), -1);  // nothing written to it
    close(fd);
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
