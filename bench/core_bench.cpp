// Growing a text from 76-byte appends (one base64 line each, as an
// attachment does): the throughput must stay flat from 1 MB to 100 MB, which
// is what linear growth looks like.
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
}
BENCHMARK(BM_StrCatLines)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
