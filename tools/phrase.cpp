// Display names as header phrases (see phrase.h).
#include "phrase.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "kivosmtp.h"

namespace kivosmtp::tool {
namespace {

std::string Base64(std::string_view bytes) {
    // The library's encoder returns its shared buffer; copy at once.
    const char *encoded = SzBase64Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (encoded == nullptr) throw std::runtime_error("base64 encoding failed");
    return encoded;
}

// Length of the UTF-8 sequence that starts with this byte; 1 for stray bytes,
// which then travel alone.
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xf0 && lead < 0xf8) return 4;
    if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
    if (lead >= 0xc0) return 2;
    return 1;
}

// RFC 2047 "B" encoded words of at most 75 characters, split between UTF-8
// sequences.
std::string EncodedWords(std::string_view text) {
    // "=?UTF-8?B?" + 60 base64 characters + "?=" is 72, within the 75 of RFC 2047.
    constexpr std::size_t kChunk = 45;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size()) {
            const std::size_t next = end + SequenceLength(static_cast<unsigned char>(text[end]));
            if (next - start > kChunk) break;
            end = std::min(next, text.size());
        }
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

}  // namespace

std::string FormatAddress(const AddressEntry &entry) {
    return entry.name.empty() ? entry.address : DisplayPhrase(entry.name) + " <" + entry.address + ">";
}

std::string DisplayPhrase(const std::string &name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return EncodedWords(name);
    }
    if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace kivosmtp::tool
