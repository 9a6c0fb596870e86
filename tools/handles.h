// Owning handles for what the command takes from the library: the request
// record, its address lists and its heap texts. The generic handles come from
// the library's header-only RAII set; no internal function is linked.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::tool {

using detail::CallRelease;
using detail::UniqueFd;

using AccountList = std::unique_ptr<EMAIL_ACCOUNT, CallRelease<KIVOSMTPFreeEmailAccount>>;

// A malloc'ed NUL-terminated copy, as the request record wants its texts.
inline char *HeapText(std::string_view text) {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// One list node holding `address` as it stands. The library's parser would
// split a quoted local part at its comma ("x,y"@example.com), so the
// command makes the node itself from an address its reader already chose.
inline AccountList AddressNode(std::string_view address) {
    AccountList node(static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT))));
    if (!node) throw std::bad_alloc();
    node->szAddress = HeapText(address);
    return node;
}

// The request record and everything it owns. The secret is wiped before the
// library frees it, so it does not linger in freed heap memory.
struct RequestRelease {
    void operator()(KIVOSMTP *request) const noexcept {
        if (request->szPassword != nullptr) {
            explicit_bzero(request->szPassword, std::strlen(request->szPassword));
        }
        KIVOSMTPFreeKIVOSMTP(request);
        delete request;
    }
};
using RequestPtr = std::unique_ptr<KIVOSMTP, RequestRelease>;

inline RequestPtr NewRequest() { return RequestPtr(new KIVOSMTP{}); }

}  // namespace kivosmtp::tool
