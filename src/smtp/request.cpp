// The request records' release functions and the last-error text.
#include "detail/request.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "detail/last_error.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

thread_local char gszLastError[kLastErrorSize] = {};

namespace {

int FormatLastError(const char *format, va_list args) noexcept {
    if (format == nullptr) return -1;  // a formatting error, like the formatter's own
    return std::vsnprintf(gszLastError, kLastErrorSize, format, args);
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
