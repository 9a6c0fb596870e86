// Growing a text from 76-byte appends (one base64 line each, as an
// attachment does), 1 MB to 200 MB. Linear growth shows as a time that
// doubles with the size. The per-byte cost steps up once between 10 and
// 50 MB: above the C library's largest mmap threshold (32 MiB) every run
// maps fresh pages and pays their first-touch faults, where smaller blocks
// come back warm from the heap. From 50 MB on it stays flat again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kivocore.h"

namespace {

void BM_StrCatLines(benchmark::State &state) {
    const auto target = static_cast<size_t>(state.range(0));
    const std::string line = std::string(74, 'Q') + "\r\n";
    for (auto _ : state) {
        char *text = nullptr;
        int32_t size = 0;
        for (size_t built = 0; built < target; built += line.size())
            if (KORELIBStrCat(&text, &size, line.c_str()) < 0) state.SkipWithError("append failed");
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(target));
    state.SetComplexityN(static_cast<int64_t>(target));
}
BENCHMARK(BM_StrCatLines)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Arg(50 << 20)
    ->Arg(100 << 20)
    ->Arg(200 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
