// Address lists: parsing address texts ("Name <addr>, addr") into
// EMAIL_ACCOUNT lists, and formatting a list into one From header value
// with display names as phrases or RFC 2047 encoded words, folded.
#include "detail/parse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "detail/compose.h"
#include "detail/encoded_words.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

char *TrimSpaces(char *text) {
    if (text == nullptr) return nullptr;
    while (*text == ' ') ++text;
    for (char *end = text + std::strlen(text); end > text && end[-1] == ' ';) *--end = '\0';
    return text;
}

namespace {

// Splits by the rule of strtok with "," as the only delimiter (a run of
// commas is one separator, no entry is empty) but keeps the position here
// instead of in strtok's process-wide state.
class CommaSplitter {
public:
    explicit CommaSplitter(char *text) : next_(text) {}
    char *Next() {
        while (*next_ == ',') ++next_;
        if (*next_ == '\0') return nullptr;
        char *entry = next_;
        while (*next_ != '\0' && *next_ != ',') ++next_;
        if (*next_ == ',') *next_++ = '\0';
        return entry;
    }

private:
    char *next_;
};

char *CopyIfNotEmpty(const char *text) { return *text == '\0' ? nullptr : strdup(text); }

using NodePtr = std::unique_ptr<EMAIL_ACCOUNT, CallRelease<KIVOSMTPFreeEmailAccount>>;

// Fills a node from one entry; false when the entry gives no node. An
// address holding an angle bracket would be formatted as "<a>b>", which reads
// back as another address (and, in an envelope, "a@b> RET=FULL" would add
// ESMTP parameters), so such an entry gives no node, like one whose "<" is
// never closed.
bool FillNode(EMAIL_ACCOUNT &node, char *entry) {
    char *address = entry;
    char *name = nullptr;
    if (char *open = std::strchr(entry, '<')) {
        char *close = std::strchr(open + 1, '>');
        if (close == nullptr) return false;
        *open = '\0';
        *close = '\0';
        address = open + 1;
        name = TrimSpaces(entry);
    }
    address = TrimSpaces(address);
    if (std::strpbrk(address, "<>") != nullptr) return false;
    node.szAddress = CopyIfNotEmpty(address);
    if (node.szAddress != nullptr && name != nullptr) node.szName = CopyIfNotEmpty(name);
    return node.szAddress != nullptr;
}

}  // namespace
}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API EMAIL_ACCOUNT *KIVOSMTPParseEmail(const char *text) {
    if (text == nullptr) return nullptr;
    MallocPtr<char> copy(strdup(text));
    if (!copy) return nullptr;

    NodePtr head;
    EMAIL_ACCOUNT *tail = nullptr;
    CommaSplitter splitter(copy.get());
    while (char *entry = splitter.Next()) {
        NodePtr node(static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT))));
        if (!node) return nullptr;  // `head` releases the list built so far
        if (!FillNode(*node, entry)) continue;
        EMAIL_ACCOUNT *added = node.release();
        if (tail == nullptr)
            head.reset(added);
        else
            tail->pNext = added;
        tail = added;
    }
    return head.release();
}

namespace kivosmtp::detail {

void FormatAddressList(const EMAIL_ACCOUNT *list, HeaderFolder &out) {
    bool first = true;
    for (const EMAIL_ACCOUNT *node = list; node != nullptr; node = node->pNext) {
        if (node->szAddress == nullptr) continue;
        if (!first) out.Add(",");
        const std::string address = std::string("<") + node->szAddress + ">";
        const char *name = node->szName;
        if (name == nullptr || *name == '\0') {
            out.Add(first ? address : " " + address, kMaxLineOctets - 1);
        } else {
            const bool encoded =
                AddDisplayName(out, name, NameQuoting::WhenNeeded, !first, kMaxLineOctets - 1);
            out.Add(" " + address, encoded ? kEncodedLineOctets : kMaxLineOctets - 1);
        }
        first = false;
    }
}

}  // namespace kivosmtp::detail

extern "C" KIVOSMTP_API int32_t KIVOSMTPConcateEmail(EMAIL_ACCOUNT *list, char *buffer, int32_t size) {
    if (buffer == nullptr || size <= 0 || list == nullptr) {
        LogErrorAt({"parse", 31}, "Bad parameters.");
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    // Folded for a "From: " line; a line still over 998 octets (one long
    // address) is the builder's to refuse, the text here is whole.
    try {
        HeaderFolder out(6);
        FormatAddressList(list, out);
        if (out.text().size() >= static_cast<size_t>(size) - 1) {
            std::memcpy(buffer, out.text().data(), static_cast<size_t>(size) - 1);
            return -1;
        }
        std::memcpy(buffer, out.text().data(), out.text().size());
        return 0;
    } catch (const std::bad_alloc &) {
        LogError("Out of memory formatting an address list.");
        return -1;
    }
}
