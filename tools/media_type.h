// Content types as kivosmtp-send reads them from --body-type and
// --attach-type (or libmagic): what the library's own MIME layout can say
// of them, so that the command hands the layout to the library wherever it
// can.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivosmtp::tool {

// The content type a KIVOSMTP_PART carries for `type`: "type/subtype" and
// its parameters (a text's charset) as tokens; nothing when the type does
// not read plainly so (a quoted value with an escape or a ';'), or names
// the name parameter, which is the library's own.
std::optional<std::string> PartType(const std::string &type);

// Whether the library's text part, text/plain; charset=UTF-8, says what
// --body-type says of this body: without a charset, and with us-ascii, only
// for a body that is ASCII.
bool LibraryTakesBodyType(const std::string &bodyType, std::string_view body);

// Whether a file name holds a control character, which a part cannot carry.
bool HasControl(std::string_view text);

}  // namespace kivosmtp::tool
