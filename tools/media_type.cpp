// The content type guess for attachments (see media_type.h).
#include "media_type.h"

#include <magic.h>

#include <memory>
#include <string_view>

#include "handles.h"

namespace kivosmtp::tool {
namespace {
constexpr std::size_t kTypeSniffBytes = 1024 * 1024;
constexpr std::size_t kCharsetSniffBytes = 7 * 1024 * 1024;
}  // namespace

std::string GuessContentType(const std::string &path) {
    std::string fallback = "application/octet-stream";
    std::unique_ptr<magic_set, CallRelease<magic_close>> cookie(magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK));
    if (!cookie || magic_load(cookie.get(), nullptr) != 0) return fallback;
    // The type is told by the file's first bytes; libmagic's default would
    // read (and copy) 7 MiB of a large attachment just for it.
    const std::size_t typeBytes = kTypeSniffBytes;
    magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &typeBytes);
    const char *type = magic_file(cookie.get(), path.c_str());
    if (type == nullptr || std::string_view(type).find('/') == std::string_view::npos) return fallback;
    std::string result = type;
    // A text's charset comes from as much of it as libmagic reads by
    // default, so that a non-ASCII line further in is still seen.
    const std::size_t charsetBytes = kCharsetSniffBytes;
    if (result.starts_with("text/") &&
        magic_setflags(cookie.get(), MAGIC_MIME_ENCODING | MAGIC_SYMLINK) == 0 &&
        magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &charsetBytes) == 0) {
        const char *charset = magic_file(cookie.get(), path.c_str());
        if (charset != nullptr && std::string_view(charset) != "binary" &&
            std::string_view(charset) != "unknown-8bit") {
            result += "; charset=";
            result += charset;
        }
    }
    return result;
}

}  // namespace kivosmtp::tool
