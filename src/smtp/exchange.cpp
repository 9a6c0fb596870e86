// The SMTP exchange engine: every command of a dialogue goes out through
// SendAndRead, every reply comes in through SMTPReadReply (RFC 5321 4.2).
//
// Replies are read one byte at a time from the connection, so nothing after
// the end of a reply is taken from the connection. A reply line is stored up
// to 511 characters; the rest of an overlong line is read and dropped. Lines
// of three characters or fewer do not end a reply (they are continued by the
// next bytes), except a bare three-digit code: RFC 5321 lets the text after
// the code be absent, and some servers send "250\r\n".
#include "detail/exchange.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "detail/conn.h"
#include "detail/connection.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/printable.h"
#include "detail/raii.h"
#include "detail/send_settings.h"
#include "detail/tunables.h"
#include "detail/vector_scrub.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

std::chrono::milliseconds gReplyWait{std::chrono::seconds(300)};
std::chrono::milliseconds gReplyBound{std::chrono::minutes(10)};

namespace {

constexpr const char *kTag = "smtp";
constexpr std::size_t kCommandSize = kMaxCommandLength + 1;
constexpr std::size_t kReplyLineSize = 512;
// A reply keeps this many lines (an EHLO reply has a dozen or two); further
// continuation lines are read and dropped, so an endless reply cannot
// exhaust memory before its time bound ends it.
constexpr std::size_t kMaxReplyLines = 128;
constexpr const char *kReplyTimeout = "Timeout while reading server reply";

// Writes the whole line, resuming short writes. A write that sends nothing
// fails the command with the reason as the last-error text: the reply read
// would otherwise wait out its time-out and blame the server for it.
int32_t WriteLine(Connection &connection, std::string_view line) {
    int32_t failed = 0;
    if (connection.WriteAll(line.data(), line.size(), &failed)) return 0;
    const int error = errno;
    SetLastError("Failed to write command: %s", WriteFailureReason(failed, error));
    CurrentOutcome().connectionLost = true;
    return -1;
}

int32_t SendAndRead(int32_t expected, Connection &connection, std::string_view line, bool credential,
                    Reply *reply = nullptr) {
    if (credential) {
        LogDebug("Write cmd: %s", kMaskedCommand);
    } else {
        LogDebug("Write cmd: %.*s", static_cast<int>(std::min<std::size_t>(line.size(), INT_MAX)),
                 line.data());
    }
    const int32_t written = WriteLine(connection, line);
    // The copy into the kernel or the cipher passed through the vector
    // registers (see vector_scrub.h).
    if (credential) ScrubVectorRegisters();
    if (written == -1) return -1;
    return SMTPReadReply(expected, connection, reply);
}

}  // namespace

int32_t SMTPSendQuit(Connection &connection) {
    constexpr std::string_view kQuit = "QUIT\r\n";
    LogDebug("Write cmd: %.*s", static_cast<int>(kQuit.size()), kQuit.data());
    return WriteLine(connection, kQuit) == -1 ? -1 : 0;
}

namespace {

int32_t FormatAndSend(int32_t expected, Connection &connection, bool credential, Reply *reply,
                      const char *format, va_list args) {
    char command[kCommandSize] = {};
    const int wanted = std::vsnprintf(command, sizeof command, format, args);
    if (credential) ScrubVectorRegisters();
    // A cut command would go out without its line end and leave the server
    // waiting for the rest; the callers refuse such values beforehand.
    if (wanted < 0 || static_cast<std::size_t>(wanted) >= sizeof command) {
        if (credential) OPENSSL_cleanse(command, sizeof command);
        LogErrorAt({kTag, 151}, "Command too long.");
        SetLastError("Failed to write command: it is longer than %zu characters", kMaxCommandLength);
        return -1;
    }
    const int32_t result = SendAndRead(
        expected, connection, std::string_view(command, static_cast<std::size_t>(wanted)), credential, reply);
    // A credential line must not linger on the stack after its use.
    if (credential) OPENSSL_cleanse(command, sizeof command);
    return result;
}

// The reply's code and RFC 3463 status ("250 2.1.5 ok": class, subject and
// detail, each a number) for the send's outcome.
void RecordReply(int32_t code, const char *line) noexcept {
    Outcome &outcome = CurrentOutcome();
    outcome.code = code;
    outcome.smtpReply = true;
    outcome.enhanced.clear();
    const char *p = line + 4;
    if (std::strlen(line) < 4 || (p[0] != '2' && p[0] != '4' && p[0] != '5') || p[1] != '.') return;
    const char *end = p + 2;
    for (int part = 0; part < 2; ++part) {
        const char *digits = end;
        while (std::isdigit(static_cast<unsigned char>(*end)) && end - digits < 3) ++end;
        if (end == digits || (part == 0 && *end != '.')) return;
        if (part == 0) ++end;
    }
    if (*end != '\0' && *end != ' ') return;
    try {
        outcome.enhanced.assign(p, static_cast<std::size_t>(end - p));
    } catch (const std::bad_alloc &) {
    }
}

// The code and the outcome are read from the line on the stack, so a reply
// that cannot be stored for want of memory still counts: a 250 to the end of
// data must never turn into a failure (the caller would send the mail again).
void KeepLine(Reply &reply, const char *line, std::size_t length) noexcept {
    try {
        reply.lines.emplace_back(line, length);
    } catch (const std::bad_alloc &) {
        LogErrorAt({kTag, 217}, "Out of memory; the reply line is not kept.");
    }
}

// A reply that broke off is no reply: the caller sees none.
int32_t ReadFailed(Reply &reply, int32_t readResult, int error) {
    reply = Reply();
    Outcome &outcome = CurrentOutcome();
    outcome.code = 0;
    outcome.enhanced.clear();
    outcome.replyRefused = false;
    // A read that ran into the socket's time-out, or the whole-reply bound,
    // is a time-out; an end of stream or a reset is a lost connection.
    const bool timedOut = readResult == 1 || (readResult < 0 && (error == EAGAIN || error == EWOULDBLOCK));
    (timedOut ? outcome.timedOut : outcome.connectionLost) = true;
    LogErrorAt({kTag, 228}, "Timeout while reading server reply.");
    SetLastError("%s", kReplyTimeout);
    return -1;
}

bool IsBareCode(const char *line) {
    return std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2]));
}

// The leading decimal number of a line, read as "%d " would, but with an
// out-of-range number counted as no number.
bool ParseCode(const char *line, int32_t *code) {
    const char *p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' && std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
    const char *end = p + std::strlen(p);
    const auto result = std::from_chars(p, end, *code);
    return result.ec == std::errc();
}

// Waits up to the reply wait for the first bytes of a reply; false with the
// failure logged (and, for the time-out, the last-error text set). Over TLS,
// records without application data (TLS 1.3 session tickets arrive right
// after the handshake) make the socket readable without starting a reply:
// they are taken in and the wait goes on with the time that is left, instead
// of leaving the reply to a read bounded only by the socket's shorter time-out.
bool WaitForReply(Connection &connection) {
    using Clock = std::chrono::steady_clock;
    // A fresh instance per reply, level-triggered: after taking in records
    // without data, the next wait must see the socket as it is then.
    const UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) {
        LogError("[KIVOSMTP] Failed to create epoll fd %s", std::strerror(errno));
        SetLastError("Failed to wait for the server reply: %s", std::strerror(errno));
        return false;
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = connection.fd();
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, connection.fd(), &interest) != 0) {
        LogError("[KIVOSMTP] Failed to register fd %d to epoll", connection.fd());
        SetLastError("Failed to wait for the server reply: %s", std::strerror(errno));
        return false;
    }
    const Clock::time_point deadline = Clock::now() + connection.replyWait();
    // Bytes the TLS session has already decrypted are not in the socket.
    while (!connection.HasBufferedBytes()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        epoll_event event{};
        const int ready = left.count() <= 0
                              ? 0
                              : ::epoll_wait(poller.get(), &event, 1,
                                             static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready == 0) {
            LogError("[KIVOSMTP] Timeout while reading SMTP server response");
            SetLastError("%s", kReplyTimeout);
            CurrentOutcome().timedOut = true;
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            LogError("[KIVOSMTP] Failed to wait SMTP server response");
            SetLastError("Failed to wait for the server reply: %s", std::strerror(errno));
            return false;
        }
        if (connection.TakeNonDataRecords()) break;
    }
    return true;
}

}  // namespace

const std::string &Reply::last() const {
    static const std::string none;
    return lines.empty() ? none : lines.back();
}

int32_t SMTPCommand(int32_t expected, Connection &connection, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = FormatAndSend(expected, connection, false, nullptr, format, args);
    va_end(args);
    return result;
}

int32_t SMTPCommandReply(int32_t expected, Connection &connection, Reply *reply, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = FormatAndSend(expected, connection, false, reply, format, args);
    va_end(args);
    return result;
}

int32_t SMTPCredentialCommand(int32_t expected, Connection &connection, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = FormatAndSend(expected, connection, true, nullptr, format, args);
    va_end(args);
    return result;
}

int32_t SMTPSendLine(int32_t expected, Connection &connection, const char *line, std::size_t length,
                     bool credential, Reply *reply) {
    if (line == nullptr) {
        LogErrorAt({kTag, 150}, "Bad parameter.");
        return -1;
    }
    return SendAndRead(expected, connection, std::string_view(line, length), credential, reply);
}

int32_t SMTPCommand(int32_t expected, int fd, const char *format, ...) {
    Connection channel = ProcessChannel(fd);
    va_list args;
    va_start(args, format);
    const int32_t result = FormatAndSend(expected, channel, false, nullptr, format, args);
    va_end(args);
    return result;
}

int32_t SMTPCredentialCommand(int32_t expected, int fd, const char *format, ...) {
    Connection channel = ProcessChannel(fd);
    va_list args;
    va_start(args, format);
    const int32_t result = FormatAndSend(expected, channel, true, nullptr, format, args);
    va_end(args);
    return result;
}

int32_t SMTPSendLine(int32_t expected, int fd, const char *line, std::size_t length, bool credential,
                     Reply *reply) {
    Connection channel = ProcessChannel(fd);
    return SMTPSendLine(expected, channel, line, length, credential, reply);
}

int32_t SMTPReadReply(int32_t expected, int fd, Reply *reply) {
    Connection channel = ProcessChannel(fd);
    return SMTPReadReply(expected, channel, reply);
}

int32_t SMTPReadReply(int32_t expected, Connection &connection, Reply *reply) {
    using Clock = std::chrono::steady_clock;
    Reply local;
    Reply &out = reply != nullptr ? *reply : local;
    out = Reply();
    const Clock::time_point deadline = Clock::now() + connection.replyBound();
    char line[kReplyLineSize] = {};

    if (!WaitForReply(connection)) return -1;

    // i is the write position in the current line. A reply that never ends
    // (a trickle of bytes, endless continuation lines) is cut off at the
    // deadline; each read is bounded by the socket's receive time-out.
    std::size_t i = 0;
    while (true) {
        char byte = 0;
        if (Clock::now() >= deadline) return ReadFailed(out, 1, 0);
        errno = 0;
        if (const int32_t got = connection.ReadByte(&byte); got != 1) return ReadFailed(out, got, errno);
        if (byte == '\0') continue;
        // Stored printable: the line reaches the log, the last-error text and
        // through it the caller's callback and terminal.
        line[i] =
            byte == '\r' || byte == '\n' || IsPrintableAscii(static_cast<unsigned char>(byte)) ? byte : '?';
        if (byte == '\r') {
            char next = 0;
            connection.ReadByte(&next);  // a failure shows at the next read
            if (next != '\n') LogErrorAt({kTag, 189}, "SMTP response has incorrect line termination.");
        } else if (byte != '\n') {
            if (i < kReplyLineSize - 1) ++i;
            continue;
        }
        line[i] = '\0';
        if (i < 3 || (i == 3 && !IsBareCode(line))) continue;  // the next bytes continue it
        LogDebug("response: %s\n", line);
        const bool continued = line[3] == '-';
        if (!continued || out.lines.size() < kMaxReplyLines - 1) KeepLine(out, line, i);
        if (continued) {
            i = 0;
            continue;
        }
        break;
    }

    int32_t code = 0;
    const bool parsed = ParseCode(line, &code);
    out.code = parsed ? code : 0;
    RecordReply(out.code, line);
    const bool wanted = (parsed && code == expected) || (expected == 0 && line[0] == '2');
    CurrentOutcome().replyRefused = !wanted;
    if (wanted) return 0;
    LogErrorAt({kTag, 216},
               "Error occured while sending email. The mail server responded error message: %s. "
               "(require: %d)",
               line, expected);
    SetLastError("%s", line);
    return -1;
}

}  // namespace kivosmtp::detail
