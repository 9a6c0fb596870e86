// Rules about a request that more than one part of the library applies.
#pragma once

#include "kivosmtp.h"

namespace kivosmtp::detail {

// Whether the request names a server, a sender with an address and at least
// one recipient list: what every route needs before it looks further.
bool IsCompleteRequest(const KIVOSMTP *request);

// The first node of `list` that reaches a header or the envelope (one with
// an address; a node without one is skipped everywhere) for which
// `matches(node)` holds, or nullptr.
template <typename Match>
const EMAIL_ACCOUNT *FindAddressedNode(const EMAIL_ACCOUNT *list, Match matches) {
    for (const EMAIL_ACCOUNT *node = list; node != nullptr; node = node->pNext) {
        if (node->szAddress != nullptr && matches(*node)) return node;
    }
    return nullptr;
}

}  // namespace kivosmtp::detail
