// The DATA writer on a loopback connection: throughput for a large message
// without dotted lines (written straight from the text) and with every line
// dotted (gathered through the writer's fixed buffer), and how much the
// process grows beyond the message itself while writing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "detail/conn.h"
#include "detail/driver.h"
#include "detail/raii.h"
#include "support/tcp_pair.h"

namespace {

long MaxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A message of `size` bytes in 76-character lines, each beginning with "."
// when `dotted`.
std::string Message(std::size_t size, bool dotted) {
    std::string line(76, 'Q');
    if (dotted) line[0] = '.';
    line += "\r\n";
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    return text;
}

void BM_WriteDotStuffed(benchmark::State &state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const bool dotted = state.range(1) != 0;
    const std::string text = Message(size, dotted);
    kivosmtp::detail::gTLSActive = 0;
    const long rssBefore = MaxRssKiB();
    for (auto _ : state) {
        kivotest::TcpPair pair;
        std::thread drain([fd = pair.reader.get()] {
            static char sink[1 << 16];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        int32_t failed = 0;
        if (kivosmtp::detail::WriteDotStuffed(pair.writer.get(), text.data(), text.size(), &failed) != 0) {
            state.SkipWithError("write failed");
        }
        pair.writer.reset();
        drain.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["growth_KiB"] = static_cast<double>(MaxRssKiB() - rssBefore);
}
BENCHMARK(BM_WriteDotStuffed)
    ->ArgNames({"MiB", "dotted"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
