// The process-wide connection primitives: the plain socket, or the process-
// wide TLS channel on the descriptor it was started on (or on any, while
// gTLSActive is set). They serve the exported functions
// that take a bare descriptor (KIVOSMTPWriteEmail) and the fd-based forms of
// the exchange engine; a send uses a Connection of its own instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivosmtp::detail {

// Non-zero: through the process-wide TLS session whatever the descriptor;
// 0: through it only on the descriptor it was started on.
extern int32_t gTLSActive;

// Sends up to `length` bytes; returns the count sent or a failure value (<= 0).
// The plain path never raises SIGPIPE; neither does the TLS path.
int32_t ConnWrite(int fd, const void *data, std::size_t length);
// Reads exactly one byte; returns 1 when a byte was read.
int32_t ConnReadByte(int fd, char *byte);
// Why a write that returned `result` (<= 0) failed, for the user's text:
// the system's reason from `error` (errno right after the write), or a
// plain text when the write sent nothing without one.
const char *WriteFailureReason(int32_t result, int error);

}  // namespace kivosmtp::detail
