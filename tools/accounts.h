// The accounts file: server settings kept out of scripts and crontabs, in
// the layout mail administrators know from other SMTP clients:
//
//   # comment
//   defaults
//   tls starttls
//   account work
//   server mail.example.com
//   user alerts@example.com
//   password-command pass show mail/alerts
//   account default : work
//
// Keys are the command's long flags (without "--"), plus password,
// password-command, token-command and command-timeout, which no flag has.
#pragma once

#include <string>

#include "options.h"

namespace kivosmtp::tool {

// The user's file ($XDG_CONFIG_HOME/kivosmtp/config, or ~/.config/...) when it
// exists, else the system's (/etc/kivosmtp.conf; KIVOSMTP_SYSTEM_CONFIG names
// another for packaging and tests). Empty when neither exists.
std::string AccountsFilePath();

// The settings of account `name` (empty: the account "default", or only the
// defaults section when there is none). Throws CommandError with EX_CONFIG
// naming the file and line for a bad line, an unknown account, a file over
// 1 MiB, a file that holds a password while others may read it, or a file
// whose lines run commands or hold a secret while another user owns it or
// others may change it.
AccountSettings LoadAccount(const std::string &name);

// The value of "--account NAME" or "--account=NAME" in argv, or "".
std::string AccountFlag(int argc, char **argv);

}  // namespace kivosmtp::tool
