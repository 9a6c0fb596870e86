#include "failing_alloc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kivocore.h"
#include "support/process.h"

// The real allocators: the sanitizer's interceptors when the runtime is
// loaded (weak, so the plain build links without them), else the C
// library's own entry points, which an interposed malloc does not hide.
extern "C" {
void *__interceptor_malloc(size_t) __attribute__((weak));
void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
void *__interceptor_realloc(void *, size_t) __attribute__((weak));
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace allocfail {
namespace {

void *RealMalloc(size_t size) {
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
void *RealCalloc(size_t count, size_t size) {
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
void *RealRealloc(void *block, size_t size) {
    return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size)
                                            : __libc_realloc(block, size);
}

// One thread at a time arms the heap; only it reads or writes the state
// below.
constinit thread_local bool tArmed = false;
constinit thread_local int tBusy = 0;  // inside the capture: nothing is counted

Sequence gSequence = Sequence::Heap;
uint64_t gFailAt = 0;
Tally gTally;

struct Range {
    uintptr_t begin = 0, end = 0;
    bool Holds(uintptr_t pc) const { return pc >= begin && pc < end; }
};
Range gProgram, gCore, gLibc;

bool InRangeOf(const dl_phdr_info &info, uintptr_t address, Range *range) {
    Range whole{UINTPTR_MAX, 0};
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &h = info.dlpi_phdr[i];
        if (h.p_type != PT_LOAD) continue;
        const uintptr_t begin = info.dlpi_addr + h.p_vaddr;
        whole.begin = std::min(whole.begin, begin);
        whole.end = std::max<uintptr_t>(whole.end, begin + h.p_memsz);
    }
    if (!whole.Holds(address)) return false;
    *range = whole;
    return true;
}

// The loaded extent of the object that holds `address`.
Range ObjectOf(const void *address) {
    struct Search {
        uintptr_t address;
        Range found;
    } search{reinterpret_cast<uintptr_t>(address), {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            return InRangeOf(*info, s->address, &s->found) ? 1 : 0;
        },
        &search);
    return search.found;
}

// The C library's own allocations (inside regcomp, fopen, getaddrinfo) are
// left alone: some of its failure paths leak (regcomp's, in this glibc), and
// that is no fault of the code under test.
bool Fails(Origin origin) { return origin != Origin::Libc && origin != Origin::Other; }

Origin OriginOf(const void *caller) {
    const auto pc = reinterpret_cast<uintptr_t>(caller);
    if (gProgram.Holds(pc)) return Origin::Program;
    if (gCore.Holds(pc)) return Origin::Core;
    if (gLibc.Holds(pc)) return Origin::Libc;
    return Origin::Other;
}

// Counts one allocation of `sequence` on an armed thread; true when it is
// the one to fail, with its stack kept for the report.
bool Count(Sequence sequence, const char *call, size_t size, const void *caller, Origin origin,
           const char *file = nullptr, int line = 0) {
    if (!tArmed || tBusy != 0) return false;
    if (sequence == Sequence::Heap) {
        if (origin == Origin::Other) origin = OriginOf(caller);
        ++gTally.byOrigin[static_cast<int>(origin)];
        if (!Fails(origin)) return false;
    }
    uint64_t &count = sequence == Sequence::Heap ? gTally.heap : gTally.openssl;
    ++count;
    if (sequence != gSequence || count != gFailAt) return false;
    FailedCall &failed = gTally.failed;
    failed.happened = true;
    failed.sequence = sequence;
    failed.call = call;
    failed.size = size;
    failed.opensslFile = file;
    failed.opensslLine = line;
    ++tBusy;
    failed.frameCount = backtrace(failed.frames, kMaxFrames);
    --tBusy;
    return true;
}

void *SslMalloc(size_t size, const char *file, int line) {
    if (Count(Sequence::OpenSsl, "CRYPTO_malloc", size, nullptr, Origin::Other, file, line)) return nullptr;
    return RealMalloc(size);
}

void *SslRealloc(void *block, size_t size, const char *file, int line) {
    // A zero size frees the block; failing it would only leak the block.
    if (size != 0 && Count(Sequence::OpenSsl, "CRYPTO_realloc", size, nullptr, Origin::Other, file, line))
        return nullptr;
    return RealRealloc(block, size);
}

void SslFree(void *block, const char *, int) { std::free(block); }

// Before any OpenSSL call can allocate: later, OpenSSL refuses the change.
const bool gOpenSslHooked = CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 1;

void *NewBlock(size_t size, const char *call) {
    if (Count(Sequence::Heap, call, size, nullptr, Origin::CxxNew)) return nullptr;
    return RealMalloc(size == 0 ? 1 : size);
}

}  // namespace

void Arm(Sequence sequence, uint64_t failAt) {
    gTally = Tally{};
    gSequence = sequence;
    gFailAt = failAt;
    tArmed = true;
}

Tally Disarm() {
    tArmed = false;
    return gTally;
}

bool OpenSslHooked() { return gOpenSslHooked; }

void Prepare() {
    void *frames[4];
    backtrace(frames, 4);
    static const int here = 0;
    gProgram = ObjectOf(&here);
    gCore = ObjectOf(reinterpret_cast<const void *>(&KORELIBStrCat));
    gLibc = ObjectOf(reinterpret_cast<const void *>(&__libc_malloc));
}

std::string Symbolize(const FailedCall &call) {
    std::string out;
    if (call.opensslFile != nullptr) {
        out += "  OpenSSL site: ";
        out += call.opensslFile;
        out += ":" + std::to_string(call.opensslLine) + "\n";
    }
    // addr2line takes an offset inside the object; a return address less
    // one names the line of the call itself. The allocator's own frames are
    // left out, and the test body ends the list.
    for (int i = 1; i < call.frameCount; ++i) {
        Dl_info info{};
        const auto pc = reinterpret_cast<uintptr_t>(call.frames[i]) - 1;
        if (dladdr(reinterpret_cast<void *>(pc), &info) == 0 || info.dli_fname == nullptr) {
            out += "  ??\n";
            continue;
        }
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%zx",
                      static_cast<size_t>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        const std::string object = info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
        std::string line;
        kivotest::RunCommand({"/usr/bin/addr2line", "-C", "-f", "-p", "-e", object, offset}, &line);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.starts_with("allocfail::") || line.starts_with("malloc ") || line.starts_with("calloc ") ||
            line.starts_with("realloc ") || line.starts_with("strdup ") || line.starts_with("strndup ") ||
            line.starts_with("operator new"))
            continue;
        out += "  " + line + "  [" + object.substr(object.rfind('/') + 1) + "+" + offset + "]\n";
        if (line.find("_Test::TestBody") != std::string::npos) break;
    }
    return out;
}

const char *OriginName(Origin origin) {
    switch (origin) {
        case Origin::Program:
            return "library objects (malloc family)";
        case Origin::Core:
            return "core library";
        case Origin::Libc:
            return "C library internals, not failed";
        case Origin::CxxNew:
            return "operator new";
        case Origin::Other:
        case Origin::kCount:
            break;
    }
    return "other libraries, not failed";
}

}  // namespace allocfail

using allocfail::Count;
using allocfail::NewBlock;
using allocfail::Origin;
using allocfail::RealCalloc;
using allocfail::RealMalloc;
using allocfail::RealRealloc;
using allocfail::Sequence;

// The leak checker counts what the dynamic loader allocates (a loaded
// object's lists, thread blocks) as reachable by looking at the allocator's
// caller; behind these allocators the caller it sees is this file, so the
// loader's blocks are named here instead.
extern "C" const char *__lsan_default_suppressions() { return "leak:ld-linux-x86-64.so.2\n"; }
// The leak check after every run would print the suppression table each time.
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
// A leak check walks every chunk the allocator holds, the freed ones waiting
// in quarantine too: with the default 256 MB of it, thousands of TLS
// handshakes make each check ten times slower.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

// The C allocators of the whole process. free stays the real one: every
// block still comes from the real allocator.
extern "C" void *malloc(size_t size) noexcept {
    if (Count(Sequence::Heap, "malloc", size, __builtin_return_address(0), Origin::Other)) return nullptr;
    return RealMalloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
    if (Count(Sequence::Heap, "calloc", count * size, __builtin_return_address(0), Origin::Other))
        return nullptr;
    return RealCalloc(count, size);
}

extern "C" void *realloc(void *block, size_t size) noexcept {
    if (size != 0 && Count(Sequence::Heap, "realloc", size, __builtin_return_address(0), Origin::Other))
        return nullptr;
    return RealRealloc(block, size);
}

extern "C" char *strdup(const char *text) noexcept {
    const size_t size = std::strlen(text) + 1;
    if (Count(Sequence::Heap, "strdup", size, __builtin_return_address(0), Origin::Other)) return nullptr;
    auto *copy = static_cast<char *>(RealMalloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

extern "C" char *strndup(const char *text, size_t most) noexcept {
    const size_t length = strnlen(text, most);
    if (Count(Sequence::Heap, "strndup", length + 1, __builtin_return_address(0), Origin::Other))
        return nullptr;
    auto *copy = static_cast<char *>(RealMalloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// The global operator new, and the deletes that go with it: the blocks come
// from malloc, so they go back through free, which keeps the sanitizer's
// pairing of allocation and release consistent. The aligned forms stay the
// runtime's, paired with its own deletes.
void *operator new(size_t size) {
    void *block = NewBlock(size, "operator new");
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](size_t size) {
    void *block = NewBlock(size, "operator new[]");
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return NewBlock(size, "operator new(nothrow)");
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return NewBlock(size, "operator new[](nothrow)");
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
