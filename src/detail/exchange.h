// One SMTP command out, one reply in, compared with the expected code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivosmtp::detail {

// The longest command line SMTPCommand can send, its CRLF included.
inline constexpr std::size_t kMaxCommandLength = 1023;

// Formats and writes one command, then reads and checks its reply
// (expected 0: any 2xx). "QUIT\r\n" is written without reading a reply.
int32_t SMTPCommand(int32_t expected, int fd, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The same for a line that carries credentials: logged masked.
int32_t SMTPCredentialCommand(int32_t expected, int fd, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one already formatted command line of any length (it must carry its
// own CRLF), logs it like SMTPCommand (masked when `credential`), then reads
// and checks the reply. For lines too long for SMTPCommand's buffer.
// `replyLine`, when given, receives the reply's last line (see below).
int32_t SMTPSendLine(int32_t expected, int fd, const char *line, std::size_t length, bool credential,
                     std::string *replyLine = nullptr);
// Reads one (possibly multi-line) reply and checks its code. `replyLine`,
// when given, receives the last line of the reply, whether or not it
// passed; it is empty when no complete reply arrived.
int32_t SMTPReadReply(int32_t expected, int fd, std::string *replyLine = nullptr);

// What the command log shows in place of a credential line.
inline constexpr const char kMaskedCommand[] = "<credentials hidden>";

}  // namespace kivosmtp::detail
