// Refusals made before the driver connects. The envelope addresses are
// written into MAIL FROM and RCPT TO as they stand, so a CR or LF inside one
// would end the command early and let the rest of the text run as commands
// of its own (command injection); any other control byte has no place in an
// address either. A ">" would end the path early and a space would start
// ESMTP parameters of the caller's text ("a@b> RET=FULL", RFC 5321 4.1.2),
// and "<" opens a second path. An address too long for the command buffer
// would go out cut, without its line end, and leave the server waiting.
// XOAUTH2 separates its fields with 0x01, so that byte (and a line break)
// inside the user or the token would forge fields.
#include <cstring>
#include <string_view>
#include <utility>

#include "detail/driver.h"
#include "detail/exchange.h"
#include "detail/request.h"

namespace kivosmtp::detail {
namespace {

constexpr std::size_t kMaxSender = kMaxCommandLength - std::string_view("MAIL FROM:<>\r\n").size();
constexpr std::size_t kMaxRecipient = kMaxCommandLength - std::string_view("RCPT TO:<>\r\n").size();

EnvelopeFault CheckAddress(const char *address, std::size_t maxLength) {
    std::size_t length = 0;
    EnvelopeFault found = EnvelopeFault::None;
    for (const auto *p = reinterpret_cast<const unsigned char *>(address); *p != 0; ++p, ++length) {
        if (*p < 0x20 || *p == 0x7f) return EnvelopeFault::ControlByte;
        if (*p == '<' || *p == '>' || *p == ' ') found = EnvelopeFault::PathDelimiter;
    }
    if (found != EnvelopeFault::None) return found;
    return length > maxLength ? EnvelopeFault::TooLong : EnvelopeFault::None;
}

EnvelopeCheck FindInList(const EMAIL_ACCOUNT *list, const char *field) {
    const EMAIL_ACCOUNT *node = FindAddressedNode(list, [](const EMAIL_ACCOUNT &n) {
        return CheckAddress(n.szAddress, kMaxRecipient) != EnvelopeFault::None;
    });
    if (node == nullptr) return {};
    return {field, CheckAddress(node->szAddress, kMaxRecipient)};
}

// The bytes that break the XOAUTH2 framing; NUL cannot occur inside a text.
bool BreaksXoauth2(const char *text) { return std::strpbrk(text, "\r\n\x01") != nullptr; }

}  // namespace

EnvelopeCheck FindEnvelopeFault(const KIVOSMTP &request) {
    // Only the first sender node goes into MAIL FROM; the others are header
    // text, checked with the other header values.
    if (request.pFrom != nullptr && request.pFrom->szAddress != nullptr) {
        if (const EnvelopeFault fault = CheckAddress(request.pFrom->szAddress, kMaxSender);
            fault != EnvelopeFault::None)
            return {"From address", fault};
    }
    for (const auto &[list, field] :
         {std::pair{request.pTo, "To address"}, std::pair{request.pCc, "Cc address"},
          std::pair{request.pBcc, "Bcc address"}}) {
        if (const EnvelopeCheck check = FindInList(list, field); check.field != nullptr) return check;
    }
    return {};
}

const char *FindCredentialFramingFault(const KIVOSMTP &request) {
    // AUTH PLAIN separates its fields with NUL, which cannot occur inside a
    // NUL-terminated text, and base64 carries every other byte safely; only
    // XOAUTH2 has separators a text can hold.
    if (request.authType != AUTH_XOAUTH2 || request.szUser == nullptr || request.szPassword == nullptr) {
        return nullptr;
    }
    if (BreaksXoauth2(request.szUser)) return "XOAUTH2 user name";
    if (BreaksXoauth2(request.szPassword)) return "XOAUTH2 access token";
    return nullptr;
}

}  // namespace kivosmtp::detail
