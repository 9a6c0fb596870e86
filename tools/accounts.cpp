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
#include <map>
#include <string_view>
#include <vector>

#include "handles.h"

#ifndef KIVOSMTP_SYSTEM_CONFIG_FILE
#define KIVOSMTP_SYSTEM_CONFIG_FILE "/etc/kivosmtp.conf"
#endif

namespace kivosmtp::tool {
namespace {

// Keys that become the flag of the same name.
constexpr std::string_view kFlagKeys[] = {
    "server", "port", "auth", "user", "from", "to", "cc", "bcc", "subject", "body-type",
    "ca-file", "ca-dir", "pin-sha256", "tls-min", "helo", "timeout", "dsn-notify", "dsn-ret",
    "reply-to", "header",
};
// Keys without a value of their own, "on" or "off".
constexpr std::string_view kSwitchKeys[] = {"verbose", "allow-rcpt-failures"};

struct SecretKey {
    std::string_view key;
    SecretKind kind;
    SecretSource::From from;
};
constexpr SecretKey kSecretKeys[] = {
    {"password", SecretKind::Password, SecretSource::From::Value},
    {"password-command", SecretKind::Password, SecretSource::From::Command},
    {"password-file", SecretKind::Password, SecretSource::From::File},
    {"password-env", SecretKind::Password, SecretSource::From::Env},
    {"token", SecretKind::Token, SecretSource::From::Value},
    {"token-command", SecretKind::Token, SecretSource::From::Command},
    {"token-file", SecretKind::Token, SecretSource::From::File},
    {"token-env", SecretKind::Token, SecretSource::From::Env},
};

struct Entry {
    std::string key, value;
    int line = 0;
};
using Settings = std::vector<Entry>;

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void Fail(int line, const std::string &what) const {
        throw CommandError(EX_CONFIG, path_ + ":" + std::to_string(line) + ": " + what);
    }

    std::string Origin(int line) const { return path_ + ":" + std::to_string(line); }

    void Parse(const std::string &text) {
        Settings *current = &defaults_;
        int number = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            ++number;
            std::string_view line(text.data() + start, end - start);
            start = end + 1;
            line = Trim(line);
            if (line.empty() || line.front() == '#') continue;
            const std::size_t space = line.find_first_of(" \t");
            std::string key(line.substr(0, space));
            std::replace(key.begin(), key.end(), '_', '-');
            std::string value(space == std::string_view::npos ? "" : Trim(line.substr(space)));
            if (key == "defaults") {
                if (!value.empty()) Fail(number, "'defaults' takes no value");
                current = &defaults_;
            } else if (key == "account") {
                current = &StartAccount(number, value);
            } else {
                current->push_back(Check(number, key, Unquote(value)));
            }
        }
    }

    bool Has(const std::string &name) const { return accounts_.count(name) != 0; }
    const Settings &Defaults() const { return defaults_; }
    const Settings &Account(const std::string &name) const { return accounts_.at(name); }

private:
    static std::string_view Trim(std::string_view text) {
        const auto first = text.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return {};
        const auto last = text.find_last_not_of(" \t\r");
        return text.substr(first, last - first + 1);
    }

    static std::string Unquote(const std::string &value) {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            return value.substr(1, value.size() - 2);
        return value;
    }

    // "account NAME" starts from the defaults read so far; "account NAME :
    // OTHER, ..." adds the settings of accounts defined above it.
    Settings &StartAccount(int line, const std::string &value) {
        const auto colon = value.find(':');
        const std::string name(Trim(std::string_view(value).substr(0, colon)));
        if (name.empty()) Fail(line, "'account' needs a name");
        if (name.find_first_of(" \t") != std::string::npos) Fail(line, "an account name has no spaces");
        if (Has(name)) Fail(line, "account '" + name + "' is defined twice");
        Settings settings = defaults_;
        if (colon != std::string::npos) {
            std::string_view rest = std::string_view(value).substr(colon + 1);
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                const std::string parent(Trim(rest.substr(0, comma)));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (parent.empty()) continue;
                if (!Has(parent)) Fail(line, "account '" + parent + "' is not defined above this line");
                const Settings &inherited = accounts_.at(parent);
                settings.insert(settings.end(), inherited.begin(), inherited.end());
            }
        }
        return accounts_[name] = std::move(settings);
    }

    Entry Check(int line, const std::string &key, const std::string &value) const {
        const auto known = [&](const auto &table) {
            return std::any_of(std::begin(table), std::end(table), [&](const auto &k) { return k == key; });
        };
        bool ok = key == "tls" || known(kFlagKeys) || known(kSwitchKeys) ||
                  std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                              [&](const SecretKey &s) { return s.key == key; });
        if (!ok) Fail(line, "unknown key '" + key + "'");
        if (value.empty() && key != "tls" && !known(kSwitchKeys)) Fail(line, "'" + key + "' needs a value");
        if (value.find_first_of("\r") != std::string::npos) Fail(line, "a carriage return in the value");
        if (key == "tls" && !value.empty() && value != "on" && value != "off" && value != "starttls" &&
            value != "implicit" && value != "none") {
            Fail(line, "'tls' is on, off, starttls, implicit or none; not '" + value + "'");
        }
        if (known(kSwitchKeys) && !value.empty() && value != "on" && value != "off") {
            Fail(line, "'" + key + "' is on or off; not '" + value + "'");
        }
        if (key == "port") {
            char *end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) Fail(line, "'port' needs a number from 1 to 65535");
        }
        return {key, value, line};
    }

    std::string path_;
    Settings defaults_;
    std::map<std::string, Settings> accounts_;
};

std::string ReadConfig(const std::string &path, struct stat &info) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &info) != 0)
        throw CommandError(EX_CONFIG, "cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CommandError(EX_CONFIG, "cannot read " + path + ": " + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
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
    const std::string systemPath = system != nullptr && system[0] != '\0' ? system : KIVOSMTP_SYSTEM_CONFIG_FILE;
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
            throw CommandError(EX_CONFIG, "--account " + name + ": there is no accounts file (see kivosmtp.conf(5))");
        }
        return out;
    }
    struct stat info {};
    const std::string text = ReadConfig(path, info);
    Reader reader(path);
    reader.Parse(text);

    const Settings *settings = &reader.Defaults();
    if (!name.empty()) {
        if (!reader.Has(name)) throw CommandError(EX_CONFIG, path + ": no account '" + name + "'");
        settings = &reader.Account(name);
    } else if (reader.Has("default")) {
        settings = &reader.Account("default");
    }

    for (const Entry &entry : *settings) {
        const auto secret = std::find_if(std::begin(kSecretKeys), std::end(kSecretKeys),
                                         [&](const SecretKey &s) { return s.key == entry.key; });
        if (secret != std::end(kSecretKeys)) {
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
        } else if (std::find(std::begin(kSwitchKeys), std::end(kSwitchKeys), entry.key) != std::end(kSwitchKeys)) {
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
    return out;
}

}  // namespace kivosmtp::tool
