// Connection: the socket, or its TLS session once started. Nothing is
// buffered here: one byte is read per call so that bytes after a reply stay
// in the socket (after a STARTTLS reply they belong to the handshake).
#include "detail/connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "detail/conn.h"
#include "detail/interrupted_wait.h"
#include "detail/tls.h"

namespace kivosmtp::detail {

int32_t gTLSActive = 0;

namespace {

// What to wait for before a call interrupted by a signal is made again
// (POLLIN or POLLOUT), or 0 when `result` is no interruption. A socket with
// time-outs is never restarted after a handler (see interrupted_wait.h).
short Interrupted(SSL *session, int result, short plainEvents) {
    if (session == nullptr) return result < 0 && errno == EINTR ? plainEvents : short{0};
    if (result > 0 || !LastSocketCallInterrupted()) return 0;
    switch (SSL_get_error(session, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
    }
}

}  // namespace

int32_t Connection::Write(const void *data, std::size_t length) {
    // One call sends at most what the result can count; callers see a short
    // count for anything longer.
    const std::size_t chunk = std::min<std::size_t>(length, INT32_MAX);
    const WaitClock::time_point start = WaitClock::now();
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
        if (sent > 0) return sent;
        const short events = Interrupted(session_, sent, POLLOUT);
        if (events == 0) return sent;
        // The write goes on within what is left of the socket's time-out.
        if (!WaitReadyUntil(fd_, events, SocketDeadline(fd_, SO_SNDTIMEO, start))) return -1;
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
    const WaitClock::time_point start = WaitClock::now();
    while (true) {
        errno = 0;
        int32_t got;
        if (session_ != nullptr) {
            ERR_clear_error();
            got = SSL_read(session_, byte, 1);
        } else {
            got = static_cast<int32_t>(::read(fd_, byte, 1));
        }
        if (got > 0) return got;
        const short events = Interrupted(session_, got, POLLIN);
        if (events == 0) return got;
        // The read goes on within what is left of the socket's time-out.
        if (!WaitReadyUntil(fd_, events, SocketDeadline(fd_, SO_RCVTIMEO, start))) return -1;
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
    SslPtr refused;
    SslPtr session = StartTlsSession(context, fd_, serverName, failure, pins, &refused);
    if (!session) {
        // A key that matches no pin leaves a working channel to say QUIT on;
        // nothing but QUIT goes over it (the caller ends the dialogue).
        if (refused) {
            ownedSession_ = std::move(refused);
            session_ = ownedSession_.get();
        }
        return false;
    }
    ownedSession_ = std::move(session);
    session_ = ownedSession_.get();
    return true;
}

namespace {

// The process-wide session when it runs on `fd` (started there by
// KIVOSSLStart), or when the flag says to use it whatever the descriptor.
SSL *ProcessSessionFor(int fd) {
    if (!gTLSSession) return nullptr;
    if (gTLSActive != 0) return gTLSSession.get();
    return SSL_get_fd(gTLSSession.get()) == fd ? gTLSSession.get() : nullptr;
}

}  // namespace

Connection ProcessChannel(int fd) { return Connection(fd, ProcessSessionFor(fd)); }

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
