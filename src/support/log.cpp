#include "detail/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "detail/raii.h"

namespace kivosmtp::detail {
namespace {

LogSink gLogSink = nullptr;

// Logging must work when the heap is exhausted (it reports exactly that), so
// nothing here can throw: a line is formatted on the stack, and only a longer
// one takes a malloc block; when even that fails, the stack's cut line goes
// out.
void LogV(int priority, const char *format, va_list args) noexcept {
    const int savedErrno = errno;  // "%m" in a format names the caller's errno
    if (gLogSink == nullptr) {
        vsyslog(priority, format, args);
        errno = savedErrno;
        return;
    }
    char line[1024];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (length < 0) line[0] = '\0';
    MallocPtr<char> longLine;
    if (length >= static_cast<int>(sizeof line)) {
        longLine.reset(static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1)));
        errno = savedErrno;
        if (longLine) std::vsnprintf(longLine.get(), static_cast<std::size_t>(length) + 1, format, args);
    }
    gLogSink(priority, longLine ? longLine.get() : line);
    errno = savedErrno;
}

}  // namespace

void LogError(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    LogV(LOG_ERR, format, args);
    va_end(args);
}

void LogDebug(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    LogV(LOG_DEBUG, format, args);
    va_end(args);
}

void LogErrorAt(Where where, const char *format, ...) noexcept {
    char prefixed[512];
    std::snprintf(prefixed, sizeof prefixed, "%s (%d) %s", where.tag, where.line, format);
    va_list args;
    va_start(args, format);
    LogV(LOG_ERR, prefixed, args);
    va_end(args);
}

void SetLogSink(LogSink sink) { gLogSink = sink; }

}  // namespace kivosmtp::detail
