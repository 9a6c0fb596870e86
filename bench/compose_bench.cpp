// Composing a multipart message with a large attachment: the build must stay
// linear in the file's size. Reports bytes of attachment per second; run
// with `/usr/bin/time -v compose_bench --benchmark_filter=/100` to see the
// peak memory of a 100 MB build (about 4/3 of the file, once).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "detail/compose.h"
#include "kivosmtp.h"

namespace {

// Gives each request field its own writable heap string, since literals cannot fill the char
// pointers; whoever calls it must release the result with free.
char *Copy(const char *text) { return strdup(text); }

// A file of `bytes` pseudo-random bytes in the temporary directory.
std::string MakeFile(std::size_t bytes) {
    // mkstemp replaces the X's in place, so this must be a writable array, and it holds the real
    // file name afterwards.
    char path[] = "/tmp/compose_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string block(1 << 20, '\0');
    uint32_t state = 1;
    for (char &c : block) {
        // Unsigned arithmetic wraps modulo 2^32, and the byte is taken from the top bits because
        // the low bits of such a generator repeat after short periods. The fixed seed gives the
        // same content on every run.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = left < block.size() ? left : block.size();
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
        left -= n;
    }
    close(fd);
    return path;
}

void BM_ComposeWithAttachment(benchmark::State &state) {
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const std::string path = MakeFile(megabytes << 20);
    // The request only points at these two locals, so they must outlive the loop below.
    EMAIL_ACCOUNT to{nullptr, Copy("bob@example.org"), nullptr};
    EMAIL_ACCOUNT from{Copy("Alice"), Copy("alice@example.com"), nullptr};
    // Value-initialization leaves every field not set below null or zero.
    KIVOSMTP request{};
    request.szServer = Copy("mail.test");
    request.pFrom = &from;
    request.pTo = &to;
    request.szSubject = Copy("Report");
    request.szBody = Copy("See attached.\n");
    request.szBodyHeader = Copy("Content-Type: text/plain; charset=utf-8\r\n");
    request.szAttachHeader = Copy(
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n");
    request.szContentType = Copy("multipart/mixed");
    request.szBoundary = Copy("=_bench_boundary");
    request.szAttachPath = Copy(path.c_str());
    request.isAttachBinary = 1;

    std::size_t messageLength = 0;
    for (auto _ : state) {
        char *message = kivosmtp::detail::BuildMailMessage(&request);
        if (message == nullptr) {
            state.SkipWithError("BuildMailMessage failed");
            // Leaves the loop but not the function, so the file and the strings are still
            // released.
            break;
        }
        messageLength = std::strlen(message);
        benchmark::DoNotOptimize(message);
        std::free(message);
    }
    // Counts attachment bytes, not the longer encoded message: 5 iterations at Arg(10) give 5 *
    // 10485760 = 52428800.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(megabytes << 20));
    state.counters["message_MB"] = static_cast<double>(messageLength) / (1 << 20);

    unlink(path.c_str());
    // Must list every string made with Copy above; to.szName is absent because it is null.
    for (char *text : {request.szServer, request.szSubject, request.szBody, request.szBodyHeader,
                       request.szAttachHeader, request.szContentType, request.szBoundary,
                       request.szAttachPath, from.szName, from.szAddress, to.szAddress}) {
        std::free(text);
    }
}
BENCHMARK(BM_ComposeWithAttachment)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
