// The process-wide last-error text: the reason for the last failure, as the
// user should see it. Written only through KIVOSMTPErrorSet; never cleared.
#pragma once

#include <cstddef>

namespace kivosmtp::detail {

inline constexpr std::size_t kLastErrorSize = 256;
extern char gszLastError[kLastErrorSize];

}  // namespace kivosmtp::detail
