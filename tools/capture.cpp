// A one-message SMTP receiver on loopback for --print. It answers every
// command the library's dialogue sends with the code the dialogue expects and
// writes the DATA text to the output as it arrives; it is not a mail server
// and serves one connection.
//
// The text is never held whole (an attachment of 1 GB gives 1.4 GB of it):
// it is read from the connection and written to the output a bounded block
// at a time, so the command's memory does not grow with the message. A write
// that fails (a closed pipe, a full disk) closes the connection at once,
// which ends the library's send instead of leaving it waiting on a receiver
// that no longer reads.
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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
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

// Reads from the connection and writes to the output go in blocks of this
// size: large enough that a long message costs few system calls, small
// enough that the memory held stays flat.
constexpr std::size_t kBlockBytes = 256 * 1024;
// A command line longer than this is not the library's; the connection ends.
constexpr std::size_t kMaxCommandLine = 64 * 1024;

// Writes all of `data` to the output; 0, or the errno of the failure. An
// output left non-blocking by whoever started the command is waited on.
int WriteOut(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
        } else {
            return n < 0 ? errno : EIO;
        }
    }
    return 0;
}

// The DATA text on its way to the output: dot-stuffing undone (RFC 5321
// 4.5.2) and the end-of-data line found, wherever the reads cut the lines.
// The text is gathered in a fixed buffer, written out when it fills and at
// the end of the data.
//
// What is written is what the receiver kept when it took whole lines: every
// line before the one that is just "." (with CRLF or a bare LF), with its
// own line break, one leading "." dropped. So the CRLF that ends the last
// line before "." stays in the text.
class DataSink {
public:
    DataSink(int out, char *buffer) : out_(out), buffer_(buffer) {}

    // Takes bytes of the data; returns how many it took, which is fewer than
    // `length` only when the end-of-data line ended among them (ended() is
    // then true) or a write failed (error() is then not 0).
    std::size_t Take(const char *data, std::size_t length) {
        const char *p = data;
        const char *const end = data + length;
        while (p < end && !ended_ && error_ == 0) {
            switch (at_) {
                case At::LineStart:
                    if (*p == '.') {
                        ++p;
                        at_ = At::Dot;
                    } else {
                        at_ = At::InLine;
                    }
                    break;
                case At::Dot:  // a line's first byte was "."
                    if (*p == '\n') {
                        ++p;
                        ended_ = true;
                    } else if (*p == '\r') {
                        ++p;
                        at_ = At::DotCr;
                    } else {
                        at_ = At::InLine;  // the stuffed "." is dropped, the rest is the line's
                    }
                    break;
                case At::DotCr:  // ".\r" began a line
                    if (*p == '\n') {
                        ++p;
                        ended_ = true;
                    } else {
                        Put("\r", 1);
                        at_ = At::InLine;
                    }
                    break;
                case At::InLine:
                    p = TakeLines(p, end);
                    break;
            }
        }
        return static_cast<std::size_t>(p - data);
    }

    // Writes what the buffer holds; false when a write failed.
    bool Flush() {
        if (error_ == 0 && held_ > 0) error_ = WriteOut(out_, buffer_, held_);
        held_ = 0;
        return error_ == 0;
    }

    bool ended() const { return ended_; }
    int error() const { return error_; }

private:
    enum class At { LineStart, Dot, DotCr, InLine };

    // From inside a line, the run of lines up to the next line that begins
    // with "." (or the end of the bytes), in one piece: base64 lines never
    // begin with ".", so an attachment's block goes out in one copy.
    const char *TakeLines(const char *p, const char *end) {
        const char *q = p;
        for (;;) {
            const void *lineFeed = std::memchr(q, '\n', static_cast<std::size_t>(end - q));
            if (lineFeed == nullptr) {
                q = end;
                break;
            }
            q = static_cast<const char *>(lineFeed) + 1;
            if (q == end || *q == '.') {
                at_ = At::LineStart;
                break;
            }
        }
        Put(p, static_cast<std::size_t>(q - p));
        return q;
    }

    void Put(const char *data, std::size_t length) {
        while (length > 0 && error_ == 0) {
            const std::size_t take = std::min(length, kBlockBytes - held_);
            std::memcpy(buffer_ + held_, data, take);
            held_ += take;
            data += take;
            length -= take;
            if (held_ == kBlockBytes) Flush();
        }
    }

    int out_;
    char *buffer_;  // kBlockBytes
    std::size_t held_ = 0;
    At at_ = At::LineStart;
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace

CaptureListener::CaptureListener(int out)
    : out_(out), readBuffer_(new char[kBlockBytes]), outBuffer_(new char[kBlockBytes]) {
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

CaptureResult CaptureListener::Finish() {
    if (thread_.joinable()) {
        stopWrite_.reset();  // wakes the receiver wherever it waits on the connection
        thread_.join();
    }
    return result_;
}

void CaptureListener::Run() {
    try {
        while (WaitReadable(listener_.get(), stopRead_.get())) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            if (IsOwnConnection(client.get())) {
                Serve(client.get());
                break;
            }
            // Someone else's: closed before a byte is read or written.
        }
    } catch (const std::bad_alloc &) {
        result_.complete = false;
        result_.writeError = ENOMEM;
    }
    // A connection still waiting to be accepted is refused, not left to wait
    // for a greeting that never comes.
    listener_.reset();
}

void CaptureListener::Serve(int fd) {
    if (!WriteAll(fd, "220 localhost kivosmtp-send capture\r\n")) return;
    std::string command;  // the command line read so far
    DataSink data(out_, outBuffer_.get());
    bool inData = false;
    bool taken = false;  // one message; a second could not be told apart from the first
    char *const buffer = readBuffer_.get();
    for (;;) {
        if (!WaitReadable(fd, stopRead_.get())) return;
        const ssize_t n = ::recv(fd, buffer, kBlockBytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // closed by the library: a message cut short is not complete
        const char *p = buffer;
        const char *const end = buffer + n;
        while (p < end) {
            if (inData) {
                p += data.Take(p, static_cast<std::size_t>(end - p));
                if (data.error() != 0) {
                    // Closed with the library's bytes unread, the connection
                    // is reset, and the library's next write or read fails.
                    result_.writeError = data.error();
                    return;
                }
                if (!data.ended()) continue;
                inData = false;
                if (!data.Flush()) {
                    result_.writeError = data.error();
                    return;  // no 250: the text did not all reach the output
                }
                result_.complete = taken = true;
                if (!WriteAll(fd, "250 2.0.0 captured\r\n")) return;
                continue;
            }
            const void *lineFeed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            const char *const stop = lineFeed != nullptr ? static_cast<const char *>(lineFeed) + 1 : end;
            command.append(p, stop);
            p = stop;
            if (lineFeed == nullptr) {
                if (command.size() > kMaxCommandLine) return;
                continue;
            }
            const char *reply;
            if (StartsWithCommand(command, "EHLO") || StartsWithCommand(command, "HELO")) {
                reply = "250 localhost\r\n";
            } else if (StartsWithCommand(command, "DATA")) {
                inData = !taken;
                reply = taken ? "503 5.5.1 one message only\r\n" : "354 end with <CRLF>.<CRLF>\r\n";
            } else if (StartsWithCommand(command, "QUIT")) {
                WriteAll(fd, "221 2.0.0 bye\r\n");
                return;
            } else {
                reply = "250 2.0.0 ok\r\n";  // MAIL, RCPT, RSET, NOOP
            }
            command.clear();
            if (!WriteAll(fd, reply)) return;
        }
    }
}

}  // namespace kivosmtp::tool
