// Pieces shared by the SMTP benchmarks: the counting SMTP server
// (bench/soak_server.py) and what it counted, a 1 KB notification request
// that owns its texts, a log sink that counts lines instead of keeping them,
// and the process's resident memory and descriptors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "detail/log.h"
#include "kivosmtp.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace kivobench {

enum class PeerTls { None, StartTls, Implicit };

struct CountingServerOptions {
    PeerTls tls = PeerTls::None;
    int port = 0;  // 0: a free one
    std::string user, password;
    std::string marker;  // counted as "marked" when a message holds it
};

// What the server counted; messages < 0 when the counts file was unreadable.
struct PeerCounts {
    long messages = -1, tls = 0, login = 0, plain = 0, marked = 0, bytes = 0, rejected = 0;
};

class CountingServer {
public:
    explicit CountingServer(const CountingServerOptions &options) {
        std::vector<std::string> argv = {"/usr/bin/python3", kivotest::SourcePath("bench/soak_server.py"),
                                         "--store",          dir_.path(),
                                         "--port",           std::to_string(options.port)};
        if (options.tls != PeerTls::None) {
            const kivotest::TestCa &ca = kivotest::TestCa::Get();
            argv.insert(argv.end(), {"--cert", ca.serverCert, "--key", ca.serverKey,
                                     options.tls == PeerTls::StartTls ? "--starttls" : "--implicit-tls"});
        }
        if (!options.user.empty())
            argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
        if (!options.marker.empty()) argv.insert(argv.end(), {"--marker", options.marker});
        peer_ = std::make_unique<kivotest::PeerProcess>(argv);
    }

    bool ready() const { return peer_->ready(); }
    int port() const { return peer_->port(); }

    PeerCounts Counts() const {
        std::map<std::string, long> values;
        std::istringstream lines(kivotest::ReadFile(dir_.File("counts")));
        for (std::string key; lines >> key;) lines >> values[key];
        PeerCounts c;
        if (values.count("messages") == 0) return c;
        c.messages = values["messages"];
        c.tls = values["tls"];
        c.login = values["auth-LOGIN"];
        c.plain = values["auth-PLAIN"];
        c.marked = values["marked"];
        c.bytes = values["bytes"];
        c.rejected = values["rejected"];
        return c;
    }

    // The server's own resident memory, for the record.
    long RssKb() const { return StatusKb("/proc/" + std::to_string(peer_->pid()) + "/status", "VmRSS:"); }

    static long StatusKb(const std::string &path, const char *field) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
        return -1;
    }

private:
    kivotest::TempDir dir_;
    std::unique_ptr<kivotest::PeerProcess> peer_;
};

inline long SelfRssKb() { return CountingServer::StatusKb("/proc/self/status", "VmRSS:"); }

// The library logs every command at debug level; keeping ten thousand
// dialogues (or sending them to the system log) would be the growth we look
// for. Only counts, and the first error line for the report.
class CountingLog {
public:
    CountingLog() { kivosmtp::detail::SetLogSink(Sink); }
    ~CountingLog() { kivosmtp::detail::SetLogSink(nullptr); }
    CountingLog(const CountingLog &) = delete;
    CountingLog &operator=(const CountingLog &) = delete;

    static long errors() { return errors_.load(); }
    static long debugLines() { return debug_.load(); }
    static std::string firstError() { return firstError_; }

private:
    static void Sink(int priority, const char *line) {
        if (priority != LOG_ERR) {
            ++debug_;
            return;
        }
        if (errors_++ == 0) firstError_ = line;  // a race here only ever picks one of the first lines
    }
    static inline std::atomic<long> errors_{0}, debug_{0};
    static inline std::string firstError_;
};

constexpr char kUser[] = "bench.user";
constexpr char kPassword[] = "Pa55-word";
constexpr char kMarker[] = "-- end of the nightly notification --";

// A notification of about 1 KB (headers and body) from one sender to one
// recipient, released with KIVOSMTPFreeKIVOSMTP. Without display names the
// headers need no encoded words, whose base64 goes through the library's
// process-wide result buffer.
class Notification {
public:
    Notification(const char *server, int port, int32_t authType, int32_t useSSL, bool displayNames = true) {
        r_.szServer = ::strdup(server);
        r_.port = port;
        r_.authType = authType;
        r_.useSSL = useSSL;
        if (authType != AUTH_NONE) {
            r_.szUser = ::strdup(kUser);
            r_.szPassword = ::strdup(kPassword);
        }
        r_.pFrom = Account(displayNames ? "Build Robot" : nullptr, "robot@example.test");
        r_.pTo = Account(displayNames ? "On Call" : nullptr, "oncall@example.test");
        r_.szSubject = ::strdup("Nightly build: 1287 passed, 0 failed");
        std::string body = "The nightly build finished.\n\n";
        while (body.size() < 900) body += "step ok: compile, link, unit tests, packaging, upload\n";
        body += kMarker;
        body += '\n';
        r_.szBody = ::strdup(body.c_str());
    }
    ~Notification() { KIVOSMTPFreeKIVOSMTP(&r_); }
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;
    KIVOSMTP *get() { return &r_; }

private:
    static EMAIL_ACCOUNT *Account(const char *name, const char *address) {
        auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
        node->szName = name != nullptr ? ::strdup(name) : nullptr;
        node->szAddress = ::strdup(address);
        return node;
    }
    KIVOSMTP r_{};
};

}  // namespace kivobench
