// The sendmail command line, for the programs that mail through
// /usr/sbin/sendmail: cron, mailx, logwatch, smartd, git send-email. The
// message arrives whole on standard input and goes out as it is (a prepared
// message), with the server settings of the accounts file. It is spooled to
// an unlinked temporary file and handed to the library as that file, so
// only its header section is ever held in memory.
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "handles.h"
#include "line_limit.h"
#include "mail_header.h"
#include "phrase.h"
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

// Standard input is read and the spool written this much at a time.
constexpr std::size_t kSpoolBlock = 64 * 1024;
// Room left free before the message in the spool, so that the rebuilt
// header section (with the fields added to it) can be written just before
// the body instead of copying the body after it.
constexpr uint64_t kHeaderRoom = 64 * 1024;
// The header section is held in memory: at most this much of it.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// Read past the limit, so that a field line starting before it is read
// whole when it is told from a body line.
constexpr std::size_t kHeaderMargin = 64 * 1024;

// An unlinked file in $TMPDIR (else /tmp), gone when the command ends
// however it ends.
UniqueFd NewSpool() {
    const char *env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string path = dir + "/kivosmtp-sendmail.XXXXXX";
        fd.reset(::mkostemp(path.data(), O_CLOEXEC));
        if (!fd) {
            throw CommandError(EX_IOERR, "cannot make a temporary file in " + dir + ": " +
                                             std::strerror(errno) + " (set TMPDIR to a writable directory)");
        }
        ::unlink(path.c_str());
    }
    return fd;
}

void WriteAt(int fd, const char *data, std::size_t length, uint64_t at) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw CommandError(EX_IOERR,
                               std::string("cannot write the temporary file: ") + std::strerror(errno));
        data += n;
        length -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
}

// Reads `length` bytes at `at`, or throws.
void ReadAt(int fd, char *out, std::size_t length, uint64_t at) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw CommandError(EX_IOERR, std::string("cannot read the temporary file: ") +
                                             (n < 0 ? std::strerror(errno) : "it is shorter than written"));
        }
        out += n;
        length -= static_cast<std::size_t>(n);
        at += static_cast<uint64_t>(n);
    }
}

// The message on standard input, in the spool from `start` to `end`.
struct Spooled {
    UniqueFd fd;
    uint64_t start = 0, end = 0;
};

// Standard input up to its end, or, without -i, up to a line holding a
// lone "." (and that line is not part of the message; what follows it is
// read and dropped), a block at a time into the spool. Lines end at LF
// here, a CR before it aside, as a local sendmail reads them.
Spooled SpoolInput(bool ignoreDots) {
    Spooled spool{NewSpool(), kHeaderRoom, kHeaderRoom};
    const auto in = std::make_unique<char[]>(kSpoolBlock);
    const auto out = std::make_unique<char[]>(kSpoolBlock + 2);
    std::size_t held = 0;  // ".", or ".\r", at the start of a line: kept back until the line shows
    bool lineStart = true, ended = false, nul = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, in.get(), kSpoolBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InputError(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0) break;
        if (ended) continue;
        std::size_t filled = 0;
        for (ssize_t i = 0; i < n && !ended; ++i) {
            const char c = in[static_cast<std::size_t>(i)];
            if (!ignoreDots) {
                if (held > 0) {
                    if (c == '\n') {
                        ended = true;
                        break;
                    }
                    if (held == 1 && c == '\r') {
                        held = 2;
                        continue;
                    }
                    out[filled++] = '.';
                    if (held == 2) out[filled++] = '\r';
                    held = 0;
                    lineStart = false;
                } else if (lineStart && c == '.') {
                    held = 1;
                    continue;
                }
            }
            nul = nul || c == '\0';
            out[filled++] = c;
            lineStart = c == '\n';
        }
        WriteAt(spool.fd.get(), out.get(), filled, spool.end);
        spool.end += filled;
    }
    // A lone "." as the input's last line, without its LF, ends it too.
    if (nul) throw CommandError(EX_DATAERR, "the message holds a NUL byte");
    return spool;
}

// The number and length of the first line of the spooled range over 998
// octets ({0, 0} when none), read a block at a time. CRLF, a bare CR and a
// bare LF each end a line, as for the library's prepared messages.
std::pair<uint64_t, uint64_t> FindLongLine(int fd, uint64_t from, uint64_t to) {
    const auto block = std::make_unique<char[]>(kSpoolBlock);
    uint64_t number = 1, length = 0;
    bool afterCr = false;
    for (uint64_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(kSpoolBlock, to - at));
        ReadAt(fd, block.get(), want, at);
        for (std::size_t i = 0; i < want; ++i) {
            const char c = block[i];
            if (c == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = c == '\r';
            if (c == '\r' || c == '\n') {
                if (length > 998) return {number, length};
                ++number;
                length = 0;
            } else {
                ++length;
            }
        }
        at += want;
    }
    if (length > 998) return {number, length};
    return {0, 0};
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
    std::string id = "<";  // appended, not "<" + text: GCC 12 at -O3 warns of a false overlap (-Wrestrict)
    id += std::to_string(::time(nullptr));
    id += '.';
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
    Spooled spool;
    uint64_t messageAt = 0;
    try {
        const SendmailArgs args = ParseSendmailArgs(argc, argv);
        for (const auto &text : {args.sender, args.fullName}) {
            for (unsigned char c : text) {
                if (c < 0x20 || c == 0x7f) throw UsageError("-f and -F must not contain control characters");
            }
        }
        // The message stays in the spool; only its header section is read
        // into memory, so a large message costs no more memory than a small one.
        spool = SpoolInput(args.ignoreDots);
        const uint64_t spooled = spool.end - spool.start;
        std::string head(
            static_cast<std::size_t>(std::min<uint64_t>(spooled, kMaxHeaderBytes + kHeaderMargin)), '\0');
        ReadAt(spool.fd.get(), head.data(), head.size(), spool.start);
        MailHeader header = ReadMailHeader(head);
        const auto bodyOffset = static_cast<std::size_t>(header.body.data() - head.data());
        if (head.size() < spooled && bodyOffset > kMaxHeaderBytes) {
            throw CommandError(EX_DATAERR, "the header section is over " + std::to_string(kMaxHeaderBytes) +
                                               " bytes; end it with an empty line before that");
        }
        const uint64_t bodyAt = spool.start + bodyOffset;
        header.body = {};  // the body is in the spool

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
        // A body with a line over the limit is re-encoded in memory (only
        // such a body is); any other body goes out from the spool as it is.
        std::string body, reencoded;
        if (FindLongLine(spool.fd.get(), bodyAt, spool.end).first != 0) {
            body.resize(static_cast<std::size_t>(spool.end - bodyAt));
            ReadAt(spool.fd.get(), body.data(), body.size(), bodyAt);
            header.body = body;
        }
        KeepLinesWithinLimit(header, reencoded, added);
        const bool reencodedBody = !header.body.empty() && header.body.data() == reencoded.data();
        header.body = {};
        const std::string rebuilt = RebuildMessage(header, added);
        if (reencodedBody) {
            // After what was spooled: the header, then the new body.
            messageAt = spool.end;
            WriteAt(spool.fd.get(), rebuilt.data(), rebuilt.size(), messageAt);
            WriteAt(spool.fd.get(), reencoded.data(), reencoded.size(), messageAt + rebuilt.size());
        } else if (rebuilt.size() <= bodyAt) {
            // Just before the body, over the header as read and the room before it.
            messageAt = bodyAt - rebuilt.size();
            WriteAt(spool.fd.get(), rebuilt.data(), rebuilt.size(), messageAt);
        } else {
            // Longer than that room: the header, then a copy of the body.
            messageAt = spool.end;
            WriteAt(spool.fd.get(), rebuilt.data(), rebuilt.size(), messageAt);
            const auto block = std::make_unique<char[]>(kSpoolBlock);
            uint64_t to = messageAt + rebuilt.size();
            for (uint64_t at = bodyAt; at < spool.end;) {
                const auto want = static_cast<std::size_t>(std::min<uint64_t>(kSpoolBlock, spool.end - at));
                ReadAt(spool.fd.get(), block.get(), want, at);
                WriteAt(spool.fd.get(), block.get(), want, to);
                at += want;
                to += want;
            }
        }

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
    sendOptions.messageFdSet = 1;
    sendOptions.messageFd = spool.fd.get();
    sendOptions.messageFdOffset = static_cast<int64_t>(messageAt);
    const int status =
        Send(*request, sendOptions,
             {options.server, options.port, options.tlsMode, options.tlsMin, options.allowRcptFailures});
    if (options.verbose) closelog();
    return status;
}

}  // namespace kivosmtp::tool
