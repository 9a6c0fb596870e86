// Address lists: KIVOSMTPParseEmail, then KIVOSMTPConcateEmail, then a
// second parse. The formatted text must read back as the same addresses in
// the same order (display names are re-encoded by the formatter, so only the
// addresses are compared), and no parsed address may hold an angle bracket:
// one would be formatted as "<a>b>", which reads back as a different address
// and, in MAIL FROM or RCPT TO, adds ESMTP parameters of the sender's choice.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kivosmtp.h"

namespace {

using kivofuzz::Shown;

struct ListFree {
    void operator()(EMAIL_ACCOUNT *list) const { KIVOSMTPFreeEmailAccount(list); }
};
using ListPtr = std::unique_ptr<EMAIL_ACCOUNT, ListFree>;

std::vector<std::string> AddressesOf(const EMAIL_ACCOUNT *list, const char *which) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->pNext) {
        // Parsed nodes always carry an address; a node without one would be
        // skipped by every writer and so vanish from the list silently.
        KIVOFUZZ_CHECK(list->szAddress != nullptr && list->szAddress[0] != '\0',
                       "%s parse gave a node without an address", which);
        KIVOFUZZ_CHECK(std::strpbrk(list->szAddress, "<>") == nullptr, "%s parse kept the address [%s]",
                       which, Shown(list->szAddress).c_str());
        out.emplace_back(list->szAddress);
    }
    return out;
}

std::string Joined(const std::vector<std::string> &addresses) {
    std::string out;
    for (const std::string &a : addresses) out += "[" + Shown(a, 80) + "]";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kivofuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser takes a C text: it sees the input up to its first NUL.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const ListPtr first(KIVOSMTPParseEmail(text.c_str()));
    if (first == nullptr) return 0;
    const std::vector<std::string> addresses = AddressesOf(first.get(), "first");

    // Every entry grows by at most its quotes, brackets, the encoded-word
    // frame and base64's third, and every separator to ", ": this is room
    // enough for any list the input can give.
    const std::size_t room = 4 * text.size() + 32 * (addresses.size() + 1);
    std::vector<char> buffer(room);
    KIVOFUZZ_CHECK(KIVOSMTPConcateEmail(first.get(), buffer.data(), static_cast<int32_t>(room)) == 0,
                   "formatting %zu addresses into %zu bytes failed", addresses.size(), room);
    KIVOFUZZ_CHECK(std::memchr(buffer.data(), '\0', room) != nullptr, "formatted text without its NUL");
    const std::string formatted(buffer.data());

    // A smaller buffer, sized by the input: success means the whole text,
    // failure a text still inside the buffer; never a cut list taken as whole.
    const std::size_t small = 1 + data[0] % (formatted.size() + 2);
    std::vector<char> smallBuffer(small);
    const int32_t smallResult =
        KIVOSMTPConcateEmail(first.get(), smallBuffer.data(), static_cast<int32_t>(small));
    KIVOFUZZ_CHECK(smallResult == 0 || smallResult == -1, "formatter returned %d", smallResult);
    KIVOFUZZ_CHECK(std::memchr(smallBuffer.data(), '\0', small) != nullptr, "cut text without its NUL");
    if (smallResult == 0) {
        KIVOFUZZ_CHECK(formatted == smallBuffer.data(), "a %zu-byte buffer took a cut list as whole: [%s]",
                       small, Shown(smallBuffer.data()).c_str());
    }

    const ListPtr second(KIVOSMTPParseEmail(formatted.c_str()));
    const std::vector<std::string> again = AddressesOf(second.get(), "second");
    KIVOFUZZ_CHECK(again == addresses, "input [%s] formatted as [%s]: addresses %s came back as %s",
                   Shown(text).c_str(), Shown(formatted).c_str(), Joined(addresses).c_str(),
                   Joined(again).c_str());
    return 0;
}
