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

namespace {

using kivosmtp::detail::UniqueFd;

struct LoopbackPair {
    UniqueFd writer, reader;
    LoopbackPair() {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto *raw = reinterpret_cast<sockaddr *>(&address);
        ::bind(listener.get(), raw, length);
        ::listen(listener.get(), 1);
        ::getsockname(listener.get(), raw, &length);
        writer.reset(::socket(AF_INET, SOCK_STREAM, 0));
        ::connect(writer.get(), raw, length);
        reader.reset(::accept(listener.get(), nullptr, nullptr));
    }
};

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
        LoopbackPair pair;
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
