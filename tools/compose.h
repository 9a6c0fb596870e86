// A whole message composed by the command itself, for the labels the
// library's MIME builder cannot write: a body type other than its
// text/plain; charset=UTF-8, an attachment type with parameters (a text's
// charset), a file name with a control character. It goes to the library
// as a prepared message, and is held in memory whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_reader.h"
#include "kivosmtp.h"

namespace kivosmtp::tool {

struct ComposedAttachment {
    std::string path, type, name;  // type and name already decided
};

struct ComposeInput {
    std::vector<AddressEntry> from, to, cc;
    std::string subject;  // encoded, may be empty
    std::string text, textType;
    std::optional<std::string> html;
    std::vector<ComposedAttachment> attachments;
    std::string extraHeaders;  // complete lines, CRLF
};

// The message with CRLF line ends. Throws InputError when an attachment
// cannot be read.
std::string ComposeMessage(const ComposeInput &input);

// "Name <address>" with the name as a phrase, or the bare address.
std::string FormatAddress(const AddressEntry &entry);

// A display name as a phrase: encoded words when not ASCII, quoted when it
// holds a special character, as it stands otherwise.
std::string DisplayPhrase(const std::string &name);

}  // namespace kivosmtp::tool
