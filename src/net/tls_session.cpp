// The TLS client: a verifying TLS client on an already connected socket.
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
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "detail/interrupted_wait.h"
#include "detail/log.h"
#include "detail/tls.h"
#include "detail/tunables.h"

namespace kivosmtp::detail {

int (*gTLSRandStatus)() = RAND_status;

namespace {

constexpr const char *kTag = "ssl";
constexpr unsigned char kSessionIdContext[] = {'k', 'i', 'v', 'o', 's', 'm', 't', 'p'};
constexpr std::size_t kMaxServerName = 255;  // the longest name SNI can carry

// What the last socket call of a BIO on this thread failed with: OpenSSL's
// own work after a failed read may change errno before the caller looks.
thread_local int tLastSocketError = 0;

int BioFd(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// A call that would block (a non-blocking socket, or the socket's time-out)
// is marked for retry, as OpenSSL's own socket BIO does: the session stays
// usable, so a wait that looked into the socket without blocking can go on.
bool ShouldRetry(ssize_t result) {
    tLastSocketError = result < 0 ? errno : 0;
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

const BIO_METHOD *SocketBioMethod() {
    // Built once, thread-safely (a function-local static).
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

BioPtr NewSocketBio(int fd) {
    const BIO_METHOD *method = SocketBioMethod();
    if (method == nullptr) return {};
    BioPtr bio(BIO_new(method));
    if (!bio) return {};
    // The descriptor number itself is the BIO's data; until init is set the
    // BIO refuses reads and writes.
    BIO_set_data(bio.get(),
                 reinterpret_cast<void *>(static_cast<intptr_t>(fd)));  // NOLINT(performance-no-int-to-ptr)
    BIO_set_init(bio.get(), 1);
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

// Why SSL_connect failed, in words a user can act on: the certificate
// check's verdict first, then OpenSSL's own reason (a protocol the two ends
// do not share stays so), then the socket's (a reset, a time-out or a close
// may go better later).
TlsFailure HandshakeFailure(SSL *session, int result, int savedErrno) {
    const long verdict = SSL_get_verify_result(session);
    if (verdict != X509_V_OK) return {X509_verify_cert_error_string(verdict), true, false};
    if (const unsigned long error = ERR_peek_last_error(); error != 0) {
        if (const char *reason = ERR_reason_error_string(error)) return {reason, false, false};
    }
    switch (SSL_get_error(session, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // The socket's time-out ran out (its BIO asks for a retry).
            return {"the server did not answer in time", false, true};
        case SSL_ERROR_SYSCALL:
            if (savedErrno != 0) return {std::strerror(savedErrno), false, true};
            break;
        default:
            break;
    }
    // A server that closes in answer to the hello, before a byte of its own,
    // turned down what the hello offered (a TLS version or ciphers it does not
    // speak; some close without the alert RFC 8446 6.2 asks for): the same
    // hello meets the same close. A close later in the handshake may be
    // the network's.
    const bool answeredHello = BIO_number_read(SSL_get_rbio(session)) > 0;
    return {"the server closed the connection during the handshake", false, answeredHello};
}

std::string TrustSetting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo (RFC 7469 2.4), the
// value curl's --pinnedpubkey sha256// takes.
bool PublicKeyDigest(SSL *session, PinnedKey *digest) {
    X509 *certificate = SSL_get0_peer_certificate(session);
    if (certificate == nullptr) return false;
    unsigned char *der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) return false;
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest->data(), &size, EVP_sha256(),
                               nullptr) == 1 &&
                    size == digest->size();
    OPENSSL_free(der);
    return ok;
}

bool MatchesAPin(SSL *session, const std::vector<PinnedKey> &pins) {
    PinnedKey digest{};
    if (!PublicKeyDigest(session, &digest)) return false;
    for (const PinnedKey &pin : pins) {
        if (CRYPTO_memcmp(pin.data(), digest.data(), digest.size()) == 0) return true;
    }
    return false;
}

}  // namespace

bool LastSocketCallInterrupted() { return tLastSocketError == EINTR; }

SslCtxPtr NewClientContext(const TlsSettings &settings) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        LogErrorAt({kTag, 49}, "Fail to SSL_CTX_new()");
        return {};
    }
    if (gTLSRandStatus() != 1) {
        LogErrorAt({kTag, 56}, "Not enough TLS random seed data.");
        return {};
    }
    if (settings.caFile.empty() && settings.caPath.empty()) {
        if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
            LogErrorAt({kTag, 61}, "Failed to SSL_CTX_set_default_verify_paths().");
            return {};
        }
    } else if (SSL_CTX_load_verify_locations(
                   context.get(), settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                   settings.caPath.empty() ? nullptr : settings.caPath.c_str()) != 1) {
        LogErrorAt({kTag, 62}, "Failed to load the trusted authorities from %s.",
                   settings.caFile.empty() ? settings.caPath.c_str() : settings.caFile.c_str());
        ERR_clear_error();
        return {};
    }
    if (SSL_CTX_set_min_proto_version(context.get(),
                                      settings.minVersion >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION) != 1) {
        LogErrorAt({kTag, 63}, "Failed to set the minimum TLS version.");
        return {};
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

SslCtxPtr SharedClientContext(const TlsSettings &settings) {
    // Loading the trust store costs milliseconds, so sends share contexts,
    // one per trust setting; one is made again when the environment's trust
    // settings change (a test, or a host process that sets SSL_CERT_FILE
    // late). A few settings in use at once is the most a process sees.
    struct Entry {
        TlsSettings settings;
        std::string file, dir;
        SslCtxPtr context;
    };
    constexpr std::size_t kMaxEntries = 8;
    static std::mutex guard;
    static std::vector<Entry> entries;
    const std::lock_guard<std::mutex> lock(guard);
    std::string file = TrustSetting("SSL_CERT_FILE");
    std::string dir = TrustSetting("SSL_CERT_DIR");
    Entry *found = nullptr;
    for (Entry &entry : entries) {
        if (entry.settings == settings && entry.file == file && entry.dir == dir) found = &entry;
    }
    if (found == nullptr) {
        SslCtxPtr fresh = NewClientContext(settings);
        if (!fresh) return {};
        if (entries.size() >= kMaxEntries) entries.erase(entries.begin());
        entries.push_back({settings, std::move(file), std::move(dir), std::move(fresh)});
        found = &entries.back();
    }
    SSL_CTX_up_ref(found->context.get());
    return SslCtxPtr(found->context.get());
}

SslPtr StartTlsSession(SSL_CTX *context, int fd, const char *serverName, TlsFailure *failure,
                       const std::vector<PinnedKey> *pins, SslPtr *refused) {
    const auto fail = [failure](const char *reason, bool verification = false) {
        if (failure != nullptr) *failure = {reason, verification, false};
        return SslPtr();
    };
    // An empty name would switch the certificate's name check off.
    if (serverName == nullptr || serverName[0] == '\0' || std::strlen(serverName) > kMaxServerName) {
        LogErrorAt({kTag, 84}, "Bad parameter.");
        return fail("no usable server name");
    }
    ERR_clear_error();
    SslPtr session(context != nullptr ? SSL_new(context) : nullptr);
    if (!session) {
        LogErrorAt({kTag, 89}, "Failed to SSL_new()");
        return fail("out of memory");
    }
    SSL_set_session_id_context(session.get(), kSessionIdContext, sizeof kSessionIdContext);
    if (!SetPeerName(session.get(), serverName)) {
        LogErrorAt({kTag, 92}, "Bad parameter.");
        return fail("the server name cannot be checked");
    }
    BioPtr bio = NewSocketBio(fd);
    if (!bio) {
        LogErrorAt({kTag, 95}, "Failed to SSL_set_fd()");
        return fail("out of memory");
    }
    BIO *raw = bio.release();
    SSL_set_bio(session.get(), raw, raw);  // the session owns the BIO from here

    // An interrupted handshake goes on within what is left of the socket's
    // time-outs, counted from the handshake's start.
    const WaitClock::time_point start = WaitClock::now();
    const WaitClock::time_point readBound = SocketDeadline(fd, SO_RCVTIMEO, start);
    const WaitClock::time_point writeBound = SocketDeadline(fd, SO_SNDTIMEO, start);
    int result = 0;
    while (true) {
        errno = 0;
        tLastSocketError = 0;
        result = SSL_connect(session.get());
        if (result > 0 || !LastSocketCallInterrupted()) break;
        const int error = SSL_get_error(session.get(), result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!WaitReadyUntil(fd, POLLIN, readBound)) break;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!WaitReadyUntil(fd, POLLOUT, writeBound)) break;
        } else {
            break;
        }
    }
    if (result <= 0) {
        TlsFailure why = HandshakeFailure(session.get(), result, errno);
        LogErrorAt({kTag, 100}, "Failed to SSL_connect()");
        LogErrorAt({kTag, 101}, "TLS handshake with %s failed: %s", serverName, why.reason.c_str());
        ERR_clear_error();
        if (failure != nullptr) *failure = std::move(why);
        return {};
    }
    if (pins != nullptr && !pins->empty() && !MatchesAPin(session.get(), *pins)) {
        LogErrorAt({kTag, 102}, "The public key of %s matches no pinned key.", serverName);
        if (refused != nullptr) *refused = std::move(session);
        return fail("the server's public key matches none of the pinned keys", true);
    }
    return session;
}

}  // namespace kivosmtp::detail
