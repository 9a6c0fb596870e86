// The TCP connector behind KIVOSMTPConnect.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivosmtp::detail {

// Resolves `host` and connects to the first of its addresses that answers,
// every wait bounded; the connect time-out stays on the socket as its send
// and receive time-out. The descriptor, or -1 with the last-error text set.
int32_t ConnectTcp(const char *host, int32_t port);
// The same with its own time-outs: for the first address tried, and for
// every address after one has failed. A failure notes its kind (resolve,
// connect) in the send's outcome.
int32_t ConnectTcp(const char *host, int32_t port, std::chrono::milliseconds firstTimeout,
                   std::chrono::milliseconds retryTimeout);

}  // namespace kivosmtp::detail
