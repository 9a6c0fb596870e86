// The layout engine behind AppendAddressHeader and KIVOSMTPWriteEmail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivosmtp.h"

namespace kivosmtp::detail {

// The pieces a folded header value is emitted in, in the order they occur.
enum class AddressPiece {
    FullLine,        // the text of a line that holds perLine entries
    FullLineComma,   // the "," after it, when another entry follows
    FullLineEnd,     // the "\r\n" after it
    PartialLine,     // the text of the last line, when it holds fewer entries
    PartialLineEnd,  // the "\r\n" after it
    EmptyHeaderEnd,  // the "\r\n" of a header without any entry
};

// Receives one piece; false stops the layout with -1.
using AddressPieceSink = bool (*)(void *context, AddressPiece kind, const char *piece, std::size_t length);

// Lays out the entries of `list` perLine (> 0) to a line, every further line
// indented by 8 spaces, and hands each piece to `emit`. A line's text may
// hold folds of its own (CRLF and white space) where it would pass 998
// octets; `column` is what the first line holds before the value ("To: ").
// kLineTooLong when a line cannot be kept within 998 octets (nothing more is
// emitted), -1 when the sink refuses a piece.
int32_t LayOutAddressHeader(const EMAIL_ACCOUNT *list, int32_t perLine, std::size_t column,
                            AddressPieceSink emit, void *context);

// KIVOSMTPWriteEmail with the write primitive as a parameter (ConnWrite in
// the library), so that short writes at each piece can be shown in tests.
// The value is laid out for a field name of up to "Bcc: "; -1 on any failure.
using AddressWriteFn = int32_t (*)(int fd, const void *data, std::size_t length);
int32_t WriteAddressHeader(const EMAIL_ACCOUNT *list, int fd, int32_t perLine, AddressWriteFn write);

}  // namespace kivosmtp::detail
