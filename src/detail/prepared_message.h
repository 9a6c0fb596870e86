// A message the caller composed in full, made ready for SMTP DATA, and the
// recipients named in its header (for a mode that takes them from there).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivosmtp::detail {

// The caller's whole RFC 5322 message made ready for SMTP DATA.
struct PreparedMessage {
    std::string text;  // the message as it goes out (before dot-stuffing)
    std::size_t bccFieldsRemoved = 0;
};

// - bare CR, bare LF and CRLF all become CRLF (a CR LF pair stays one line end);
// - a message not ending in a line break gets a final CRLF;
// - when dropBcc: every "Bcc:" and "Resent-Bcc:" field of the header section
//   (the lines before the first empty line; a message without one is all
//   header section) is removed with its folded continuation lines; the body
//   is not touched;
// - a NUL byte, an empty message, a line over 998 octets, or a message of
//   nothing but those fields is refused: false, with *error saying why, and
//   *out left as it was.
// Nothing else changes: no dot-stuffing, no other field touched, body bytes
// kept except for line ends. Two read passes and one allocation of the
// exact bound, so a large message costs its own size once more.
bool PrepareMessage(std::string_view message, bool dropBcc, PreparedMessage *out, std::string *error);

// What PrepareMessage(message, true, ...) would refuse, found without
// building anything: lets a send refuse the message before it connects.
bool CheckPreparedMessage(std::string_view message, std::string *error);

// The addresses of the To, Cc and Bcc fields of the message's header section,
// in the order they appear, each once (the domain compared without regard to
// case). Folded lines are joined; display names (quoted ones may hold commas
// and angle brackets), comments and routes are dropped; a group gives its
// members. An entry without an angle address counts only when it reads as
// local@domain, so an unquoted "Doe, John <j@example.org>" gives j@example.org
// alone. Any of CRLF, CR or LF ends a line.
std::vector<std::string> HeaderRecipients(std::string_view message);

}  // namespace kivosmtp::detail
