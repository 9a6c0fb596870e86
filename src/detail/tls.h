// The TLS client: verifying contexts, and sessions started on connected
// sockets. Sends make their own sessions from one shared context; the
// exported KIVOSSL* functions keep the one process-wide channel below.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "detail/raii.h"
#include "detail/send_settings.h"

namespace kivosmtp::detail {

// A client context that verifies the peer against the default trust
// locations, or the CA file and directory of `settings`, with its minimum
// protocol version. Empty on failure, logged.
SslCtxPtr NewClientContext(const TlsSettings &settings = {});

// The context that sends with these settings share, built once for the
// trust settings in effect (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR too),
// safely from any thread. The result holds its own reference. Empty on
// failure, logged.
SslCtxPtr SharedClientContext(const TlsSettings &settings = {});

// Why a handshake failed.
struct TlsFailure {
    std::string reason;         // in words, for the log and the user
    bool verification = false;  // the certificate (or the pinned key) was not accepted
    bool transient = false;     // the connection broke or timed out; a later try may succeed
};

// Starts a TLS client session on the connected socket `fd`: the certificate
// must name `serverName` (a DNS name, or an address text), SNI is sent for
// names, and the handshake runs to its end. Empty on failure, logged; then
// `failure` (when given) receives why, in words: the certificate check's
// verdict ("unable to get local issuer certificate", "hostname mismatch")
// or what broke the handshake.
// With `pins`, the server's public key must also match one of them; when it
// matches none and `refused` is given, the established session is handed
// there, so the caller can still end the dialogue over it (the server has
// spoken TLS since its STARTTLS reply and takes no plain text any more).
SslPtr StartTlsSession(SSL_CTX *context, int fd, const char *serverName, TlsFailure *failure = nullptr,
                       const std::vector<PinnedKey> *pins = nullptr, SslPtr *refused = nullptr);

// Whether the last socket call of a session's BIO on this thread was cut
// short by a signal (EINTR): the session asks for a retry then, and the
// caller waits for the socket and calls again.
bool LastSocketCallInterrupted();

// The process-wide channel of KIVOSSLInit / KIVOSSLStart / KIVOSSLEnd.
extern SslCtxPtr gTLSContext;
extern SslPtr gTLSSession;

}  // namespace kivosmtp::detail
