// The command line of kivosmtp-send: what the user asked for, checked for
// usage errors but not yet turned into a request.
#pragma once

#include <sysexits.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivosmtp::tool {

// A failure before anything is sent: the command prints the one-line reason
// and exits with `status`, a sysexits.h code a script can act on.
class CommandError : public std::runtime_error {
public:
    CommandError(int status, const std::string &what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A usage error: EX_USAGE (64).
class UsageError : public CommandError {
public:
    explicit UsageError(const std::string &what) : CommandError(EX_USAGE, what) {}
};

// A file or standard input that cannot be read: EX_IOERR (74).
class InputError : public CommandError {
public:
    explicit InputError(const std::string &what) : CommandError(EX_IOERR, what) {}
};

enum class BodySource { Default, Text, File };
enum class SecretKind { None, Password, Token };

// Where the password or token comes from. Never the command line: argv is
// readable by every user of the machine through /proc.
struct SecretSource {
    // Value and Command come only from an accounts file: the secret itself,
    // or a shell command whose first output line is the secret.
    enum class From { Prompt, File, Env, Value, Command } from = From::Prompt;
    std::string where;        // path, variable name, the value or the command
    std::string origin;       // "FILE:LINE" of an accounts-file entry, for messages
    int commandTimeout = 30;  // seconds a Command may run (command-timeout)
};

// What an accounts file gives: flags to read before the command line's own
// (which win), and a secret that the command line may replace.
struct AccountSettings {
    std::vector<std::string> args;
    std::optional<SecretSource> secret;
    SecretKind secretKind = SecretKind::None;
};

struct Options {
    bool help = false;
    bool version = false;
    bool print = false;
    bool verbose = false;

    std::string server;
    int port = 0;     // 0: follows the TLS mode (25, 587 STARTTLS, 465 implicit)
    int tlsMode = 0;  // KIVOSMTP_TLS_*; DEFAULT: plain text
    std::string caFile, caDir, pinSha256, helo;
    int tlsMin = 0;                 // 0, 12 or 13
    int timeoutSeconds = 0;         // 0: the library's
    std::string account;            // --account, read before the rest
    std::string dsnNotify, dsnRet;  // RFC 3461, as the library takes them
    int authType = 0;
    std::string authName = "none";
    std::string user;

    std::string from;
    std::vector<std::string> to, cc, bcc;
    std::optional<std::string> subject;

    BodySource bodySource = BodySource::Default;
    std::string body;      // the text, or the file ("-": standard input)
    std::string bodyType;  // Content-Type of the text part

    struct Attachment {
        std::string path;
        std::optional<std::string> type;  // overrides libmagic's guess
        std::optional<std::string> name;  // overrides the file's own name
    };
    std::vector<Attachment> attachments;
    std::optional<std::string> htmlFile;  // an HTML alternative of the text
    std::vector<std::string> headers;     // "Name: value"
    std::vector<std::string> replyTo;
    int allowRcptFailures = 0;  // 0 no, 1 deliver to the rest, 2 and exit 0 then

    SecretKind secretKind = SecretKind::None;  // what the chosen auth type takes
    std::optional<SecretSource> secret;        // as given; the prompt when absent
};

// Parses argv, after the accounts file's flags; throws UsageError with a
// one-line reason.
Options ParseOptions(int argc, char **argv, const AccountSettings &account = {});

// The port when none is given: 465 for implicit TLS, 587 for STARTTLS, else 25.
int DefaultPort(int tlsMode);

// The --help text.
const char *UsageText();

}  // namespace kivosmtp::tool
