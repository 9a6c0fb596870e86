// One SMTP connection: the socket and, once started, its TLS session. Every
// byte of a dialogue passes through Write and ReadByte, which go through TLS
// exactly when a session has been started on this connection, so no flag has
// to be kept in step by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/raii.h"
#include "detail/tls.h"
#include "detail/tunables.h"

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
    // logged, with `failure` set to the reason when given. After a server
    // key that matches none of `pins` the connection is left on the
    // established session, for the QUIT that ends the dialogue.
    bool StartTls(SSL_CTX *context, const char *serverName, TlsFailure *failure = nullptr,
                  const std::vector<PinnedKey> *pins = nullptr);

    // The longest wait for the first byte of a reply, and the bound on a
    // whole reply; the built-in ones unless a send sets its own.
    std::chrono::milliseconds replyWait() const noexcept { return replyWait_; }
    std::chrono::milliseconds replyBound() const noexcept { return replyBound_; }
    void SetReplyWait(std::chrono::milliseconds wait) noexcept { replyWait_ = wait; }

private:
    UniqueFd owned_;
    int fd_ = -1;
    SslPtr ownedSession_;
    SSL *session_ = nullptr;
    std::chrono::milliseconds replyWait_ = gReplyWait;
    std::chrono::milliseconds replyBound_ = gReplyBound;
};

// The process-wide channel on `fd`: through the session of KIVOSSLStart when
// it was started on `fd` (or while gTLSActive is set), on the plain socket
// otherwise.
Connection ProcessChannel(int fd);

}  // namespace kivosmtp::detail
