// To/Cc/Bcc header values, folded a fixed number of addresses per line
// (RFC 5322 section 2.2.3 folding: every further line starts with white
// space), and within a line wherever it would pass 998 octets. One layout routine serves both outputs: the
// growing message text (AppendAddressHeader) and a live connection (KIVOSMTPWriteEmail). The routine hands
// each piece of the value to a sink, so the two outputs can never disagree about where lines break or where
// commas go.
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "detail/address_header.h"
#include "detail/compose.h"
#include "detail/conn.h"
#include "detail/encoded_words.h"
#include "detail/log.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr char kIndent[] = "        ";
constexpr int32_t kAppendPerLine = 3;
// The "Bcc: " a caller of KIVOSMTPWriteEmail writes before the value, at
// most: the longest field name an address list goes under.
constexpr std::size_t kWrittenFieldColumn = 5;

// The line number each failed piece is logged with, in AddressPiece order.
constexpr int kWriteFailureLine[] = {451, 454, 457, 462, 464, 468};
static_assert(std::size(kWriteFailureLine) == static_cast<std::size_t>(AddressPiece::EmptyHeaderEnd) + 1);

// One entry: "<address>", or its display name (quoted, or encoded words
// when it is not ASCII) and then the address. Pieces fold one octet early:
// a "," may follow on the same line.
void AddEntry(HeaderFolder &line, const EMAIL_ACCOUNT &node, bool spaceFirst) {
    const std::string address = std::string("<") + node.szAddress + ">";
    const char *name = node.szName;
    if (name == nullptr || name[0] == '\0') {
        line.Add(spaceFirst ? " " + address : address, kMaxLineOctets - 1);
        return;
    }
    const bool encoded = AddDisplayName(line, name, NameQuoting::Always, spaceFirst, kMaxLineOctets - 1);
    line.Add(" " + address, encoded ? kEncodedLineOctets : kMaxLineOctets - 1);
}

const EMAIL_ACCOUNT *NextWithAddress(const EMAIL_ACCOUNT *node) {
    while (node != nullptr && node->szAddress == nullptr) node = node->pNext;
    return node;
}

}  // namespace

int32_t LayOutAddressHeader(const EMAIL_ACCOUNT *list, int32_t perLine, std::size_t column,
                            AddressPieceSink emit, void *context) {
    HeaderFolder line(column);
    const auto per = static_cast<uint64_t>(perLine);
    uint64_t placed = 0;
    for (const EMAIL_ACCOUNT *node = NextWithAddress(list); node != nullptr;) {
        if (placed == 0) {
            AddEntry(line, *node, false);
        } else if (placed % per == 0) {
            line = HeaderFolder();
            line.Add(kIndent);
            AddEntry(line, *node, false);
        } else {
            line.Add(",");
            AddEntry(line, *node, true);
        }
        ++placed;
        // Looking ahead here costs nothing extra: the nodes skipped are the
        // ones the loop would skip next anyway.
        const EMAIL_ACCOUNT *next = NextWithAddress(node->pNext);
        if (!line.Fits(next != nullptr ? 1 : 0)) return kLineTooLong;
        if (placed % per == 0) {
            if (!emit(context, AddressPiece::FullLine, line.text().c_str(), line.text().size())) return -1;
            if (next != nullptr && !emit(context, AddressPiece::FullLineComma, ",", 1)) return -1;
            if (!emit(context, AddressPiece::FullLineEnd, "\r\n", 2)) return -1;
        }
        node = next;
    }
    if (placed == 0) return emit(context, AddressPiece::EmptyHeaderEnd, "\r\n", 2) ? 0 : -1;
    if (placed % per != 0) {
        if (!emit(context, AddressPiece::PartialLine, line.text().c_str(), line.text().size())) return -1;
        if (!emit(context, AddressPiece::PartialLineEnd, "\r\n", 2)) return -1;
    }
    return 0;
}

int32_t AppendAddressHeader(const EMAIL_ACCOUNT *list, char **text, int32_t *size, std::size_t column) {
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
    try {
        return LayOutAddressHeader(list, kAppendPerLine, column, append, &target);
    } catch (const std::bad_alloc &) {
        return -1;
    }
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
    int32_t result = -1;
    try {
        result = LayOutAddressHeader(list, perLine, kWrittenFieldColumn, send, &target);
    } catch (const std::bad_alloc &) {
        LogError("Out of memory laying out an address header.");
    }
    if (result == kLineTooLong)
        LogError("Address header line longer than %zu octets, not written.", kMaxLineOctets);
    return result < 0 ? -1 : 0;
}

}  // namespace kivosmtp::detail

extern "C" KIVOSMTP_API int32_t KIVOSMTPWriteEmail(EMAIL_ACCOUNT *list, int32_t fd, int32_t perLine) {
    return kivosmtp::detail::WriteAddressHeader(list, fd, perLine, kivosmtp::detail::ConnWrite);
}
