// A connected loopback TCP pair, for tests and benchmarks that need a real
// stream socket: what the writer's end sends, the reader's end receives.
// Header-only, so benchmarks can use it without the test framework.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "detail/raii.h"

namespace kivotest {

struct TcpPair {
    kivosmtp::detail::UniqueFd writer, reader;

    // `bufferBytes` > 0 asks for send and receive buffers that small (the
    // kernel rounds up to its minimum), so the connection fills quickly.
    explicit TcpPair(int bufferBytes = 0) {
        using kivosmtp::detail::UniqueFd;
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (bufferBytes > 0)
            ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto *raw = reinterpret_cast<sockaddr *>(&address);
        if (::bind(listener.get(), raw, length) != 0 || ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), raw, &length) != 0)
            return;
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (bufferBytes > 0)
            ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        if (::connect(client.get(), raw, length) != 0) return;
        reader.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (reader) writer = std::move(client);
    }

    bool ok() const { return writer && reader; }
};

}  // namespace kivotest
