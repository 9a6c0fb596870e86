// kivosmtp-send: sends one mail from the command line through the kivosmtp
// library's public interface. The exit status is a sysexits.h code (0 sent,
// 64 usage, 75 try again later, ...), as sendmail's callers expect.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts.h"
#include "handles.h"
#include "kivosmtp.h"
#include "media_type.h"
#include "options.h"
#include "phrase.h"
#include "report.h"
#include "secret.h"
#include "send.h"

#ifndef KIVOSMTP_VERSION
#define KIVOSMTP_VERSION "unknown"
#endif

namespace kivosmtp::tool {

std::string gProgram = "kivosmtp-send";

namespace {
// "Subject: " and the text must fit the 998 octets a header line may hold
// (RFC 5322 2.1.1); the library folds the line only at white space.
constexpr std::size_t kMaxSubjectLength = 998 - std::char_traits<char>::length("Subject: ");
constexpr std::size_t kMaxFileNameLength = 255;
constexpr std::string_view kDefaultBodyType = "text/plain; charset=UTF-8";

// The library hands its last-error text to this callback once per failed send.
std::string gSendError;
int gSendErrorCount = 0;
void KeepSendError(const char *text) {
    gSendError = text != nullptr ? text : "";
    ++gSendErrorCount;
}

}  // namespace

std::string ReadFd(int fd, const std::string &what) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputError("cannot read " + what + ": " + std::strerror(errno));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

std::string ReadFile(const std::string &path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    return ReadFd(file.get(), path);
}

std::string ReadBody(const Options &options) {
    switch (options.bodySource) {
        case BodySource::Text:
            return options.body;
        case BodySource::File:
            return options.body == "-" ? ReadFd(STDIN_FILENO, "standard input") : ReadFile(options.body);
        case BodySource::Default:
            break;
    }
    // Like mail(1): a pipe or file on standard input is the body; a terminal
    // (or a closed descriptor) is not.
    if (::isatty(STDIN_FILENO) == 0 && ::fcntl(STDIN_FILENO, F_GETFD) != -1) {
        return ReadFd(STDIN_FILENO, "standard input");
    }
    return {};
}

// The display name as the library takes it literally: a name that is itself
// in double quotes would be read as one already quoted, and lose them.
std::string LiteralName(const std::string &name) {
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// An address flag's texts read as RFC 5322 address lists, the way the
// header shows them to the recipient and the library reads a prepared
// message's To field: a quoted display name may hold a comma, a group
// ("team: a@x, b@y;") gives its members, a comment goes, and an entry
// without an address (the "Doe" of an unquoted "Doe, John <j@x>") is left
// out with a warning. The library's parser splits at every comma, which
// would turn "Müller, Helpdesk" <h@x> into two entries, the first with the
// address "Müller, so each node is made from the address the reader chose.
AccountList ParseList(const char *flag, const std::vector<std::string> &texts) {
    if (texts.empty()) return nullptr;
    AccountList list;
    EMAIL_ACCOUNT *tail = nullptr;
    std::string joined;
    AddressListText skipped;  // told of once the list is known to hold an address
    for (const auto &text : texts) {
        if (!joined.empty()) joined += ',';
        joined += text;
        const AddressListText read = ReadAddressList(text);
        skipped.skipped.insert(skipped.skipped.end(), read.skipped.begin(), read.skipped.end());
        for (const auto &entry : read.entries) {
            // An angle bracket in the address itself would end the path early.
            if (entry.address.find_first_of("<>") != std::string::npos) {
                throw UsageError(std::string(flag) + " holds an address that cannot be used ('" +
                                 entry.address + "')");
            }
            AccountList node = AddressNode(entry.address);
            if (!entry.name.empty()) node->szName = HeapText(LiteralName(entry.name));
            EMAIL_ACCOUNT *added = node.release();
            if (tail == nullptr) {
                list.reset(added);
            } else {
                tail->pNext = added;
            }
            tail = added;
        }
    }
    if (!list) throw UsageError(std::string(flag) + " holds no address ('" + joined + "')");
    WarnSkipped(gProgram, flag, skipped);
    return list;
}

std::string BaseName(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library reads the attachment itself; check it first so that a typo is a
// usage error with the file's name, not a failed send. O_NONBLOCK: opening a
// FIFO would otherwise wait for a writer before fstat could refuse it.
void CheckAttachment(const std::string &path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        throw InputError("cannot read attachment " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) throw UsageError("attachment " + path + " is not a regular file");
    if (info.st_size == 0) throw UsageError("attachment " + path + " is empty");
}

// The header lines of --header and --reply-to, each ending in CRLF.
std::string ExtraHeaders(const Options &options) {
    std::string lines;
    std::string replyTo;
    for (const auto &text : options.replyTo) {
        for (const auto &entry : ParseAddressList(text)) {
            if (!replyTo.empty()) replyTo += ", ";
            replyTo += FormatAddress(entry);
        }
    }
    if (!options.replyTo.empty() && replyTo.empty()) throw UsageError("--reply-to holds no address");
    if (!replyTo.empty()) lines += "Reply-To: " + replyTo + "\r\n";
    for (const auto &header : options.headers) lines += header + "\r\n";
    return lines;
}

// One --attach as the library gets it.
struct Attachment {
    std::string path, type, name;  // type and name already decided
};

// What the send's options point into. It lives in Run until the send has
// returned (--print's too): KIVOSMTP_OPTIONS and KIVOSMTP_PART hold only
// pointers. Every message is laid out by the library: the text under its
// --body-type, the HTML alternative, the attachments.
struct MessageTexts {
    std::string extraHeaders;  // --header and --reply-to lines, CRLF
    std::string bodyType;
    std::optional<std::string> html;
    std::vector<Attachment> files;  // what `parts` points into
    std::vector<KIVOSMTP_PART> parts;

    void Into(KIVOSMTP_OPTIONS &o) const {
        if (!extraHeaders.empty()) o.extraHeaders = extraHeaders.c_str();
        o.bodyType = bodyType.c_str();
        if (html) o.htmlBody = html->c_str();
        if (!parts.empty()) {
            o.parts = parts.data();
            o.partCount = static_cast<int32_t>(parts.size());
        }
        // A file name is the user's to choose: a tab or a line break in it
        // goes out encoded.
        o.fileNameControls = 1;
    }
};

// Whether the Subject line fits 998 octets (RFC 5322 2.1.1) as the library
// writes it: it folds ASCII text before white space and writes other text
// as encoded words on lines of their own, so only a run without white
// space can make it too long.
bool SubjectFits(std::string_view subject) {
    if (std::any_of(subject.begin(), subject.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return true;
    std::size_t start = 0;
    while (start <= subject.size()) {
        const std::size_t end = std::min(subject.find_first_of(" \t", start), subject.size());
        // The first run shares its line with "Subject:"; a later one
        // begins its folded line with the blank before it.
        const std::size_t lead = start == 0 ? kMaxSubjectLength : kMaxSubjectLength + 8;
        if (end - start > lead) return false;
        start = end + 1;
    }
    return true;
}

// The request, and in `texts` what the options of its send point to.
RequestPtr BuildRequest(const Options &options, MessageTexts &texts) {
    // A trust file that cannot be read would otherwise surface as a failed
    // handshake at the server.
    for (const auto &[flag, path] :
         {std::pair{"--ca-file", &options.caFile}, std::pair{"--ca-dir", &options.caDir}}) {
        if (!path->empty() && ::access(path->c_str(), R_OK) != 0)
            throw InputError(std::string("cannot read ") + flag + " " + *path + ": " + std::strerror(errno));
    }
    texts.extraHeaders = ExtraHeaders(options);
    RequestPtr request = NewRequest();
    KIVOSMTP &r = *request;
    if (!options.server.empty()) r.szServer = HeapText(options.server);
    r.port = options.port;
    r.authType = options.authType;
    r.useSSL = options.tlsMode == KIVOSMTP_TLS_STARTTLS || options.tlsMode == KIVOSMTP_TLS_IMPLICIT;
    if (!options.user.empty()) r.szUser = HeapText(options.user);

    r.pFrom = ParseList("--from", {options.from}).release();
    r.pTo = ParseList("--to", options.to).release();
    r.pCc = ParseList("--cc", options.cc).release();
    r.pBcc = ParseList("--bcc", options.bcc).release();

    if (options.subject) {
        // The library encodes and folds it.
        if (!SubjectFits(*options.subject)) throw UsageError("--subject is too long");
        r.szSubject = HeapText(*options.subject);
    }

    const std::string body = ReadBody(options);
    if (body.find('\0') != std::string::npos) {
        throw CommandError(EX_DATAERR, "the body holds a NUL byte; send binary data with --attach");
    }
    if (!body.empty()) r.szBody = HeapText(body);
    texts.bodyType = options.bodyType.empty() ? std::string(kDefaultBodyType) : options.bodyType;
    for (const auto &attachment : options.attachments) {
        CheckAttachment(attachment.path);
        std::string name = attachment.name.value_or(BaseName(attachment.path));
        if (name.empty()) throw UsageError("attachment " + attachment.path + " has no file name");
        if (name.size() > kMaxFileNameLength) throw UsageError("the attachment's file name is too long");
        // libmagic reads the file: only when no type is given.
        texts.files.push_back({attachment.path,
                               attachment.type ? *attachment.type : GuessContentType(attachment.path),
                               std::move(name)});
    }
    if (options.htmlFile) {
        texts.html = ReadFile(*options.htmlFile);
        if (texts.html->find('\0') != std::string::npos)
            throw CommandError(EX_DATAERR, "the HTML file holds a NUL byte");
    }
    // `files` is complete: its texts no longer move. The library reads each
    // file only as the message goes out.
    for (const auto &file : texts.files) {
        KIVOSMTP_PART part{};
        part.path = file.path.c_str();
        part.fileName = file.name.c_str();
        part.contentType = file.type.c_str();
        texts.parts.push_back(part);
    }
    return request;
}

}  // namespace

void AddSecret(const Options &options, KIVOSMTP &request) {
    if (options.secretKind == SecretKind::None) return;
    const std::string prompt =
        options.secretKind == SecretKind::Token ? "OAuth access token" : "Password for " + options.user;
    std::string secret = ReadSecret(options.secret, prompt);
    request.szPassword = HeapText(secret);
    explicit_bzero(secret.data(), secret.size());
}

// The per-send settings the record has no room for. The texts stay owned by
// `options`, which outlives the send.
KIVOSMTP_OPTIONS SendOptions(const Options &options) {
    KIVOSMTP_OPTIONS o{};
    o.size = sizeof o;
    o.tlsMode = options.tlsMode;
    const auto textOrNull = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
    o.caFile = textOrNull(options.caFile);
    o.caPath = textOrNull(options.caDir);
    o.pinSha256 = textOrNull(options.pinSha256);
    o.tlsMinVersion = options.tlsMin;
    o.heloName = textOrNull(options.helo);
    o.connectTimeoutMs = options.timeoutSeconds * 1000;
    o.replyTimeoutMs = options.timeoutSeconds * 1000;
    o.dsnNotify = textOrNull(options.dsnNotify);
    o.dsnRet = textOrNull(options.dsnRet);
    o.allowRecipientFailures = options.allowRcptFailures != 0;
    return o;
}

int Send(KIVOSMTP &request, const KIVOSMTP_OPTIONS &sendOptions, const SendContext &context) {
    Result result;
    if (KIVOSMTPSendEmailEx(&request, &sendOptions, result.get(), KeepSendError) == 0) {
        // Delivered to some: each refused recipient is named, and the status
        // is the refusal's (a 4xx one may pass on a retry) unless asked not to.
        int status = 0;
        for (int i = 0; i < (*result).recipientCount; ++i) {
            const KIVOSMTP_RECIPIENT &recipient = (*result).recipients[i];
            if (recipient.accepted) continue;
            std::fprintf(stderr, "%s: refused recipient %s: %s\n", gProgram.c_str(), recipient.address,
                         recipient.text[0] != '\0' ? recipient.text : "no reply");
            const int refusal = recipient.code >= 400 && recipient.code < 500 ? EX_TEMPFAIL : EX_UNAVAILABLE;
            if (status != EX_UNAVAILABLE) status = refusal;
        }
        return context.allowRcptFailures == 2 ? 0 : status;
    }
    const Verdict verdict = Explain(*result, context);
    std::fprintf(stderr, "%s: send failed: %s\n", gProgram.c_str(), verdict.reason.c_str());
    return verdict.status;
}

void StartLog(bool verbose) {
    if (verbose) {
        // The library logs through syslog under its host's identity; with
        // LOG_PERROR every line is copied to standard error as well.
        openlog(gProgram.c_str(), LOG_PERROR | LOG_PID, LOG_MAIL);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    } else {
        // Without -v the dialogue's debug lines stay out of the system log;
        // the library's error lines still reach it.
        setlogmask(LOG_UPTO(LOG_NOTICE));
    }
}

namespace {

// --print: the library composes the message without a send and hands it
// over a block at a time, written to standard output as it comes, so that
// memory stays flat whatever the attachment's size. The server, TLS and
// login of the request play no part; the bytes are those an SMTP server
// receiving this mail would store.
//
// The text is on standard output before the composition has ended. One that
// fails half-way (an attachment that shrinks while it is read) has then
// written the start of the message: the exit status is not 0 and standard
// error gives the library's reason, so a caller must take the text only on
// status 0. A write to standard output that fails (closed pipe, full disk)
// ends the composition at once and is EX_IOERR; SIGPIPE is ignored (main),
// so a closed pipe is such a failure and not the end of the process.
struct Output {
    int fd;
    int error = 0;  // errno of the write that failed
};

std::size_t WriteOut(void *context, const void *bytes, std::size_t length) {
    auto *out = static_cast<Output *>(context);
    const auto *data = static_cast<const char *>(bytes);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(out->fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

int Print(KIVOSMTP &request, const KIVOSMTP_OPTIONS &sendOptions) {
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the message: %s\n", gProgram.c_str(), std::strerror(errno));
        return EX_IOERR;
    }
    Output out{STDOUT_FILENO};
    Result result;
    const bool written = KIVOSMTPWriteMessage(&request, &sendOptions, WriteOut, &out, result.get()) == 0;
    // A failed write is the cause of the failure that follows it.
    if (out.error != 0) {
        std::fprintf(stderr, "%s: cannot write the message: %s\n", gProgram.c_str(),
                     std::strerror(out.error));
        return EX_IOERR;
    }
    if (!written) {
        const Verdict verdict = Explain(*result, {"", 0, KIVOSMTP_TLS_NONE, 0, 0});
        std::fprintf(stderr, "%s: cannot compose the message: %s\n", gProgram.c_str(),
                     verdict.reason.c_str());
        return verdict.status;
    }
    return 0;
}

int Run(int argc, char **argv) {
    Options options;
    RequestPtr request;
    MessageTexts texts;  // what sendOptions points into, until the send returns
    try {
        // --help and --version work whatever the accounts file holds.
        bool informational = false;
        for (int i = 1; i < argc; ++i) {
            informational |= std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
                             std::strcmp(argv[i], "--version") == 0;
        }
        const AccountSettings account =
            informational ? AccountSettings{} : LoadAccount(AccountFlag(argc, argv));
        options = ParseOptions(argc, argv, account);
        if (options.help) {
            std::fputs(UsageText(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("%s %s\n", gProgram.c_str(), KIVOSMTP_VERSION);
            return 0;
        }
        request = BuildRequest(options, texts);
        if (!options.print) AddSecret(options, *request);
    } catch (const CommandError &error) {
        std::fprintf(stderr, "%s: %s\n", gProgram.c_str(), error.what());
        return error.status();
    }

    StartLog(options.verbose);
    KIVOSMTP_OPTIONS sendOptions = SendOptions(options);
    texts.Into(sendOptions);
    const SendContext context{options.server, options.port, options.tlsMode, options.tlsMin,
                              options.allowRcptFailures};
    const int status = options.print ? Print(*request, sendOptions) : Send(*request, sendOptions, context);
    if (options.verbose) closelog();
    return status;
}

}  // namespace
}  // namespace kivosmtp::tool

int main(int argc, char **argv) {
    // A server that drops the connection must fail the send, not
    // kill the command with SIGPIPE halfway through a write.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed as kivosmtp-sendmail, or linked as sendmail, the command
    // takes sendmail's command line instead of its own.
    const bool sendmail = kivosmtp::tool::IsSendmailName(argc > 0 ? argv[0] : nullptr);
    if (sendmail) kivosmtp::tool::gProgram = kivosmtp::tool::ProgramName(argv[0]);
    try {
        return sendmail ? kivosmtp::tool::RunSendmail(argc, argv) : kivosmtp::tool::Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", kivosmtp::tool::gProgram.c_str(), error.what());
        return EX_SOFTWARE;
    }
}
