// The body of an API request: the message in base64, standard (RFC 4648
// section 4, with padding) for Graph, or URL-safe without padding (section 5)
// inside a one-member JSON object for the Gmail API.
//
// The body is built in a single heap block: the encoder writes the standard
// text straight into its place behind the JSON prefix, and the URL-safe
// form is made in place. A message of L bytes thus costs one block of about
// 4/3 L on top of the message itself, instead of separate base64, URL-safe
// and JSON copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "detail/http_api.h"
#include "kivocore.h"

namespace kivosmtp::detail {
namespace {

constexpr std::string_view kJsonPrefix = "{ \"raw\": \"";
constexpr std::string_view kJsonSuffix = "\" }";

// Turns standard base64 into the URL-safe alphabet in place, dropping the
// "=" padding. Returns the new length; the text is not re-terminated.
std::size_t MakeUrlSafe(char *text) {
    std::size_t out = 0;
    for (const char *in = text; *in != '\0'; ++in) {
        switch (*in) {
            case '=':
                continue;
            case '+':
                text[out++] = '-';
                break;
            case '/':
                text[out++] = '_';
                break;
            default:
                text[out++] = *in;
        }
    }
    return out;
}

}  // namespace

std::size_t Base64BlockSize(std::size_t messageLength) {
    // The encoder takes a signed 32-bit length. In 64 bits 4 * L / 3 + 5 cannot
    // wrap for any such L (in 32 bits it does above 512 MB).
    if (messageLength > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;
    const uint64_t size = 4 * static_cast<uint64_t>(messageLength) / 3 + 5;
    // Leave room for the JSON prefix and suffix without another check.
    if (size > std::numeric_limits<std::size_t>::max() / 2) return 0;
    return static_cast<std::size_t>(size);
}

const char *BuildApiBody(const char *message, std::size_t messageLength, bool json, ApiBody *body) {
    const std::size_t blockSize = Base64BlockSize(messageLength);
    if (blockSize == 0) return "Error: Base64 allocate failed";
    const std::size_t offset = json ? kJsonPrefix.size() : 0;
    const std::size_t total = offset + blockSize + (json ? kJsonSuffix.size() : 0);
    // Zero-filled, as the encoder's callers promise: its output need not be
    // terminated by the encoder alone.
    MallocPtr<char> text(static_cast<char *>(std::calloc(total, 1)));
    if (!text) return "Error: Base64 allocate failed";

    char *encoded = text.get() + offset;
    if (KORELIBBase64SzEncodeFull(message, static_cast<int32_t>(messageLength), encoded,
                                  static_cast<int64_t>(blockSize), 0) == 0)
        return "Error: Base64 Encode failed";

    std::size_t length;
    if (json) {
        std::memcpy(text.get(), kJsonPrefix.data(), kJsonPrefix.size());
        const std::size_t urlSafe = MakeUrlSafe(encoded);
        std::memcpy(encoded + urlSafe, kJsonSuffix.data(), kJsonSuffix.size());
        length = offset + urlSafe + kJsonSuffix.size();
    } else {
        length = std::strlen(encoded);
    }
    text.get()[length] = '\0';
    body->text = std::move(text);
    body->length = length;
    return nullptr;
}

}  // namespace kivosmtp::detail
