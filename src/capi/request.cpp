// The request records' release functions and the last-error text.
#include "detail/request.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detail/last_error.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

thread_local char gszLastError[kLastErrorSize] = {};

namespace {

int FormatLastError(const char *format, va_list args) noexcept {
    if (format == nullptr) return -1;  // a formatting error, like the formatter's own
    return std::vsnprintf(gszLastError, kLastErrorSize, format, args);
}

// The library's own texts often quote a caller's or a server's value (a HELO
// name, a file name, a reply). A line break or other control byte in one
// would break the text, the log line it goes into, and a terminal showing
// it; each is written as a visible escape instead ("\r", "\x1b"), cut at
// the text's size.
void ShowControlBytes(char *text) noexcept {
    char shown[kLastErrorSize];
    std::size_t length = 0;
    bool changed = false;
    for (const char *p = text; *p != '\0' && length + 1 < sizeof shown; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7f) {
            shown[length++] = *p;
            continue;
        }
        changed = true;
        char escape[5];
        if (byte == '\r' || byte == '\n' || byte == '\t') {
            escape[0] = '\\';
            escape[1] = byte == '\r' ? 'r' : byte == '\n' ? 'n' : 't';
            escape[2] = '\0';
        } else {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        }
        for (const char *e = escape; *e != '\0' && length + 1 < sizeof shown; ++e) shown[length++] = *e;
    }
    if (!changed) return;
    shown[length] = '\0';
    std::memcpy(text, shown, length + 1);
}

}  // namespace

bool IsCompleteRequest(const KIVOSMTP *request) {
    return request != nullptr && request->szServer != nullptr && request->pFrom != nullptr &&
           (request->pTo != nullptr || request->pCc != nullptr || request->pBcc != nullptr) &&
           request->pFrom->szAddress != nullptr;
}

int SetLastError(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = FormatLastError(format, args);
    va_end(args);
    ShowControlBytes(gszLastError);
    return result;
}

}  // namespace kivosmtp::detail

extern "C" KIVOSMTP_API int32_t KIVOSMTPErrorSet(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = kivosmtp::detail::FormatLastError(format, args);
    va_end(args);
    return result;
}

extern "C" KIVOSMTP_API void KIVOSMTPFreeEmailAccount(EMAIL_ACCOUNT *list) {
    while (list != nullptr) {
        EMAIL_ACCOUNT *next = list->pNext;
        std::free(list->szName);
        std::free(list->szAddress);
        std::free(list);
        list = next;
    }
}

extern "C" KIVOSMTP_API void KIVOSMTPFreeKIVOSMTP(KIVOSMTP *request) {
    if (request == nullptr) return;
    // The fields are released but not reset: the record must be filled
    // afresh before it is used again, and its numbers stay as they were.
    std::free(request->szServer);
    std::free(request->szUser);
    std::free(request->szPassword);
    KIVOSMTPFreeEmailAccount(request->pTo);
    KIVOSMTPFreeEmailAccount(request->pFrom);
    KIVOSMTPFreeEmailAccount(request->pCc);
    KIVOSMTPFreeEmailAccount(request->pBcc);
    std::free(request->szSubject);
    std::free(request->szBody);
    std::free(request->szBodyHeader);
    std::free(request->szContentType);
    std::free(request->szBoundary);
    std::free(request->szAttachPath);
    std::free(request->szAttachHeader);
}
