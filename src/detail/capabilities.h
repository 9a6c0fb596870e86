// What a server offers on this connection, from its EHLO reply (RFC 5321
// 4.1.1.1: the first line greets, every further line names one extension
// and its parameters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivosmtp::detail {

struct Capabilities {
    std::vector<std::string> authMechanisms;  // upper case, as offered by AUTH (RFC 4954)
    bool startTls = false;                    // RFC 3207
    bool eightBitMime = false;                // RFC 6152
    bool smtpUtf8 = false;                    // RFC 6531
    bool pipelining = false;                  // RFC 2920
    bool enhancedStatusCodes = false;         // RFC 2034
    bool dsn = false;                         // RFC 3461
    bool size = false;                        // RFC 1870: SIZE announced
    uint64_t maxSize = 0;                     // its limit in octets; 0: none given

    bool OffersAuth(std::string_view mechanism) const;
    // The offered mechanisms separated by spaces, for a user's text.
    std::string AuthList() const;
};

// Reads the lines of a successful EHLO reply (each still with its code,
// "250-AUTH LOGIN PLAIN"). Unknown keywords are ignored; keywords and
// mechanisms compare case-insensitively. The old "AUTH=LOGIN" form that
// some servers still send counts as AUTH.
Capabilities ParseEhloReply(const std::vector<std::string> &lines);

}  // namespace kivosmtp::detail
