// Reading the password or OAuth token: from a file, an environment variable,
// or the terminal without echo.
#pragma once

#include <string>

#include "options.h"

namespace kivosmtp::tool {

// Throws UsageError when the secret cannot be had (missing file or variable,
// empty secret, no terminal to ask on). `prompt` names what is asked for.
std::string ReadSecret(const std::optional<SecretSource> &source, const std::string &prompt);

}  // namespace kivosmtp::tool
