// The TCP connector behind KIVOSMTPConnect.
#pragma once

#include <cstdint>

namespace kivosmtp::detail {

// Resolves `host` and connects to the first of its addresses that answers,
// every wait bounded; the connect time-out stays on the socket as its send
// and receive time-out. The descriptor, or -1 with the last-error text set.
int32_t ConnectTcp(const char *host, int32_t port);

}  // namespace kivosmtp::detail
