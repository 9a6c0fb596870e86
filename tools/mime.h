// The MIME texts that kivosmtp-send hands to the library: the text part's
// header lines and body, the attachment's header lines, the multipart
// boundary, and the encoded subject.
#pragma once

#include <string>
#include <string_view>

namespace kivosmtp::tool {

inline constexpr std::string_view kDefaultBodyType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kMultipartType = "multipart/mixed";

struct TextPart {
    std::string header;  // Content-Type and Content-Transfer-Encoding lines
    std::string body;    // ready for the message
};

enum class MessageForm { Single, Multipart };

// 7bit when the text is plain ASCII with lines of at most 998 bytes,
// quoted-printable otherwise (RFC 2045), so it survives any server.
//
// Line ends, so that the recipient gets the text exactly: in the multipart
// form the next boundary line follows the body directly, and the CRLF before
// a boundary belongs to the boundary (RFC 2046 5.1.1), so one more CRLF is
// added. In the single form the body ends the message and the SMTP
// end-of-data sequence brings its own CRLF, so the text's final line break
// is left to it, or the mail would arrive with an extra empty line.
TextPart MakeTextPart(std::string_view text, std::string_view contentType, MessageForm form);

// Quoted-printable with CRLF line ends and soft breaks at 76 columns.
std::string QuotedPrintable(std::string_view text);

// ASCII stays as it is; anything else becomes RFC 2047 "B" encoded words of
// at most 75 characters, split between UTF-8 sequences.
std::string EncodeSubject(std::string_view subject);

// Header lines of the attachment part, ending with the empty line that closes
// them. The name is a quoted string when it is plain printable ASCII, and an
// RFC 2231 extended value (UTF-8'') otherwise.
std::string AttachmentHeader(std::string_view contentType, std::string_view fileName);

// The content type libmagic reads from the file's contents, with the charset
// for text; application/octet-stream when it cannot tell.
std::string GuessContentType(const std::string &path);

// "=_kivosmtp_" and 24 random letters and digits. Neither base64 nor
// quoted-printable ever writes "=_", and the random part makes a clash with a
// 7bit body practically impossible.
std::string RandomBoundary();

}  // namespace kivosmtp::tool
