// The record's attachment is streamed from its file while the message goes
// out: what arrives must be exactly what BuildMailMessage composes, at every
// size around the encoder's line and block edges, and a file that changes
// under the send must fail it before the end of data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "detail/compose.h"
#include "detail/raii.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/message_bytes.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

using drivertest::Callbacks;
using drivertest::RecordCallback;
using drivertest::Request;
using drivertest::SmtpServer;
using kivotest::RandomBytes;
using kivotest::WithoutVaryingLines;

void Attach(Request &request, const std::string &path) { drivertest::AttachRecordFile(request, path); }

class DriverStreamTest : public drivertest::SendTest {};

TEST_F(DriverStreamTest, StreamedMessageIsTheComposedOneAtEverySize) {
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    kivotest::TempDir files;
    // One byte; either side of a 57-byte line; either side of the encoder's
    // 1024-line block; a megabyte and a bit.
    const std::size_t sizes[] = {1, 56, 57, 58, 57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1, (1 << 20) + 3};
    std::size_t delivered = 0;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = files.File("data.bin");
        kivotest::WriteFile(path, RandomBytes(size, static_cast<unsigned>(size)));
        Request request;
        drivertest::FillSimple(request, server.port());
        request.Set(request->szBody, ".a body line that needs a dot more\nand no final line break");
        Attach(request, path);
        ASSERT_EQ(KIVOSMTPSendEmail(request.get(), RecordCallback), 0);
        const auto messages = server.Messages();
        ASSERT_EQ(messages.size(), ++delivered);
        const kivosmtp::detail::MallocPtr<char> composed(
            kivosmtp::detail::BuildMailMessage(request.get(), kivosmtp::detail::BccHeader::Omit));
        ASSERT_NE(composed, nullptr);
        // The end of data adds its own CRLF, as it always did.
        const std::string expected = WithoutVaryingLines(std::string(composed.get()) + "\r\n");
        const std::string got = WithoutVaryingLines(messages.back().data);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected)
            << "first difference at byte "
            << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    }
}

// The file shrinks after the message was composed and before its lines go
// out: the send fails, and the server never sees the end of data.
TEST_F(DriverStreamTest, AttachmentThatChangesUnderTheSendFailsItBeforeTheEndOfData) {
    kivotest::TempDir files;
    const std::string path = files.File("data.bin");
    kivotest::WriteFile(path, RandomBytes(200000, 9));
    kivotest::ScriptedServer server(
        "reply 220 mail.test\nexpect HELO\nreply 250 ok\nexpect MAIL\nreply 250 ok\nexpect RCPT\nreply 250 "
        "ok\n"
        "expect DATA\nstall 0.6\nreply 354 go ahead\ndrain 2\n");
    ASSERT_TRUE(server.ready());
    Request request;
    drivertest::FillSimple(request, server.port());
    Attach(request, path);
    int truncated = -1;
    std::thread shrink([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        truncated = truncate(path.c_str(), 1000);
    });
    kivotest::LogCapture log;
    const int32_t result = KIVOSMTPSendEmail(request.get(), RecordCallback);
    shrink.join();
    ASSERT_EQ(truncated, 0) << "the file was not cut";
    EXPECT_EQ(result, -1) << log.Dump();
    ASSERT_EQ(Callbacks().size(), 1u);
    EXPECT_EQ(Callbacks()[0],
              "Failed to read the attachment " + path + " while sending; the message was not sent");
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    EXPECT_EQ(server.Received().find("\r\n.\r\n"), std::string::npos) << "the end of data was sent";
}

}  // namespace
