// The name announced in EHLO/HELO: the host name when it is a valid dotted
// name of at most 64 characters, "LanternNode" otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "detail/driver.h"
#include "support/log_capture.h"

namespace {

using kivosmtp::detail::ChooseAnnouncedName;
using kivosmtp::detail::kFqdnSize;
using kivosmtp::detail::SetHostNameForTesting;

// Runs ChooseAnnouncedName on a table of host names and, in a child process, on the system's real
// one. Chosen() wraps the call and returns the buffer as a string. The table test injects each
// name through SetHostNameForTesting, whose override is shared by the whole process, so it is set
// before Chosen() and dropped after the test. Each row pairs a name with the announced result and
// the debug line it leaves.
struct HostNameCase {
    const char *label;
    std::string hostName;
    std::string announced;
    std::string debugLine;  // the one debug line logged, empty for none
};

std::string Chosen() {
    char fqdn[kFqdnSize];
    // The buffer starts full of non-zero bytes, so the result is right only if ChooseAnnouncedName
    // writes its own terminator; a zeroed buffer would hide a missing one.
    std::memset(fqdn, 'x', sizeof fqdn);
    ChooseAnnouncedName(fqdn);
    return fqdn;
}

class HostNameTest : public ::testing::Test {
protected:
    // Clears the override, so that no row's name is still in force when SystemHostNameIsRead looks
    // up the real one.
    void TearDown() override { SetHostNameForTesting(nullptr); }
};

TEST_F(HostNameTest, OnlyValidNamesAreAnnounced) {
    // 1 + 61 + 2 = 64 characters, the longest name accepted; name65 has one more 'b'.
    const std::string name64 = "a" + std::string(61, 'b') + ".c";
    const std::string name65 = "a" + std::string(62, 'b') + ".c";
    ASSERT_EQ(name64.size(), 64u);
    const HostNameCase cases[] = {
        {"dotted labels", "mail.example.com", "mail.example.com",
         "Match hostname \"mail.example.com\" is found at position 0 to 15.\n"},
        {"one letter", "a", "a", "Match hostname \"a\" is found at position 0 to 0.\n"},
        {"inner hyphens and digits", "relay-01.x9.example", "relay-01.x9.example",
         "Match hostname \"relay-01.x9.example\" is found at position 0 to 18.\n"},
        {"a backslash passes where a hyphen does", "a\\b.example", "a\\b.example",
         "Match hostname \"a\\b.example\" is found at position 0 to 10.\n"},
        {"exactly 64 characters, announced whole", name64, name64,
         "Match hostname \"" + name64 + "\" is found at position 0 to 63.\n"},
        {"65 characters", name65, "LanternNode", "Hostname [" + name65 + "] has invalid length 65"},
        {"a label beginning with a digit", "mail.1example.com", "LanternNode",
         "Hostname [mail.1example.com] is invalid format"},
        {"a label beginning with an underscore", "_mail.example.com", "LanternNode",
         "Hostname [_mail.example.com] is invalid format"},
        {"a label ending with a hyphen", "mail-.example.com", "LanternNode",
         "Hostname [mail-.example.com] is invalid format"},
        {"a trailing dot", "mail.example.", "LanternNode", "Hostname [mail.example.] is invalid format"},
        {"an empty label", "mail..example", "LanternNode", "Hostname [mail..example] is invalid format"},
        {"a space", "mail example", "LanternNode", "Hostname [mail example] is invalid format"},
        {"an empty name", "", "LanternNode", ""},
    };
    for (const HostNameCase &c : cases) {
        SCOPED_TRACE(c.label);
        SetHostNameForTesting(c.hostName.c_str());
        kivotest::LogCapture log;
        EXPECT_EQ(Chosen(), c.announced);
        if (c.debugLine.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.Dump();
        } else {
            // Exactly one debug line and no error line: falling back to LanternNode does not count
            // as a failure.
            EXPECT_EQ(log.At(LOG_DEBUG), std::vector<std::string>{c.debugLine});
            EXPECT_TRUE(log.At(LOG_ERR).empty());
        }
    }
}

// The system's own host name, set in a UTS namespace of a child process.
TEST_F(HostNameTest, SystemHostNameIsRead) {
    // unshare detaches only the calling process, so the name is changed in a child and the test
    // process keeps its own. The child leaves through _exit, which skips the exit handlers
    // inherited from the parent, and its code carries the verdict: 77 not permitted, 1 system name
    // not read, 2 bad name announced.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUTS) != 0) _exit(77);
        const char name[] = "uts-ns.example.test";
        if (sethostname(name, sizeof name - 1) != 0) _exit(77);
        if (Chosen() != name) _exit(1);
        const char bad[] = "-bad";
        if (sethostname(bad, sizeof bad - 1) != 0) _exit(77);
        // The name must be read afresh: one kept from the first call would give
        // uts-ns.example.test here and exit code 2.
        _exit(Chosen() == "LanternNode" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
