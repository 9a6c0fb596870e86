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

}  // namespace kivosmtp::detail
