// The sendmail command line, for the programs that mail through
// /usr/sbin/sendmail: cron, mailx, logwatch, smartd, git send-email. The
// message arrives whole on standard input and goes out as it is (a prepared
// message), with the server settings of the accounts file.
#include <pwd.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "compose.h"
#include "handles.h"
#include "line_limit.h"
#include "mail_header.h"
#include "mime.h"
#include "send.h"

namespace kivosmtp::tool {
namespace {

const char kSendmailUsage[] =
    "usage: kivosmtp-sendmail [-t] [-i] [-f SENDER] [-F NAME] [-v] [-N DSN] [-R full|hdrs]\n"
    "                         [--account NAME] [--] [RECIPIENT...] < message\n";

struct SendmailArgs {
    bool fromHeaders = false;  // -t
    bool ignoreDots = false;   // -i, -oi
    bool verbose = false;
    std::string sender;    // -f
    std::string fullName;  // -F
    std::string account;
    std::string dsnNotify, dsnRet;
    std::vector<std::string> recipients;
};

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

SendmailArgs ParseSendmailArgs(int argc, char **argv) {
    SendmailArgs args;
    // A flag's value follows it directly (-fuser) or as the next word.
    const auto value = [&](int &i, std::size_t skip) -> std::string {
        const char *arg = argv[i];
        if (arg[skip] != '\0') return arg + skip;
        if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
        return argv[++i];
    };
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options || arg.empty() || arg[0] != '-' || arg == "-") {
            args.recipients.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
        } else if (arg == "--account") {
            if (i + 1 >= argc) throw UsageError("--account needs a value");
            args.account = argv[++i];
        } else if (arg.substr(0, 10) == "--account=") {
            args.account = std::string(arg.substr(10));
        } else if (arg == "-t") {
            args.fromHeaders = true;
        } else if (arg == "-i" || arg == "-oi") {
            args.ignoreDots = true;
        } else if (arg == "-v") {
            args.verbose = true;
        } else if (arg[1] == 'f' || arg[1] == 'r') {
            args.sender = value(i, 2);
        } else if (arg[1] == 'F') {
            args.fullName = value(i, 2);
        } else if (arg[1] == 'N') {
            args.dsnNotify = Upper(value(i, 2));
        } else if (arg[1] == 'R') {
            args.dsnRet = Upper(value(i, 2));
        } else if (arg[1] == 'V' || arg[1] == 'B' || arg[1] == 'C' || arg[1] == 'X' || arg[1] == 'L') {
            value(i, 2);  // envelope id, body type, config file, log: nothing of ours
        } else if (arg[1] == 'o' || arg == "-bm" || arg == "-U" || arg == "-m") {
            // -oem, -odi, -oQ..., -bm (deliver mail, the only mode), -U, -m:
            // settings of a local mail system that a relay client ignores.
        } else if (arg.substr(0, 2) == "-b" || arg.substr(0, 2) == "-q") {
            throw UsageError(std::string(arg) + ": only sending is supported (no queue, no daemon)");
        } else {
            throw UsageError("unknown option " + std::string(arg) + "\n" + kSendmailUsage);
        }
    }
    return args;
}

// Standard input up to its end, or, without -i, up to a line holding a
// lone "." (and that line is not part of the message).
std::string ReadMessage(bool ignoreDots) {
    std::string text = ReadFd(STDIN_FILENO, "standard input");
    if (ignoreDots) return text;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == ".") return text.substr(0, start);
        start = next;
    }
    return text;
}

// The addresses of an address list, with a warning for each entry that
// holds none.
std::vector<std::string> ExtractAddresses(std::string_view value, const std::string &where) {
    const AddressListText read = ReadAddressList(value);
    WarnSkipped(gProgram, where, read);
    std::vector<std::string> out;
    for (const auto &entry : read.entries) out.push_back(entry.address);
    return out;
}

bool HasField(const MailHeader &header, std::string_view name) {
    for (const auto &field : header.fields) {
        if (IsNamed(field, name)) return true;
    }
    return false;
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The sender when neither -f nor the accounts file gives one: the From
// header's address, else the user at this host, as a local sendmail would.
std::string FallbackSender(const MailHeader &header) {
    for (const auto &field : header.fields) {
        if (IsNamed(field, "From")) {
            const auto addresses = ParseAddressList(field.value);
            if (!addresses.empty()) return addresses.front().address;
        }
    }
    const passwd *user = ::getpwuid(::geteuid());
    return std::string(user != nullptr ? user->pw_name : "root") + "@" + HostName();
}

std::string Domain(const std::string &address) {
    const auto at = address.rfind('@');
    return at == std::string::npos || at + 1 == address.size() ? HostName() : address.substr(at + 1);
}

std::string MessageId(const std::string &sender) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string id = "<" + std::to_string(::time(nullptr)) + ".";
    for (int i = 0; i < 20; ++i) id += kLetters[random() % (sizeof kLetters - 1)];
    return id + "@" + Domain(sender) + ">";
}

// A display name as a phrase: encoded words when not ASCII, else quoted
// when it holds a special character.
std::string Phrase(const std::string &name) { return DisplayPhrase(name); }

std::string LastFlag(const AccountSettings &account, std::string_view flag) {
    std::string found;
    for (const auto &arg : account.args) {
        if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=') {
            found = arg.substr(flag.size() + 1);
        }
    }
    return found;
}

}  // namespace

std::string ProgramName(const char *argv0) {
    const char *slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

bool IsSendmailName(const char *argv0) {
    if (argv0 == nullptr) return false;
    const std::string name = ProgramName(argv0);
    return name == "sendmail" || name == "kivosmtp-sendmail";
}

int RunSendmail(int argc, char **argv) {
    Options options;
    RequestPtr request = NewRequest();
    std::string message;
    try {
        const SendmailArgs args = ParseSendmailArgs(argc, argv);
        for (const auto &text : {args.sender, args.fullName}) {
            for (unsigned char c : text) {
                if (c < 0x20 || c == 0x7f) throw UsageError("-f and -F must not contain control characters");
            }
        }
        message = ReadMessage(args.ignoreDots);
        if (message.find('\0') != std::string::npos) {
            throw CommandError(EX_DATAERR, "the message holds a NUL byte");
        }
        MailHeader header = ReadMailHeader(message);

        // With -t the blind copies are recipients too: the sender wrote them
        // for delivery, and they are removed from what goes out below.
        std::vector<std::string> recipients;
        if (args.fromHeaders) {
            for (const auto &field : header.fields) {
                if (IsNamed(field, "To") || IsNamed(field, "Cc") || IsBlindCopy(field)) {
                    for (auto &address : ExtractAddresses(field.value, "the " + field.name + " field")) {
                        recipients.push_back(address);
                    }
                }
            }
        }
        for (const auto &text : args.recipients) {
            for (auto &address : ExtractAddresses(text, "recipient '" + text + "'"))
                recipients.push_back(address);
        }
        if (recipients.empty()) {
            throw UsageError(args.fromHeaders ? "the message names no recipient in To, Cc or Bcc"
                                              : "no recipients (give them as arguments, or -t)");
        }

        const AccountSettings account = LoadAccount(args.account);
        if (LastFlag(account, "--server").empty()) {
            const std::string path = AccountsFilePath();
            throw CommandError(EX_CONFIG, path.empty()
                                              ? "no accounts file names the server (see kivosmtp.conf(5))"
                                              : path + " names no server for this account");
        }
        std::string sender = args.sender;
        if (sender.empty()) sender = LastFlag(account, "--from");
        if (sender.empty()) sender = FallbackSender(header);

        // Through the command's own checks, as if given as flags.
        std::vector<std::string> words = {gProgram, "--from", sender};
        for (const auto &address : recipients) {
            words.push_back("--to");
            words.push_back("<" + address + ">");
        }
        if (!args.dsnNotify.empty()) words.push_back("--dsn-notify=" + args.dsnNotify);
        if (!args.dsnRet.empty()) words.push_back("--dsn-ret=" + args.dsnRet);
        std::vector<char *> argvWords;
        argvWords.reserve(words.size() + 1);
        for (auto &word : words) argvWords.push_back(word.data());
        argvWords.push_back(nullptr);
        options = ParseOptions(static_cast<int>(words.size()), argvWords.data(), account);
        options.verbose = options.verbose || args.verbose;

        // What a mail system adds to a message that lacks it (RFC 5322 3.6:
        // Date and From are required, Message-ID expected).
        std::string added;
        const std::vector<AddressEntry> senderEntries = ParseAddressList(options.from);
        const std::string senderAddress =
            senderEntries.empty() ? options.from : senderEntries.front().address;
        if (!HasField(header, "Date")) {
            char date[64] = {};
            RFC2822DateGet(date, sizeof date);
            if (date[0] != '\0') added += std::string("Date: ") + date + "\r\n";
        }
        if (!HasField(header, "Message-ID")) added += "Message-ID: " + MessageId(senderAddress) + "\r\n";
        if (!HasField(header, "From")) {
            added +=
                "From: " +
                (args.fullName.empty() ? senderAddress : Phrase(args.fullName) + " <" + senderAddress + ">") +
                "\r\n";
        }
        // The header as read, without its blind copies, and always an empty
        // line before the body: the library then finds the header's end
        // where this reader did.
        std::string reencoded;
        KeepLinesWithinLimit(header, reencoded, added);
        message = RebuildMessage(header, added);

        KIVOSMTP &r = *request;
        r.szServer = HeapText(options.server);
        r.port = options.port;
        r.authType = options.authType;
        r.useSSL = options.tlsMode == KIVOSMTP_TLS_STARTTLS || options.tlsMode == KIVOSMTP_TLS_IMPLICIT;
        if (!options.user.empty()) r.szUser = HeapText(options.user);
        r.pFrom = AccountList(KIVOSMTPParseEmail(senderAddress.c_str())).release();
        if (r.pFrom == nullptr) throw UsageError("the sender '" + sender + "' holds no address");
        // Each node from the address as read: the library's parser would
        // split a quoted local part at its comma.
        AccountList to;
        EMAIL_ACCOUNT *tail = nullptr;
        for (const auto &address : recipients) {
            if (address.find_first_of("<>") != std::string::npos) continue;
            AccountList node = AddressNode(address);
            EMAIL_ACCOUNT *added = node.release();
            if (tail == nullptr) {
                to.reset(added);
            } else {
                tail->pNext = added;
            }
            tail = added;
        }
        if (!to) throw UsageError("no usable recipient address");
        r.pTo = to.release();
        AddSecret(options, r);
    } catch (const CommandError &error) {
        std::fprintf(stderr, "%s: %s\n", gProgram.c_str(), error.what());
        return error.status();
    }

    StartLog(options.verbose);
    KIVOSMTP_OPTIONS sendOptions = SendOptions(options);
    sendOptions.message = message.data();
    sendOptions.messageLength = message.size();
    const int status =
        Send(*request, sendOptions,
             {options.server, options.port, options.tlsMode, options.tlsMin, options.allowRcptFailures});
    if (options.verbose) closelog();
    return status;
}

}  // namespace kivosmtp::tool
