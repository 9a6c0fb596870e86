// Attachment contents and message comparisons shared by the suites that
// check composed bytes.
#pragma once

#include <cstddef>
#include <random>
#include <regex>
#include <string>

namespace kivotest {

// `n` bytes of every value, the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// The bytes as lower-case hex (how the Python readers hand bytes back).
inline std::string Hex(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The message with the two header values that differ from one build to
// the next (Date, Message-Id) blanked out.
inline std::string WithoutVaryingLines(const std::string &message) {
    static const std::regex varying("(Date|Message-Id): [^\r]*\r\n", std::regex::icase);
    return std::regex_replace(message, varying, "$1: -\r\n");
}

}  // namespace kivotest
