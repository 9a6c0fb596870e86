// The MIME builder: a message whose structure the library lays out itself
// from the extended send's options (an HTML body, attachments from files or
// memory, inline images), so that the caller writes no MIME header by hand.
//
//   text only                 text/plain
//   text + HTML               multipart/alternative (text, HTML)
//   HTML + inline parts       the HTML inside multipart/related with them
//   attachments               multipart/mixed around all of the above
//
// Every part's transfer encoding follows from its bytes (a file of 1 MiB or
// more always goes as base64, read only as the message goes out), every
// boundary is random and checked against the content it encloses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "detail/compose.h"
#include "detail/send_settings.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Values a golden test fixes; empty: the time of the call, and an identity
// made from it.
struct FixedHeaderValues {
    std::string_view date;       // the Date value
    std::string_view messageId;  // the whole Message-Id value, angle brackets included
};

// The header fields of a message whose MIME structure the library lays out:
// the record's Date, From, To, Cc, Bcc (as `bcc` says), Message-Id, the
// extra headers, MIME-Version and Subject, written as BuildMailMessage writes
// them, each line ended by CRLF. Heap text owned by the caller, or NULL with
// the last-error text set. (Defined with the record's builder.)
char *BuildHeaderBlock(const KIVOSMTP *request, BccHeader bcc, std::string_view extraHeaders,
                       const FixedHeaderValues &fixed = {});

// What a test fixes of a built message: the Date and Message-Id values, and
// the boundary candidates (called again whenever a candidate occurs in the
// content it would enclose). Never set by a caller of the C interface.
struct MimeSeam {
    std::string date;
    std::string messageId;
    std::function<std::string()> boundary;
};

// Whether the send's options ask for the MIME builder (htmlBody or parts).
inline bool UsesMimeBuilder(const SendSettings &settings) { return settings.mime.wanted; }

// Composes the whole message; heap text owned by the caller, or NULL with
// the last-error text set, logged, and the failure noted (an unreadable part
// is KIVOSMTP_ERR_INPUT).
char *BuildMimeMessage(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings);

// The same message as a stream: the base64 lines of the parts' files are
// read from them only as the stream is read. False with the failure
// reported as above.
class MessageStream;
bool BuildMimeStream(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings,
                     MessageStream *stream);

// The parts of the builder a test can reach alone.
namespace mime {
enum class Encoding { SevenBit, QuotedPrintable, Base64 };
// `text`: the content is text (a body, or a text/* attachment) whose line
// ends may be made CRLF without changing what it means.
Encoding ChooseEncoding(std::string_view bytes, bool text);
// RFC 2231 / RFC 2047 parameter lines for a file name: "; name=..." of the
// Content-Type and "; filename..." of the Content-Disposition, each starting
// with ";" and folded with CRLF SP.
std::string NameParameter(std::string_view name);
std::string FileNameParameter(std::string_view name);
}  // namespace mime

}  // namespace kivosmtp::detail
