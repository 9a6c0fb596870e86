// The library's one way to the system log. Lines go to syslog under the host
// process's identity (the library never calls openlog). A test can install a
// sink to see exactly which lines were logged, and at which priority.
#pragma once

#include <syslog.h>

namespace kivosmtp::detail {

// Where a log line comes from: the source tag and line number of its prefix.
struct Where {
    const char *tag;
    int line;
};

void LogError(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void LogDebug(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// LogError with the "tag (line) " prefix of `where`.
void LogErrorAt(Where where, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// When set, formatted lines go to the sink instead of syslog. `priority` is
// LOG_ERR or LOG_DEBUG. Not exported from the shared library.
using LogSink = void (*)(int priority, const char *line);
void SetLogSink(LogSink sink);

}  // namespace kivosmtp::detail
