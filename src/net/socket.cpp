// The TCP connector: resolves the mail server and connects to the first of
// its addresses that answers, with every wait bounded. The time-out of the
// connect wait is also left on the socket as its send and receive time-out,
// so every later blocking read or write (plain or TLS) is bounded the same.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "detail/boundary.h"
#include "detail/connector.h"
#include "detail/interrupted_wait.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "detail/send_settings.h"
#include "detail/tunables.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

std::chrono::milliseconds gConnectFirstTimeout{std::chrono::seconds(30)};
std::chrono::milliseconds gConnectRetryTimeout{std::chrono::seconds(10)};

namespace {

constexpr const char *kTag = "socket";
constexpr int32_t kMaxPort = 65535;

timeval ToTimeval(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds.count());
    tv.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
    return tv;
}

// Waits for a non-blocking connect to complete. poll, not select: a select
// set cannot hold a descriptor of 1024 or more. A signal does not end the
// wait: it goes on for what is left of the time-out. Leaves errno set on
// failure.
bool WaitConnected(int fd, std::chrono::milliseconds timeout) {
    if (!WaitReadyUntil(fd, POLLOUT, WaitClock::now() + timeout)) {
        errno = ETIMEDOUT;
        return false;
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return false;
    if (pending != 0) {
        errno = pending;
        return false;
    }
    return true;
}

// One try on one resolved address; an invalid descriptor when it fails, with
// errno saying why (kept across the close of the failed socket).
UniqueFd TryAddress(const addrinfo &entry, std::chrono::milliseconds timeout) {
    // Close-on-exec from the start: a child that a host process forks and
    // execs during a send must not inherit the connection.
    UniqueFd fd(::socket(entry.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const auto fail = [&fd] {
        const int reason = errno;
        fd.reset();
        errno = reason;
        return UniqueFd();
    };

    const timeval tv = ToTimeval(timeout);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        LogErrorAt({kTag, 33}, "Failed to set socket timeout. (%m)");
        return fail();
    }

    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail();

    if (::connect(fd.get(), entry.ai_addr, entry.ai_addrlen) != 0) {
        // An interrupted non-blocking connect goes on in the background
        // (POSIX connect(3)), like one in progress.
        if ((errno != EINPROGRESS && errno != EINTR) || !WaitConnected(fd.get(), timeout)) return fail();
    }

    if (::fcntl(fd.get(), F_SETFL, flags) != 0) return fail();
    return fd;
}

}  // namespace

int32_t ConnectTcp(const char *host, int32_t port) {
    return ConnectTcp(host, port, gConnectFirstTimeout, gConnectRetryTimeout);
}

int32_t ConnectTcp(const char *host, int32_t port, std::chrono::milliseconds firstTimeout,
                   std::chrono::milliseconds retryTimeout) {
    // Without a host the resolver would hand back the wildcard addresses,
    // and a connect to those reaches this machine instead of a mail server.
    // A port beyond 16 bits is no port: the resolver would take it modulo
    // 65536 and connect somewhere else.
    if (host == nullptr || port < 0 || port > kMaxPort) {
        LogErrorAt({kTag, 112}, "Bad parameter.");
        SetLastError("Failed to resolve host address.");
        NoteFailure(ErrorKind::Input);
        return -1;
    }
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int resolved = ::getaddrinfo(host, service, &hints, &found); resolved != 0) {
        SetLastError("Failed to resolve host address.");
        // A name that does not exist stays so; a name service that did not
        // answer may answer later.
        NoteFailure(ErrorKind::Resolve, resolved == EAI_AGAIN || resolved == EAI_SYSTEM);
        return -1;
    }
    const AddrInfoPtr list(found);

    // A failed address costs the full first time-out only once; every later
    // address gets the shorter one. Skipped families do not count as tries.
    std::chrono::milliseconds timeout = firstTimeout;
    for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        UniqueFd fd = TryAddress(*entry, timeout);
        if (fd) return fd.release();
        timeout = retryTimeout;
    }

    const int lastError = errno;
    SetLastError("Failed to connect to %s:%s", host, service);
    LogErrorAt({kTag, 137}, "Failed to create socket. (%s)", std::strerror(lastError));
    NoteFailure(ErrorKind::Connect);
    return -1;
}

}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API int32_t KIVOSMTPConnect(const char *host, int32_t port) {
    return NoThrow(Where{kTag, 111}, -1, [&] { return ConnectTcp(host, port); });
}
