// Soak run: 10,000 sends in a row through KIVOSMTPSendEmail, a third each
// in plain text (port 25), with STARTTLS (port 587) and with TLS from the
// first byte (port 465), each transport without a login, with AUTH LOGIN
// and with AUTH PLAIN, against one counting server per transport. Prints
// deliveries, resident memory and open descriptors after the warm-up and at
// 1k, 5k and 10k sends.
//
// Nothing may grow once the warm-up has loaded OpenSSL, the resolver and
// the allocator's arenas: the run exits 1, saying why, when a send fails, a
// delivery is missing or miscounted, or resident memory or descriptors grow
// past a small tolerance. It exits 2 when it cannot run at all.
//
// Port 465 is fixed, so the run takes a private network namespace of its
// own (as root directly, otherwise through a user namespace) and never
// competes with another program for a port.
//
// Run from the build directory: ./bench/smtp_soak [sends]
#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detail/tls.h"
#include "kivosmtp.h"
#include "soak/counting_server.h"
#include "support/namespaces.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using kivobench::CountingServer;
using kivobench::CountingServerOptions;
using kivobench::PeerCounts;
using kivobench::PeerTls;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSends = 10000;
constexpr int kWarmupSends = 300;  // every transport and login a few dozen times
const int kCheckpoints[] = {1000, 5000, 10000};
// After the warm-up the resident set still settles by about a hundred KiB
// while the allocator's caches fill (OpenSSL's live blocks and the live
// heap stay flat); a leak of 100 bytes a send passes this by 5k sends.
constexpr long kRssToleranceKb = 256;
constexpr int kFdTolerance = 0;

int gCallbacks = 0;
std::string gFirstFailure;
void RecordFailure(const char *text) {
    if (gCallbacks++ == 0) gFirstFailure = text != nullptr ? text : "(null)";
}

struct Transport {
    const char *label;
    PeerTls tls;
    int port;
    const char *server;  // a name for STARTTLS (SNI, name check), an address for 465
};
constexpr Transport kTransports[] = {
    {"plain", PeerTls::None, 25, "127.0.0.1"},
    {"STARTTLS", PeerTls::StartTls, 587, "localhost"},
    {"TLS on 465", PeerTls::Implicit, 465, "127.0.0.1"},
};
constexpr int32_t kLogins[] = {AUTH_NONE, AUTH_LOGIN, AUTH_PLAIN};

// The allocator's chunks in use (mallinfo2), for the record: closer to the
// live heap than the resident set, but it also counts the chunks glibc
// parks in its per-thread cache, so it settles during the first thousand
// sends even when nothing leaks. Shown, not judged.
long HeapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

struct Row {
    std::string label;
    int sends;
    long deliveries, rssKb, heapKb, peersRssKb;
    int fds;
    double seconds;
};

}  // namespace

int main(int argc, char **argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : kDefaultSends;
    if (total <= kWarmupSends) {
        std::fprintf(stderr, "usage: %s [sends > %d]\n", argv[0], kWarmupSends);
        return 2;
    }
    if (const std::string step = kivotest::EnterPrivateNetwork(); !step.empty()) {
        std::printf("cannot run: no private network namespace for port 465 (%s: %s)\n", step.c_str(),
                    std::strerror(errno));
        return 2;
    }
    // Points SSL_CERT_FILE at the test authority before the first TLS use:
    // the library trusts the default locations only.
    (void)kivotest::TestCa::Get();
    const kivobench::CountingLog log;

    std::vector<std::unique_ptr<CountingServer>> servers;
    for (const Transport &t : kTransports) {
        CountingServerOptions options;
        options.tls = t.tls;
        options.port = t.port;
        options.user = kivobench::kUser;
        options.password = kivobench::kPassword;
        options.marker = kivobench::kMarker;
        servers.push_back(std::make_unique<CountingServer>(options));
        if (!servers.back()->ready()) {
            std::printf("cannot run: the %s server did not start on port %d\n", t.label, t.port);
            return 2;
        }
    }

    PeerCounts expected[std::size(kTransports)];
    for (PeerCounts &e : expected) e = PeerCounts{0};
    double sendSeconds[std::size(kTransports)] = {};
    int sendsOf[std::size(kTransports)] = {};
    long failedSends = 0, channelLeftOpen = 0, errorQueueLeft = 0;

    std::vector<Row> rows;
    std::vector<std::string> faults;
    const auto measure = [&](const std::string &label, int sends, Clock::time_point start) {
        Row row{label,
                sends,
                0,
                kivobench::SelfRssKb(),
                HeapInUseKb(),
                0,
                kivotest::OpenFdCount(),
                std::chrono::duration<double>(Clock::now() - start).count()};
        for (std::size_t s = 0; s < servers.size(); ++s) {
            const PeerCounts got = servers[s]->Counts();
            const PeerCounts &want = expected[s];
            row.deliveries += std::max(0L, got.messages);
            row.peersRssKb += servers[s]->RssKb();
            if (got.messages != want.messages || got.tls != want.tls || got.login != want.login ||
                got.plain != want.plain || got.marked != want.messages || got.rejected != 0) {
                char text[320];
                std::snprintf(text, sizeof text,
                              "%s server at %d sends: %ld messages (%ld TLS, %ld LOGIN, %ld PLAIN, %ld "
                              "intact, %ld refused logins), expected %ld (%ld TLS, %ld LOGIN, %ld PLAIN)",
                              kTransports[s].label, sends, got.messages, got.tls, got.login, got.plain,
                              got.marked, got.rejected, want.messages, want.tls, want.login, want.plain);
                faults.emplace_back(text);
            }
        }
        std::printf("%-9s %6d %10ld %9ld %9ld %5d %9.1f %12ld\n", row.label.c_str(), row.sends,
                    row.deliveries, row.rssKb, row.heapKb, row.fds, row.seconds, row.peersRssKb);
        std::fflush(stdout);
        rows.push_back(row);
    };

    std::printf(
        "%d sends: plain / STARTTLS / TLS on 465 in turn, each without login, AUTH LOGIN, AUTH PLAIN\n",
        total);
    std::printf("%-9s %6s %10s %9s %9s %5s %9s %12s\n", "point", "sends", "delivered", "RSS KiB", "heap KiB",
                "fds", "wall s", "peers RSS KiB");
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < total; ++i) {
        const std::size_t t = static_cast<std::size_t>(i) % std::size(kTransports);
        const Transport &transport = kTransports[t];
        const int32_t login = kLogins[(i / std::size(kTransports)) % std::size(kLogins)];
        kivobench::Notification request(transport.server, transport.port, login,
                                        transport.tls == PeerTls::None ? 0 : 1);
        const Clock::time_point before = Clock::now();
        const int32_t result = KIVOSMTPSendEmail(request.get(), RecordFailure);
        sendSeconds[t] += std::chrono::duration<double>(Clock::now() - before).count();
        ++sendsOf[t];
        if (result != 0) {
            if (failedSends++ == 0)
                faults.push_back("send " + std::to_string(i) + " (" + transport.label +
                                 ") failed: " + gFirstFailure);
        } else {
            ++expected[t].messages;
            if (transport.tls != PeerTls::None) ++expected[t].tls;
            if (login == AUTH_LOGIN) ++expected[t].login;
            if (login == AUTH_PLAIN) ++expected[t].plain;
        }
        if (kivosmtp::detail::gTLSSession != nullptr || kivosmtp::detail::gTLSContext != nullptr)
            ++channelLeftOpen;
        if (ERR_peek_error() != 0) {
            ++errorQueueLeft;
            ERR_clear_error();  // so the next send is judged on its own
        }

        const int sends = i + 1;
        if (sends == kWarmupSends) measure("warm-up", sends, start);
        if (std::find(std::begin(kCheckpoints), std::end(kCheckpoints), sends) != std::end(kCheckpoints) ||
            sends == total)
            measure(sends % 1000 == 0 ? std::to_string(sends / 1000) + "k" : std::to_string(sends), sends,
                    start);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // this process only: the servers are children not yet reaped
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    std::printf("wall time %.1f s, %.2f ms a send (client CPU %.2f ms a send); mean per send:", wall,
                1000.0 * wall / total, 1000.0 * cpu / total);
    for (std::size_t t = 0; t < std::size(kTransports); ++t)
        std::printf(" %s %.2f ms%s", kTransports[t].label, 1000.0 * sendSeconds[t] / std::max(1, sendsOf[t]),
                    t + 1 < std::size(kTransports) ? "," : "\n");
    std::printf(
        "failed sends %ld, TLS channel left open after %ld sends, OpenSSL error queue left "
        "non-empty after %ld sends, library log: %ld error lines, %ld debug lines\n",
        failedSends, channelLeftOpen, errorQueueLeft, kivobench::CountingLog::errors(),
        kivobench::CountingLog::debugLines());
    if (kivobench::CountingLog::errors() > 0)
        std::printf("first error line: %s\n", kivobench::CountingLog::firstError().c_str());

    if (failedSends > 0) faults.push_back(std::to_string(failedSends) + " sends failed");
    if (channelLeftOpen > 0)
        faults.push_back("the TLS channel stayed set after " + std::to_string(channelLeftOpen) + " sends");
    const Row &warm = rows.front();
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const Row &row = rows[r];
        if (row.rssKb - warm.rssKb > kRssToleranceKb)
            faults.push_back("resident memory grew by " + std::to_string(row.rssKb - warm.rssKb) +
                             " KiB between the warm-up and " + std::to_string(row.sends) +
                             " sends (tolerance " + std::to_string(kRssToleranceKb) + " KiB)");
        if (row.fds - warm.fds > kFdTolerance)
            faults.push_back("open descriptors grew from " + std::to_string(warm.fds) + " to " +
                             std::to_string(row.fds) + " by " + std::to_string(row.sends) + " sends");
    }
    if (rows.back().deliveries != total)
        faults.push_back("delivered " + std::to_string(rows.back().deliveries) + " of " +
                         std::to_string(total));

    if (faults.empty()) {
        std::printf("PASS: every mail delivered; memory and descriptors flat after the warm-up\n");
        return 0;
    }
    for (const std::string &fault : faults) std::printf("FAIL: %s\n", fault.c_str());
    return 1;
}
