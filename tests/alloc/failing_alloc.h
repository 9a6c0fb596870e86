// A heap that fails on request. The test executable takes the place of
// malloc, calloc, realloc, strdup, strndup and the global operator new, and
// hands OpenSSL its allocators through CRYPTO_set_mem_functions. Every
// allocation passes on to the real allocator (the sanitizer's when there is
// one, so its checks and the leak report stay whole), except the one chosen
// to fail: it returns NULL, and operator new throws std::bad_alloc.
//
// Only allocations on a thread that armed the heap are counted and can fail:
// the test peer's threads, gtest and the test's own bookkeeping are left
// alone. Two sequences are counted apart: the heap (the C allocators called
// from the statically linked library objects or from the core library, and
// every operator new) and OpenSSL's own allocations, which a TLS handshake
// makes by the thousand. What the C library allocates inside its own calls
// is counted for the figures but never failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace allocfail {

enum class Sequence { Heap, OpenSsl };

// Where a heap allocation was asked for, by the object that called the
// allocator.
enum class Origin { Program, Core, Libc, CxxNew, Other, kCount };

inline constexpr int kMaxFrames = 24;

struct FailedCall {
    bool happened = false;
    Sequence sequence = Sequence::Heap;
    const char *call = "";  // "malloc", "operator new", ...
    std::size_t size = 0;
    const char *opensslFile = nullptr;  // OpenSSL's own site of the allocation
    int opensslLine = 0;
    void *frames[kMaxFrames] = {};
    int frameCount = 0;
};

struct Tally {
    uint64_t heap = 0;
    uint64_t openssl = 0;
    uint64_t byOrigin[static_cast<int>(Origin::kCount)] = {};  // libc and other: never failed
    FailedCall failed;
};

// Arms the calling thread: from now on its `failAt`-th allocation of
// `sequence` fails (0: none fails). Counting starts at 1 with every Arm.
void Arm(Sequence sequence, uint64_t failAt);
// Stops counting on this thread and returns what was counted.
Tally Disarm();

// Whether OpenSSL took the allocators; false when it had allocated before
// the test could hand them over, so its allocations cannot fail.
bool OpenSslHooked();

// Readies the stack capture (its first use loads the unwinder, which
// allocates) so that capturing in the middle of a count changes nothing.
void Prepare();

// The frames of a failed call as "function at file:line" lines.
std::string Symbolize(const FailedCall &call);

const char *OriginName(Origin origin);

}  // namespace allocfail
