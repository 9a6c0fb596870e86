// The exported TLS channel: one process-wide client context and session,
// created by KIVOSSLInit / KIVOSSLStart and released by KIVOSSLEnd, for C
// callers that drive a dialogue themselves. Sends never touch it: each makes
// its own session on its own connection.
#include <openssl/err.h>

#include <cstdint>

#include "detail/boundary.h"
#include "detail/log.h"
#include "detail/tls.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

SslCtxPtr gTLSContext;
SslPtr gTLSSession;

namespace {

constexpr const char *kTag = "ssl";

}  // namespace
}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API int32_t KIVOSSLInit(void) {
    return NoThrow(Where{kTag, 48}, -1, [] {
        // A second init before KIVOSSLEnd replaces the earlier context; a
        // session made from it keeps its own reference.
        gTLSContext = NewClientContext();
        return gTLSContext ? 0 : -1;
    });
}

extern "C" KIVOSMTP_API int32_t KIVOSSLStart(int32_t fd, const char *serverName) {
    return NoThrow(Where{kTag, 83}, -1, [&] {
        gTLSSession.reset();  // a second start replaces the earlier session
        gTLSSession = StartTlsSession(gTLSContext.get(), fd, serverName);
        return gTLSSession ? 0 : -1;
    });
}

extern "C" KIVOSMTP_API int32_t KIVOSSLRead(void *buffer, int32_t length) {
    if (!gTLSSession || buffer == nullptr) return -1;
    ERR_clear_error();
    return SSL_read(gTLSSession.get(), buffer, length);
}

extern "C" KIVOSMTP_API int32_t KIVOSSLWrite(const void *buffer, int32_t length) {
    if (!gTLSSession || buffer == nullptr) return -1;
    ERR_clear_error();
    return SSL_write(gTLSSession.get(), buffer, length);
}

extern "C" KIVOSMTP_API void KIVOSSLEnd(void) {
    // No close_notify is sent: the socket belongs to the caller and may be
    // closed already.
    gTLSSession.reset();
    gTLSContext.reset();
}
