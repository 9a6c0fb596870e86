// A thousand sends in a row, successes and failures mixed, leave nothing
// behind: no descriptor, no TLS object, and (under LeakSanitizer) no heap
// block.
#include <gtest/gtest.h>

#include <string>

#include "detail/driver.h"
#include "detail/tls.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using drivertest::Callbacks;
using drivertest::RecordCallback;
using drivertest::Request;
using drivertest::ServerOptions;
using drivertest::SmtpServer;

// Sends a thousand mails through KIVOSMTPSendEmail in one process, cycling through five kinds of
// outcome. Three servers started once and a port with no listener provide the outcomes, and each
// request is built anew for its kind. After each send the result, the callback count and the two
// TLS globals are checked; the descriptor count and the delivered messages are compared once at
// the end.
enum class Kind { Plain, StartTls, Refused, WrongCertificate, MissingAttachment };
// Indexed by i % 5, so send 7 is Refused. 1000 / 5 gives each kind 200 sends, hence 400 successes
// and 600 failures; a sixth entry would change both totals.
constexpr Kind kKinds[] = {Kind::Plain, Kind::StartTls, Kind::Refused, Kind::WrongCertificate,
                           Kind::MissingAttachment};

class DriverRepeatTest : public drivertest::SendTest {};

TEST_F(DriverRepeatTest, ThousandMixedSendsLeaveNothingBehind) {
    const auto &ca = kivotest::TestCa::Get();
    ServerOptions tlsOptions;
    tlsOptions.starttls = tlsOptions.requireStarttls = true;
    SmtpServer plain, tls(tlsOptions);
    ServerOptions wrongOptions = tlsOptions;
    wrongOptions.certFile = ca.wrongNameCert;
    wrongOptions.keyFile = ca.wrongNameKey;
    SmtpServer wrongName(wrongOptions);
    ASSERT_TRUE(plain.ready() && tls.ready() && wrongName.ready());
    const int closedPort = kivotest::FreePort();

    const kivotest::LogCapture log;  // keeps a thousand sends out of the system log
    // Taken once the servers and the log capture exist, so their descriptors are in both counts
    // and only what the sends leave open makes a difference.
    const int fdsBefore = kivotest::OpenFdCount();
    int successes = 0, failures = 0;
    for (int i = 0; i < 1000; ++i) {
        const Kind kind = kKinds[i % std::size(kKinds)];
        Request request;
        drivertest::FillSimple(request, plain.port());
        switch (kind) {
            case Kind::Plain:
                break;
            case Kind::StartTls:
            case Kind::WrongCertificate:
                request->port = kind == Kind::StartTls ? tls.port() : wrongName.port();
                request->useSSL = 1;
                request.Set(request->szServer, "localhost");
                break;
            case Kind::Refused:
                request->port = closedPort;
                break;
            // This kind fails while the message is composed, after the connection is made, so the
            // driver has an open socket to give back.
            case Kind::MissingAttachment:
                request.Set(request->szBodyHeader, "Content-Type: text/plain\n");
                request.Set(request->szAttachHeader, "Content-Type: application/octet-stream\n\n");
                request.Set(request->szContentType, "multipart/mixed");
                request.Set(request->szBoundary, "b0undary");
                request.Set(request->szAttachPath, "/nonexistent/kivosmtp/attachment.bin");
                break;
        }
        Callbacks().clear();
        const bool shouldSucceed = kind == Kind::Plain || kind == Kind::StartTls;
        const int32_t result = KIVOSMTPSendEmail(request.get(), RecordCallback);
        ASSERT_EQ(result, shouldSucceed ? 0 : -1) << "send " << i;
        ASSERT_EQ(Callbacks().size(), shouldSucceed ? 0u : 1u) << "send " << i;
        // Checked after failures as well, so every send starts without TLS state from the one
        // before.
        ASSERT_EQ(kivosmtp::detail::gTLSSession, nullptr);
        ASSERT_EQ(kivosmtp::detail::gTLSContext, nullptr);
        (shouldSucceed ? successes : failures)++;
    }
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
    // Sends with a missing attachment go to the plain server, so a mail delivered in spite of the
    // -1 would push this sum above the successes.
    EXPECT_EQ(plain.Messages().size() + tls.Messages().size(), static_cast<std::size_t>(successes));
    EXPECT_EQ(successes, 400);
    EXPECT_EQ(failures, 600);
}

}  // namespace
