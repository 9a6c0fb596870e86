// Reading the accounts file's text. Every error names the file and the line.
#include "accounts_parser.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace kivosmtp::tool {
namespace {

// Keys that become the flag of the same name.
constexpr std::string_view kFlagKeys[] = {
    "server", "port",    "auth",       "user",    "from",     "to",         "cc",
    "bcc",    "subject", "body-type",  "ca-file", "ca-dir",   "pin-sha256", "tls-min",
    "helo",   "timeout", "dsn-notify", "dsn-ret", "reply-to", "header",
};
// Keys without a value of their own, "on" or "off".
constexpr std::string_view kSwitchKeys[] = {"verbose", "allow-rcpt-failures"};

// The constructor sets runsOrHolds_ for keys in the Value and Command rows; the File and Env rows
// leave it alone. FindSecretKey returns a pointer into this table, so it stays valid for the whole
// run.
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

// Cutting "\r" too lets a file with CRLF line ends read like one with LF. The result is a view
// into `text` and lives no longer than that buffer.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes off one outer pair and knows no escapes: "a b " in quotes keeps its last space, which Trim
// would cut if it stood bare. A lone quote mark stays.
std::string Unquote(const std::string &value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

const SecretKey *FindSecretKey(std::string_view key) {
    for (const auto &secret : kSecretKeys) {
        if (secret.key == key) return &secret;
    }
    return nullptr;
}

bool IsSwitchKey(std::string_view key) {
    return std::find(std::begin(kSwitchKeys), std::end(kSwitchKeys), key) != std::end(kSwitchKeys);
}

void AccountsText::Fail(int line, const std::string &what) const {
    throw CommandError(EX_CONFIG, path_ + ":" + std::to_string(line) + ": " + what);
}

AccountsText::AccountsText(std::string path, std::string_view text) : path_(std::move(path)) {
    std::vector<std::size_t> *current = &defaults_;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at text.size(); `start` then passes the end and the
        // loop stops.
        if (end == std::string_view::npos) end = text.size();
        ++number;
        std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t space = line.find_first_of(" \t");
        std::string key(line.substr(0, space));
        // Only the key is changed: password_command reads as password-command, while underscores
        // in the value stay.
        std::replace(key.begin(), key.end(), '_', '-');
        std::string value(space == std::string_view::npos ? "" : Trim(line.substr(space)));
        if (key == "defaults") {
            if (!value.empty()) Fail(number, "'defaults' takes no value");
            current = &defaults_;
        } else if (key == "account") {
            // `current` points into an element of accounts_, which StartAccount may move when the
            // vector grows. It is set anew right after each such call, so a stale pointer is never
            // followed.
            current = &accounts_[StartAccount(number, value)].own;
        } else {
            // The quotes go before the check, so a value written as "" counts as empty.
            entries_.push_back(Check(number, key, Unquote(value)));
            if (const SecretKey *secret = FindSecretKey(key);
                secret != nullptr &&
                (secret->from == SecretSource::From::Value || secret->from == SecretSource::From::Command)) {
                runsOrHolds_ = true;
            }
            current->push_back(entries_.size() - 1);
        }
    }
}

// "account NAME" starts from the defaults read so far; "account NAME :
// OTHER, ..." adds the settings of accounts defined above it.
std::size_t AccountsText::StartAccount(int line, std::string_view value) {
    const auto colon = value.find(':');
    const std::string name(Trim(value.substr(0, colon)));
    if (name.empty()) Fail(line, "'account' needs a name");
    if (name.find_first_of(" \t") != std::string::npos) Fail(line, "an account name has no spaces");
    if (Has(name)) Fail(line, "account '" + name + "' is defined twice");
    Account account;
    // Freezes how many defaults lines apply: with two read so far, a third from a later defaults
    // section does not reach this account.
    account.defaults = defaults_.size();
    if (colon != std::string_view::npos) {
        std::string_view rest = value.substr(colon + 1);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string parent(Trim(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (parent.empty()) continue;
            // The account's own name is not in index_ yet, so it cannot be its own parent. Every
            // parent has a lower index than its child, and inheritance has no cycles.
            const auto found = index_.find(parent);
            if (found == index_.end()) Fail(line, "account '" + parent + "' is not defined above this line");
            if (std::find(account.parents.begin(), account.parents.end(), found->second) !=
                account.parents.end()) {
                Fail(line, "account '" + parent + "' is named twice");
            }
            account.parents.push_back(found->second);
        }
    }
    accounts_.push_back(std::move(account));
    index_.emplace(name, accounts_.size() - 1);
    return accounts_.size() - 1;
}

AccountsEntry AccountsText::Check(int line, const std::string &key, const std::string &value) const {
    const bool flag = std::find(std::begin(kFlagKeys), std::end(kFlagKeys), key) != std::end(kFlagKeys);
    const bool isSwitch = IsSwitchKey(key);
    const SecretKey *secret = FindSecretKey(key);
    if (!(key == "tls" || key == "command-timeout" || flag || isSwitch || secret != nullptr)) {
        Fail(line, "unknown key '" + key + "'");
    }
    if (value.empty() && key != "tls" && !isSwitch) Fail(line, "'" + key + "' needs a value");
    // Trim has cut it from the ends of the line, so one found here stood inside the value or its
    // quotes.
    if (value.find('\r') != std::string::npos) Fail(line, "a carriage return in the value");
    if (key == "tls" && !value.empty() && value != "on" && value != "off" && value != "starttls" &&
        value != "implicit" && value != "none") {
        Fail(line, "'tls' is on, off, starttls, implicit or none; not '" + value + "'");
    }
    if (isSwitch && !value.empty() && value != "on" && value != "off") {
        Fail(line, "'" + key + "' is on or off; not '" + value + "'");
    }
    if (key == "port") {
        char *end = nullptr;
        // strtol stops at the first character it cannot use, so "587x" leaves `end` on "x" and is
        // refused. A number too big for a long comes back as the largest long and fails the range
        // test.
        const long port = std::strtol(value.c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535) Fail(line, "'port' needs a number from 1 to 65535");
    }
    if (key == "command-timeout") {
        char *end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > kMaxCommandTimeout) {
            Fail(line, "'command-timeout' needs a number of seconds from 1 to " +
                           std::to_string(kMaxCommandTimeout));
        }
    }
    return {key, value, line};
}

std::vector<std::string> AccountsText::Names() const {
    std::vector<std::string> names;
    for (const auto &[name, index] : index_) names.push_back(name);
    return names;
}

// The pointers lead into entries_ and are good only while this object lives. A name that is not
// empty must be one that Has knows, since index_.at throws std::out_of_range for others.
std::vector<const AccountsEntry *> AccountsText::Settings(const std::string &name) const {
    std::vector<const AccountsEntry *> out;
    std::size_t defaultsDone = 0;
    // Parents are defined earlier, so their defaults count is never above the child's. The first
    // enter call thus puts out all the defaults that apply, ahead of any account's own lines, and
    // later calls add none.
    const auto defaultsUpTo = [&](std::size_t count) {
        for (; defaultsDone < count; ++defaultsDone) out.push_back(&entries_[defaults_[defaultsDone]]);
    };
    if (name.empty()) {
        defaultsUpTo(defaults_.size());
        return out;
    }
    // Depth first without recursion (a chain of accounts may be as long as
    // the file), each account entered once.
    std::vector<bool> entered(accounts_.size(), false);
    struct Frame {
        std::size_t account, nextParent;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::size_t account) {
        // With "b : a", "c : a" and "d : b, c", asking for d gives the lines of a, b, c, d: when c
        // comes to its parent, a is already entered. So a setting of a that b overrides does not
        // come back through c.
        entered[account] = true;
        defaultsUpTo(accounts_[account].defaults);
        stack.push_back({account, 0});
    };
    enter(index_.at(name));
    while (!stack.empty()) {
        Frame &top = stack.back();
        const Account &account = accounts_[top.account];
        if (top.nextParent < account.parents.size()) {
            // The step to the next parent must come before enter, whose push_back may move the
            // stack and leave `top` dangling; the next round fetches it afresh.
            const std::size_t parent = account.parents[top.nextParent++];
            if (!entered[parent]) enter(parent);
            continue;
        }
        // Reached once all parents are done, so the account's own lines follow theirs and win.
        for (const std::size_t entry : account.own) out.push_back(&entries_[entry]);
        stack.pop_back();
    }
    return out;
}

}  // namespace kivosmtp::tool
