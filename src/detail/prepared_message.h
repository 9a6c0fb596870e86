// A message the caller composed in full, made ready for SMTP DATA, and the
// recipients named in its header (for a mode that takes them from there).
#pragma once

#include <cstddef>
#include <cstdint>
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

// A prepared message in an open regular file (KIVOSMTP_OPTIONS.messageFd),
// measured once before a send: its header section in memory, its body left
// in the file to be read a block at a time as it goes out.
struct PreparedFile {
    int fd = -1;                       // the caller's; neither moved nor closed
    std::string header;                // the header section as written, up to and with the empty
                                       // line's line end (or the whole message when it has none)
    uint64_t bodyAt = 0, bodyEnd = 0;  // the body's bytes in the file
    uint64_t bodyLength = 0;           // the body with every line end CRLF
    bool eightBit = false;             // the body holds a byte over 127
};

// The header section a prepared file may have: held in memory whole. Twice
// what kivosmtp-sendmail reads, since making its LF line ends CRLF can add a
// third to a header of short fields.
constexpr std::size_t kMaxPreparedHeaderBytes = 2 * 1024 * 1024;

// Reads and checks the message in `fd` from `offset` to the end of the file
// in one pass, by the rules of CheckPreparedMessage, with the same texts
// (line numbers and offsets counted from `offset`). False with *error saying
// why: a descriptor that is not open on a regular file, a read that fails, a
// header section over kMaxPreparedHeaderBytes.
bool MeasurePreparedFile(int fd, int64_t offset, PreparedFile *out, std::string *error);

// Bare CR, bare LF and CRLF made CRLF a block at a time, as PrepareMessage
// does to a body: Convert writes at most 2 * n bytes; Finish gives the CRLF
// a body not ending in a line break gets (0 or 2 bytes).
class LineEndConverter {
public:
    std::size_t Convert(const char *in, std::size_t n, char *out) {
        std::size_t o = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = in[i];
            if (c == '\n' && afterCr_) {
                afterCr_ = false;  // the LF of a CR LF pair: already written
                continue;
            }
            afterCr_ = c == '\r';
            if (c == '\r' || c == '\n') {
                out[o++] = '\r';
                out[o++] = '\n';
            } else {
                out[o++] = c;
            }
            any_ = true;
            open_ = c != '\r' && c != '\n';
        }
        return o;
    }
    std::size_t Finish(char *out) const {
        if (!any_ || !open_) return 0;
        out[0] = '\r';
        out[1] = '\n';
        return 2;
    }

private:
    bool afterCr_ = false;  // the last byte was a CR
    bool any_ = false;      // a byte was seen
    bool open_ = false;     // the last byte was not a line end
};

// The addresses of the To, Cc and Bcc fields of the message's header section,
// in the order they appear, each once (the domain compared without regard to
// case). Folded lines are joined; display names (quoted ones may hold commas
// and angle brackets), comments and routes are dropped; a group gives its
// members. An entry without an angle address counts only when it reads as
// local@domain, so an unquoted "Doe, John <j@example.org>" gives j@example.org
// alone. Any of CRLF, CR or LF ends a line.
std::vector<std::string> HeaderRecipients(std::string_view message);

}  // namespace kivosmtp::detail
