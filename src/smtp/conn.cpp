// ConnWrite / ConnReadByte: the plain socket, or the TLS session when
// gTLSActive says so. Nothing is buffered here: one byte is read per call so
// that bytes after a reply stay in the socket (after a STARTTLS reply they
// belong to the handshake).
#include "detail/conn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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

const char *WriteFailureReason(int32_t result, int error) {
    if (result == -1 && error != 0) return std::strerror(error);
    return "the connection was closed";
}

bool ConnTakeNonDataRecords(int fd) {
    if (gTLSActive == 0 || gTLSSession == nullptr) return true;
    if (SSL_pending(gTLSSession) > 0) return true;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return true;
    char byte = 0;
    ERR_clear_error();
    const int got = SSL_peek(gTLSSession, &byte, 1);
    const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(gTLSSession, got);
    ERR_clear_error();
    ::fcntl(fd, F_SETFL, flags);
    return error != SSL_ERROR_WANT_READ;
}

bool ConnHasBufferedBytes() {
    return gTLSActive != 0 && gTLSSession != nullptr && SSL_pending(gTLSSession) > 0;
}

}  // namespace kivosmtp::detail
