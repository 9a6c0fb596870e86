// KORELIBStrCat: amortised constant-time appends to a heap text.
//
// The size slot carries the text's length. The block's capacity is never
// stored: it is always max(kMinBlock, bit_ceil(length + 1)), because every
// (re)allocation asks for exactly that. So the slot alone tells whether the
// next append fits, and growth doubles, which keeps building a text of n
// bytes from small pieces linear in n.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivocore.h"

namespace {

constexpr std::size_t kMinBlock = 64;

std::size_t CapacityFor(std::size_t bytes) { return bytes <= kMinBlock ? kMinBlock : std::bit_ceil(bytes); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t KORELIBStrCat(char **text, int32_t *size,
                                                                        const char *append) {
    if (text == nullptr || size == nullptr || append == nullptr || *size < 0) return -1;
    const std::size_t length = *text == nullptr ? 0 : static_cast<std::size_t>(*size);
    const std::size_t extra = std::strlen(append);
    if (extra > static_cast<std::size_t>(INT32_MAX) - length) return -1;

    const std::size_t needed = length + extra + 1;
    if (*text == nullptr || needed > CapacityFor(length + 1)) {
        void *grown = std::realloc(*text, CapacityFor(needed));
        if (grown == nullptr) return -1;
        *text = static_cast<char *>(grown);
    }
    std::memcpy(*text + length, append, extra + 1);
    *size = static_cast<int32_t>(length + extra);
    return static_cast<int32_t>(extra);
}
