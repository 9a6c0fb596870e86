// The process-wide TLS channel of an SMTP send: one client context and one
// session, created by KIVOSSLInit / KIVOSSLStart and released by KIVOSSLEnd.
#pragma once

#include <openssl/ssl.h>

namespace kivosmtp::detail {

extern SSL_CTX *gTLSContext;
extern SSL *gTLSSession;

}  // namespace kivosmtp::detail
