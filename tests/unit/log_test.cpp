// The logging helper as the tests see it: every line reaches the capture
// formatted, at its priority, with "%m" expanded as syslog would.
#include "detail/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using kivosmtp::detail::LogDebug;
using kivosmtp::detail::LogError;

TEST(LogCapture, KeepsEachLineFormattedWithItsPriority) {
    kivotest::LogCapture log;
    LogError("%s (%d) Bad parameter.", "smtp", 12);
    LogDebug("%s", "EHLO mail.test");
    // An empty text still counts as a line: it is the third in the size check and the empty second
    // entry at LOG_ERR.
    LogError("%s", "");
    ASSERT_EQ(log.lines().size(), 3u) << log.Dump();
    EXPECT_EQ(log.At(LOG_ERR), (std::vector<std::string>{"smtp (12) Bad parameter.", ""}));
    EXPECT_EQ(log.At(LOG_DEBUG), std::vector<std::string>{"EHLO mail.test"});
}

TEST(LogCapture, ExpandsPercentMWithTheCallersErrnoAndKeepsIt) {
    kivotest::LogCapture log;
    // Set after the capture exists and directly before the call, so nothing else can change errno
    // in between.
    errno = ECONNREFUSED;
    LogError("%s (%d) Failed to connect. (%m)", "socket", 7);
    EXPECT_EQ(errno, ECONNREFUSED) << "logging must not change the caller's errno";
    // Built with strerror because the wording for an errno value is the platform's, not fixed by
    // the test.
    const std::string expected =
        std::string("socket (7) Failed to connect. (") + std::strerror(ECONNREFUSED) + ")";
    EXPECT_TRUE(log.Has(LOG_ERR, expected)) << log.Dump();
}

TEST(LogCapture, ANewCaptureSeesOnlyItsOwnLines) {
    {
        // The inner braces end this capture before the next line is logged, so that line falls
        // between two captures and must not show up in the later one.
        kivotest::LogCapture log;
        LogDebug("%s", "inside");
        EXPECT_EQ(log.lines().size(), 1u);
    }
    LogDebug("%s", "between captures, to the system log");
    kivotest::LogCapture later;
    LogDebug("%s", "after");
    EXPECT_EQ(later.At(LOG_DEBUG), std::vector<std::string>{"after"}) << later.Dump();
}

}  // namespace
