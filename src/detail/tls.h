// The TLS client: verifying contexts, and sessions started on connected
// sockets. Sends make their own sessions from one shared context; the
// exported KIVOSSL* functions keep the one process-wide channel below.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "detail/raii.h"

namespace kivosmtp::detail {

// A client context that verifies the peer against the default trust
// locations. Empty on failure, logged.
SslCtxPtr NewClientContext();

// The context that sends share, built once for the trust settings in effect
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR), safely from any thread. The
// result holds its own reference. Empty on failure, logged.
SslCtxPtr SharedClientContext();

// Starts a TLS client session on the connected socket `fd`: the certificate
// must name `serverName` (a DNS name, or an address text), SNI is sent for
// names, and the handshake runs to its end. Empty on failure, logged; then
// `failure` (when given) receives why, in words: the certificate check's
// verdict ("unable to get local issuer certificate", "hostname mismatch")
// or what broke the handshake.
SslPtr StartTlsSession(SSL_CTX *context, int fd, const char *serverName, std::string *failure = nullptr);

// The process-wide channel of KIVOSSLInit / KIVOSSLStart / KIVOSSLEnd.
extern SslCtxPtr gTLSContext;
extern SslPtr gTLSSession;

}  // namespace kivosmtp::detail
