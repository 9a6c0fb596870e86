// One SMTP command out, one reply in, compared with the expected code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/connection.h"

namespace kivosmtp::detail {

// The longest command line SMTPCommand can send, its CRLF included.
inline constexpr std::size_t kMaxCommandLength = 1023;

// One reply as read (RFC 5321 4.2): its lines without their line ends, each
// stored printable and cut at 511 characters. Empty when no complete reply
// arrived.
struct Reply {
    std::vector<std::string> lines;
    int32_t code = 0;  // the last line's code, 0 when it has none
    bool empty() const { return lines.empty(); }
    const std::string &last() const;
};

// Formats and writes one command, then reads and checks its reply
// (expected 0: any 2xx). A command that does not fit kMaxCommandLength is
// not sent at all.
int32_t SMTPCommand(int32_t expected, Connection &connection, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same, handing the reply to `reply` whether or not it passed.
int32_t SMTPCommandReply(int32_t expected, Connection &connection, Reply *reply, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a line that carries credentials: logged masked.
int32_t SMTPCredentialCommand(int32_t expected, Connection &connection, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one already formatted command line of any length (it must carry its
// own CRLF), logs it like SMTPCommand (masked when `credential`), then reads
// and checks the reply, which `reply` receives when given.
int32_t SMTPSendLine(int32_t expected, Connection &connection, const char *line, std::size_t length,
                     bool credential, Reply *reply = nullptr);
// Writes QUIT (RFC 5321 4.1.1.10) without awaiting its reply: the dialogue
// ends with it, and nothing the server answers changes the send's outcome.
int32_t SMTPSendQuit(Connection &connection);
// Reads one (possibly multi-line) reply and checks its code; `reply`, when
// given, receives it whether or not it passed.
int32_t SMTPReadReply(int32_t expected, Connection &connection, Reply *reply = nullptr);

// The same on a bare descriptor, through the process-wide channel (the TLS
// session of KIVOSSLStart on that descriptor, or while gTLSActive is set).
int32_t SMTPCommand(int32_t expected, int fd, const char *format, ...) __attribute__((format(printf, 3, 4)));
int32_t SMTPCredentialCommand(int32_t expected, int fd, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t SMTPSendLine(int32_t expected, int fd, const char *line, std::size_t length, bool credential,
                     Reply *reply = nullptr);
int32_t SMTPReadReply(int32_t expected, int fd, Reply *reply = nullptr);

// What the command log shows in place of a credential line.
inline constexpr const char kMaskedCommand[] = "<credentials hidden>";

}  // namespace kivosmtp::detail
