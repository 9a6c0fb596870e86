/*
 * Turns an EHLO reply, already split into lines, into a Capabilities value that can be asked about
 * its AUTH mechanisms. ParseEhloReply cuts each line after the first into words and sets the field
 * its keyword names, skipping keywords it doesn't know. Mechanism names are stored in upper case
 * and looked up the same way, so case never matters and a repeated name is kept once.
 */
#include "detail/capabilities.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kivosmtp::detail {
namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values, so bytes above 127 must arrive as unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Splits on spaces, dropping empty words.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        // For the last word find gives npos; min cuts it to what is left, since remove_prefix must
        // not go past the end.
        const std::size_t end = std::min(text.find(' '), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

void AddMechanisms(Capabilities &caps, const std::vector<std::string_view> &words, std::size_t from) {
    for (std::size_t i = from; i < words.size(); ++i) {
        // A bare "AUTH=" leaves an empty first word.
        if (words[i].empty()) continue;
        std::string mechanism = Upper(words[i]);
        if (!caps.OffersAuth(mechanism)) caps.authMechanisms.push_back(std::move(mechanism));
    }
}

}  // namespace

bool Capabilities::OffersAuth(std::string_view mechanism) const {
    const std::string wanted = Upper(mechanism);
    return std::find(authMechanisms.begin(), authMechanisms.end(), wanted) != authMechanisms.end();
}

std::string Capabilities::AuthList() const {
    std::string list;
    for (const std::string &mechanism : authMechanisms) {
        if (!list.empty()) list += ' ';
        list += mechanism;
    }
    return list;
}

Capabilities ParseEhloReply(const std::vector<std::string> &lines) {
    Capabilities caps;
    // The first line is the greeting ("250-mail.example.com Hello").
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        // Four characters are the code and its separator ("250-"); on a line shorter than that,
        // substr(4) could throw.
        if (line.size() < 4) continue;
        const std::vector<std::string_view> words = Words(line.substr(4));
        if (words.empty()) continue;
        const std::string keyword = Upper(words[0]);
        if (keyword == "AUTH") {
            AddMechanisms(caps, words, 1);
        } else if (keyword.rfind("AUTH=", 0) == 0) {
            std::vector<std::string_view> all = words;
            // "AUTH=LOGIN PLAIN" becomes "LOGIN", "PLAIN", so the mechanisms start at index 0
            // here, not 1.
            all[0] = words[0].substr(5);
            AddMechanisms(caps, all, 0);
        } else if (keyword == "STARTTLS") {
            caps.startTls = true;
        } else if (keyword == "8BITMIME") {
            caps.eightBitMime = true;
        } else if (keyword == "SMTPUTF8") {
            caps.smtpUtf8 = true;
        } else if (keyword == "PIPELINING") {
            caps.pipelining = true;
        } else if (keyword == "ENHANCEDSTATUSCODES") {
            caps.enhancedStatusCodes = true;
        } else if (keyword == "DSN") {
            caps.dsn = true;
        } else if (keyword == "SIZE") {
            caps.size = true;
            uint64_t limit = 0;
            if (words.size() > 1) {
                const std::string_view number = words[1];
                const auto [end, error] =
                    std::from_chars(number.data(), number.data() + number.size(), limit);
                // The whole word must be a number: "10M" parses as 10 but stops at the M, so the
                // limit becomes 0, as for a missing or overflowing one, while size stays true.
                if (error != std::errc() || end != number.data() + number.size()) limit = 0;
            }
            caps.maxSize = limit;
        }
    }
    return caps;
}

}  // namespace kivosmtp::detail
