// Header lines the caller adds to a composed message (Reply-To, In-Reply-To,
// References, X-..., List-Unsubscribe). They are checked whole before the
// builder places them among its own header lines, so that a caller value can
// neither start a header line of its own, end the header section early, nor
// repeat a field the builder writes itself.
#pragma once

#include <string>

namespace kivosmtp::detail {

// Caller-given header lines, each ending in CRLF or LF (the last one may lack
// its line end). Returns true and sets *out to the lines with CRLF line ends;
// NULL or an empty text gives true with an empty *out. Otherwise returns
// false, leaves *out as it was and sets *error to a text that names the
// 1-based line and what to do about it. Lines are refused when they:
// - do not start with a field name of printable ASCII (33..126, no ':')
//   followed by ':' (RFC 5322 2.2, 3.6.8);
// - hold a byte other than printable ASCII, space and tab (a CR that is not
//   part of a CRLF line end, another control byte, a byte of 0x80 or more:
//   non-ASCII values need RFC 2047 encoded words);
// - are folded continuation lines (starting with space or tab) with no field
//   before them, or hold nothing but white space;
// - name a field the builder writes or derives itself (case-insensitive):
//   From, Sender, To, Cc, Bcc, Date, Subject, Message-ID, MIME-Version,
//   Content-Type, Content-Transfer-Encoding;
// - are longer than 998 octets without their line end (RFC 5322 2.1.1);
// - are empty, which would end the header section early.
// Either pointer may be NULL: without `out` the text is only checked.
bool NormalizeExtraHeaders(const char *text, std::string *out, std::string *error);

}  // namespace kivosmtp::detail
