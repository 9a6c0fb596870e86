// Refusals made before the driver connects. The envelope addresses are
// written into MAIL FROM and RCPT TO as they stand, so a CR or LF inside one
// would end the command early and let the rest of the text run as commands
// of its own (command injection); any other control byte has no place in an
// address either. XOAUTH2 separates its fields with 0x01, so that byte (and
// a line break) inside the user or the token would forge fields.
#include <cstring>

#include "detail/driver.h"

namespace kivosmtp::detail {
namespace {

bool HasControlByte(const char *text) {
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7f) return true;
    }
    return false;
}

const char *FindInList(const EMAIL_ACCOUNT *list, const char *field) {
    for (; list != nullptr; list = list->pNext) {
        if (list->szAddress != nullptr && HasControlByte(list->szAddress)) return field;
    }
    return nullptr;
}

// The bytes that break the XOAUTH2 framing; NUL cannot occur inside a text.
bool BreaksXoauth2(const char *text) { return std::strpbrk(text, "\r\n\x01") != nullptr; }

}  // namespace

const char *FindEnvelopeInjection(const KIVOSMTP &request) {
    // Only the first sender node goes into MAIL FROM; the others are header
    // text, checked with the other header values.
    if (request.pFrom != nullptr && request.pFrom->szAddress != nullptr &&
        HasControlByte(request.pFrom->szAddress)) {
        return "From address";
    }
    if (const char *field = FindInList(request.pTo, "To address")) return field;
    if (const char *field = FindInList(request.pCc, "Cc address")) return field;
    return FindInList(request.pBcc, "Bcc address");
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
