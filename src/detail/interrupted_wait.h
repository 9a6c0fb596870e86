// Waiting out an interrupted socket call within its step's own bound.
//
// A socket with send and receive time-outs is never restarted after a
// signal handler, SA_RESTART or not (signal(7)), so a host process's timer
// or SIGCHLD ends a blocking recv, send or poll with EINTR. Such a call is
// made again, but only within what is left of its step's bound: a fresh
// time-out per retry would let a steady stream of signals keep a silent
// server waited on for ever.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

namespace kivosmtp::detail {

using WaitClock = std::chrono::steady_clock;

// The socket's own time-out for `option` (SO_RCVTIMEO or SO_SNDTIMEO) as a
// deadline from `start`; WaitClock::time_point::max() when it has none (a
// caller's descriptor, or a pipe).
inline WaitClock::time_point SocketDeadline(int fd, int option, WaitClock::time_point start) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, option, &tv, &size) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return WaitClock::time_point::max();
    return start + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Waits until `fd` is ready for `events` or `deadline` passes, going on
// after every interruption. True when ready (or in error: the next call
// reports it); false with errno EAGAIN when the bound ran out, as the
// socket's own time-out would have left it.
inline bool WaitReadyUntil(int fd, short events, WaitClock::time_point deadline) {
    while (true) {
        int timeout = -1;
        if (deadline != WaitClock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
            if (left.count() <= 0) {
                errno = EAGAIN;
                return false;
            }
            timeout = left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the call itself will report the fault
    }
}

}  // namespace kivosmtp::detail
