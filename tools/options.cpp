// Command-line parsing of kivosmtp-send. Every field of the library's request
// is reachable from a flag; secrets are the exception by design and come from
// a file, an environment variable or the terminal.
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "kivosmtp.h"

namespace kivosmtp::tool {
namespace {

const char kUsage[] =
    R"(Usage: kivosmtp-send --server HOST --from ADDRESS --to ADDRESS [options]

Sends one mail through the kivosmtp library: over SMTP (plain, STARTTLS, or TLS
from the first byte on port 465), or over HTTPS to the Gmail API or Microsoft
Graph with an OAuth access token.

Server
  -s, --server HOST        SMTP server name or address (required, except with --print)
                             --server mail.example.com
  -p, --port N             port; default 25. 465 with --tls is TLS from the first
                           byte, any other port with --tls uses STARTTLS
                             --port 587
      --tls                encrypt the connection (STARTTLS, or TLS on port 465)
                             --tls --port 465
  -a, --auth TYPE          none, login, plain, xoauth2 (SMTP), gmail or graph (HTTPS
                           APIs); default: login when --user is given, else none
                             --auth xoauth2
  -u, --user NAME          login user name; the mailbox for xoauth2
                             --user alerts@example.com

Secrets (never on the command line, where every user of the machine can read them;
without either flag the command asks on the terminal without echo)
      --password-file FILE read the password (login, plain) from FILE; one trailing
                           line break is dropped
                             --password-file /etc/kivosmtp/password
      --password-env NAME  take the password from environment variable NAME
                             --password-env SMTP_PASSWORD
      --token-file FILE    read the OAuth access token (xoauth2, gmail, graph) from FILE
                             --token-file ~/.cache/token
      --token-env NAME     take the OAuth access token from environment variable NAME
                             --token-env OAUTH_TOKEN

Addresses (address texts: comma-separated entries, each a bare address or a
display name followed by the address in angle brackets; each flag may repeat)
  -f, --from ADDRESS       the sender (required)
                             --from 'Appliance <appliance@example.com>'
  -t, --to ADDRESSES       To recipients
                             --to 'Ops <ops@example.com>, oncall@example.com'
  -c, --cc ADDRESSES       Cc recipients
                             --cc audit@example.com
  -b, --bcc ADDRESSES      Bcc recipients (only in the envelope on SMTP)
                             --bcc archive@example.com
                           at least one of --to, --cc, --bcc is required

Content
  -S, --subject TEXT       subject; non-ASCII text is sent RFC 2047-encoded
                             --subject 'Disk 3 failed'
      --body TEXT          the body text
                             --body 'The array is degraded.'
      --body-file FILE     read the body from FILE; '-' is standard input. Without
                           --body or --body-file the body is read from standard
                           input when it is not a terminal
                             --body-file report.txt
      --body-type TYPE     Content-Type of the body; default text/plain; charset=UTF-8
                             --body-type 'text/html; charset=UTF-8'
      --attach FILE        attach one file (base64); its content type is guessed
                           from its contents
                             --attach /var/log/raid.log
      --attach-type TYPE   content type of the attachment instead of the guess
                             --attach-type application/pdf
      --attach-name NAME   file name shown to the recipient instead of the file's
                           own; non-ASCII names are sent RFC 2231-encoded
                             --attach-name 'raid-report.txt'

Other
      --print              compose the message and write it to standard output
                           instead of sending it; no server is contacted (the
                           library composes it for a capture listener inside this
                           process on loopback, so the text is exactly what SMTP
                           would carry: Bcc recipients are not in a header)
                             --print --from a@example.com --to b@example.com --body hi
  -v, --verbose            show the library's log lines on standard error, the SMTP
                           dialogue included (login lines stay masked)
  -h, --help               show this help
      --version            show the version

Exit status: 0 sent, 1 the send failed (the reason is on standard error),
2 usage error.

Example:
  SMTP_PASSWORD=... kivosmtp-send --server smtp.example.com --port 587 --tls \
      --user alerts@example.com --password-env SMTP_PASSWORD \
      --from 'Appliance <alerts@example.com>' --to ops@example.com \
      --subject 'Backup finished' --body-file summary.txt --attach backup.log
)";

enum LongOnly {
    kTls = 1000,
    kPasswordFile,
    kPasswordEnv,
    kTokenFile,
    kTokenEnv,
    kBody,
    kBodyFile,
    kBodyType,
    kAttach,
    kAttachType,
    kAttachName,
    kPrint,
    kVersion,
    kPassword,
    kToken,
};

const option kLongOptions[] = {
    {"server", required_argument, nullptr, 's'},
    {"port", required_argument, nullptr, 'p'},
    {"tls", no_argument, nullptr, kTls},
    {"auth", required_argument, nullptr, 'a'},
    {"user", required_argument, nullptr, 'u'},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password-env", required_argument, nullptr, kPasswordEnv},
    {"token-file", required_argument, nullptr, kTokenFile},
    {"token-env", required_argument, nullptr, kTokenEnv},
    {"from", required_argument, nullptr, 'f'},
    {"to", required_argument, nullptr, 't'},
    {"cc", required_argument, nullptr, 'c'},
    {"bcc", required_argument, nullptr, 'b'},
    {"subject", required_argument, nullptr, 'S'},
    {"body", required_argument, nullptr, kBody},
    {"body-file", required_argument, nullptr, kBodyFile},
    {"body-type", required_argument, nullptr, kBodyType},
    {"attach", required_argument, nullptr, kAttach},
    {"attach-type", required_argument, nullptr, kAttachType},
    {"attach-name", required_argument, nullptr, kAttachName},
    {"print", no_argument, nullptr, kPrint},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    // Recognised only to explain why they are refused.
    {"password", required_argument, nullptr, kPassword},
    {"token", required_argument, nullptr, kToken},
    {nullptr, 0, nullptr, 0},
};

struct AuthName {
    std::string_view name;
    int type;
    SecretKind secret;
    bool needsUser;
};

constexpr AuthName kAuthNames[] = {
    {"none", AUTH_NONE, SecretKind::None, false},
    {"login", AUTH_LOGIN, SecretKind::Password, true},
    {"plain", AUTH_PLAIN, SecretKind::Password, true},
    {"xoauth2", AUTH_XOAUTH2, SecretKind::Token, true},
    {"gmail", AUTH_GMAIL_OAUTH, SecretKind::Token, false},
    {"graph", AUTH_GRAPH_OAUTH, SecretKind::Token, false},
};

int ParsePort(std::string_view text) {
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        throw UsageError("--port needs a number from 1 to 65535, not '" + std::string(text) + "'");
    }
    return port;
}

// Header texts must stay on their line: a CR or LF in a flag would let the
// command line add headers or SMTP commands of its own.
void RequireOneLine(const char *flag, std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 && c != '\t') {
            throw UsageError(std::string(flag) + " must not contain line breaks or control characters");
        }
        if (c == 0x7f) throw UsageError(std::string(flag) + " must not contain control characters");
    }
}

void SetOnce(std::optional<std::string> &slot, const char *flag, const char *value) {
    if (slot) throw UsageError(std::string(flag) + " may be given only once");
    slot = value;
}

void SetSecret(Options &options, SecretKind &given, SecretKind kind, SecretSource::From from,
               const char *value) {
    if (options.secret) {
        throw UsageError("give only one of --password-file, --password-env, --token-file, --token-env");
    }
    options.secret = SecretSource{from, value};
    given = kind;  // checked against --auth once every flag is read
}

}  // namespace

const char *UsageText() { return kUsage; }

Options ParseOptions(int argc, char **argv) {
    Options options;
    std::optional<std::string> authName;
    SecretKind givenSecret = SecretKind::None;
    opterr = 0;  // our own one-line reasons instead of getopt's
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":s:p:a:u:f:t:c:b:S:vh", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 's':
                options.server = optarg;
                break;
            case 'p':
                options.port = ParsePort(optarg);
                break;
            case kTls:
                options.tls = true;
                break;
            case 'a':
                SetOnce(authName, "--auth", optarg);
                break;
            case 'u':
                options.user = optarg;
                break;
            case kPasswordFile:
                SetSecret(options, givenSecret, SecretKind::Password, SecretSource::From::File, optarg);
                break;
            case kPasswordEnv:
                SetSecret(options, givenSecret, SecretKind::Password, SecretSource::From::Env, optarg);
                break;
            case kTokenFile:
                SetSecret(options, givenSecret, SecretKind::Token, SecretSource::From::File, optarg);
                break;
            case kTokenEnv:
                SetSecret(options, givenSecret, SecretKind::Token, SecretSource::From::Env, optarg);
                break;
            case 'f':
                if (!options.from.empty()) options.from += ",";
                options.from += optarg;
                break;
            case 't':
                options.to.emplace_back(optarg);
                break;
            case 'c':
                options.cc.emplace_back(optarg);
                break;
            case 'b':
                options.bcc.emplace_back(optarg);
                break;
            case 'S':
                SetOnce(options.subject, "--subject", optarg);
                break;
            case kBody:
            case kBodyFile:
                if (options.bodySource != BodySource::Default) {
                    throw UsageError("give only one of --body and --body-file");
                }
                options.bodySource = c == kBody ? BodySource::Text : BodySource::File;
                options.body = optarg;
                break;
            case kBodyType:
                options.bodyType = optarg;
                break;
            case kAttach:
                if (options.attachPath) throw UsageError("only one --attach per mail");
                options.attachPath = optarg;
                break;
            case kAttachType:
                SetOnce(options.attachType, "--attach-type", optarg);
                break;
            case kAttachName:
                SetOnce(options.attachName, "--attach-name", optarg);
                break;
            case kPrint:
                options.print = true;
                break;
            case 'v':
                options.verbose = true;
                break;
            case 'h':
                options.help = true;
                break;
            case kVersion:
                options.version = true;
                break;
            case kPassword:
            case kToken:
                throw UsageError(std::string("secrets are not taken from the command line; use --") +
                                 (c == kPassword ? "password" : "token") + "-file or --" +
                                 (c == kPassword ? "password" : "token") + "-env");
            case ':':
                throw UsageError(std::string(argv[optind - 1]) + " needs a value");
            default: {
                std::string flag = optopt != 0 && optopt < 256 ? std::string("-") + char(optopt)
                                                               : std::string(argv[optind - 1]);
                throw UsageError("unknown option " + flag + " (see --help)");
            }
        }
    }
    if (options.help || options.version) return options;
    if (optind < argc)
        throw UsageError(std::string("unexpected argument '") + argv[optind] + "' (see --help)");

    if (!authName) authName = options.user.empty() ? "none" : "login";
    const AuthName *auth = nullptr;
    for (const auto &candidate : kAuthNames) {
        if (candidate.name == *authName) auth = &candidate;
    }
    if (auth == nullptr) {
        throw UsageError("--auth must be one of none, login, plain, xoauth2, gmail, graph; not '" +
                         *authName + "'");
    }
    options.authType = auth->type;
    options.authName = std::string(auth->name);
    options.secretKind = auth->secret;

    if (options.server.empty() && !options.print) throw UsageError("--server is required");
    if (options.from.empty()) throw UsageError("--from is required");
    if (options.to.empty() && options.cc.empty() && options.bcc.empty()) {
        throw UsageError("at least one recipient is required (--to, --cc or --bcc)");
    }
    if (auth->needsUser && options.user.empty())
        throw UsageError("--auth " + options.authName + " needs --user");
    if (givenSecret != SecretKind::None && givenSecret != auth->secret) {
        if (auth->secret == SecretKind::None) {
            throw UsageError("--auth none takes no password or token");
        }
        throw UsageError(std::string("--auth ") + options.authName + " takes " +
                         (auth->secret == SecretKind::Token
                              ? "an OAuth token (--token-file or --token-env)"
                              : "a password (--password-file or --password-env)"));
    }
    if ((options.attachType || options.attachName) && !options.attachPath) {
        throw UsageError("--attach-type and --attach-name need --attach");
    }

    RequireOneLine("--server", options.server);
    RequireOneLine("--user", options.user);
    RequireOneLine("--from", options.from);
    for (const auto &list : {&options.to, &options.cc, &options.bcc}) {
        for (const auto &text : *list) RequireOneLine("--to, --cc and --bcc", text);
    }
    if (options.subject) RequireOneLine("--subject", *options.subject);
    if (!options.bodyType.empty()) RequireOneLine("--body-type", options.bodyType);
    if (options.attachType) RequireOneLine("--attach-type", *options.attachType);
    if (options.attachName) {
        RequireOneLine("--attach-name", *options.attachName);
        if (options.attachName->empty()) throw UsageError("--attach-name must not be empty");
    }
    return options;
}

}  // namespace kivosmtp::tool
