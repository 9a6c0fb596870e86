// The descriptors a send opens and the process-wide TLS channel: no
// connection descriptor reaches a child the host process execs, and the
// exported header writer goes through TLS once it is started on its socket.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;

// The descriptors open in this process with what they refer to.
std::set<std::pair<int, std::string>> OpenDescriptors() {
    std::set<std::pair<int, std::string>> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        found.insert({fd, target});
    }
    closedir(dir);
    return found;
}

TEST(Descriptors, TheConnectedSocketIsCloseOnExec) {
    kivotest::ScriptedServer server("reply 220 mail.test ESMTP\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    const int flags = fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    close(fd);
}

// While a send waits for a reply, every socket and epoll descriptor it has
// opened carries close-on-exec: a child the host forks and execs now must
// not keep the connection to the mail server open.
TEST(Descriptors, ASendInProgressHoldsNoInheritableDescriptor) {
    kivotest::ScriptedServer server("reply 220 mail.test ESMTP\nexpect HELO\nstall 4\nclose\n");
    ASSERT_TRUE(server.ready());
    const auto before = OpenDescriptors();
    drivertest::Request request;
    drivertest::FillSimple(request, server.port());
    std::thread send([&] { KIVOSMTPSendEmail(request.get(), nullptr); });
    bool sawSocket = false;
    bool sawPoller = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(sawSocket && sawPoller) && std::chrono::steady_clock::now() < until) {
        for (const auto &[fd, target] : OpenDescriptors()) {
            if (before.count({fd, target}) != 0) continue;
            const bool socket = target.rfind("socket:", 0) == 0;
            const bool poller = target == "anon_inode:[eventpoll]";
            if (!socket && !poller) continue;
            const int flags = fcntl(fd, F_GETFD);
            if (flags < 0) continue;  // closed in between
            EXPECT_NE(flags & FD_CLOEXEC, 0) << "fd " << fd << " (" << target << ")";
            sawSocket = sawSocket || socket;
            sawPoller = sawPoller || poller;
        }
        std::this_thread::sleep_for(5ms);
    }
    send.join();
    EXPECT_TRUE(sawSocket);
    EXPECT_TRUE(sawPoller);
}

// KIVOSMTPWriteEmail after KIVOSSLStart on the same socket: the header goes
// through the TLS channel (the peer reads it decrypted), not as plain bytes
// that would break the session.
TEST(ProcessChannel, HeaderWriterGoesThroughTheStartedSession) {
    kivotest::TestCa::Get();
    kivotest::ScriptedServer server("tls\nexpect \"Bob\" <b@x.org>, <c@x.org>\\r\\n\nreply 250 ok\n");
    ASSERT_TRUE(server.ready());
    const int fd = KIVOSMTPConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KIVOSSLInit(), 0);
    ASSERT_EQ(KIVOSSLStart(fd, "localhost"), 0);
    EMAIL_ACCOUNT *list = KIVOSMTPParseEmail("Bob <b@x.org>, c@x.org");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KIVOSMTPWriteEmail(list, fd, 3), 0);
    KIVOSMTPFreeEmailAccount(list);
    char reply[16] = {};
    int got = 0;
    while (got < 8) {
        const int n = KIVOSSLRead(reply + got, 8 - got);
        if (n <= 0) break;
        got += n;
    }
    EXPECT_STREQ(reply, "250 ok\r\n");
    KIVOSSLEnd();
    close(fd);
    EXPECT_EQ(server.Finish(), 0) << server.Report();
    EXPECT_EQ(server.Received(), "\"Bob\" <b@x.org>, <c@x.org>\r\n");
}

}  // namespace
