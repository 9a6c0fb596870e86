// The header reader of kivosmtp-sendmail (tools/mail_header.cpp) and the
// address-list reader of both commands (tools/address_reader.cpp) on the
// bytes as a message on standard input. Checked:
// - the body is the tail of the input;
// - the message as it goes out reads back to the same fields, less the
//   blind copies, and the same body;
// - every address the library's own reader finds in what goes out is one
//   that -t reads as a recipient (what is sent and what is read agree on
//   where the header ends), and no Bcc or Resent-Bcc is left in it;
// - the address-list reader never disagrees with the library's reader
//   reading the same value in one piece.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "address_reader.h"
#include "detail/prepared_message.h"
#include "fuzz_support.h"
#include "mail_header.h"
#include "options.h"

namespace {

using kivofuzz::Shown;
using namespace kivosmtp::tool;

std::string Key(std::string address) {
    const std::size_t at = address.rfind('@');
    for (std::size_t i = at == std::string::npos ? address.size() : at + 1; i < address.size(); ++i) {
        if (address[i] >= 'A' && address[i] <= 'Z') address[i] = static_cast<char>(address[i] - 'A' + 'a');
    }
    return address;
}

// The list's addresses; false when the value holds a control character
// (the command refuses those). A disagreement with the library is a failure.
bool Addresses(std::string_view value, std::set<std::string> *out) {
    try {
        for (const auto &entry : ReadAddressList(value).entries) out->insert(Key(entry.address));
        return true;
    } catch (const CommandError &error) {
        KIVOFUZZ_CHECK(std::strstr(error.what(), "holds a control character") != nullptr,
                       "address list [%s]: %s", Shown(value).c_str(), error.what());
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const MailHeader header = ReadMailHeader(input);
    KIVOFUZZ_CHECK(header.body.data() + header.body.size() == input.data() + input.size(),
                   "the body is not the input's tail");

    const std::string sent = RebuildMessage(header, "");
    const MailHeader again = ReadMailHeader(sent);
    std::size_t kept = 0;
    for (const auto &field : header.fields) {
        if (IsBlindCopy(field)) continue;
        KIVOFUZZ_CHECK(kept < again.fields.size(), "field '%s' lost when read again",
                       Shown(field.name).c_str());
        KIVOFUZZ_CHECK(again.fields[kept].name == field.name && again.fields[kept].value == field.value,
                       "field '%s' read again as '%s'", Shown(field.name).c_str(),
                       Shown(again.fields[kept].name).c_str());
        ++kept;
    }
    KIVOFUZZ_CHECK(kept == again.fields.size(), "%zu fields read again from %zu", again.fields.size(), kept);
    KIVOFUZZ_CHECK(again.body == header.body, "the body read again differs: [%s]", Shown(again.body).c_str());
    for (const auto &field : again.fields) {
        KIVOFUZZ_CHECK(!IsBlindCopy(field), "a blind copy '%s' goes out", Shown(field.name).c_str());
    }

    std::set<std::string> recipients;
    bool readable = true;
    for (const auto &field : header.fields) {
        if (IsNamed(field, "To") || IsNamed(field, "Cc") || IsBlindCopy(field)) {
            readable = Addresses(field.value, &recipients) && readable;
        }
    }
    if (readable) {
        for (const auto &address : kivosmtp::detail::HeaderRecipients(sent)) {
            KIVOFUZZ_CHECK(recipients.count(Key(address)) != 0,
                           "the library finds <%s> in what goes out, -t does not", Shown(address).c_str());
        }
    }
    std::set<std::string> ignored;
    Addresses(input, &ignored);
    return 0;
}
