#pragma once

namespace kivosmtp::detail {

// Strips space characters (0x20 only) from both ends of `text` in place and
// returns a pointer to its first non-space character; NULL for NULL.
char *TrimSpaces(char *text);

}  // namespace kivosmtp::detail
