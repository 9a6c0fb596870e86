// Display names as header phrases (RFC 5322 3.2.5, RFC 2047 encoded words),
// for the address fields the command writes itself: kivosmtp-send's
// Reply-To, kivosmtp-sendmail's From.
#pragma once

#include <string>

#include "address_reader.h"

namespace kivosmtp::tool {

// "Name <address>" with the name as a phrase, or the bare address.
std::string FormatAddress(const AddressEntry &entry);

// A display name as a phrase: encoded words when not ASCII, quoted when it
// holds a special character, as it stands otherwise.
std::string DisplayPhrase(const std::string &name);

}  // namespace kivosmtp::tool
