// The two primitives through which every byte of an SMTP dialogue passes:
// on the socket directly, or through the TLS session once gTLSActive is set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivosmtp::detail {

// 0: plain socket; non-zero: through the TLS session. Set by the send driver.
extern int32_t gTLSActive;

// Sends up to `length` bytes; returns the count sent or a failure value (<= 0).
// The plain path never raises SIGPIPE; neither does the TLS path.
int32_t ConnWrite(int fd, const void *data, std::size_t length);
// Reads exactly one byte; returns 1 when a byte was read.
int32_t ConnReadByte(int fd, char *byte);
// Whether bytes already decrypted by the TLS session wait to be read: they
// are not in the socket, so a wait for the socket to become readable would
// not see them.
bool ConnHasBufferedBytes();

// After the socket has become readable: whether the bytes there may start a
// reply. Over TLS they can be records without application data (TLS 1.3
// session tickets right after the handshake, key updates); those are taken
// in here without blocking and the answer is false, so the caller goes on
// waiting. On the plain socket, and for anything the next read must report
// (data, the end of the session, a failure), true.
bool ConnTakeNonDataRecords(int fd);

// Why a write that returned `result` (<= 0) failed, for the user's text:
// the system's reason from `error` (errno right after the write), or a
// plain text when the write sent nothing without one.
const char *WriteFailureReason(int32_t result, int error);

}  // namespace kivosmtp::detail
