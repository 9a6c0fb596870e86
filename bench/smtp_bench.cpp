// Whole SMTP sends through KIVOSMTPSendEmail against the counting server on
// loopback (bench/soak_server.py, one Python process per server):
//  - one 1 KB notification with STARTTLS and AUTH LOGIN, timed send by send
//    (median, 10th and 90th percentile);
//  - 400 mails from one thread, and spread over 8 threads: plain text, and
//    STARTTLS with AUTH LOGIN and display names.
// Every benchmark checks with the server that each mail arrived.
//
// Run from the build directory: ./bench/smtp_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "kivosmtp.h"
#include "soak/counting_server.h"
#include "support/test_ca.h"

namespace {

using kivobench::CountingServer;
using kivobench::CountingServerOptions;
using kivobench::PeerCounts;
using kivobench::PeerTls;
using Clock = std::chrono::steady_clock;

constexpr int kPlainServers = 8;
constexpr int kMailsPerRound = 400;

struct Peers {
    std::unique_ptr<CountingServer> startTls;
    std::vector<std::unique_ptr<CountingServer>> plain;
    std::vector<std::unique_ptr<CountingServer>> tls;  // STARTTLS with logins, for the threads
};
Peers *gPeers = nullptr;
bool gFailed = false;  // a skipped benchmark fails the run

void Fail(benchmark::State &state, const char *why) {
    gFailed = true;
    state.SkipWithError(why);
}

double Percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5)];
}

void BM_StartTlsLogin1KbNotification(benchmark::State &state) {
    CountingServer &server = *gPeers->startTls;
    const PeerCounts before = server.Counts();
    std::vector<double> millis;
    millis.reserve(static_cast<std::size_t>(state.max_iterations));
    long failures = 0;
    for (auto _ : state) {
        kivobench::Notification request("localhost", server.port(), AUTH_LOGIN, 1);
        const Clock::time_point start = Clock::now();
        if (KIVOSMTPSendEmail(request.get(), nullptr) != 0) ++failures;
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const PeerCounts after = server.Counts();
    const long sent = static_cast<long>(state.iterations());
    if (failures != 0 || after.messages - before.messages != sent || after.tls - before.tls != sent ||
        after.login - before.login != sent || after.marked - before.marked != sent) {
        Fail(state, "a notification failed or did not arrive over TLS after AUTH LOGIN");
        return;
    }
    state.counters["median_ms"] = Percentile(millis, 0.5);
    state.counters["p10_ms"] = Percentile(millis, 0.1);
    state.counters["p90_ms"] = Percentile(millis, 0.9);
    state.counters["bytes_per_mail"] =
        static_cast<double>(after.bytes - before.bytes) / static_cast<double>(sent);
}
BENCHMARK(BM_StartTlsLogin1KbNotification)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// 400 mails over 1 or 8 threads. Each send has its own connection and TLS
// session, so the threads share nothing but the trust store; mail m goes to
// server m % 8, so that eight threads have one server each and one thread
// takes them in turn (a single Python server would be the limit).
long Delivered(const std::vector<std::unique_ptr<CountingServer>> &servers) {
    long sum = 0;
    for (const auto &server : servers) sum += server->Counts().messages;
    return sum;
}

void Send400(benchmark::State &state, const std::vector<std::unique_ptr<CountingServer>> &servers, bool tls) {
    const int threads = static_cast<int>(state.range(0));
    const long before = Delivered(servers);
    std::atomic<long> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, threads, tls, &servers, &failures] {
                for (int m = t; m < kMailsPerRound; m += threads) {
                    const CountingServer &server = *servers[static_cast<std::size_t>(m % kPlainServers)];
                    kivobench::Notification request(tls ? "localhost" : "127.0.0.1", server.port(),
                                                    tls ? AUTH_LOGIN : AUTH_NONE, tls ? 1 : 0, tls);
                    if (KIVOSMTPSendEmail(request.get(), nullptr) != 0) ++failures;
                }
            });
        }
        for (std::thread &worker : workers) worker.join();
    }
    const long mails = kMailsPerRound * static_cast<long>(state.iterations());
    if (failures.load() != 0 || Delivered(servers) - before != mails) {
        Fail(state, "a mail failed or did not arrive");
        return;
    }
    state.counters["mails_per_s"] =
        benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
}

void BM_StartTlsLogin400Mails(benchmark::State &state) { Send400(state, gPeers->tls, true); }
BENCHMARK(BM_StartTlsLogin400Mails)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Plain400Mails(benchmark::State &state) { Send400(state, gPeers->plain, false); }
BENCHMARK(BM_Plain400Mails)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Points SSL_CERT_FILE at the test authority before the first TLS use.
    (void)kivotest::TestCa::Get();
    const kivobench::CountingLog log;  // a dialogue's debug lines stay out of the system log

    Peers peers;
    CountingServerOptions tls;
    tls.tls = PeerTls::StartTls;
    tls.user = kivobench::kUser;
    tls.password = kivobench::kPassword;
    tls.marker = kivobench::kMarker;
    peers.startTls = std::make_unique<CountingServer>(tls);
    bool ready = peers.startTls->ready();
    for (int i = 0; i < kPlainServers; ++i) {
        peers.plain.push_back(std::make_unique<CountingServer>(CountingServerOptions{}));
        peers.tls.push_back(std::make_unique<CountingServer>(tls));
        ready = ready && peers.plain.back()->ready() && peers.tls.back()->ready();
    }
    if (!ready) {
        std::fprintf(stderr, "the SMTP servers did not start\n");
        return 2;
    }
    gPeers = &peers;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gPeers = nullptr;
    if (kivobench::CountingLog::errors() > 0)
        std::fprintf(stderr, "library error lines: %ld, the first: %s\n", kivobench::CountingLog::errors(),
                     kivobench::CountingLog::firstError().c_str());
    return gFailed ? 1 : 0;
}
