// Small fixtures for the composition suites: address lists and requests
// that own their heap texts the way a caller's would.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "detail/compose.h"
#include "kivosmtp.h"

namespace composetest {

inline char *HeapText(const std::optional<std::string> &value) {
    if (!value) return nullptr;
    char *copy = static_cast<char *>(std::malloc(value->size() + 1));
    std::memcpy(copy, value->c_str(), value->size() + 1);
    return copy;
}

struct Node {
    std::optional<std::string> name;
    std::optional<std::string> address;
};

// A list owned by the caller, released with KIVOSMTPFreeEmailAccount.
inline EMAIL_ACCOUNT *MakeList(const std::vector<Node> &nodes) {
    EMAIL_ACCOUNT *head = nullptr;
    EMAIL_ACCOUNT **tail = &head;
    for (const Node &n : nodes) {
        auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
        node->szName = HeapText(n.name);
        node->szAddress = HeapText(n.address);
        *tail = node;
        tail = &node->pNext;
    }
    return head;
}

// Addresses a1@example.org ... aN@example.org without names.
inline std::vector<Node> Addresses(int count) {
    std::vector<Node> nodes;
    for (int i = 1; i <= count; ++i)
        nodes.push_back({std::nullopt, "a" + std::to_string(i) + "@example.org"});
    return nodes;
}

// A request that releases everything it holds.
class Request {
public:
    Request() { Set(r.szServer, "mail.test"); }
    ~Request() { KIVOSMTPFreeKIVOSMTP(&r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    static void Set(char *&field, const std::optional<std::string> &value) {
        std::free(field);
        field = HeapText(value);
    }
    static void Set(EMAIL_ACCOUNT *&field, const std::vector<Node> &nodes) {
        KIVOSMTPFreeEmailAccount(field);
        field = nodes.empty() ? nullptr : MakeList(nodes);
    }

    // The usual sender and one recipient.
    Request &Simple() {
        Set(r.pFrom, {{std::nullopt, "alice@example.com"}});
        Set(r.pTo, {{std::nullopt, "bob@example.org"}});
        return *this;
    }

    // The multipart form with the given file attached.
    Request &Multipart(const std::optional<std::string> &path) {
        Set(r.szBodyHeader, "Content-Type: text/plain; charset=utf-8\r\n");
        Set(r.szAttachHeader,
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n");
        Set(r.szContentType, "multipart/mixed");
        Set(r.szBoundary, "=_kivo_boundary_42");
        Set(r.szAttachPath, path);
        r.isAttachBinary = 1;
        return *this;
    }

    KIVOSMTP r{};
};

// The composed message, or nullopt when the builder refused.
inline std::optional<std::string> Build(
    const KIVOSMTP &request, kivosmtp::detail::BccHeader bcc = kivosmtp::detail::BccHeader::Include) {
    char *text = kivosmtp::detail::BuildMailMessage(&request, bcc);
    if (text == nullptr) return std::nullopt;
    std::string message(text);
    std::free(text);
    return message;
}

}  // namespace composetest
