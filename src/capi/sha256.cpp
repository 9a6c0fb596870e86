// GetSha256String: the first half of a SHA-256 digest as hexadecimal text,
// the rule the Message-Id's hexadecimal part follows too.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "detail/raii.h"
#include "kivosmtp.h"

namespace {

using kivosmtp::detail::CallRelease;
using DigestCtxPtr = std::unique_ptr<EVP_MD_CTX, CallRelease<EVP_MD_CTX_free>>;

constexpr int kHexDigits = 32;  // 16 of the digest's 32 bytes

}  // namespace

extern "C" KIVOSMTP_API int32_t GetSha256String(const char *text, char *out, int32_t outSize) {
    if (text == nullptr || out == nullptr || outSize < kHexDigits + 1) return -1;
    std::memset(out, 0, static_cast<size_t>(outSize));

    DigestCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) <= 0 ||
        EVP_DigestUpdate(ctx.get(), text, std::strlen(text)) <= 0 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) <= 0 || digestLength < kHexDigits / 2)
        return -1;

    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < kHexDigits / 2; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[kHexDigits] = '\0';
    return 0;
}
