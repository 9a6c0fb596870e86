#include "media_type.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kivosmtp::tool {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// RFC 2045 5.1 token.
bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
    });
}

struct MediaType {
    std::string type;                                             // "type/subtype" as written
    std::vector<std::pair<std::string, std::string>> parameters;  // names in lower case, values unquoted
};

// "type/subtype; name=value; ...", or nothing when the text does not read
// plainly so (a quoted value with an escape or a ';' in it included): such a
// type is left to the command's own composition, which writes it as given.
std::optional<MediaType> ReadMediaType(std::string_view text) {
    MediaType media;
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view type = Trim(text.substr(0, end));
    const std::size_t slash = type.find('/');
    // RFC 6838 4.2: at most 127 characters each; the library takes 255 in all.
    if (slash == std::string_view::npos || type.size() > 255 || !IsToken(type.substr(0, slash)) ||
        !IsToken(type.substr(slash + 1))) {
        return std::nullopt;
    }
    media.type = type;
    std::string_view rest = text.substr(end);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        const std::size_t next = std::min(rest.find(';'), rest.size());
        const std::string_view parameter = Trim(rest.substr(0, next));
        rest.remove_prefix(next);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !IsToken(Trim(parameter.substr(0, equals))))
            return std::nullopt;
        std::string_view value = Trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!IsToken(value)) return std::nullopt;
        media.parameters.emplace_back(Lower(Trim(parameter.substr(0, equals))), value);
    }
    return media;
}

}  // namespace

std::optional<std::string> PartType(const std::string &type) {
    const auto media = ReadMediaType(type);
    if (!media) return std::nullopt;
    std::string out = media->type;
    for (const auto &[name, value] : media->parameters) {
        if (name == "name") return std::nullopt;
        out.append("; ").append(name).append("=").append(value);
    }
    return out;
}

bool LibraryTakesBodyType(const std::string &bodyType, std::string_view body) {
    if (bodyType.empty()) return true;
    const auto media = ReadMediaType(bodyType);
    if (!media || Lower(media->type) != "text/plain") return false;
    const bool ascii =
        std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool same = ascii;
    for (const auto &[name, value] : media->parameters) {
        if (name != "charset") return false;
        const std::string charset = Lower(value);
        same = charset == "utf-8" || (charset == "us-ascii" && ascii);
    }
    return same;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace kivosmtp::tool
