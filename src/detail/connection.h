// One SMTP connection: the socket and, once started, its TLS session. Every
// byte of a dialogue passes through Write and ReadByte, which go through TLS
// exactly when a session has been started on this connection, so no flag has
// to be kept in step by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "detail/raii.h"

namespace kivosmtp::detail {

class Connection {
public:
    // Owns the socket, and later its session.
    explicit Connection(UniqueFd socket) noexcept : owned_(std::move(socket)), fd_(owned_.get()) {}
    // A view of a descriptor and session owned by someone else (the process-
    // wide channel of the exported primitives); `session` may be null.
    Connection(int fd, SSL *session) noexcept : fd_(fd), session_(session) {}

    Connection(Connection &&) noexcept = default;
    Connection &operator=(Connection &&) noexcept = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const noexcept { return fd_; }
    bool IsTls() const noexcept { return session_ != nullptr; }

    // Sends up to `length` bytes; the count sent, or <= 0 on failure. Never
    // raises SIGPIPE.
    int32_t Write(const void *data, std::size_t length);
    // Sends all `length` bytes, resuming short writes (a send time-out that
    // ran out after some progress). Only a write that sends nothing fails:
    // false, with its result in *failedResult and errno as it left it.
    bool WriteAll(const char *data, std::size_t length, int32_t *failedResult = nullptr);
    // Reads exactly one byte; 1 when a byte was read.
    int32_t ReadByte(char *byte);
    // Whether the TLS session holds decrypted bytes not yet read: they are
    // not in the socket, so a wait for the socket would not see them.
    bool HasBufferedBytes() const;
    // After the socket has become readable: whether the bytes there may
    // start a reply. Over TLS they can be records without application data
    // (TLS 1.3 session tickets right after the handshake, key updates);
    // those are taken in here without blocking and the answer is false, so
    // the caller goes on waiting. Otherwise (data, the end of the session, a
    // failure the next read must report) true.
    bool TakeNonDataRecords();

    // Starts TLS on this connection (see StartTlsSession). False on failure,
    // logged, with `failure` set to the reason when given.
    bool StartTls(SSL_CTX *context, const char *serverName, std::string *failure = nullptr);

private:
    UniqueFd owned_;
    int fd_ = -1;
    SslPtr ownedSession_;
    SSL *session_ = nullptr;
};

// The process-wide channel on `fd`: through its session while gTLSActive is
// set, on the plain socket otherwise.
Connection ProcessChannel(int fd);

}  // namespace kivosmtp::detail
