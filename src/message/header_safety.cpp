// Header injection guard. A CR or LF inside a value the caller gives would
// end its header line early and let the rest of the value start header lines
// of its own (or, on the SMTP route, smuggle text into the dialogue). Every
// value that the message builder places inside a header line is checked here,
// for the builder and for the send driver alike. szBodyHeader and
// szAttachHeader are whole header blocks by design and are not checked.
#include <cstring>

#include "detail/compose.h"
#include "detail/request.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

bool HoldsLineBreak(const char *value) { return value != nullptr && std::strpbrk(value, "\r\n") != nullptr; }

struct ListFieldNames {
    const char *name;
    const char *address;
};

// Only nodes with an address reach a header; their names go with them.
const char *FindInList(const EMAIL_ACCOUNT *list, ListFieldNames fields) {
    const EMAIL_ACCOUNT *node = FindAddressedNode(
        list, [](const EMAIL_ACCOUNT &n) { return HoldsLineBreak(n.szName) || HoldsLineBreak(n.szAddress); });
    if (node == nullptr) return nullptr;
    return HoldsLineBreak(node->szName) ? fields.name : fields.address;
}

}  // namespace

bool AddressListHoldsLineBreak(const EMAIL_ACCOUNT *list) {
    return FindInList(list, {"name", "address"}) != nullptr;
}

bool IsMultipartRequest(const KIVOSMTP *request) {
    return request->szBodyHeader != nullptr && request->szBodyHeader[0] != '\0' &&
           request->szAttachHeader != nullptr && request->szAttachHeader[0] != '\0';
}

// Fields are checked in the order they appear in the message.
const char *FindHeaderInjection(const KIVOSMTP *request) {
    if (request == nullptr) return nullptr;
    if (const EMAIL_ACCOUNT *sender = request->pFrom; sender != nullptr) {
        // A named sender is formatted as the whole From list; otherwise only
        // the first address is written.
        if (sender->szName != nullptr) {
            if (const char *field = FindInList(sender, {"From name", "From address"})) return field;
        } else if (HoldsLineBreak(sender->szAddress)) {
            return "From address";
        }
    }
    if (const char *field = FindInList(request->pTo, {"To name", "To address"})) return field;
    if (const char *field = FindInList(request->pCc, {"Cc name", "Cc address"})) return field;
    if (const char *field = FindInList(request->pBcc, {"Bcc name", "Bcc address"})) return field;
    if (IsMultipartRequest(request)) {
        if (HoldsLineBreak(request->szContentType)) return "Content type";
        if (HoldsLineBreak(request->szBoundary)) return "Boundary";
    }
    if (HoldsLineBreak(request->szSubject)) return "Subject";
    return nullptr;
}

}  // namespace kivosmtp::detail
