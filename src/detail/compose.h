// Message composition: address headers and the message builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detail/encoded_words.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Appends the folded value of a To/Cc/Bcc header (three addresses a line)
// and its line end to the growing text; `column`: the octets of the field
// name and ": " before it. 0 on success, kLineTooLong when a line would
// pass 998 octets (lines laid out before it stay appended), -1 when an
// append fails.
inline constexpr int32_t kLineTooLong = -2;
int32_t AppendAddressHeader(const EMAIL_ACCOUNT *list, char **text, int32_t *size, std::size_t column = 4);

// The value of a From header (what KIVOSMTPConcateEmail writes): the list's
// addressed entries separated by ", ", names as AddDisplayName writes them
// (quoted only when needed), folded into `out`. Whether every line fits is
// the caller's to check (HeaderFolder::Fits).
void FormatAddressList(const EMAIL_ACCOUNT *list, HeaderFolder &out);

// Whether the composed message carries a Bcc header. The SMTP route leaves it
// out (the envelope delivers Bcc copies); the HTTPS routes keep it.
enum class BccHeader { Include, Omit };

// Composes the whole message; heap text owned by the caller, or NULL.
// `extraHeaders`: checked header lines with CRLF ends (see
// NormalizeExtraHeaders), placed after the library's own address and
// identity fields.
char *BuildMailMessage(const KIVOSMTP *request, BccHeader bcc = BccHeader::Include,
                       std::string_view extraHeaders = {});

// A composed message whose attachment lines are left out, for a sender
// that streams them from the file: the text is everything else, and the
// lines belong at byte `attachmentAt` (-1: the message has no attachment),
// `attachmentLength` bytes long, read from `attachment` (opened and
// measured by the build: `attachmentFileSize` bytes). The whole message is
// exactly what BuildMailMessage composes.
struct StreamedMessage {
    MallocPtr<char> text;
    std::size_t length = 0;  // of `text`
    int64_t attachmentAt = -1;
    int64_t attachmentLength = 0;
    FilePtr attachment;
    int64_t attachmentFileSize = 0;
};
bool BuildStreamedMessage(const KIVOSMTP *request, BccHeader bcc, std::string_view extraHeaders,
                          StreamedMessage *out);

// Appends caller text, turning bare LF (and bare CR) into CRLF.
// -1 on failure, else the count of input bytes taken over.
int32_t AppendTextCRLF(char **text, int32_t *size, const char *bytes, int32_t length);

// The name of the first caller-given header value of the request that holds
// a CR or LF byte ("Subject", "To address", ...), or NULL when none does.
const char *FindHeaderInjection(const KIVOSMTP *request);

// Whether a name or address of the list that would be written into a header
// (a node with an address) holds a CR or LF byte.
bool AddressListHoldsLineBreak(const EMAIL_ACCOUNT *list);

// Whether the request asks for the multipart form (a text part and one
// attached file): both szBodyHeader and szAttachHeader set and non-empty.
bool IsMultipartRequest(const KIVOSMTP *request);

}  // namespace kivosmtp::detail
