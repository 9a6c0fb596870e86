// To/Cc/Bcc header values, folded a fixed number of addresses per line
// (RFC 5322 section 2.2.3 folding: every further line starts with white
// space). One layout routine serves both outputs: the growing message text
// (AppendAddressHeader) and a live connection (KIVOSMTPWriteEmail). The
// routine hands each piece of the value to a sink, so the two outputs can
// never disagree about where lines break or where commas go.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "detail/address_header.h"
#include "detail/compose.h"
#include "detail/conn.h"
#include "detail/log.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr std::size_t kLineBufferSize = 1024;
constexpr std::size_t kLineLimit = 1022;  // the line end and the "," stay outside
constexpr char kIndent[] = "        ";
constexpr int32_t kAppendPerLine = 3;

// The line number each failed piece is logged with, in AddressPiece order.
constexpr int kWriteFailureLine[] = {451, 454, 457, 462, 464, 468};
static_assert(std::size(kWriteFailureLine) == static_cast<std::size_t>(AddressPiece::EmptyHeaderEnd) + 1);

// The line being built. Appends are bounded by the buffer and cut where they
// do not fit; a line that reaches past kLineLimit fails the whole header, so
// a cut line is never emitted.
class AddressLine {
public:
    void Clear() {
        length_ = 0;
        text_[0] = '\0';
    }

    void Add(const char *format, const char *first, const char *second = nullptr) {
        const std::size_t room = kLineBufferSize - length_;
        const int wanted = std::snprintf(text_ + length_, room, format, first, second);
        // A value too long to format at all (over INT_MAX bytes) counts as
        // cut, so the line fails instead of going out with what was written.
        const std::size_t added = wanted < 0 ? room : static_cast<std::size_t>(wanted);
        length_ = added < room ? length_ + added : kLineBufferSize - 1;
    }

    void AddEntry(const EMAIL_ACCOUNT &node) {
        const char *name = node.szName;
        if (name == nullptr || name[0] == '\0') {
            Add("<%s>", node.szAddress);
        } else if (name[0] == '"' || std::strncmp(name, "=?", 2) == 0) {
            Add("%s <%s>", name, node.szAddress);
        } else {
            // Display names go out as given: no encoding, no escaping.
            Add("\"%s\" <%s>", name, node.szAddress);
        }
    }

    bool OverLimit() const { return length_ > kLineLimit; }
    const char *text() const { return text_; }
    std::size_t length() const { return length_; }

private:
    char text_[kLineBufferSize] = {};
    std::size_t length_ = 0;
};

const EMAIL_ACCOUNT *NextWithAddress(const EMAIL_ACCOUNT *node) {
    while (node != nullptr && node->szAddress == nullptr) node = node->pNext;
    return node;
}

}  // namespace

int32_t LayOutAddressHeader(const EMAIL_ACCOUNT *list, int32_t perLine, AddressPieceSink emit,
                            void *context) {
    AddressLine line;
    line.Clear();
    const auto per = static_cast<uint64_t>(perLine);
    uint64_t placed = 0;
    for (const EMAIL_ACCOUNT *node = NextWithAddress(list); node != nullptr;) {
        if (placed == 0) {
            line.AddEntry(*node);
        } else if (placed % per == 0) {
            line.Clear();
            line.Add("%s", kIndent);
            line.AddEntry(*node);
        } else {
            line.Add("%s", ", ");
            line.AddEntry(*node);
        }
        if (line.OverLimit()) return -1;
        ++placed;
        // Looking ahead here costs nothing extra: the nodes skipped are the
        // ones the loop would skip next anyway.
        const EMAIL_ACCOUNT *next = NextWithAddress(node->pNext);
        if (placed % per == 0) {
            if (!emit(context, AddressPiece::FullLine, line.text(), line.length())) return -1;
            if (next != nullptr && !emit(context, AddressPiece::FullLineComma, ",", 1)) return -1;
            if (!emit(context, AddressPiece::FullLineEnd, "\r\n", 2)) return -1;
        }
        node = next;
    }
    if (placed == 0) return emit(context, AddressPiece::EmptyHeaderEnd, "\r\n", 2) ? 0 : -1;
    if (placed % per != 0) {
        if (!emit(context, AddressPiece::PartialLine, line.text(), line.length())) return -1;
        if (!emit(context, AddressPiece::PartialLineEnd, "\r\n", 2)) return -1;
    }
    return 0;
}

int32_t AppendAddressHeader(const EMAIL_ACCOUNT *list, char **text, int32_t *size) {
    struct Target {
        char **text;
        int32_t *size;
    } target{text, size};
    // A failed append fails the header: a message with a piece of a header
    // missing must not be sent as if it were whole.
    const AddressPieceSink append = [](void *context, AddressPiece, const char *piece, std::size_t) {
        auto *t = static_cast<Target *>(context);
        return KORELIBStrCat(t->text, t->size, piece) >= 0;
    };
    return LayOutAddressHeader(list, kAppendPerLine, append, &target);
}

int32_t WriteAddressHeader(const EMAIL_ACCOUNT *list, int fd, int32_t perLine, AddressWriteFn write) {
    if (list == nullptr || perLine <= 0) {
        LogErrorAt({"smtp", 404}, "Bad parameters.");
        return -1;
    }
    // The value goes out unchanged, so a CR or LF in a name or address
    // would end the header early and start header lines of the caller's
    // choosing on the connection.
    if (AddressListHoldsLineBreak(list)) {
        LogError("Address list holds a line break, nothing written.");
        return -1;
    }
    struct Target {
        int fd;
        AddressWriteFn write;
    } target{fd, write};
    // Each piece is its own write; the log names the piece that fell short.
    const AddressPieceSink send = [](void *context, AddressPiece kind, const char *piece,
                                     std::size_t length) {
        auto *t = static_cast<Target *>(context);
        const int32_t written = t->write(t->fd, piece, length);
        if (written >= 0 && static_cast<std::size_t>(written) == length) return true;
        LogErrorAt({"smtp", kWriteFailureLine[static_cast<int>(kind)]}, "Failed to write [%s] got ret: %d",
                   piece, written);
        return false;
    };
    return LayOutAddressHeader(list, perLine, send, &target);
}

}  // namespace kivosmtp::detail

extern "C" KIVOSMTP_API int32_t KIVOSMTPWriteEmail(EMAIL_ACCOUNT *list, int32_t fd, int32_t perLine) {
    return kivosmtp::detail::WriteAddressHeader(list, fd, perLine, kivosmtp::detail::ConnWrite);
}
