// The header section of a message that arrives whole (the sendmail command
// line): where it ends, its fields, and the message rebuilt without the
// fields no recipient may see. One reader decides all of it, so that what
// -t reads for recipients and what goes out always agree on where the
// header ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivosmtp::tool {

struct HeaderField {
    std::string name;   // as written, without white space before the colon
    std::string value;  // unfolded: line ends dropped, leading white space of continuations kept
    std::string lines;  // the field as written, every line ending in CRLF
};

struct MailHeader {
    std::vector<HeaderField> fields;
    std::string_view body;  // everything after the header section (and its empty line)
    bool mboxLine = false;  // the text began with an mbox "From " line, left out
};

// Reads the header section of `message` (RFC 5322 2.2, 3.6):
// - CRLF, a bare CR and a bare LF each end a line, as for the library's
//   prepared messages, which turn each into CRLF before sending;
// - a first line "From ..." that is not a field is an mbox separator
//   (git format-patch writes one) and is left out, as sendmail does;
// - a field is a name of printable characters, optional white space (the
//   obsolete syntax of RFC 5322 4.5.3, "Bcc :") and a colon; a line starting
//   with white space continues the field before it;
// - the header ends at an empty line, or at the first line that is neither a
//   field nor a continuation: that line and all after it are body.
MailHeader ReadMailHeader(std::string_view message);

// Whether the field's name is `name`, compared without regard to case.
bool IsNamed(const HeaderField &field, std::string_view name);

// Fields whose addresses are recipients but must not reach them: Bcc and
// Resent-Bcc (RFC 5322 3.6.3, 3.6.6).
bool IsBlindCopy(const HeaderField &field);

// The message as it goes out: the fields that are not blind copies, then
// `added` (complete CRLF lines), an empty line, and the body as it came.
std::string RebuildMessage(const MailHeader &header, std::string_view added);

}  // namespace kivosmtp::tool
