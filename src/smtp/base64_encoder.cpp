#include "detail/base64_encoder.h"

#include <cstring>

namespace kivosmtp::detail {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every pair of characters, indexed by the 12 bits they encode: one lookup
// gives two output characters, which halves the table work of the inner
// loop (the attachment is most of a large message).
struct PairTable {
    char pairs[4096][2];
    explicit constexpr PairTable(const char *alphabet) : pairs() {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = alphabet[i >> 6];
            pairs[i][1] = alphabet[i & 63];
        }
    }
};
constexpr PairTable kStandardPairs(kStandard);
constexpr PairTable kUrlSafePairs(kUrlSafe);

}  // namespace

std::size_t EncodeBase64(const unsigned char *in, std::size_t count, char *out, Base64Alphabet alphabet) {
    const bool urlSafe = alphabet == Base64Alphabet::UrlSafe;
    const PairTable &table = urlSafe ? kUrlSafePairs : kStandardPairs;
    const char *single = urlSafe ? kUrlSafe : kStandard;
    char *const start = out;
    for (; count >= 3; count -= 3, in += 3, out += 4) {
        const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, table.pairs[v >> 12], 2);
        std::memcpy(out + 2, table.pairs[v & 0xfff], 2);
    }
    if (count > 0) {
        const uint32_t v = (uint32_t{in[0]} << 16) | (count == 2 ? uint32_t{in[1]} << 8 : 0);
        *out++ = single[v >> 18];
        *out++ = single[(v >> 12) & 63];
        if (count == 2) *out++ = single[(v >> 6) & 63];
        if (!urlSafe) {
            if (count == 1) *out++ = '=';
            *out++ = '=';
        }
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace kivosmtp::detail
