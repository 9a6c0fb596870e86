// The result buffer of SzBase64Encode, one per thread, overwritten by each
// call on that thread.
#pragma once

#include <cstddef>

namespace kivosmtp::detail {

inline constexpr std::size_t kBase64OutSize = 2048;
extern thread_local char gszBase64Out[kBase64OutSize];

}  // namespace kivosmtp::detail
