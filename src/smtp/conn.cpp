// ConnWrite / ConnReadByte: the plain socket, or the TLS session when
// gTLSActive says so. Nothing is buffered here: one byte is read per call so
// that bytes after a reply stay in the socket (after a STARTTLS reply they
// belong to the handshake).
#include "detail/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "detail/tls.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

int32_t gTLSActive = 0;

int32_t ConnWrite(int fd, const void *data, std::size_t length) {
    // One call sends at most what the result can count; callers see a short
    // count for anything longer.
    const std::size_t chunk = std::min<std::size_t>(length, INT32_MAX);
    if (gTLSActive != 0) return KIVOSSLWrite(data, static_cast<int32_t>(chunk));
    // send, not write: a peer that has gone away must fail the write, not
    // raise SIGPIPE in the host process. A descriptor that is no socket
    // (the exported header writer may be handed a pipe or a file) takes a
    // plain write.
    const ssize_t sent = ::send(fd, data, chunk, MSG_NOSIGNAL);
    if (sent == -1 && errno == ENOTSOCK) return static_cast<int32_t>(::write(fd, data, chunk));
    return static_cast<int32_t>(sent);
}

int32_t ConnReadByte(int fd, char *byte) {
    if (gTLSActive != 0) return KIVOSSLRead(byte, 1);
    return static_cast<int32_t>(::read(fd, byte, 1));
}

bool ConnHasBufferedBytes() {
    return gTLSActive != 0 && gTLSSession != nullptr && SSL_pending(gTLSSession) > 0;
}

}  // namespace kivosmtp::detail
