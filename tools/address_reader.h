// Address lists as RFC 5322 3.4 writes them, read the way the library reads
// the To, Cc and Bcc fields of a prepared message: the library's reader
// decides which text is an address, so that the command's arguments, the
// fields it reads with -t and the header it writes never disagree with what
// the library itself would take from the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivosmtp::tool {

struct AddressEntry {
    std::string name, address;
};

struct AddressListText {
    std::vector<AddressEntry> entries;  // in order, each address once
    std::vector<std::string> skipped;   // entries that hold no address ("Doe" of "Doe, John <j@x>")
};

// The entries of `value`: quoted strings, comments and domain literals may
// hold commas; a group ("team: a@x, b@y;") gives its members. A quoted local
// part stays quoted ("x,y"@example.com is one address). The display name
// comes back without its quotes and comments. Throws UsageError when the
// text holds a control character other than a tab.
AddressListText ReadAddressList(std::string_view value);

// Tells on standard error of each entry `list` left out, naming where it
// stood ("--to", "the To field"): "PROGRAM: warning: WHERE: 'Doe' holds no
// address; left out". The library's reader skips such an entry without a
// word; the command says so, since the user may have meant a recipient.
void WarnSkipped(const std::string &program, const std::string &where, const AddressListText &list);

// The entries alone.
std::vector<AddressEntry> ParseAddressList(std::string_view value);

}  // namespace kivosmtp::tool
