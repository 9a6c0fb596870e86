// Connection: the socket, or its TLS session once started. Nothing is
// buffered here: one byte is read per call so that bytes after a reply stay
// in the socket (after a STARTTLS reply they belong to the handshake).
#include "detail/connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "detail/conn.h"
#include "detail/tls.h"

namespace kivosmtp::detail {

int32_t gTLSActive = 0;

namespace {

// A socket with send and receive time-outs is never restarted after a
// signal handler, SA_RESTART or not (signal(7)), so a host process's own
// SIGCHLD or timer would fail the send; such a call is made again.
bool Interrupted(SSL *session, int result) {
    if (errno != EINTR) return false;
    if (session == nullptr) return result < 0;
    const int error = SSL_get_error(session, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

int32_t Connection::Write(const void *data, std::size_t length) {
    // One call sends at most what the result can count; callers see a short
    // count for anything longer.
    const std::size_t chunk = std::min<std::size_t>(length, INT32_MAX);
    while (true) {
        errno = 0;
        int32_t sent;
        if (session_ != nullptr) {
            ERR_clear_error();
            sent = SSL_write(session_, data, static_cast<int>(chunk));
        } else {
            // send, not write: a peer that has gone away must fail the write,
            // not raise SIGPIPE in the host process. A descriptor that is no
            // socket (the exported header writer may be handed a pipe or a
            // file) takes a plain write.
            ssize_t n = ::send(fd_, data, chunk, MSG_NOSIGNAL);
            if (n == -1 && errno == ENOTSOCK) n = ::write(fd_, data, chunk);
            sent = static_cast<int32_t>(n);
        }
        if (sent > 0 || !Interrupted(session_, sent)) return sent;
    }
}

bool Connection::WriteAll(const char *data, std::size_t length, int32_t *failedResult) {
    while (length > 0) {
        errno = 0;
        const int32_t sent = Write(data, length);
        if (sent <= 0) {
            if (failedResult != nullptr) *failedResult = sent;
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

int32_t Connection::ReadByte(char *byte) {
    while (true) {
        errno = 0;
        int32_t got;
        if (session_ != nullptr) {
            ERR_clear_error();
            got = SSL_read(session_, byte, 1);
        } else {
            got = static_cast<int32_t>(::read(fd_, byte, 1));
        }
        if (got > 0 || !Interrupted(session_, got)) return got;
    }
}

bool Connection::HasBufferedBytes() const { return session_ != nullptr && SSL_pending(session_) > 0; }

bool Connection::TakeNonDataRecords() {
    if (session_ == nullptr || SSL_pending(session_) > 0) return true;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return true;
    char byte = 0;
    ERR_clear_error();
    const int got = SSL_peek(session_, &byte, 1);
    const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(session_, got);
    ERR_clear_error();
    ::fcntl(fd_, F_SETFL, flags);
    return error != SSL_ERROR_WANT_READ;
}

bool Connection::StartTls(SSL_CTX *context, const char *serverName, TlsFailure *failure,
                          const std::vector<PinnedKey> *pins) {
    SslPtr session = StartTlsSession(context, fd_, serverName, failure, pins);
    if (!session) return false;
    ownedSession_ = std::move(session);
    session_ = ownedSession_.get();
    return true;
}

Connection ProcessChannel(int fd) { return Connection(fd, gTLSActive != 0 ? gTLSSession.get() : nullptr); }

int32_t ConnWrite(int fd, const void *data, std::size_t length) {
    // The exported KIVOSSLWrite refuses a missing session; so does this path.
    if (gTLSActive != 0 && (gTLSSession == nullptr || data == nullptr)) return -1;
    return ProcessChannel(fd).Write(data, length);
}

int32_t ConnReadByte(int fd, char *byte) {
    if (gTLSActive != 0 && (gTLSSession == nullptr || byte == nullptr)) return -1;
    return ProcessChannel(fd).ReadByte(byte);
}

const char *WriteFailureReason(int32_t result, int error) {
    if (result == -1 && error != 0) return std::strerror(error);
    return "the connection was closed";
}

}  // namespace kivosmtp::detail
