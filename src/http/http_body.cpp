// The body of an API request: the message in base64, standard (RFC 4648
// section 4, with padding) for Graph, or URL-safe without padding (section 5)
// inside a one-member JSON object for the Gmail API.
//
// A message that goes out as it is read (EncodedBody) is encoded a block at
// a time as libcurl asks for the body, in the alphabet the route needs.
// BuildApiBody makes the same bytes whole in one heap block, the encoder
// writing straight into its place behind the JSON prefix, for the small
// texts that are built whole anyway (Graph's draft).
#include "detail/http_body.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "detail/base64_encoder.h"
#include "detail/http_api.h"

namespace kivosmtp::detail {
namespace {

constexpr std::string_view kJsonPrefix = "{ \"raw\": \"";
constexpr std::string_view kJsonSuffix = "\" }";
// The message is encoded 48 KiB at a time (a multiple of three, so that
// only the last group is ever partial) into 64 KiB of text.
constexpr std::size_t kInputBlock = 3 * 16 * 1024;
constexpr std::size_t kEncodedBlock = 4 * 16 * 1024;

}  // namespace

std::size_t Base64BlockSize(std::size_t messageLength) {
    // No body is built for a message past 2 GiB, far beyond what either
    // service takes. In 64 bits 4 * L / 3 + 5 cannot wrap for any smaller L
    // (in 32 bits it does above 512 MB).
    if (messageLength > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;
    const uint64_t size = 4 * static_cast<uint64_t>(messageLength) / 3 + 5;
    // Leave room for the JSON prefix and suffix without another check.
    if (size > std::numeric_limits<std::size_t>::max() / 2) return 0;
    return static_cast<std::size_t>(size);
}

const char *BuildApiBody(const char *message, std::size_t messageLength, bool json, ApiBody *body) {
    if (Base64BlockSize(messageLength) == 0) return "Error: Base64 allocate failed";
    const Base64Alphabet alphabet = json ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
    // Empty, not null, for the plain form: the copies below take them as
    // they are.
    const std::string_view prefix = json ? kJsonPrefix : std::string_view("");
    const std::string_view suffix = json ? kJsonSuffix : std::string_view("");
    const std::size_t encoded = static_cast<std::size_t>(Base64Length(messageLength, alphabet));
    const std::size_t length = prefix.size() + encoded + suffix.size();
    MallocPtr<char> text(static_cast<char *>(std::malloc(length + 1)));
    if (!text) return "Error: Base64 allocate failed";
    std::memcpy(text.get(), prefix.data(), prefix.size());
    EncodeBase64(reinterpret_cast<const unsigned char *>(message), messageLength, text.get() + prefix.size(),
                 alphabet);
    std::memcpy(text.get() + prefix.size() + encoded, suffix.data(), suffix.size());
    text.get()[length] = '\0';
    body->text = std::move(text);
    body->length = length;
    return nullptr;
}

EncodedBody::EncodedBody(MessageStream &message, bool json)
    : message_(message),
      json_(json),
      length_(Base64Length(message.size(), json ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard) +
              (json ? kJsonPrefix.size() + kJsonSuffix.size() : 0)),
      input_(std::make_unique<char[]>(kInputBlock)),
      encoded_(std::make_unique<char[]>(kEncodedBlock)) {
    Rewind();
}

bool EncodedBody::Rewind() {
    position_ = 0;
    encodedAt_ = encodedLength_ = 0;
    return message_.Seek(0);
}

int64_t EncodedBody::Read(char *out, std::size_t n) {
    const std::string_view prefix = json_ ? kJsonPrefix : std::string_view();
    const std::string_view suffix = json_ ? kJsonSuffix : std::string_view();
    const uint64_t suffixAt = length_ - suffix.size();
    std::size_t done = 0;
    while (done < n && position_ < length_) {
        std::size_t take;
        if (position_ < prefix.size()) {
            take = std::min(n - done, prefix.size() - static_cast<std::size_t>(position_));
            std::memcpy(out + done, prefix.data() + position_, take);
        } else if (position_ < suffixAt) {
            if (encodedAt_ == encodedLength_) {
                const int64_t got = message_.Read(input_.get(), kInputBlock);
                if (got <= 0) return -1;  // a failed read, or a message shorter than measured
                encodedLength_ = EncodeBase64(reinterpret_cast<const unsigned char *>(input_.get()),
                                              static_cast<std::size_t>(got), encoded_.get(),
                                              json_ ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard);
                encodedAt_ = 0;
            }
            take = std::min(n - done, encodedLength_ - encodedAt_);
            std::memcpy(out + done, encoded_.get() + encodedAt_, take);
            encodedAt_ += take;
        } else {
            const auto at = static_cast<std::size_t>(position_ - suffixAt);
            take = std::min(n - done, suffix.size() - at);
            std::memcpy(out + done, suffix.data() + at, take);
        }
        done += take;
        position_ += take;
    }
    return static_cast<int64_t>(done);
}

bool FileRangeBody::Rewind() {
    sent_ = 0;
    failed_ = failed_ || fseeko(file_, static_cast<off_t>(offset_), SEEK_SET) != 0;
    return !failed_;
}

int64_t FileRangeBody::Read(char *out, std::size_t n) {
    if (failed_) return -1;
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(n, length_ - sent_));
    if (want > 0 && std::fread(out, 1, want, file_) != want) {
        failed_ = true;  // the file shrank, or a read failed, since its size was taken
        return -1;
    }
    sent_ += want;
    return static_cast<int64_t>(want);
}

}  // namespace kivosmtp::detail
