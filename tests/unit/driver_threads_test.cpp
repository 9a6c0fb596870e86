// Sends from several threads at once: each send has its own connection, TLS
// session, last-error text, base64 buffer and message stream, so 8 threads
// sending 50 mails each, mixed plain / STARTTLS / TLS from the first byte
// with logins, some with one attached file that every thread streams at once
// (as the record's attachment or as a part), deliver every message once and
// intact. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "detail/base64_encoder.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/message_bytes.h"
#include "support/namespaces.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using drivertest::List;
using drivertest::Request;
using drivertest::ServerOptions;
using drivertest::SmtpServer;

// Port 465 is bound in this process's own network namespace.
testing::Environment *const gPrivateNetwork =
    testing::AddGlobalTestEnvironment(new kivotest::PrivateNetworkEnvironment);

constexpr int kThreads = 8;
constexpr int kSendsPerThread = 50;
constexpr char kUser[] = "mailer@example.test";
constexpr char kPassword[] = "thr3ads-Pa55";

thread_local std::vector<std::string> tCallbacks;
void RecordOnThisThread(const char *text) { tCallbacks.emplace_back(text); }

enum class Route { Plain, StartTls, Implicit };
// How a send carries the shared file: not at all, as the record's
// attachment, or as a part of the extended send.
enum class Carries { Nothing, RecordAttachment, Part };

std::string Body(int thread, int send) {
    // Long enough for several lines and a display name that goes through base64.
    return "thread " + std::to_string(thread) + " send " + std::to_string(send) + "\n" +
           std::string(300, 'x') + "\n";
}

class DriverThreadsTest : public drivertest::SendTest {};

TEST_F(DriverThreadsTest, EightThreadsDeliverEveryMessageOnceAndIntact) {
    KIVOTEST_REQUIRE_PRIVATE_NETWORK();
    (void)kivotest::TestCa::Get();  // trust settings in place before any thread starts
    ServerOptions plainOptions;
    SmtpServer plain(plainOptions);
    ServerOptions startTlsOptions;
    startTlsOptions.starttls = startTlsOptions.requireStarttls = startTlsOptions.authRequireTls = true;
    startTlsOptions.user = kUser;
    startTlsOptions.password = kPassword;
    SmtpServer startTls(startTlsOptions);
    ServerOptions implicitOptions;
    implicitOptions.implicitTls = true;
    implicitOptions.port = 465;
    implicitOptions.user = kUser;
    implicitOptions.password = kPassword;
    SmtpServer implicit(implicitOptions);
    ASSERT_TRUE(plain.ready() && startTls.ready() && implicit.ready());

    kivotest::TempDir files;
    const std::string shared = files.File("shared.bin");
    const std::string sharedBytes = kivotest::RandomBytes(200000, 21);
    kivotest::WriteFile(shared, sharedBytes);
    // The file's last base64 line, which only a whole attachment ends with.
    const std::size_t lastLine = sharedBytes.size() / 57 * 57;
    std::string tail(80, '\0');
    tail.resize(kivosmtp::detail::EncodeBase64(
        reinterpret_cast<const unsigned char *>(sharedBytes.data()) + lastLine, sharedBytes.size() - lastLine,
        tail.data(), kivosmtp::detail::Base64Alphabet::Standard));

    std::atomic<int> failures{0};
    std::vector<std::string> failureTexts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSendsPerThread; ++i) {
                const auto route = static_cast<Route>((t + i) % 3);
                Request request;
                drivertest::FillSimple(request, 0);
                request.Set(request->szSubject,
                            ("thread " + std::to_string(t) + " send " + std::to_string(i)).c_str());
                request.Set(request->szBody, Body(t, i).c_str());
                request->authType = (i % 2 == 0) ? AUTH_LOGIN : AUTH_PLAIN;
                switch (route) {
                    case Route::Plain:
                        request->authType = AUTH_NONE;
                        request->port = plain.port();
                        break;
                    case Route::StartTls:
                        request->port = startTls.port();
                        request->useSSL = 1;
                        request.Set(request->szServer, "localhost");
                        break;
                    case Route::Implicit:
                        request->port = 465;
                        request->useSSL = 1;
                        request.Set(request->szServer, "localhost");
                        break;
                }
                if (route != Route::Plain) {
                    request.Set(request->szUser, kUser);
                    request.Set(request->szPassword, kPassword);
                }
                const auto carries = static_cast<Carries>(i % 3 == 0 ? (i / 3) % 2 + 1 : 0);
                if (carries == Carries::RecordAttachment) {
                    request.Set(request->szBodyHeader, "Content-Type: text/plain; charset=utf-8\n");
                    request.Set(
                        request->szAttachHeader,
                        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n");
                    request.Set(request->szContentType, "multipart/mixed");
                    request.Set(request->szBoundary, "=_threads-boundary");
                    request.Set(request->szAttachPath, shared.c_str());
                    request->isAttachBinary = 1;
                }
                KIVOSMTP_PART part{};
                part.path = shared.c_str();
                KIVOSMTP_OPTIONS options{};
                options.size = sizeof options;
                options.parts = &part;
                options.partCount = 1;
                tCallbacks.clear();
                const int32_t sent =
                    carries == Carries::Part
                        ? KIVOSMTPSendEmailEx(request.get(), &options, nullptr, RecordOnThisThread)
                        : KIVOSMTPSendEmail(request.get(), RecordOnThisThread);
                if (sent != 0) {
                    ++failures;
                    failureTexts[t] = tCallbacks.empty() ? "(no callback)" : tCallbacks.back();
                } else if (!tCallbacks.empty()) {
                    ++failures;
                    failureTexts[t] = "callback on success: " + tCallbacks.back();
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failureTexts[t], "") << "thread " << t;

    // Every subject exactly once, with its own body, on the route it took.
    std::map<std::string, int> seen;
    int attached = 0;
    const auto check = [&](const SmtpServer &server, bool tls, bool login) {
        for (const drivertest::Received &message : server.Messages()) {
            EXPECT_EQ(message.tls, tls);
            if (login) {
                EXPECT_FALSE(message.auth.empty()) << "no login recorded";
            }
            const std::size_t at = message.data.find("Subject: thread ");
            ASSERT_NE(at, std::string::npos) << message.data;
            const std::string subject = message.data.substr(at + 9, message.data.find("\r\n", at) - at - 9);
            ++seen[subject];
            const int thread = std::stoi(subject.substr(7));
            const int send = std::stoi(subject.substr(subject.find("send ") + 5));
            std::string body = Body(thread, send);
            std::string crlf;
            for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            EXPECT_NE(message.data.find("\r\n\r\n" + crlf), std::string::npos) << subject;
            if (send % 3 == 0) {
                ++attached;
                EXPECT_NE(message.data.find(tail + "\r\n"), std::string::npos)
                    << subject << ": attachment cut";
                // A part is named after its file; the record's attachment header names none.
                const bool asPart = (send / 3) % 2 == 1;
                EXPECT_EQ(message.data.find("filename=\"shared.bin\"") != std::string::npos, asPart)
                    << subject;
            }
        }
    };
    check(plain, false, false);
    check(startTls, true, true);
    check(implicit, true, true);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kSendsPerThread));
    EXPECT_EQ(attached, kThreads * 17);  // sends 0, 3, ..., 48 of each thread
    for (const auto &[subject, count] : seen) EXPECT_EQ(count, 1) << subject;
}

}  // namespace
