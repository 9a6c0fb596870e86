#include "detail/base64_encoder.h"

#include <bit>
#include <cstring>

namespace kivosmtp::detail {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every pair of characters, indexed by the 12 bits they encode: one lookup
// gives two output characters, which halves the table work of the inner
// loop (the attachment is most of a large message). Each pair is also kept
// as the 16-bit value whose bytes in memory are the two characters, so that
// four of them make one 8-byte store.
struct PairTable {
    char pairs[4096][2];
    uint16_t words[4096];
    explicit constexpr PairTable(const char *alphabet) : pairs(), words() {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = alphabet[i >> 6];
            pairs[i][1] = alphabet[i & 63];
            const auto first = static_cast<uint16_t>(static_cast<unsigned char>(pairs[i][0]));
            const auto second = static_cast<uint16_t>(static_cast<unsigned char>(pairs[i][1]));
            words[i] = std::endian::native == std::endian::little
                           ? static_cast<uint16_t>(first | second << 8)
                           : static_cast<uint16_t>(first << 8 | second);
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
    // Six bytes a step from one 8-byte load (while eight are there to
    // read), eight characters in one store.
    for (; count >= 8; count -= 6, in += 6, out += 8) {
        uint64_t v;
        std::memcpy(&v, in, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        const uint64_t a = table.words[(v >> 52) & 0xfff], b = table.words[(v >> 40) & 0xfff],
                       c = table.words[(v >> 28) & 0xfff], d = table.words[(v >> 16) & 0xfff];
        const uint64_t chars = std::endian::native == std::endian::little ? a | b << 16 | c << 32 | d << 48
                                                                          : a << 48 | b << 32 | c << 16 | d;
        std::memcpy(out, &chars, 8);
    }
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
