// kivosmtp-send: sends one mail from the command line through the kivosmtp
// library's public interface. Exit status 0 when the mail was sent, 1 when
// the send failed, 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "capture.h"
#include "handles.h"
#include "kivosmtp.h"
#include "mime.h"
#include "options.h"
#include "secret.h"

#ifndef KIVOSMTP_VERSION
#define KIVOSMTP_VERSION "unknown"
#endif

namespace kivosmtp::tool {
namespace {

constexpr char kProgram[] = "kivosmtp-send";
// "Subject: " and the text must fit the 998 octets a header line may hold
// (RFC 5322 2.1.1); the library cannot fold the line for us.
constexpr std::size_t kMaxSubjectLength = 998 - std::char_traits<char>::length("Subject: ");
constexpr std::size_t kMaxFileNameLength = 255;

// The library hands its last-error text to this callback once per failed send.
std::string gSendError;
int gSendErrorCount = 0;
void KeepSendError(const char *text) {
    gSendError = text != nullptr ? text : "";
    ++gSendErrorCount;
}

std::string ReadFd(int fd, const std::string &what) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw UsageError("cannot read " + what + ": " + std::strerror(errno));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ReadFile(const std::string &path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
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

AccountList ParseList(const char *flag, const std::vector<std::string> &texts) {
    if (texts.empty()) return nullptr;
    std::string joined;
    for (const auto &text : texts) {
        if (!joined.empty()) joined += ',';
        joined += text;
    }
    AccountList list(KIVOSMTPParseEmail(joined.c_str()));
    if (!list) throw UsageError(std::string(flag) + " holds no address ('" + joined + "')");
    return list;
}

std::string BaseName(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library reads the attachment itself; check it first so that a typo is a
// usage error with the file's name, not a failed send.
void CheckAttachment(const std::string &path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        throw UsageError("cannot read attachment " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) throw UsageError("attachment " + path + " is not a regular file");
    if (info.st_size == 0) throw UsageError("attachment " + path + " is empty");
}

RequestPtr BuildRequest(const Options &options) {
    RequestPtr request = NewRequest();
    KIVOSMTP &r = *request;
    if (!options.server.empty()) r.szServer = HeapText(options.server);
    r.port = options.port;
    r.authType = options.authType;
    r.useSSL = options.tls ? 1 : 0;
    if (!options.user.empty()) r.szUser = HeapText(options.user);

    r.pFrom = ParseList("--from", {options.from}).release();
    r.pTo = ParseList("--to", options.to).release();
    r.pCc = ParseList("--cc", options.cc).release();
    r.pBcc = ParseList("--bcc", options.bcc).release();

    if (options.subject) {
        const std::string subject = EncodeSubject(*options.subject);
        if (subject.size() > kMaxSubjectLength) throw UsageError("--subject is too long");
        r.szSubject = HeapText(subject);
    }

    const std::string body = ReadBody(options);
    if (body.find('\0') != std::string::npos) {
        throw UsageError("the body holds a NUL byte; send binary data with --attach");
    }
    const TextPart text = MakeTextPart(body, options.bodyType,
                                       options.attachPath ? MessageForm::Multipart : MessageForm::Single);
    r.szBodyHeader = HeapText(text.header);
    if (!text.body.empty()) r.szBody = HeapText(text.body);

    if (options.attachPath) {
        CheckAttachment(*options.attachPath);
        const std::string name = options.attachName.value_or(BaseName(*options.attachPath));
        if (name.empty()) throw UsageError("attachment " + *options.attachPath + " has no file name");
        if (name.size() > kMaxFileNameLength) throw UsageError("the attachment's file name is too long");
        const std::string type = options.attachType.value_or(GuessContentType(*options.attachPath));
        r.szAttachHeader = HeapText(AttachmentHeader(type, name));
        r.szContentType = HeapText(kMultipartType);
        r.szBoundary = HeapText(RandomBoundary());
        r.szAttachPath = HeapText(*options.attachPath);
        r.isAttachBinary = 1;
    }
    return request;
}

void AddSecret(const Options &options, KIVOSMTP &request) {
    if (options.secretKind == SecretKind::None) return;
    const std::string prompt =
        options.secretKind == SecretKind::Token ? "OAuth access token" : "Password for " + options.user;
    std::string secret = ReadSecret(options.secret, prompt);
    request.szPassword = HeapText(secret);
    explicit_bzero(secret.data(), secret.size());
}

int Send(KIVOSMTP &request) {
    if (KIVOSMTPSendEmail(&request, KeepSendError) == 0) return 0;
    if (gSendErrorCount > 0) {
        std::fprintf(stderr, "%s: send failed: %s\n", kProgram, gSendError.c_str());
    } else {
        std::fprintf(stderr,
                     "%s: send failed: the library refused the request (run with -v for its reason)\n",
                     kProgram);
    }
    return 1;
}

// --print: the library composes the message for the in-process capture
// listener; the server, TLS and login of the request play no part.
int Print(KIVOSMTP &request) {
    CaptureListener capture;
    std::free(request.szServer);
    request.szServer = HeapText("127.0.0.1");
    request.port = capture.port();
    request.useSSL = 0;
    request.authType = AUTH_NONE;
    const int result = Send(request);
    const auto message = capture.Finish();
    if (result != 0) return result;
    if (!message) {
        std::fprintf(stderr, "%s: the library sent no message text\n", kProgram);
        return 1;
    }
    if (std::fwrite(message->data(), 1, message->size(), stdout) != message->size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the message: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    return 0;
}

int Run(int argc, char **argv) {
    Options options;
    RequestPtr request;
    try {
        options = ParseOptions(argc, argv);
        if (options.help) {
            std::fputs(UsageText(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("%s %s\n", kProgram, KIVOSMTP_VERSION);
            return 0;
        }
        request = BuildRequest(options);
        if (!options.print) AddSecret(options, *request);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return 2;
    }

    if (options.verbose) {
        // The library logs through syslog under its host's identity; with
        // LOG_PERROR every line is copied to standard error as well.
        openlog(kProgram, LOG_PERROR | LOG_PID, LOG_MAIL);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    } else {
        // Without -v the dialogue's debug lines stay out of the system log;
        // the library's error lines still reach it.
        setlogmask(LOG_UPTO(LOG_NOTICE));
    }
    const int status = options.print ? Print(*request) : Send(*request);
    if (options.verbose) closelog();
    return status;
}

}  // namespace
}  // namespace kivosmtp::tool

int main(int argc, char **argv) {
    // A server that drops the connection must fail the send (exit 1), not
    // kill the command with SIGPIPE halfway through a write.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return kivosmtp::tool::Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kivosmtp-send: %s\n", error.what());
        return 1;
    }
}
