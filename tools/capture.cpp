// A one-message SMTP receiver on loopback for --print. It answers every
// command the library's dialogue sends with the code the dialogue expects and
// keeps the DATA text; it is not a mail server and serves one connection.
//
// The port is open to every local user for as long as the command runs. A
// connection from anyone else could pose as the library and hand in a message
// of its own, or keep the receiver busy while the library waits for its
// greeting; so only a connection whose other end is a socket of this very
// process is served, and any other is closed unanswered.
#include "capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kivosmtp::tool {
namespace {

// Waits until fd is readable or the stop pipe fires; false on stop.
bool WaitReadable(int fd, int stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return false;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    }
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool SameAddress(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Whether the other end of `client` is one of this process's own sockets,
// that is the library's connection: some descriptor of ours must be bound to
// exactly the address the connection comes from. Without /proc nothing can
// be shown to be ours, and nothing is served.
bool IsOwnConnection(int client) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(client, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || length != sizeof peer ||
        peer.sin_family != AF_INET) {
        return false;
    }
    std::unique_ptr<DIR, CallRelease<closedir>> fds(::opendir("/proc/self/fd"));
    if (!fds) return false;
    while (const dirent *entry = ::readdir(fds.get())) {
        const std::string_view name(entry->d_name);
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == client) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{};
        length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 && length == sizeof local &&
            SameAddress(local, peer)) {
            return true;
        }
    }
    return false;
}

bool StartsWithCommand(std::string_view line, std::string_view command) {
    if (line.size() < command.size()) return false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != command[i]) return false;
    }
    return true;
}

}  // namespace

CaptureListener::CaptureListener() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    stopRead_.reset(pipeFds[0]);
    stopWrite_.reset(pipeFds[1]);
    thread_ = std::thread([this] { Run(); });
}

CaptureListener::~CaptureListener() { Finish(); }

std::optional<std::string> CaptureListener::Finish() {
    if (thread_.joinable()) {
        stopWrite_.reset();  // wakes the receiver wherever it waits
        thread_.join();
    }
    return message_;
}

void CaptureListener::Run() {
    while (WaitReadable(listener_.get(), stopRead_.get())) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (IsOwnConnection(client.get())) {
            Serve(client.get());
            return;
        }
        // Someone else's: closed before a byte is read or written.
    }
}

void CaptureListener::Serve(int fd) {
    if (!WriteAll(fd, "220 localhost kivosmtp-send capture\r\n")) return;
    std::string pending;  // bytes received and not yet taken as lines
    bool inData = false;
    std::string data;
    char buffer[16384];
    for (;;) {
        std::size_t start = 0;
        std::size_t lineEnd;
        while ((lineEnd = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, lineEnd + 1 - start);
            start = lineEnd + 1;
            std::string reply;
            if (inData) {
                if (line == ".\r\n" || line == ".\n") {
                    message_ = std::move(data);
                    data.clear();
                    inData = false;
                    reply = "250 2.0.0 captured\r\n";
                } else {
                    if (line.starts_with('.')) line.remove_prefix(1);  // undo dot-stuffing
                    data.append(line);
                }
            } else if (StartsWithCommand(line, "EHLO") || StartsWithCommand(line, "HELO")) {
                reply = "250 localhost\r\n";
            } else if (StartsWithCommand(line, "DATA")) {
                inData = true;
                reply = "354 end with <CRLF>.<CRLF>\r\n";
            } else if (StartsWithCommand(line, "QUIT")) {
                WriteAll(fd, "221 2.0.0 bye\r\n");
                return;
            } else {
                reply = "250 2.0.0 ok\r\n";  // MAIL, RCPT, RSET, NOOP
            }
            if (!reply.empty() && !WriteAll(fd, reply)) return;
        }
        pending.erase(0, start);  // once per read, so long messages stay linear
        if (!WaitReadable(fd, stopRead_.get())) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kivosmtp::tool
