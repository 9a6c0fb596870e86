// The command line of kivosmtp-send: what the user asked for, checked for
// usage errors but not yet turned into a request.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivosmtp::tool {

// A usage error: the command prints the one-line reason and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class BodySource { Default, Text, File };
enum class SecretKind { None, Password, Token };

// Where the password or token comes from. Never the command line: argv is
// readable by every user of the machine through /proc.
struct SecretSource {
    enum class From { Prompt, File, Env } from = From::Prompt;
    std::string where;  // path or variable name
};

struct Options {
    bool help = false;
    bool version = false;
    bool print = false;
    bool verbose = false;

    std::string server;
    int port = 0;  // 0: the library's default, 25
    bool tls = false;
    int authType = 0;
    std::string authName = "none";
    std::string user;

    std::string from;
    std::vector<std::string> to, cc, bcc;
    std::optional<std::string> subject;

    BodySource bodySource = BodySource::Default;
    std::string body;      // the text, or the file ("-": standard input)
    std::string bodyType;  // Content-Type of the text part

    std::optional<std::string> attachPath;
    std::optional<std::string> attachType;  // overrides libmagic's guess
    std::optional<std::string> attachName;  // overrides the file's own name

    SecretKind secretKind = SecretKind::None;  // what the chosen auth type takes
    std::optional<SecretSource> secret;        // as given; the prompt when absent
};

// Parses argv; throws UsageError with a one-line reason.
Options ParseOptions(int argc, char **argv);

// The --help text.
const char *UsageText();

}  // namespace kivosmtp::tool
