// Built-in time limits of the transport and the SMTP exchange, kept as
// variables so the test suite can shorten them. They are not exported; the
// shipped library never changes them.
#pragma once

#include <chrono>

namespace kivosmtp::detail {

// Connect wait and the socket's send/receive time-outs: for the first address
// tried, and for every address after one has failed.
extern std::chrono::milliseconds gConnectFirstTimeout;  // 30 s
extern std::chrono::milliseconds gConnectRetryTimeout;  // 10 s

// The longest wait for the first byte of a reply, and the bound on a whole
// reply (RFC 5321 4.5.3.2: ten minutes is the longest a client need wait).
extern std::chrono::milliseconds gReplyWait;   // 300 s
extern std::chrono::milliseconds gReplyBound;  // 600 s

// The random generator check of KIVOSSLInit, replaceable so a test can see
// what an unseeded generator does. RAND_status by default.
extern int (*gTLSRandStatus)();

}  // namespace kivosmtp::detail
