// Shared pieces of the send-driver suites: requests that own their texts,
// a callback that records what it was handed, and the aiosmtpd test server
// with the messages it stored.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "detail/driver.h"
#include "detail/raii.h"
#include "detail/tunables.h"
#include "kivosmtp.h"
#include "support/message_bytes.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace drivertest {

inline char *Dup(const char *text) { return text != nullptr ? ::strdup(text) : nullptr; }

// A list of (display name, address) nodes; a null address makes a node
// without szAddress.
inline EMAIL_ACCOUNT *List(std::initializer_list<std::pair<const char *, const char *>> nodes) {
    EMAIL_ACCOUNT *head = nullptr;
    EMAIL_ACCOUNT **tail = &head;
    for (const auto &[name, address] : nodes) {
        auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
        node->szName = Dup(name);
        node->szAddress = Dup(address);
        *tail = node;
        tail = &node->pNext;
    }
    return head;
}

// A request released with KIVOSMTPFreeKIVOSMTP when the test ends.
struct Request {
    KIVOSMTP r{};
    Request() = default;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request() { KIVOSMTPFreeKIVOSMTP(&r); }
    KIVOSMTP *get() { return &r; }
    KIVOSMTP *operator->() { return &r; }
    void Set(char *&field, const char *text) {
        std::free(field);
        field = Dup(text);
    }
};

// One plain message to one recipient on 127.0.0.1:port.
inline void FillSimple(Request &request, int port) {
    request.Set(request->szServer, "127.0.0.1");
    request->port = port;
    request->pFrom = List({{"Sender", "sender@example.test"}});
    request->pTo = List({{"To One", "to1@example.test"}});
    request.Set(request->szSubject, "Driver test");
    request.Set(request->szBody, "Hello.\n");
}

// The record's one attachment: a text body and `path` as base64, in a
// multipart/mixed with a fixed boundary.
inline void AttachRecordFile(Request &request, const std::string &path,
                             const char *boundary = "=_stream-test") {
    request.Set(request->szBodyHeader, "Content-Type: text/plain; charset=utf-8\n");
    request.Set(request->szAttachHeader,
                "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n");
    request.Set(request->szContentType, "multipart/mixed");
    request.Set(request->szBoundary, boundary);
    request.Set(request->szAttachPath, path.c_str());
    request->isAttachBinary = 1;
}

// The base64 of `text`, by Python's encoder rather than the library's (the
// bytes travel in hex: an argument cannot hold a NUL).
inline std::string Base64(const std::string &text) {
    const std::string hex = kivotest::Hex(text);
    std::string output;
    const int status = kivotest::RunCommand(
        {"/usr/bin/python3", "-c",
         "import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode(), end='')", hex},
        &output);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(output.empty());
    return output;
}

// The C callback has no context: it appends to one list per process.
inline std::vector<std::string> &Callbacks() {
    static std::vector<std::string> calls;
    return calls;
}
inline void RecordCallback(const char *text) { Callbacks().emplace_back(text != nullptr ? text : "(null)"); }

// The base of the send suites: no callbacks recorded yet, and a fixed
// name to announce, whatever the test machine is called.
inline constexpr char kClientName[] = "client.example.test";
class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        Callbacks().clear();
        kivosmtp::detail::SetHostNameForTesting(kClientName);
    }
    void TearDown() override { kivosmtp::detail::SetHostNameForTesting(nullptr); }
};

// One message the server stored: its envelope and its raw data.
struct Received {
    std::string mailFrom;
    std::vector<std::string> rcpts;
    std::string helo;
    bool esmtp = false;
    bool tls = false;
    std::string auth;  // "MECHANISM login" after a login, else empty
    std::string emlPath;
    std::string data;
};

struct ServerOptions {
    bool starttls = false;
    bool implicitTls = false;
    bool requireStarttls = false;
    bool authRequireTls = false;
    std::string user, password, tokenFile;
    std::string certFile, keyFile;  // empty: the test CA's server certificate
    int port = 0;
};

// The aiosmtpd test server (tests/peers/smtp_server.py) on loopback.
class SmtpServer {
public:
    explicit SmtpServer(const ServerOptions &options = {}) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", kivotest::SourcePath("tests/peers/smtp_server.py"),
            "--store",          store_.path(),
            "--port",           std::to_string(options.port)};
        if (options.starttls || options.implicitTls) {
            const auto &ca = kivotest::TestCa::Get();
            const bool own = !options.certFile.empty();
            argv.insert(argv.end(), {"--cert", own ? options.certFile : ca.serverCert, "--key",
                                     own ? options.keyFile : ca.serverKey});
        }
        if (options.starttls) argv.emplace_back("--starttls");
        if (options.implicitTls) argv.emplace_back("--implicit-tls");
        if (options.requireStarttls) argv.emplace_back("--require-starttls");
        if (options.authRequireTls) argv.emplace_back("--auth-require-tls");
        if (!options.user.empty())
            argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
        if (!options.tokenFile.empty()) argv.insert(argv.end(), {"--token-file", options.tokenFile});
        peer_ = std::make_unique<kivotest::PeerProcess>(argv);
    }

    bool ready() const { return peer_->ready(); }
    int port() const { return peer_->port(); }
    const std::string &dir() const { return store_.path(); }

    // The stored messages, in the order they arrived.
    std::vector<Received> Messages() const {
        std::vector<std::string> stems;
        for (const auto &entry : std::filesystem::directory_iterator(store_.path())) {
            if (entry.path().extension() == ".env") stems.push_back(entry.path().stem().string());
        }
        std::sort(stems.begin(), stems.end());
        std::vector<Received> out;
        for (const std::string &stem : stems) {
            Received message;
            std::istringstream lines(kivotest::ReadFile(store_.File(stem + ".env")));
            for (std::string line; std::getline(lines, line);) {
                const std::size_t space = line.find(' ');
                const std::string key = line.substr(0, space);
                const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
                if (key == "mail_from") message.mailFrom = value;
                if (key == "rcpt") message.rcpts.push_back(value);
                if (key == "helo") message.helo = value;
                if (key == "esmtp") message.esmtp = value == "1";
                if (key == "tls") message.tls = value == "1";
                if (key == "auth") message.auth = value;
            }
            message.emlPath = store_.File(stem + ".eml");
            message.data = kivotest::ReadFile(message.emlPath);
            out.push_back(std::move(message));
        }
        return out;
    }

    // The lines of auth.log: one per login attempt.
    std::vector<std::string> AuthEvents() const {
        std::vector<std::string> events;
        if (!std::filesystem::exists(store_.File("auth.log"))) return events;
        std::istringstream lines(kivotest::ReadFile(store_.File("auth.log")));
        for (std::string line; std::getline(lines, line);) events.push_back(line);
        return events;
    }

private:
    kivotest::TempDir store_;
    std::unique_ptr<kivotest::PeerProcess> peer_;
};

// A listening socket that no one serves: the test can tell whether the
// client connected at all.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }
    bool Connected() const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }

private:
    kivosmtp::detail::UniqueFd fd_;
    int port_ = 0;
};

// A client that waits for a reply that never comes fails in seconds, not
// minutes, while an instance lives.
class ShortTimeouts {
public:
    ShortTimeouts()
        : replyWait_(std::exchange(kivosmtp::detail::gReplyWait, std::chrono::seconds(5))),
          connect_(std::exchange(kivosmtp::detail::gConnectFirstTimeout, std::chrono::seconds(5))) {}
    ~ShortTimeouts() {
        kivosmtp::detail::gReplyWait = replyWait_;
        kivosmtp::detail::gConnectFirstTimeout = connect_;
    }
    ShortTimeouts(const ShortTimeouts &) = delete;
    ShortTimeouts &operator=(const ShortTimeouts &) = delete;

private:
    std::chrono::milliseconds replyWait_, connect_;
};

}  // namespace drivertest
