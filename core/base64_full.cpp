// KORELIBBase64SzEncodeFull: base64 of a whole buffer in one pass.
#include <cstddef>
#include <cstdint>

#include "kivocore.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t KORELIBBase64SzEncodeFull(
    const void *source, int32_t length, char *destination, int64_t destinationSize, int32_t flags) {
    // A null source is accepted when length is 0; both encoding steps are then skipped and the
    // result is an empty string.
    if (destination == nullptr || length < 0 || (source == nullptr && length > 0) || flags != 0) return 0;
    // Computed in 64 bits: 4 * ceil(length / 3) + 1 overflows 32 bits above 1.5 GiB.
    const int64_t needed = (static_cast<int64_t>(length) + 2) / 3 * 4 + 1;
    // Checked before the first write, so a refused call leaves destination untouched. A length of
    // 4 needs (4 + 2) / 3 * 4 + 1 = 9 bytes.
    if (destinationSize < needed) return 0;

    const auto *in = static_cast<const unsigned char *>(source);
    char *out = destination;
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(length);
    for (; i + 3 <= n; i += 3) {
        // The first byte goes highest, so shifts of 18, 12, 6 and 0 yield the 6-bit groups in
        // input order.
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    if (i < n) {
        const bool two = i + 1 < n;
        // Missing bytes count as zero bits: a lone 0x4D gives groups 19 and 16, hence "TQ==".
        const uint32_t v = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = '\0';
    return 1;
}
