// The C boundary. The library is C++ inside, but its callers are C programs:
// an exception that reached an extern "C" function would end the caller's
// process. Every exported function runs its body through NoThrow, which turns
// whatever escapes into the function's failure value, the last-error text
// "Out of memory" (or "Internal error") and one log line.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "detail/log.h"

namespace kivosmtp::detail {

// Records an escaped exception as the failure of the function at `where`.
void ReportOutOfMemory(Where where) noexcept;
void ReportInternalError(Where where) noexcept;

template <typename Body, typename Result = std::invoke_result_t<Body>>
Result NoThrow(Where where, Result failure, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        ReportOutOfMemory(where);
    } catch (...) {
        ReportInternalError(where);
    }
    return failure;
}

// The same for a function without a result.
template <typename Body>
void NoThrow(Where where, Body &&body) noexcept {
    NoThrow(where, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace kivosmtp::detail
