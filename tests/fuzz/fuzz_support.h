// Pieces every fuzz target shares: the failure report, a quiet log, and a
// base64 decoder of our own to check the library's encoders against.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "detail/log.h"

namespace kivofuzz {

// A broken invariant: says which, then aborts so that libFuzzer keeps the
// input as a crash artifact.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

#define KIVOFUZZ_CHECK(condition, ...)                   \
    do {                                                 \
        if (!(condition)) ::kivofuzz::Fail(__VA_ARGS__); \
    } while (false)

// Millions of runs must not go to the system log; the lines are still
// formatted, so the log's format strings see every fuzzed value.
inline void QuietLog() {
    kivosmtp::detail::SetLogSink(
        [](int, const char *line) { KIVOFUZZ_CHECK(line != nullptr, "log sink handed a null line"); });
}

// Printable form of bytes for a failure report, cut at `limit` bytes.
inline std::string Shown(std::string_view bytes, std::size_t limit = 200) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

// Strict standard base64 (RFC 4648 section 4): only the alphabet, a length
// that is a multiple of 4, "=" only as one or two final pad characters, and
// no stray bits under the padding. nullopt for anything else.
inline std::optional<std::string> DecodeBase64(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        int v[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            v[k] = value(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned bits =
            (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
        // The bits under the padding must be zero: otherwise two texts would
        // decode to the same bytes and the encoder's output is not canonical.
        if (pad == 1 && (bits & 0xff) != 0) return std::nullopt;
        if (pad == 2 && (bits & 0xffff) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace kivofuzz
