/*
 * Formats printf-style messages and hands them to syslog or, when one is set, to a replaceable
 * sink, keeping the caller's errno.
 */
#include "detail/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kivosmtp::detail {
namespace {

LogSink gLogSink = nullptr;

void LogV(int priority, const char *format, va_list args) {
    const int savedErrno = errno;  // "%m" in a format names the caller's errno
    if (gLogSink == nullptr) {
        vsyslog(priority, format, args);
        errno = savedErrno;
        return;
    }
    va_list copy;
    // Measuring uses up the list it reads, so args stays whole for the second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error gives a negative length; the sink then gets an empty line.
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    errno = savedErrno;
    // Length 3 is written with room for 4, the last being the string's own terminator.
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
    gLogSink(priority, line.c_str());
    errno = savedErrno;
}

}  // namespace

void LogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(LOG_ERR, format, args);
    va_end(args);
}

void LogDebug(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(LOG_DEBUG, format, args);
    va_end(args);
}

// Null switches back to syslog.
void SetLogSink(LogSink sink) { gLogSink = sink; }

}  // namespace kivosmtp::detail
