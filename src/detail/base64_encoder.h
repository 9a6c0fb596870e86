// Base64 (RFC 4648) for the bulk of a message: the attachment's lines and
// the HTTPS request bodies. Two characters per table lookup, no allocation,
// no line breaks (the callers lay out their own lines).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivosmtp::detail {

enum class Base64Alphabet {
    Standard,  // RFC 4648 section 4: "+/", "=" padded
    UrlSafe,   // section 5: "-_", unpadded, as the Gmail API's raw field takes it
};

// Characters of the encoding of `bytes` bytes.
constexpr uint64_t Base64Length(uint64_t bytes, Base64Alphabet alphabet) {
    const uint64_t rest = bytes % 3;
    if (alphabet == Base64Alphabet::Standard || rest == 0) return (bytes + 2) / 3 * 4;
    return bytes / 3 * 4 + rest + 1;
}

// Encodes `count` bytes into `out`, which has room for Base64Length(count)
// characters; returns that count. Not terminated.
std::size_t EncodeBase64(const unsigned char *in, std::size_t count, char *out, Base64Alphabet alphabet);

}  // namespace kivosmtp::detail
