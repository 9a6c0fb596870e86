// The content type of an attachment given without --attach-type, as
// libmagic reads it from the file.
#pragma once

#include <string>

namespace kivosmtp::tool {

// The content type libmagic reads from the file's contents, with the charset
// for text; application/octet-stream when it cannot tell.
std::string GuessContentType(const std::string &path);

}  // namespace kivosmtp::tool
