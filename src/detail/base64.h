// The process-wide result buffer of SzBase64Encode, overwritten by each call.
#pragma once

#include <cstddef>

namespace kivosmtp::detail {

inline constexpr std::size_t kBase64OutSize = 2048;
extern char gszBase64Out[kBase64OutSize];

}  // namespace kivosmtp::detail
