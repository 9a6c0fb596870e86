// Reading the accounts file. Every error names the file and the line, and
// ends the command with EX_CONFIG before anything is sent.
#include "accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "accounts_parser.h"
#include "handles.h"

#ifndef KIVOSMTP_SYSTEM_CONFIG_FILE
#define KIVOSMTP_SYSTEM_CONFIG_FILE "/etc/kivosmtp.conf"
#endif

namespace kivosmtp::tool {
namespace {

// More than any accounts file needs; a larger one (or a link to /dev/zero)
// is a mistake, not settings to hold in memory.
constexpr std::size_t kMaxAccountsFile = 1 << 20;

std::string ReadConfig(const std::string &path, struct stat &info) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &info) != 0)
        throw CommandError(EX_CONFIG, "cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0 && text.size() + static_cast<std::size_t>(n) > kMaxAccountsFile) {
            throw CommandError(EX_CONFIG,
                               path + " is larger than 1 MiB; an accounts file holds a few settings");
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CommandError(EX_CONFIG, "cannot read " + path + ": " + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A file whose lines run commands (password-command) or hold a secret is
// refused when someone else could have written those lines: another owner
// than this user or root, or a write bit for the group or others. The mode
// and owner are those of the file as opened (fstat on its descriptor), so a
// link or a rename after the check changes nothing.
void CheckTrusted(const AccountsText &reader, const std::string &path, const struct stat &info) {
    if (!reader.RunsCommandsOrHoldsSecrets()) return;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        throw CommandError(EX_CONFIG,
                           path + " runs commands or holds a secret but belongs to another user (uid " +
                               std::to_string(info.st_uid) +
                               "); use a file of your own: cp it, then chmod 600 it");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw CommandError(EX_CONFIG, path +
                                          " runs commands or holds a secret but others may change it (mode " +
                                          mode + "); make it private: chmod 600 " + path);
    }
}

bool Exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string AccountsFilePath() {
    std::string user;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        user = std::string(xdg) + "/kivosmtp/config";
    } else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        user = std::string(home) + "/.config/kivosmtp/config";
    }
    if (!user.empty() && Exists(user)) return user;
    const char *system = std::getenv("KIVOSMTP_SYSTEM_CONFIG");
    const std::string systemPath =
        system != nullptr && system[0] != '\0' ? system : KIVOSMTP_SYSTEM_CONFIG_FILE;
    return Exists(systemPath) ? systemPath : std::string();
}

std::string AccountFlag(int argc, char **argv) {
    std::string name;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "--account" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg.substr(0, 10) == "--account=") {
            name = std::string(arg.substr(10));
        }
    }
    return name;
}

AccountSettings LoadAccount(const std::string &name) {
    AccountSettings out;
    const std::string path = AccountsFilePath();
    if (path.empty()) {
        if (!name.empty()) {
            throw CommandError(EX_CONFIG,
                               "--account " + name + ": there is no accounts file (see kivosmtp.conf(5))");
        }
        return out;
    }
    struct stat info {};
    const std::string text = ReadConfig(path, info);
    const AccountsText reader(path, text);

    std::string chosen;
    if (!name.empty()) {
        if (!reader.Has(name)) throw CommandError(EX_CONFIG, path + ": no account '" + name + "'");
        chosen = name;
    } else if (reader.Has("default")) {
        chosen = "default";
    }

    int commandTimeout = kDefaultCommandTimeout;
    for (const AccountsEntry *entryPointer : reader.Settings(chosen)) {
        const AccountsEntry &entry = *entryPointer;
        if (entry.key == "command-timeout") {
            commandTimeout = std::atoi(entry.value.c_str());  // checked by the reader
            continue;
        }
        if (const SecretKey *secret = FindSecretKey(entry.key); secret != nullptr) {
            // A later line (an account's own after the defaults) wins.
            out.secret = SecretSource{secret->from, entry.value, reader.Origin(entry.line)};
            out.secretKind = secret->kind;
            continue;
        }
        if (entry.key == "tls") {
            if (entry.value.empty() || entry.value == "on") {
                out.args.emplace_back("--tls");
            } else {
                out.args.push_back("--tls=" + (entry.value == "off" ? std::string("none") : entry.value));
            }
        } else if (IsSwitchKey(entry.key)) {
            if (entry.value != "off") out.args.push_back("--" + entry.key);
        } else {
            out.args.push_back("--" + entry.key + "=" + entry.value);
        }
    }

    // Like other mail clients: a secret in a file that others can read (or
    // change) is refused, not used.
    if (out.secret && out.secret->from == SecretSource::From::Value &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw CommandError(EX_CONFIG, path + " holds a password but others may read it (mode " + mode +
                                          "); make it private: chmod 600 " + path);
    }
    if (out.secret && out.secret->from == SecretSource::From::Value && info.st_uid != ::geteuid()) {
        throw CommandError(EX_CONFIG, path + " holds a password but is not owned by this user");
    }
    CheckTrusted(reader, path, info);
    if (out.secret) out.secret->commandTimeout = commandTimeout;
    return out;
}

}  // namespace kivosmtp::tool
