// A whole KIVOSMTPSendEmail dialogue against a server whose every byte comes
// from the input.
//
// Input: the first byte, modulo 8, picks one of the fixed requests of
// MakeVariants (the committed seeds use the digits '0' to '7'):
//   0 plain, HELO          1 AUTH LOGIN, To/Cc/Bcc   2 AUTH PLAIN
//   3 AUTH XOAUTH2         4 STARTTLS and AUTH LOGIN
//   5 the recipient "me@example.com> RET=FULL ENVID=x"
//   6 a sender of 1010 characters   7 a recipient of 1100 characters
// The rest is the server's side, cut into chunks at "\n@@\n". A server
// thread on a loopback listener sends chunk 0 as the greeting and one more
// chunk after each line the client sends (after DATA, after the whole
// message); it also sends the next chunk when the client has been quiet for
// a moment, as the client is then waiting for the rest of a reply. After the
// last chunk it shuts its side down and reads what the client still sends.
//
// Invariants:
// - the result is 0 or -1; on -1 the callback ran exactly once with a
//   non-empty NUL-terminated text, on 0 it did not run;
// - the last-error text never holds a byte below 0x20 or 0x7f: server text
//   reaches callers and terminals;
// - no descriptor is left open once the send and the server are done;
// - every command reaches the server as one line ending in CRLF, with no
//   other control byte; MAIL FROM and RCPT TO carry exactly "<address>" with
//   no angle bracket inside (anything after it would be ESMTP parameters);
// - a send that reports success delivered one whole message.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detail/last_error.h"
#include "detail/raii.h"
#include "detail/tunables.h"
#include "fuzz_support.h"
#include "kivosmtp.h"

namespace {

using namespace std::chrono_literals;
using kivofuzz::Shown;
using kivosmtp::detail::gszLastError;
using kivosmtp::detail::kLastErrorSize;
using kivosmtp::detail::UniqueFd;

constexpr std::string_view kSeparator = "\n@@\n";
// The client is taken to wait for more of a reply after this much silence.
constexpr int kQuietMs = 5;
// After its last chunk the server waits this long for the client to hang
// up; the client's own time limits (shortened below) are far shorter.
constexpr int kHangUpLimitMs = 10000;

struct Variant {
    int32_t authType = AUTH_NONE;
    int32_t useSSL = 0;
    std::string from = "Sender <sender@example.test>";
    std::string to = "to@example.test";
    std::string cc;
    std::string bcc;
    const char *user = nullptr;
    const char *password = nullptr;
};

std::vector<Variant> gVariants;
UniqueFd gListener;
UniqueFd gStop;  // eventfd, raised once the send has returned
uint16_t gPort = 0;
bool gVerbose = false;  // KIVOSMTP_FUZZ_VERBOSE=1: one line per input on what happened

// What the callback saw.
int gCalls = 0;
bool gCallbackTextTerminated = false;
std::string gCallbackText;

void OnError(const char *text) {
    ++gCalls;
    if (text == nullptr) return;
    const void *end = std::memchr(text, '\0', kLastErrorSize);
    gCallbackTextTerminated = end != nullptr;
    if (end != nullptr) gCallbackText.assign(text, static_cast<const char *>(end));
}

std::string LongAddress(std::size_t length) {
    const std::string domain = "@example.test";
    return std::string(length - domain.size(), 'x') + domain;
}

void MakeVariants() {
    Variant plain;
    gVariants.push_back(plain);

    Variant login;
    login.authType = AUTH_LOGIN;
    login.to = "\"To One\" <to1@example.test>, to2@example.test";
    login.cc = "Copy <cc@example.test>";
    login.bcc = "bcc@example.test";
    login.user = "user@example.test";
    login.password = "secret password";
    gVariants.push_back(login);

    Variant plainAuth = login;
    plainAuth.authType = AUTH_PLAIN;
    gVariants.push_back(plainAuth);

    Variant xoauth2 = login;
    xoauth2.authType = AUTH_XOAUTH2;
    xoauth2.password = "ya29.a0AfH6SMBx-token";
    gVariants.push_back(xoauth2);

    Variant startTls = login;
    startTls.useSSL = 1;
    gVariants.push_back(startTls);

    // A recipient that would add ESMTP parameters to RCPT TO.
    Variant parameters;
    parameters.to = "me@example.com> RET=FULL ENVID=x, to@example.test";
    gVariants.push_back(parameters);

    // MAIL FROM:<...> of 1024 bytes and a RCPT TO far over 1023: neither may
    // reach the server cut, without its line end.
    Variant longSender;
    longSender.from = LongAddress(1010);
    gVariants.push_back(longSender);

    Variant longRecipient;
    longRecipient.to = LongAddress(1100) + ", to@example.test";
    gVariants.push_back(longRecipient);
}

// The request a caller would build: address lists through the parser.
struct Request {
    KIVOSMTP r{};
    explicit Request(const Variant &v) {
        r.szServer = strdup("127.0.0.1");
        r.port = gPort;
        r.authType = v.authType;
        r.useSSL = v.useSSL;
        if (v.user != nullptr) r.szUser = strdup(v.user);
        if (v.password != nullptr) r.szPassword = strdup(v.password);
        r.pFrom = KIVOSMTPParseEmail(v.from.c_str());
        r.pTo = v.to.empty() ? nullptr : KIVOSMTPParseEmail(v.to.c_str());
        r.pCc = v.cc.empty() ? nullptr : KIVOSMTPParseEmail(v.cc.c_str());
        r.pBcc = v.bcc.empty() ? nullptr : KIVOSMTPParseEmail(v.bcc.c_str());
        r.szSubject = strdup("Fuzz");
        // Lines that start with a dot exercise the transparency of DATA.
        r.szBody = strdup("Hello.\n.\n..two dots\n.leading dot\nlast line");
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request() { KIVOSMTPFreeKIVOSMTP(&r); }
};

int CountOpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) std::abort();
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

std::vector<std::string_view> SplitChunks(std::string_view script) {
    std::vector<std::string_view> chunks;
    while (true) {
        const void *at = memmem(script.data(), script.size(), kSeparator.data(), kSeparator.size());
        if (at == nullptr) break;
        const auto length = static_cast<std::size_t>(static_cast<const char *>(at) - script.data());
        chunks.push_back(script.substr(0, length));
        script.remove_prefix(length + kSeparator.size());
    }
    chunks.push_back(script);
    return chunks;
}

// What the server learnt, read by the main thread after the join.
struct ServerReport {
    bool connected = false;
    bool cleanHangUp = false;  // the client closed with a FIN, not a reset
    int messages = 0;          // whole DATA transfers received
};

class ScriptedServer {
public:
    ScriptedServer(int fd, const std::vector<std::string_view> &chunks, ServerReport &report)
        : fd_(fd), chunks_(chunks), report_(report) {}

    void Run() {
        SendNextChunk();  // the greeting
        while (true) {
            while (TakeUnit()) SendNextChunk();
            const bool more = next_ < chunks_.size();
            if (ReadSome(more ? kQuietMs : kHangUpLimitMs)) continue;
            if (gone_) break;
            KIVOFUZZ_CHECK(more, "the client kept the connection %d ms after the server's last byte",
                           kHangUpLimitMs);
            SendNextChunk();  // the client waits for the rest of a reply
        }
        if (report_.cleanHangUp && mode_ == Mode::Command) {
            KIVOFUZZ_CHECK(pending_.empty(), "the client hung up after a command without its line end: [%s]",
                           Shown(pending_).c_str());
        }
    }

private:
    enum class Mode { Command, Data, Tls };

    void SendNextChunk() {
        if (next_ >= chunks_.size()) return;
        std::string_view chunk = chunks_[next_++];
        while (!chunk.empty() && writable_) {
            const ssize_t sent = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;  // libFuzzer's time-out alarm
            if (sent <= 0) {
                writable_ = false;  // the client is gone; its bytes are still read
                break;
            }
            chunk.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (next_ == chunks_.size()) ::shutdown(fd_, SHUT_WR);
    }

    // Waits up to `ms` for client bytes; false when none came. libFuzzer's
    // time-out alarm interrupts the waits; it must not end them early.
    bool ReadSome(int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                pending_.append(buffer, static_cast<std::size_t>(got));
                return true;
            }
            gone_ = true;
            report_.cleanHangUp = got == 0;
            return false;
        }
    }

    // Takes one whole unit of the current mode from the pending bytes and
    // checks it; false when none is complete yet.
    bool TakeUnit() {
        switch (mode_) {
            case Mode::Tls:
                // Handshake bytes: every arrival is answered with the next chunk.
                if (pending_.empty()) return false;
                pending_.clear();
                return true;
            case Mode::Data: {
                const std::size_t end = pending_.find("\r\n.\r\n");
                if (end == std::string::npos) return false;
                CheckMessage(std::string_view(pending_).substr(0, end + 2));
                pending_.erase(0, end + 5);
                ++report_.messages;
                mode_ = Mode::Command;
                return true;
            }
            case Mode::Command: {
                const std::size_t end = pending_.find('\n');
                if (end == std::string::npos) return false;
                const std::string line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                CheckCommand(line);
                if (line == "DATA\r\n") mode_ = Mode::Data;
                if (line == "STARTTLS\r\n") mode_ = Mode::Tls;
                return true;
            }
        }
        return false;
    }

    static void CheckCommand(std::string_view line) {
        KIVOFUZZ_CHECK(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n",
                       "a command without CRLF: [%s]", Shown(line).c_str());
        const std::string_view text = line.substr(0, line.size() - 2);
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            KIVOFUZZ_CHECK(byte >= 0x20 && byte != 0x7f, "a control byte 0x%02x inside the command [%s]",
                           byte, Shown(line).c_str());
        }
        for (const std::string_view verb : {std::string_view("MAIL FROM:"), std::string_view("RCPT TO:")}) {
            if (!text.starts_with(verb)) continue;
            const std::string_view path = text.substr(verb.size());
            const bool framed = path.size() >= 2 && path.front() == '<' && path.back() == '>' &&
                                path.substr(1, path.size() - 2).find_first_of("<>") == std::string_view::npos;
            KIVOFUZZ_CHECK(framed, "an envelope command that is not VERB:<address>: [%s]",
                           Shown(line).c_str());
        }
    }

    static void CheckMessage(std::string_view message) {
        for (std::size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '\n') {
                KIVOFUZZ_CHECK(i > 0 && message[i - 1] == '\r', "a bare LF in the message at %zu", i);
            } else if (message[i] == '\r') {
                KIVOFUZZ_CHECK(i + 1 < message.size() && message[i + 1] == '\n',
                               "a bare CR in the message at %zu", i);
            }
        }
    }

    const int fd_;
    const std::vector<std::string_view> &chunks_;
    ServerReport &report_;
    std::size_t next_ = 0;
    Mode mode_ = Mode::Command;
    std::string pending_;
    bool writable_ = true;
    bool gone_ = false;
};

// Serves one connection, or returns when the send ends without one.
void Serve(const std::vector<std::string_view> &chunks, ServerReport &report) {
    pollfd waits[2] = {{gListener.get(), POLLIN, 0}, {gStop.get(), POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0) {
        if (errno != EINTR) std::abort();
    }
    if (!(waits[0].revents & POLLIN)) return;
    int accepted;
    do {
        accepted = ::accept4(gListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    const UniqueFd connection(accepted);
    if (!connection) return;
    report.connected = true;
    ScriptedServer(connection.get(), chunks, report).Run();
}

struct Outcome {
    int32_t result;
    ServerReport server;
};

Outcome RunDialogue(const Variant &variant, const std::vector<std::string_view> &chunks) {
    ServerReport report;
    std::thread server(Serve, std::cref(chunks), std::ref(report));
    int32_t result;
    {
        Request request(variant);
        result = KIVOSMTPSendEmail(&request.r, OnError);
    }
    const uint64_t one = 1;
    while (::write(gStop.get(), &one, sizeof one) != sizeof one) {
        if (errno != EINTR) std::abort();
    }
    server.join();
    uint64_t count = 0;
    while (::read(gStop.get(), &count, sizeof count) != sizeof count) {
        if (errno != EINTR) std::abort();
    }
    // A connection the server never took (it saw the stop first) must not
    // be served to the next input.
    while (true) {
        const int stale = ::accept4(gListener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (stale < 0) break;
        ::close(stale);
    }
    return {result, report};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kivofuzz::QuietLog();
    const char *verbose = std::getenv("KIVOSMTP_FUZZ_VERBOSE");
    gVerbose = verbose != nullptr && std::strcmp(verbose, "1") == 0;
    // Milliseconds instead of minutes: a reply that never completes costs
    // one short wait, and a run stays far inside libFuzzer's time-out.
    kivosmtp::detail::gConnectFirstTimeout = 100ms;
    kivosmtp::detail::gConnectRetryTimeout = 100ms;
    kivosmtp::detail::gReplyWait = 50ms;
    kivosmtp::detail::gReplyBound = 100ms;
    // No handshake here ever gets as far as a certificate, and loading the
    // system's whole trust bundle for every STARTTLS input would take most
    // of the run's time.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);

    gListener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!gListener || ::bind(gListener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(gListener.get(), 16) != 0 ||
        ::getsockname(gListener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::abort();
    }
    gPort = ntohs(address.sin_port);
    gStop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!gStop) std::abort();

    MakeVariants();
    // One send of each kind first: what a library opens once per process
    // (TLS tables, resolver configuration) is not a descriptor left behind.
    const std::vector<std::string_view> greetingOnly = {"220 warm-up\r\n"};
    for (const Variant &variant : gVariants) RunDialogue(variant, greetingOnly);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Variant &variant = gVariants[data[0] % gVariants.size()];
    const std::vector<std::string_view> chunks =
        SplitChunks(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));

    // Each input starts from an empty last-error text, so that a failure
    // without a reason of its own is not hidden by an earlier input's reason.
    std::memset(gszLastError, 0, kLastErrorSize);
    gCalls = 0;
    gCallbackTextTerminated = false;
    gCallbackText.clear();
    const int before = CountOpenDescriptors();
    const Outcome outcome = RunDialogue(variant, chunks);
    const int after = CountOpenDescriptors();

    if (gVerbose) {
        std::fprintf(stderr, "variant %d: result %d, callback %d time(s) [%s], server: %s, %d message(s)\n",
                     data[0] % static_cast<int>(gVariants.size()), outcome.result, gCalls,
                     Shown(gCallbackText).c_str(), outcome.server.connected ? "connected" : "not connected",
                     outcome.server.messages);
    }
    KIVOFUZZ_CHECK(outcome.result == 0 || outcome.result == -1, "KIVOSMTPSendEmail returned %d",
                   outcome.result);
    if (outcome.result == 0) {
        KIVOFUZZ_CHECK(gCalls == 0, "a successful send called the error callback %d times", gCalls);
        KIVOFUZZ_CHECK(outcome.server.messages == 1 || !outcome.server.cleanHangUp,
                       "a successful send delivered %d whole messages", outcome.server.messages);
    } else {
        KIVOFUZZ_CHECK(gCalls == 1, "a failed send called the error callback %d times", gCalls);
        KIVOFUZZ_CHECK(gCallbackTextTerminated, "the callback text has no NUL within %zu bytes",
                       kLastErrorSize);
        KIVOFUZZ_CHECK(!gCallbackText.empty(), "a failed send gave the callback an empty reason");
    }
    const void *end = std::memchr(gszLastError, '\0', kLastErrorSize);
    KIVOFUZZ_CHECK(end != nullptr, "the last-error text has no NUL");
    for (const char *p = gszLastError; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        KIVOFUZZ_CHECK(byte >= 0x20 && byte != 0x7f, "the last-error text holds the byte 0x%02x: [%s]", byte,
                       Shown(gszLastError).c_str());
    }
    KIVOFUZZ_CHECK(after == before, "%d descriptors before the send, %d after", before, after);
    return 0;
}
