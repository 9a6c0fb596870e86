// Server text shown to people (the last-error text, the callback, log lines,
// a terminal through the command) is stored with every byte outside printable
// ASCII replaced by '?', as Postfix's printable() does: a reply carrying ESC
// or BEL must not reach a terminal as a control sequence, and a lone byte of
// 0x80 or more can be one too (0x9b is CSI on 8-bit terminals).
#pragma once

#include <cstddef>

namespace kivosmtp::detail {

inline constexpr bool IsPrintableAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7f; }

inline void MakePrintable(char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (!IsPrintableAscii(static_cast<unsigned char>(text[i]))) text[i] = '?';
    }
}

}  // namespace kivosmtp::detail
