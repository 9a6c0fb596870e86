// The last-error text: the reason for the last failure, as the user should
// see it. One per thread, so that sends on several threads each report their
// own; a single-threaded caller sees exactly one text, as always. Written
// only through SetLastError (and the exported KIVOSMTPErrorSet).
#pragma once

#include <cstddef>

namespace kivosmtp::detail {

inline constexpr std::size_t kLastErrorSize = 256;
extern thread_local char gszLastError[kLastErrorSize];

// Formats into the last-error text, cut at 255 characters; returns the
// formatter's result (the uncut length, or a negative value).
int SetLastError(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace kivosmtp::detail
