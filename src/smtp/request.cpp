// The request records' release functions and the last-error text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "detail/last_error.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

char gszLastError[kLastErrorSize] = {};

}  // namespace kivosmtp::detail

using kivosmtp::detail::gszLastError;
using kivosmtp::detail::kLastErrorSize;

extern "C" KIVOSMTP_API int32_t KIVOSMTPErrorSet(const char *format, ...) {
    if (format == nullptr) return -1;  // a formatting error, like the formatter's own
    va_list args;
    va_start(args, format);
    const int result = std::vsnprintf(gszLastError, kLastErrorSize, format, args);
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
