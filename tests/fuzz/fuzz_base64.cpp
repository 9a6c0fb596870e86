// The base64 encoders: SzBase64Encode (short texts into the 2048-byte
// process-wide buffer), the core's whole-buffer KORELIBBase64SzEncodeFull and
// the bulk encoder of attachments and API bodies (both alphabets), each
// checked against the decoder of fuzz_support.h: decoding gives the input
// back, the length is 4 * ceil(n / 3), only the alphabet and final padding
// occur, and the encoders agree.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "detail/base64.h"
#include "detail/base64_encoder.h"
#include "fuzz_support.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace {

using kivofuzz::Shown;

std::size_t EncodedLength(std::size_t n) { return (n + 2) / 3 * 4; }

void CheckEncoding(const char *who, std::string_view input, std::string_view encoded) {
    KIVOFUZZ_CHECK(encoded.size() == EncodedLength(input.size()), "%s: %zu bytes gave %zu characters", who,
                   input.size(), encoded.size());
    const std::size_t pad = (3 - input.size() % 3) % 3;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        const bool padding = c == '=' && i >= encoded.size() - pad;
        KIVOFUZZ_CHECK(alphabet || padding, "%s: byte 0x%02x at %zu of [%s]", who,
                       static_cast<unsigned char>(c), i, Shown(encoded).c_str());
    }
    const auto decoded = kivofuzz::DecodeBase64(encoded);
    KIVOFUZZ_CHECK(decoded.has_value(), "%s: [%s] is not canonical base64", who, Shown(encoded).c_str());
    KIVOFUZZ_CHECK(*decoded == input, "%s: [%s] decodes to other bytes", who, Shown(encoded).c_str());
}

// The core encoder into a heap block of exactly `room` bytes, so that ASan
// sees a write past what the caller said it has.
void CheckFull(std::string_view input, int64_t room, const std::string *reference) {
    const int64_t needed = static_cast<int64_t>(EncodedLength(input.size())) + 1;
    const auto block = std::make_unique<char[]>(static_cast<std::size_t>(room > 0 ? room : 1));
    const int32_t ok =
        KORELIBBase64SzEncodeFull(input.data(), static_cast<int32_t>(input.size()), block.get(), room, 0);
    if (room < needed) {
        KIVOFUZZ_CHECK(ok == 0, "full encoder: accepted %lld bytes of room for %lld",
                       static_cast<long long>(room), static_cast<long long>(needed));
        return;
    }
    KIVOFUZZ_CHECK(ok != 0, "full encoder: refused %lld bytes of room for %lld", static_cast<long long>(room),
                   static_cast<long long>(needed));
    const void *end = std::memchr(block.get(), '\0', static_cast<std::size_t>(room));
    KIVOFUZZ_CHECK(end != nullptr, "full encoder: no NUL inside the room");
    const std::string_view encoded(block.get(),
                                   static_cast<std::size_t>(static_cast<const char *>(end) - block.get()));
    CheckEncoding("full encoder", input, encoded);
    if (reference != nullptr) {
        KIVOFUZZ_CHECK(encoded == *reference, "the two encoders disagree on %zu bytes", input.size());
    }
}

// The bulk encoder into heap blocks of exactly the length it announces, so
// that ASan sees a write past them; the URL-safe form is the standard one
// with "-_" for "+/" and no padding.
void CheckBulk(std::string_view input) {
    using kivosmtp::detail::Base64Alphabet;
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());
    const auto standardLength =
        static_cast<std::size_t>(kivosmtp::detail::Base64Length(input.size(), Base64Alphabet::Standard));
    const auto standard = std::make_unique<char[]>(standardLength + 1);
    KIVOFUZZ_CHECK(kivosmtp::detail::EncodeBase64(bytes, input.size(), standard.get(),
                                                  Base64Alphabet::Standard) == standardLength,
                   "bulk encoder: wrote other than %zu characters", standardLength);
    const std::string_view encoded(standard.get(), standardLength);
    CheckEncoding("bulk encoder", input, encoded);

    std::string expected(encoded.substr(0, encoded.find('=')));
    for (char &c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const auto urlSafeLength =
        static_cast<std::size_t>(kivosmtp::detail::Base64Length(input.size(), Base64Alphabet::UrlSafe));
    const auto urlSafe = std::make_unique<char[]>(urlSafeLength + 1);
    KIVOFUZZ_CHECK(kivosmtp::detail::EncodeBase64(bytes, input.size(), urlSafe.get(),
                                                  Base64Alphabet::UrlSafe) == urlSafeLength,
                   "bulk encoder: URL-safe form of other than %zu characters", urlSafeLength);
    KIVOFUZZ_CHECK(std::string_view(urlSafe.get(), urlSafeLength) == expected,
                   "bulk encoder: URL-safe form [%s] is not [%s]",
                   Shown({urlSafe.get(), urlSafeLength}).c_str(), Shown(expected).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kivofuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return 0;
    // A copy of its own: an empty input's pointer need not be dereferenceable.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const auto length = static_cast<int32_t>(size);

    std::string shortResult;
    const char *encoded = SzBase64Encode(input.data(), length);
    // The buffer holds the text and its NUL: 1535 bytes (2048 characters) is
    // the most it can take.
    const bool fits = EncodedLength(size) <= kivosmtp::detail::kBase64OutSize - 1;
    if (!fits) {
        KIVOFUZZ_CHECK(encoded == nullptr, "short encoder: %zu bytes do not fit its buffer, yet it answered",
                       size);
    } else {
        KIVOFUZZ_CHECK(encoded == kivosmtp::detail::gszBase64Out, "short encoder: %zu bytes fit, got %p",
                       size, static_cast<const void *>(encoded));
        const void *end = std::memchr(encoded, '\0', kivosmtp::detail::kBase64OutSize);
        KIVOFUZZ_CHECK(end != nullptr, "short encoder: no NUL inside its buffer");
        shortResult.assign(encoded, static_cast<const char *>(end));
        CheckEncoding("short encoder", input, shortResult);
    }

    CheckBulk(input);

    const int64_t needed = static_cast<int64_t>(EncodedLength(size)) + 1;
    const std::string *reference = fits ? &shortResult : nullptr;
    CheckFull(input, needed, reference);
    CheckFull(input, needed - 1, reference);
    // Room chosen by the input too, around the exact need.
    const int64_t spread = size > 0 ? static_cast<int64_t>(data[0] % 9) - 4 : 0;
    CheckFull(input, needed + spread, reference);

    // Arguments the core refuses whatever the room.
    char room[8] = {};
    KIVOFUZZ_CHECK(KORELIBBase64SzEncodeFull(input.data(), length, room, 0, 0) == 0,
                   "full encoder: accepted a zero room");
    KIVOFUZZ_CHECK(
        KORELIBBase64SzEncodeFull(input.data(), -1 - (size > 0 ? data[0] : 0), room, sizeof room, 0) == 0,
        "full encoder: accepted a negative length");
    KIVOFUZZ_CHECK(
        KORELIBBase64SzEncodeFull(input.data(), 0, room, sizeof room, 1 + (size > 0 ? data[0] : 0)) == 0,
        "full encoder: accepted flags");
    KIVOFUZZ_CHECK(SzBase64Encode(input.data(), -1 - (size > 0 ? data[0] : 0)) == nullptr,
                   "short encoder: accepted a negative length");
    return 0;
}
