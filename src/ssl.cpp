// The TLS channel: a verifying TLS client on an already connected socket.
// The peer's chain must verify against the default trust locations and its
// certificate must name the server (RFC 6125: DNS name, or IP address when
// the server is given as an address text). SNI is sent for host names only
// (RFC 6066 forbids address literals in it).
//
// The session talks to the socket through a BIO of our own that writes with
// MSG_NOSIGNAL: a server that drops the connection while the handshake or a
// write is under way must make the call fail, not raise SIGPIPE in the host
// process. It reads exactly what OpenSSL asks for, so a plain-text reply
// read byte by byte before STARTTLS leaves the next bytes to the handshake.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "detail/log.h"
#include "detail/raii.h"
#include "detail/tls.h"
#include "detail/tunables.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

SSL_CTX *gTLSContext = nullptr;
SSL *gTLSSession = nullptr;
int (*gTLSRandStatus)() = RAND_status;

namespace {

constexpr const char *kTag = "ssl";
constexpr unsigned char kSessionIdContext[] = {'k', 'i', 'v', 'o', 's', 'm', 't', 'p'};
constexpr std::size_t kMaxServerName = 255;  // the longest name SNI can carry

int BioFd(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// A call that would block (a non-blocking socket, or the socket's time-out)
// is marked for retry, as OpenSSL's own socket BIO does: the session stays
// usable, so a wait that looked into the socket without blocking can go on.
bool ShouldRetry(ssize_t result) {
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

int SocketBioWrite(BIO *bio, const char *data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const ssize_t sent = ::send(BioFd(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (ShouldRetry(sent)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int SocketBioRead(BIO *bio, char *buffer, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const ssize_t got = ::recv(BioFd(bio), buffer, static_cast<std::size_t>(length), 0);
    if (ShouldRetry(got)) BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

long SocketBioCtrl(BIO *bio, int command, long, void *pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        case BIO_C_GET_FD:
            if (pointer != nullptr) *static_cast<int *>(pointer) = BioFd(bio);
            return BioFd(bio);
        default:
            return 0;
    }
}

using BioMethodPtr = std::unique_ptr<BIO_METHOD, CallRelease<BIO_meth_free>>;

const BIO_METHOD *SocketBioMethod() {
    static const BioMethodPtr method = [] {
        BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "kivosmtp socket"));
        if (m && BIO_meth_set_write(m.get(), SocketBioWrite) == 1 &&
            BIO_meth_set_read(m.get(), SocketBioRead) == 1 && BIO_meth_set_ctrl(m.get(), SocketBioCtrl) == 1)
            return m;
        return BioMethodPtr();
    }();
    return method.get();
}

BIO *NewSocketBio(int fd) {
    const BIO_METHOD *method = SocketBioMethod();
    if (method == nullptr) return nullptr;
    BIO *bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    // The descriptor number itself is the BIO's data; until init is set the
    // BIO refuses reads and writes.
    BIO_set_data(bio,
                 reinterpret_cast<void *>(static_cast<intptr_t>(fd)));  // NOLINT(performance-no-int-to-ptr)
    BIO_set_init(bio, 1);
    return bio;
}

bool IsAddressText(const char *name) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name, address) == 1 || ::inet_pton(AF_INET6, name, address) == 1;
}

// The name the server's certificate must carry. Without it any certificate
// from a trusted authority would pass, so a failure here fails the start.
bool SetPeerName(SSL *session, const char *serverName) {
    if (IsAddressText(serverName))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), serverName) == 1;
    return SSL_set1_host(session, serverName) == 1 && SSL_set_tlsext_host_name(session, serverName) == 1;
}

}  // namespace

}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API int32_t KIVOSSLInit(void) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();

    // A second init before KIVOSSLEnd replaces the earlier context; a session
    // made from it keeps its own reference.
    SSL_CTX_free(gTLSContext);
    gTLSContext = SSL_CTX_new(TLS_client_method());
    if (gTLSContext == nullptr) {
        LogError("%s (%d) Fail to SSL_CTX_new()", kTag, 49);
        return -1;
    }
    // On the failures below the context stays in gTLSContext for KIVOSSLEnd.
    if (gTLSRandStatus() != 1) {
        LogError("%s (%d) Not enough TLS random seed data.", kTag, 56);
        return -1;
    }
    if (SSL_CTX_set_default_verify_paths(gTLSContext) != 1) {
        LogError("%s (%d) Failed to SSL_CTX_set_default_verify_paths().", kTag, 61);
        return -1;
    }
    SSL_CTX_set_verify(gTLSContext, SSL_VERIFY_PEER, nullptr);
    return 0;
}

extern "C" KIVOSMTP_API int32_t KIVOSSLStart(int32_t fd, const char *serverName) {
    // An empty name would switch the certificate's name check off.
    if (serverName == nullptr || serverName[0] == '\0' || std::strlen(serverName) > kMaxServerName) {
        LogError("%s (%d) Bad parameter.", kTag, 84);
        return -1;
    }
    ERR_clear_error();

    SSL_free(gTLSSession);  // a second start replaces the earlier session
    gTLSSession = SSL_new(gTLSContext);
    if (gTLSSession == nullptr) {
        LogError("%s (%d) Failed to SSL_new()", kTag, 89);
        return -1;
    }
    // On the failures below the session stays in gTLSSession for KIVOSSLEnd.
    SSL_set_session_id_context(gTLSSession, kSessionIdContext, sizeof kSessionIdContext);
    if (!SetPeerName(gTLSSession, serverName)) {
        LogError("%s (%d) Bad parameter.", kTag, 92);
        return -1;
    }
    BIO *bio = NewSocketBio(fd);
    if (bio == nullptr) {
        LogError("%s (%d) Failed to SSL_set_fd()", kTag, 95);
        return -1;
    }
    SSL_set_bio(gTLSSession, bio, bio);  // the session owns the BIO from here

    if (SSL_connect(gTLSSession) <= 0) {
        LogError("%s (%d) Failed to SSL_connect()", kTag, 100);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

extern "C" KIVOSMTP_API int32_t KIVOSSLRead(void *buffer, int32_t length) {
    if (gTLSSession == nullptr || buffer == nullptr) return -1;
    ERR_clear_error();
    return SSL_read(gTLSSession, buffer, length);
}

extern "C" KIVOSMTP_API int32_t KIVOSSLWrite(const void *buffer, int32_t length) {
    if (gTLSSession == nullptr || buffer == nullptr) return -1;
    ERR_clear_error();
    return SSL_write(gTLSSession, buffer, length);
}

extern "C" KIVOSMTP_API void KIVOSSLEnd(void) {
    // No close_notify is sent: the socket belongs to the caller and may be
    // closed already.
    SSL_free(gTLSSession);
    gTLSSession = nullptr;
    SSL_CTX_free(gTLSContext);
    gTLSContext = nullptr;
}
