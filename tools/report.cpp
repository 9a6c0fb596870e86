// Failed sends explained: the library's result says what kind of step
// failed; the command adds the cause and the flag that fixes it.
#include "report.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "handles.h"

namespace kivosmtp::tool {
namespace {

bool Contains(const char *text, const char *part) { return std::strstr(text, part) != nullptr; }

std::string Where(const SendContext &context) {
    return context.server + " port " + std::to_string(context.port);
}

struct AddrInfoRelease {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};

// The resolver's own reason for a name that does not resolve.
std::string ResolverReason(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoRelease> list(found);
    if (status == 0) return "it resolves now; try again";
    if (status == EAI_SYSTEM) return std::strerror(errno);
    return gai_strerror(status);
}

// Connects once more to learn why the library's connection failed: the
// errno of the last address tried, or 0 when a connection now succeeds.
int ConnectError(const SendContext &context) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(context.port);
    if (::getaddrinfo(context.server.c_str(), service.c_str(), &hints, &found) != 0) return EHOSTUNREACH;
    std::unique_ptr<addrinfo, AddrInfoRelease> list(found);
    int error = ECONNREFUSED;
    for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = errno;
            continue;
        }
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) return 0;
        if (errno != EINPROGRESS) {
            error = errno;
            continue;
        }
        pollfd wait{fd.get(), POLLOUT, 0};
        if (::poll(&wait, 1, 5000) != 1) {
            error = ETIMEDOUT;
            continue;
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError == 0) return 0;
        error = soError;
    }
    return error;
}

std::string TlsVerifyReason(const KIVOSMTP_RESULT &result, const SendContext &context) {
    const char *why = result.tlsVerify[0] != '\0' ? result.tlsVerify : result.text;
    const std::string host = context.server;
    if (Contains(why, "pinned")) {
        return "the public key of " + host +
               " matches none of the --pin-sha256 values (its certificate is trusted); check the pin";
    }
    if (Contains(why, "mismatch")) {
        return "certificate for " + host + " does not name " + host + " (" + why +
               "); connect with a name the certificate holds";
    }
    if (Contains(why, "expired") || Contains(why, "not yet valid")) {
        return "certificate for " + host + " is not valid now (" + why + "); the server must renew it";
    }
    return "certificate for " + host + " is not trusted (" + why + "); trust its CA with --ca-file";
}

bool UsesTls(const SendContext &context) {
    return context.tlsMode == KIVOSMTP_TLS_STARTTLS || context.tlsMode == KIVOSMTP_TLS_IMPLICIT;
}

// A server that offers no login mechanism on this connection is a login
// failure, though the library reports it as a refused dialogue.
int KindOf(const KIVOSMTP_RESULT &result) {
    if (result.error == KIVOSMTP_ERR_PROTOCOL &&
        std::strncmp(result.text, "Server offers no AUTH", 21) == 0) {
        return KIVOSMTP_ERR_AUTH;
    }
    return result.error;
}

}  // namespace

int StatusOf(KIVOSMTP_RESULT result) {
    result.error = KindOf(result);
    if (result.error == KIVOSMTP_OK) return EX_OK;
    // A TLS failure that no reply refused is the handshake's (smtpCode holds
    // only the code of a reply that failed): the dialogue's fault, a TLS
    // version or cipher the two sides do not share, with one status whether
    // TLS came after STARTTLS or from the first byte. Even when the library
    // calls it transient (a connection that broke mid-handshake), trying
    // again meets the same server. A refused STARTTLS has its reply's code.
    if (result.error == KIVOSMTP_ERR_TLS && result.smtpCode == 0) return EX_PROTOCOL;
    // Whatever the step, a failure that may pass on a retry is for the
    // caller's queue: sendmail's callers keep the mail and try again.
    if (result.transient) return EX_TEMPFAIL;
    switch (result.error) {
        case KIVOSMTP_ERR_RESOLVE:
            return EX_NOHOST;
        case KIVOSMTP_ERR_CONNECT:
        case KIVOSMTP_ERR_TIMEOUT:
            return EX_TEMPFAIL;
        case KIVOSMTP_ERR_TLS:
            // STARTTLS refused for good, or never offered (RFC 3207: a 454
            // from a server that offers it is temporary, and transient).
            return EX_UNAVAILABLE;
        case KIVOSMTP_ERR_TLS_VERIFY:
        case KIVOSMTP_ERR_AUTH:
            return EX_NOPERM;
        case KIVOSMTP_ERR_SENDER:
        case KIVOSMTP_ERR_RECIPIENT:
            return EX_UNAVAILABLE;
        case KIVOSMTP_ERR_MESSAGE:
        case KIVOSMTP_ERR_TOO_LARGE:
            // Refused by the server: its verdict; not even composed: our data.
            return result.smtpCode != 0 ? EX_UNAVAILABLE : EX_DATAERR;
        case KIVOSMTP_ERR_PROTOCOL:
            return EX_PROTOCOL;
        case KIVOSMTP_ERR_INPUT:
            return EX_DATAERR;
        case KIVOSMTP_ERR_MEMORY:
            return EX_OSERR;
        case KIVOSMTP_ERR_HTTP:
            if (result.smtpCode == 401 || result.smtpCode == 403) return EX_NOPERM;
            if (result.smtpCode == 429 || result.smtpCode >= 500) return EX_TEMPFAIL;
            return EX_UNAVAILABLE;
        default:
            return EX_SOFTWARE;
    }
}

Verdict Explain(const KIVOSMTP_RESULT &result, const SendContext &context) {
    Verdict verdict{StatusOf(result), result.text};
    if (verdict.reason.empty())
        verdict.reason = "the library refused the request (run with -v for its reason)";
    const int kind = KindOf(result);
    switch (kind) {
        case KIVOSMTP_ERR_RESOLVE:
            verdict.reason =
                "cannot resolve the server name '" + context.server + "': " + ResolverReason(context.server);
            break;
        case KIVOSMTP_ERR_CONNECT:
            if (result.smtpCode == 0 && std::strncmp(result.text, "Failed to connect", 17) == 0) {
                const int error = ConnectError(context);
                if (error == ECONNREFUSED) {
                    verdict.reason = "connection to " + Where(context) +
                                     " refused: no mail server listens there (check --server and --port)";
                } else if (error != 0) {
                    verdict.reason = "cannot connect to " + Where(context) + ": " + std::strerror(error);
                }
            } else if (result.smtpCode == 0 && context.tlsMode != KIVOSMTP_TLS_IMPLICIT &&
                       Contains(result.text, "Timeout while reading")) {
                // Connected, but no greeting came before the connection ended.
                verdict.reason += " (no greeting: if " + Where(context) +
                                  " speaks TLS from the first byte, try --tls implicit)";
            }
            break;
        case KIVOSMTP_ERR_TLS_VERIFY:
            verdict.reason = TlsVerifyReason(result, context);
            break;
        case KIVOSMTP_ERR_TLS:
            if (context.tlsMin == 13 && result.smtpCode == 0) {
                verdict.reason += " (the server may not speak TLS 1.3: try without --tls-min 1.3)";
            } else if (context.tlsMode == KIVOSMTP_TLS_IMPLICIT) {
                verdict.reason += " (if " + Where(context) + " expects STARTTLS, use --tls starttls)";
            } else if (context.tlsMode == KIVOSMTP_TLS_STARTTLS && result.smtpCode == 0) {
                verdict.reason +=
                    " (if " + Where(context) + " speaks TLS from the first byte, use --tls implicit)";
            }
            break;
        case KIVOSMTP_ERR_TIMEOUT:
            if (context.tlsMode != KIVOSMTP_TLS_IMPLICIT && result.smtpCode == 0) {
                verdict.reason +=
                    " (a server that speaks TLS from the first byte waits like this: try --tls implicit)";
            }
            break;
        case KIVOSMTP_ERR_AUTH:
            if (!UsesTls(context)) {
                verdict.reason += "; servers often take a login only over TLS: try --tls";
            }
            break;
        default:
            break;
    }
    if (verdict.status == EX_TEMPFAIL && kind != KIVOSMTP_ERR_TIMEOUT && kind != KIVOSMTP_ERR_CONNECT) {
        verdict.reason += " (temporary; try again later)";
    }
    return verdict;
}

}  // namespace kivosmtp::tool
