// The text of an accounts file read into its defaults and accounts (the
// layout is described in accounts.h and kivosmtp.conf(5)). Callable on a
// buffer: the command reads the file, this reads the text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace kivosmtp::tool {

struct SecretKey {
    std::string_view key;
    SecretKind kind;
    SecretSource::From from;
};

// The secret key `key` (password, password-command, token-file, ...), or null.
const SecretKey *FindSecretKey(std::string_view key);

// Whether `key` is a switch ("verbose", "allow-rcpt-failures": on or off).
bool IsSwitchKey(std::string_view key);

// How long a password-command or token-command may run, in seconds, when
// the file does not say (command-timeout).
constexpr int kDefaultCommandTimeout = 30;
constexpr int kMaxCommandTimeout = 3600;

struct AccountsEntry {
    std::string key, value;
    int line = 0;
};

class AccountsText {
public:
    // Throws CommandError (EX_CONFIG) naming `path` and the line for a bad
    // line: an unknown key, a bad value, an account defined twice, a parent
    // not defined above or named twice.
    AccountsText(std::string path, std::string_view text);

    bool Has(const std::string &name) const { return index_.count(name) != 0; }

    // The accounts' names, sorted.
    std::vector<std::string> Names() const;

    // How many setting lines the file holds (defaults and accounts).
    std::size_t EntryCount() const { return entries_.size(); }

    // The settings of account `name` in the order they apply (a later one
    // wins): the defaults read before it, then each parent's, then its own.
    // Every line is there at most once however the accounts inherit from
    // each other, so the list is never longer than the file. `name` empty:
    // the defaults alone.
    std::vector<const AccountsEntry *> Settings(const std::string &name) const;

    // Whether any line of the file runs a command or holds a secret
    // (password, token, password-command, token-command).
    bool RunsCommandsOrHoldsSecrets() const { return runsOrHolds_; }

    std::string Origin(int line) const { return path_ + ":" + std::to_string(line); }

private:
    struct Account {
        std::size_t defaults = 0;          // how many defaults entries it starts from
        std::vector<std::size_t> parents;  // indices into accounts_
        std::vector<std::size_t> own;      // indices into entries_
    };

    [[noreturn]] void Fail(int line, const std::string &what) const;
    std::size_t StartAccount(int line, std::string_view value);
    AccountsEntry Check(int line, const std::string &key, const std::string &value) const;

    std::string path_;
    std::vector<AccountsEntry> entries_;
    std::vector<std::size_t> defaults_;  // indices into entries_
    std::vector<Account> accounts_;
    std::map<std::string, std::size_t, std::less<>> index_;
    bool runsOrHolds_ = false;
};

}  // namespace kivosmtp::tool
