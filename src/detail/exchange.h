// One SMTP command out, one reply in, compared with the expected code.
#pragma once

#include <cstdint>

namespace kivosmtp::detail {

// Formats and writes one command, then reads and checks its reply
// (expected 0: any 2xx). "QUIT\r\n" is written without reading a reply.
int32_t SMTPCommand(int32_t expected, int fd, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a line that carries credentials: logged masked.
int32_t SMTPCredentialCommand(int32_t expected, int fd, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Reads one (possibly multi-line) reply and checks its code.
int32_t SMTPReadReply(int32_t expected, int fd);

}  // namespace kivosmtp::detail
