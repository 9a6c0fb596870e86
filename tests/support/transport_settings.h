// Shortens the transport's built-in time limits for one test and puts the
// built-in values back when it goes out of scope.
//
//   kivotest::ScopedTransportSettings limits;
//   limits.SetReplyWait(std::chrono::milliseconds(300));
#pragma once

#include <chrono>

#include "detail/tunables.h"

namespace kivotest {

class ScopedTransportSettings {
public:
    ScopedTransportSettings() = default;
    ~ScopedTransportSettings() {
        using namespace kivosmtp::detail;
        gConnectFirstTimeout = connectFirst_;
        gConnectRetryTimeout = connectRetry_;
        gReplyWait = replyWait_;
        gReplyBound = replyBound_;
        gTLSRandStatus = randStatus_;
    }
    ScopedTransportSettings(const ScopedTransportSettings &) = delete;
    ScopedTransportSettings &operator=(const ScopedTransportSettings &) = delete;

    // Connect wait and socket send/receive time-outs (first address, later ones).
    void SetConnectTimeouts(std::chrono::milliseconds first, std::chrono::milliseconds retry) {
        kivosmtp::detail::gConnectFirstTimeout = first;
        kivosmtp::detail::gConnectRetryTimeout = retry;
    }
    void SetReplyWait(std::chrono::milliseconds wait) { kivosmtp::detail::gReplyWait = wait; }
    void SetReplyBound(std::chrono::milliseconds bound) { kivosmtp::detail::gReplyBound = bound; }
    void SetRandStatus(int (*status)()) { kivosmtp::detail::gTLSRandStatus = status; }

private:
    std::chrono::milliseconds connectFirst_ = kivosmtp::detail::gConnectFirstTimeout;
    std::chrono::milliseconds connectRetry_ = kivosmtp::detail::gConnectRetryTimeout;
    std::chrono::milliseconds replyWait_ = kivosmtp::detail::gReplyWait;
    std::chrono::milliseconds replyBound_ = kivosmtp::detail::gReplyBound;
    int (*randStatus_)() = kivosmtp::detail::gTLSRandStatus;
};

}  // namespace kivotest
