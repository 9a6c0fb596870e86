// A host process may fork and exec while a send is under way on another
// thread; the files a send reads must not leak into that child. Every file
// the send holds open while its message goes out is checked for
// close-on-exec, with the server holding the transfer in the middle of DATA
// so that the files are certainly open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/message_bytes.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

// Descriptors of this process whose target is `path`, with whether each is
// close-on-exec.
std::vector<bool> CloseOnExecOf(const std::string &path) {
    std::vector<bool> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target != path) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) found.push_back((flags & FD_CLOEXEC) != 0);
    }
    return found;
}

enum class Carries { RecordAttachment, Part };

TEST(DescriptorInheritance, FilesBeingSentAreCloseOnExec) {
    kivotest::TempDir dir;
    const std::string file = dir.File("report.bin");
    // Larger than the socket buffers, so the send is still reading it when
    // the server stops taking bytes.
    kivotest::WriteFile(file, kivotest::RandomBytes(8 << 20, 5));

    for (const Carries carries : {Carries::RecordAttachment, Carries::Part}) {
        SCOPED_TRACE(carries == Carries::Part ? "a part's file" : "the record's attachment");
        kivotest::ScriptedServer server(
            "reply 220 mail.test ESMTP\nexpect\nreply 250 mail.test\nexpect MAIL\nreply 250 ok\n"
            "expect RCPT\nreply 250 ok\nexpect DATA\nreply 354 go on\nread 4096\nstall 3\nclose\n");
        ASSERT_TRUE(server.ready());
        drivertest::Request request;
        drivertest::FillSimple(request, server.port());
        KIVOSMTP_PART part{};
        KIVOSMTP_OPTIONS options{};
        options.size = sizeof options;
        options.replyTimeoutMs = 20000;
        if (carries == Carries::Part) {
            part.path = file.c_str();
            part.contentType = "application/octet-stream";
            options.parts = &part;
            options.partCount = 1;
        } else {
            drivertest::AttachRecordFile(request, file);
        }
        KIVOSMTP_RESULT result{};
        result.size = sizeof result;
        std::thread send([&] { (void)KIVOSMTPSendEmailEx(request.get(), &options, &result, nullptr); });

        std::vector<bool> flags;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (flags.empty() && std::chrono::steady_clock::now() < deadline) {
            if (server.Received().find("DATA\r\n") != std::string::npos) flags = CloseOnExecOf(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        send.join();
        const std::string text = result.text;
        KIVOSMTPFreeResult(&result);
        ASSERT_FALSE(flags.empty()) << "the file was not open while the message went out: " << text
                                    << "\nthe server got: " << server.Received().substr(0, 300);
        for (const bool closeOnExec : flags) EXPECT_TRUE(closeOnExec);
    }
}

}  // namespace
