// SzBase64Encode: base64 of a short run of bytes (display names, SMTP
// credentials, attachment lines) into the calling thread's result buffer.
#include "detail/base64.h"

#include <cstring>

#include "detail/log.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

thread_local char gszBase64Out[kBase64OutSize] = {};

}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API char *SzBase64Encode(const void *data, int32_t length) {
    if (data == nullptr || length < 0) return nullptr;
    // In 64 bits: the encoded length of a large count must not wrap around
    // into an accepted one.
    const int64_t encoded = (static_cast<int64_t>(length) + 2) / 3 * 4;
    if (encoded > static_cast<int64_t>(kBase64OutSize) - 1) {
        LogErrorAt({"base64", 40}, "line length %d is too long.", length);
        return nullptr;
    }
    std::memset(gszBase64Out, 0, kBase64OutSize);
    KORELIBBase64SzEncodeFull(data, length, gszBase64Out, kBase64OutSize, 0);
    return gszBase64Out;
}
