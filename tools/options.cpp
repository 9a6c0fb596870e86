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

// The flags, mode names and default ports in this text repeat by hand what kLongOptions, the name
// tables and DefaultPort hold, so a change there needs the same change here.
const char kUsage[] =
    R"(Usage: kivosmtp-send --server HOST --from ADDRESS --to ADDRESS [options]

Sends one mail through the kivosmtp library: over SMTP (plain, STARTTLS, or TLS
from the first byte), or over HTTPS to the Gmail API or Microsoft Graph with an
OAuth access token. Settings may come from the accounts file
($XDG_CONFIG_HOME/kivosmtp/config, else /etc/kivosmtp.conf; see kivosmtp.conf(5)),
which flags override. Called as kivosmtp-sendmail (or sendmail) it takes
sendmail's command line instead; see kivosmtp-sendmail(1).

Server
  -s, --server HOST        SMTP server name or address (required, except with --print)
                             --server mail.example.com
  -p, --port N             port; default 25, 587 with --tls starttls, 465 with
                           --tls implicit
                             --port 2525
      --tls [MODE]         starttls (the default MODE: plain text, then STARTTLS,
                           which must succeed), implicit (TLS from the first byte,
                           on any port) or none; a bare --tls on port 465 is implicit
                             --tls implicit --port 4650
      --ca-file FILE       trust the authorities in this PEM file instead of the
                           system's
                             --ca-file /etc/ssl/private-ca.pem
      --ca-dir DIR         trust the hashed authority certificates in DIR (c_rehash)
                             --ca-dir /etc/ssl/mail-cas
      --pin-sha256 PIN     also require the server's key: the base64 SHA-256 of its
                           SubjectPublicKeyInfo, optionally "sha256//"; may repeat
                             --pin-sha256 sha256//r7Vq...=
      --tls-min VERSION    1.2 (the default) or 1.3
                             --tls-min 1.3
      --helo NAME          the name announced in EHLO; default: this host's name
                             --helo appliance.example.com
      --timeout SECONDS    give up on a connection or a reply after SECONDS
                             --timeout 30
  -a, --auth TYPE          none, login, plain, xoauth2 (SMTP), gmail or graph (HTTPS
                           APIs); default: login when --user is given, else none
                             --auth xoauth2
  -u, --user NAME          login user name; the mailbox for xoauth2
                             --user alerts@example.com

Secrets (never on the command line, where every user of the machine can read them;
also from the accounts file's password, password-command or token-command; without
any the command asks on the terminal without echo)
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
      --html FILE          an HTML form of the body, sent beside the text as an
                           alternative
                             --html report.html
      --attach FILE        attach a file (base64); may repeat. Its content type is
                           guessed from its contents
                             --attach /var/log/raid.log --attach smart.txt
      --attach-type TYPE   content type of the --attach before it, instead of the guess
                             --attach-type application/pdf
      --attach-name NAME   file name the recipient sees for the --attach before it;
                           non-ASCII names are sent RFC 2231-encoded
                             --attach-name 'raid-report.txt'
      --header 'NAME: VALUE'  one more header field; may repeat. Fields the
                           library writes itself (From, To, Date, ...) are refused
                             --header 'X-Job: nightly-backup'
      --reply-to ADDRESSES where replies should go
                             --reply-to 'Helpdesk <help@example.com>'
      --allow-rcpt-failures[=ok]  deliver to the recipients the server accepts
                           when it refuses others, and name each refused one; the
                           exit status is still that of the refusal unless =ok
                             --allow-rcpt-failures

Other
      --account NAME       take the settings of account NAME from the accounts file
                           (see kivosmtp.conf(5)); default: the account "default"
                             --account backup
      --dsn-notify WHEN    ask for delivery status notifications (RFC 3461): never,
                           or a list of success, failure, delay; sent only when the
                           server offers DSN
                             --dsn-notify failure,delay
      --dsn-ret WHAT       what a notification returns: full or hdrs
                             --dsn-ret hdrs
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

Exit status (sysexits.h; the reason is on standard error):
   0  sent
  64  usage error
  65  data error: the message cannot be sent as it is
  68  the server's name does not resolve
  69  service unavailable, or the server refused for good (5xx)
  74  a file or standard input cannot be read
  75  temporary failure (4xx, time-out, no connection): try again later
  76  protocol error: the server's answers make no sense, or TLS broke
  77  authentication or permission: login refused, certificate not trusted
  78  configuration error in an accounts file

Example:
  SMTP_PASSWORD=... kivosmtp-send --server smtp.example.com --port 587 --tls \
      --user alerts@example.com --password-env SMTP_PASSWORD \
      --from 'Appliance <alerts@example.com>' --to ops@example.com \
      --subject 'Backup finished' --body-file summary.txt --attach backup.log
)";

// Codes for flags without a short letter. They start at 1000, above any character value, so they
// cannot collide with the letters getopt_long returns for short flags; the error for unknown
// options also relies on that gap.
enum LongOnly {
    kTls = 1000,
    kCaFile,
    kCaDir,
    kPinSha256,
    kTlsMin,
    kHelo,
    kTimeout,
    kAccount,
    kDsnNotify,
    kDsnRet,
    kHtml,
    kHeader,
    kReplyTo,
    kAllowRcptFailures,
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

// A long flag with a short form returns the same letter, so one case serves both. With
// optional_argument getopt_long delivers only "--flag=value", never the next word. It also accepts
// unambiguous beginnings of names, so a new flag can make a shortened one that scripts use
// ambiguous. The row of nulls ends the table and must stay last.
const option kLongOptions[] = {
    {"server", required_argument, nullptr, 's'},
    {"port", required_argument, nullptr, 'p'},
    {"tls", optional_argument, nullptr, kTls},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"ca-dir", required_argument, nullptr, kCaDir},
    {"pin-sha256", required_argument, nullptr, kPinSha256},
    {"tls-min", required_argument, nullptr, kTlsMin},
    {"helo", required_argument, nullptr, kHelo},
    {"timeout", required_argument, nullptr, kTimeout},
    {"account", required_argument, nullptr, kAccount},
    {"dsn-notify", required_argument, nullptr, kDsnNotify},
    {"dsn-ret", required_argument, nullptr, kDsnRet},
    {"html", required_argument, nullptr, kHtml},
    {"header", required_argument, nullptr, kHeader},
    {"reply-to", required_argument, nullptr, kReplyTo},
    {"allow-rcpt-failures", optional_argument, nullptr, kAllowRcptFailures},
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

// One row ties the text of --auth to the library's constant, the kind of secret the login takes
// and whether --user is required. ParseOptions takes all of these from the row it finds.
struct AuthName {
    std::string_view name;
    int type;
    SecretKind secret;
    bool needsUser;
};

// A new row also needs its name in the --auth error text and in the usage text, which list the
// names separately.
constexpr AuthName kAuthNames[] = {
    {"none", AUTH_NONE, SecretKind::None, false},
    {"login", AUTH_LOGIN, SecretKind::Password, true},
    {"plain", AUTH_PLAIN, SecretKind::Password, true},
    {"xoauth2", AUTH_XOAUTH2, SecretKind::Token, true},
    {"gmail", AUTH_GMAIL_OAUTH, SecretKind::Token, false},
    {"graph", AUTH_GRAPH_OAUTH, SecretKind::Token, false},
};

// from_chars must use up the whole text, so "587x", "+25" and an empty value are refused, and a
// number too large for int comes back as an error. Port 0 is refused too, which lets ParseOptions
// read a port of 0 as not given.
int ParsePort(std::string_view text) {
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        throw UsageError("--port needs a number from 1 to 65535, not '" + std::string(text) + "'");
    }
    return port;
}

struct TlsName {
    std::string_view name;
    int mode;
};
constexpr TlsName kTlsNames[] = {
    {"starttls", KIVOSMTP_TLS_STARTTLS},
    {"implicit", KIVOSMTP_TLS_IMPLICIT},
    {"none", KIVOSMTP_TLS_NONE},
};

// The match is exact and respects case. A null result is not an error by itself: --tls also uses
// this to find out whether the next word is a mode.
const TlsName *FindTlsMode(std::string_view text) {
    for (const auto &candidate : kTlsNames) {
        if (candidate.name == text) return &candidate;
    }
    return nullptr;
}

// Works as ParsePort does, with a range of one second to one hour.
int ParseTimeout(std::string_view text) {
    int seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 3600) {
        throw UsageError("--timeout needs seconds from 1 to 3600, not '" + std::string(text) + "'");
    }
    return seconds;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// NEVER alone, or a list of SUCCESS, FAILURE and DELAY (RFC 3461 4.1).
std::string DsnNotify(const char *text) {
    // The whole value is made upper case once, and the words are then checked as views into it.
    // "failure,delay" becomes "FAILURE,DELAY", is checked as FAILURE and then DELAY, and is
    // returned with its comma.
    std::string value = Upper(text);
    if (value == "NEVER") return value;
    std::string_view rest = value;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        // NEVER is missing here on purpose of the rule above, so "never,delay" is refused. A
        // trailing or doubled comma leaves an empty word and is refused too, as is a space after a
        // comma.
        if (word != "SUCCESS" && word != "FAILURE" && word != "DELAY") {
            throw UsageError(
                std::string("--dsn-notify takes never, or a list of success, failure, delay; not '") + text +
                "'");
        }
        // Without a comma the substr above has already taken all that was left, so this was the
        // last word.
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return value;
}

// Header texts must stay on their line: a CR or LF in a flag would let the
// command line add headers or SMTP commands of its own.
void RequireOneLine(const char *flag, std::string_view value) {
    for (unsigned char c : value) {
        // The loop variable is unsigned so that UTF-8 bytes, from 0x80 up, do not look like
        // negative control characters. A tab is the one control character allowed.
        if (c < 0x20 && c != '\t') {
            throw UsageError(std::string(flag) + " must not contain line breaks or control characters");
        }
        if (c == 0x7f) throw UsageError(std::string(flag) + " must not contain control characters");
    }
}

// The slot being filled is what counts, not its text, so a flag given once with an empty value
// still blocks a second one.
void SetOnce(std::optional<std::string> &slot, const char *flag, const char *value) {
    if (slot) throw UsageError(std::string(flag) + " may be given only once");
    slot = value;
}

// The four secret flags share one slot, so a second one is refused even if it repeats the first.
// Only where the secret comes from is stored here; nothing is read. The kind is noted apart
// because --auth may come later on the command line.
void SetSecret(Options &options, SecretKind &given, SecretKind kind, SecretSource::From from,
               const char *value) {
    if (options.secret) {
        throw UsageError("give only one of --password-file, --password-env, --token-file, --token-env");
    }
    options.secret = SecretSource{from, value, {}};
    given = kind;  // checked against --auth once every flag is read
}

}  // namespace

const char *UsageText() { return kUsage; }

// Modes other than implicit and STARTTLS, the library's default mode included, get port 25.
int DefaultPort(int tlsMode) {
    switch (tlsMode) {
        case KIVOSMTP_TLS_IMPLICIT:
            return 465;
        case KIVOSMTP_TLS_STARTTLS:
            return 587;
        default:
            return 25;
    }
}

// Works in three stages: it reads the account's flags and the command line as one argument list,
// fills in what depends on several flags (port, TLS mode, login, secret), and then checks the
// combination and the texts. The first problem throws a UsageError, so a caller gets either
// complete options or none. getopt_long keeps its position in globals, so two calls must not run
// at the same time.
Options ParseOptions(int realArgc, char **realArgv, const AccountSettings &account) {
    // The accounts file's flags come first, so that the command line's win.
    std::vector<char *> all;
    all.push_back(realArgv[0]);
    // getopt_long wants writable char pointers and account is const, hence the copies. optarg
    // points into them during the loop, so the vector must not change after the pointers are
    // taken.
    std::vector<std::string> copies = account.args;
    for (auto &arg : copies) all.push_back(arg.data());
    for (int i = 1; i < realArgc; ++i) all.push_back(realArgv[i]);
    // getopt_long expects a null after the last argument, as main receives it. It is in the array
    // but not in argc.
    all.push_back(nullptr);
    const int argc = static_cast<int>(all.size()) - 1;
    char **argv = all.data();

    Options options;
    std::optional<std::string> authName;
    SecretKind givenSecret = SecretKind::None;
    // Whether a bare --tls means implicit TLS depends on the port, which may be given later, so
    // the decision waits until after the loop.
    bool bareTls = false;
    // Hold --attach-type and --attach-name given before the first --attach.
    std::optional<std::string> pendingType, pendingName;
    // Lists the command line gives replace the accounts file's, not add to them.
    const int configEnd = 1 + static_cast<int>(account.args.size());
    // configEnd is the index of the first command-line argument: with two account arguments they
    // sit at 1 and 2, and configEnd is 3. getopt_long has moved optind past a flag and its value
    // when the flag is handled, so optind <= configEnd means the flag came from the account.
    bool fromConfig[5] = {};  // from, to, cc, bcc, pins
    bool subjectFromConfig = false;
    // The first command-line value clears what the account gave, and later ones add to it. With
    // --to a in the account and --to b --to c on the command line, b finds the mark set and
    // empties the list, the mark goes off, and c is added: the result is b, c. It must run before
    // the new value is stored.
    const auto replaceConfigList = [&](int which, auto &list) {
        const bool nowConfig = optind <= configEnd;
        if (fromConfig[which] && !nowConfig) list = {};
        fromConfig[which] = nowConfig;
    };
    opterr = 0;  // our own one-line reasons instead of getopt's
    // Starts the scan over, so that a call after an earlier getopt run does not go on from where
    // that one stopped.
    optind = 1;
    int c;
    // The leading ':' makes a missing value come back as ':' instead of '?', which is how the two
    // errors at the end of the switch are told apart.
    while ((c = getopt_long(argc, argv, ":s:p:a:u:f:t:c:b:S:vh", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 's':
                options.server = optarg;
                break;
            case 'p':
                options.port = ParsePort(optarg);
                break;
            case kTls: {
                // "--tls MODE" as well as "--tls=MODE"; a bare --tls (the
                // older form) is STARTTLS, or implicit TLS on port 465.
                const char *mode = optarg;
                // The next word is taken only if it is a mode name. "--tls implicit" uses up both
                // words, while "--tls --port 465" leaves --port for the next round. In "--tls foo"
                // the word foo stays behind and is later refused as an unexpected argument.
                if (mode == nullptr && optind < argc && FindTlsMode(argv[optind]) != nullptr) {
                    mode = argv[optind++];
                }
                if (mode == nullptr) {
                    bareTls = true;
                    options.tlsMode = KIVOSMTP_TLS_STARTTLS;
                    break;
                }
                const TlsName *found = FindTlsMode(mode);
                if (found == nullptr) {
                    throw UsageError(std::string("--tls must be starttls, implicit or none; not '") + mode +
                                     "'");
                }
                // An explicit mode cancels an earlier bare --tls, for instance one from the
                // account; otherwise port 465 would still turn the mode into implicit.
                bareTls = false;
                options.tlsMode = found->mode;
                break;
            }
            case kCaFile:
                options.caFile = optarg;
                break;
            case kCaDir:
                options.caDir = optarg;
                break;
            case kPinSha256:
                replaceConfigList(4, options.pinSha256);
                // Repeated pins are joined into one text, "A;B", so the separator goes in only
                // when a pin is already there.
                if (!options.pinSha256.empty()) options.pinSha256 += ';';
                options.pinSha256 += optarg;
                break;
            case kTlsMin:
                if (std::strcmp(optarg, "1.2") == 0) {
                    // The version is kept as 12 or 13; the check after the loop reads 0 as not
                    // given.
                    options.tlsMin = 12;
                } else if (std::strcmp(optarg, "1.3") == 0) {
                    options.tlsMin = 13;
                } else {
                    throw UsageError(std::string("--tls-min must be 1.2 or 1.3, not '") + optarg + "'");
                }
                break;
            case kHelo:
                options.helo = optarg;
                break;
            case kTimeout:
                options.timeoutSeconds = ParseTimeout(optarg);
                break;
            case kAccount:
                // The account's settings were passed in and merged before this loop, so the name
                // chooses nothing here; it is only recorded.
                options.account = optarg;
                break;
            case kDsnNotify:
                options.dsnNotify = DsnNotify(optarg);
                break;
            case kDsnRet:
                options.dsnRet = Upper(optarg);
                if (options.dsnRet != "FULL" && options.dsnRet != "HDRS")
                    throw UsageError(std::string("--dsn-ret must be full or hdrs, not '") + optarg + "'");
                break;
            case 'a':
                authName = optarg;  // the command line's overrides the accounts file's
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
                replaceConfigList(0, options.from);
                // Repeated --from values become one comma-separated address text, unlike the
                // recipient flags, which keep a list entry for each use.
                if (!options.from.empty()) options.from += ",";
                options.from += optarg;
                break;
            case 't':
                replaceConfigList(1, options.to);
                options.to.emplace_back(optarg);
                break;
            case 'c':
                replaceConfigList(2, options.cc);
                options.cc.emplace_back(optarg);
                break;
            case 'b':
                replaceConfigList(3, options.bcc);
                options.bcc.emplace_back(optarg);
                break;
            case 'S':
                // A subject from the account gives way to the first one on the command line. After
                // that the mark is off, so a second --subject there reaches SetOnce with the slot
                // filled and is refused.
                if (subjectFromConfig && optind > configEnd) options.subject.reset();
                subjectFromConfig = optind <= configEnd;
                SetOnce(options.subject, "--subject", optarg);
                break;
            case kBody:
            case kBodyFile:
                // The source is tested, not the text, so an empty --body counts as given and rules
                // out --body-file.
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
                // Clearing the held values keeps them from passing to the next file: in
                // "--attach-type T --attach a --attach b" only a gets T.
                options.attachments.push_back({optarg, pendingType, pendingName});
                pendingType.reset();
                pendingName.reset();
                break;
            case kAttachType:
            case kAttachName: {
                // Belongs to the --attach before it; given before any, to the first.
                auto &slot = options.attachments.empty()
                                 ? (c == kAttachType ? pendingType : pendingName)
                                 : (c == kAttachType ? options.attachments.back().type
                                                     : options.attachments.back().name);
                // Once per attachment, not per command line: each --attach brings fresh slots. A
                // type held for the first file fills its slot, so another --attach-type after that
                // file is refused.
                SetOnce(slot, c == kAttachType ? "--attach-type" : "--attach-name", optarg);
                break;
            }
            case kHtml:
                SetOnce(options.htmlFile, "--html", optarg);
                break;
            case kHeader:
                options.headers.emplace_back(optarg);
                break;
            case kReplyTo:
                options.replyTo.emplace_back(optarg);
                break;
            case kAllowRcptFailures:
                // The value must be joined with "=", as the argument is optional; a separate word
                // "ok" would end up as an unexpected argument. 1 stands for the bare flag and 2
                // for =ok.
                if (optarg == nullptr) {
                    options.allowRcptFailures = 1;
                } else if (std::strcmp(optarg, "ok") == 0) {
                    options.allowRcptFailures = 2;
                } else {
                    throw UsageError(std::string("--allow-rcpt-failures takes no value or =ok, not '") +
                                     optarg + "'");
                }
                break;
            case kPrint:
                options.print = true;
                break;
            case 'v':
                options.verbose = true;
                break;
            case 'h':
                // The loop goes on after this, so a wrong flag elsewhere on the line is still
                // reported instead of the help.
                options.help = true;
                break;
            case kVersion:
                options.version = true;
                break;
            case kPassword:
            case kToken:
                // The message names the flags to use instead and leaves out the value, so the
                // secret is not repeated on standard error or in a log.
                throw UsageError(std::string("secrets are not taken from the command line; use --") +
                                 (c == kPassword ? "password" : "token") + "-file or --" +
                                 (c == kPassword ? "password" : "token") + "-env");
            case ':':
                throw UsageError(std::string(argv[optind - 1]) + " needs a value");
            default: {
                // optopt holds the letter of an unknown short flag and is 0 for an unknown long
                // one. A known long flag given a value it does not take, such as --print=x, leaves
                // its code from 1000 up, which is no character either. In the last two cases the
                // word itself is shown.
                std::string flag = optopt != 0 && optopt < 256 ? std::string("-") + char(optopt)
                                                               : std::string(argv[optind - 1]);
                throw UsageError("unknown option " + flag + " (see --help)");
            }
        }
    }
    // Returns ahead of the checks below, so --help and --version work without a server, sender or
    // recipient.
    if (options.help || options.version) return options;
    // getopt_long moves words that are not flags behind the flags, so whatever is left at optind
    // belongs to no flag.
    if (optind < argc)
        throw UsageError(std::string("unexpected argument '") + argv[optind] + "' (see --help)");

    // With the loop done, "--tls --port 465" and "--port 465 --tls" give the same result. An
    // explicit "--tls starttls" keeps STARTTLS on 465, because bareTls is off.
    if (bareTls && options.port == 465) options.tlsMode = KIVOSMTP_TLS_IMPLICIT;
    if (options.port == 0) options.port = DefaultPort(options.tlsMode);
    // Without TLS these settings would have no effect, so they are refused rather than ignored.
    // The library's default mode counts as no TLS here.
    if (options.tlsMode == KIVOSMTP_TLS_NONE || options.tlsMode == KIVOSMTP_TLS_DEFAULT) {
        if (!options.caFile.empty() || !options.caDir.empty() || !options.pinSha256.empty() ||
            options.tlsMin != 0) {
            throw UsageError("--ca-file, --ca-dir, --pin-sha256 and --tls-min need --tls");
        }
    }

    // Must wait until the loop is done, as --user may come after other flags or from the account.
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
    // The accounts file's secret serves when the command line gives none and
    // the login takes that kind; one for another login is left alone.
    if (!options.secret && account.secret && account.secretKind == auth->secret) {
        // The kinds match here, so the check of givenSecret against the login further down can
        // fail only for a secret given by a flag.
        options.secret = account.secret;
        givenSecret = account.secretKind;
    }

    // --print contacts no server, so it alone may leave the name out.
    if (options.server.empty() && !options.print) throw UsageError("--server is required");
    if (options.from.empty()) throw UsageError("--from is required");
    if (options.to.empty() && options.cc.empty() && options.bcc.empty()) {
        throw UsageError("at least one recipient is required (--to, --cc or --bcc)");
    }
    if (auth->needsUser && options.user.empty())
        throw UsageError("--auth " + options.authName + " needs --user");
    // No secret at all passes this check. A token for a password login, or the reverse, is refused
    // here before anything is read.
    if (givenSecret != SecretKind::None && givenSecret != auth->secret) {
        if (auth->secret == SecretKind::None) {
            throw UsageError("--auth none takes no password or token");
        }
        throw UsageError(std::string("--auth ") + options.authName + " takes " +
                         (auth->secret == SecretKind::Token
                              ? "an OAuth token (--token-file or --token-env)"
                              : "a password (--password-file or --password-env)"));
    }
    // Held values are cleared by the first --attach and later ones go straight to the last
    // attachment, so values left here mean that no file was attached.
    if ((pendingType || pendingName) && options.attachments.empty()) {
        throw UsageError("--attach-type and --attach-name need --attach");
    }
    for (const auto &header : options.headers) {
        // Comes first because the error below quotes the whole header, which would otherwise carry
        // its line breaks into the message.
        RequireOneLine("--header", header);
        const auto colon = header.find(':');
        // The name must be non-empty and made of bytes 33 to 126. "X-Job: nightly" has its colon
        // at 5 and passes; ": x" has it at 0, and "X Job: x" fails at the space. The loop stops at
        // the first bad byte.
        bool nameOk = colon != std::string::npos && colon > 0;
        for (std::size_t i = 0; nameOk && i < colon; ++i) {
            const unsigned char ch = static_cast<unsigned char>(header[i]);
            nameOk = ch > 32 && ch < 127;
        }
        if (!nameOk) throw UsageError("--header needs 'Name: value', not '" + header + "'");
    }
    for (const auto &text : options.replyTo) RequireOneLine("--reply-to", text);

    // The checks run on the merged result, so values from the account are held to the same rule as
    // flags. --body is not among them, since a body may have many lines.
    RequireOneLine("--server", options.server);
    RequireOneLine("--helo", options.helo);
    RequireOneLine("--pin-sha256", options.pinSha256);
    RequireOneLine("--user", options.user);
    RequireOneLine("--from", options.from);
    // The braces hold pointers, so the three lists are walked without being copied.
    for (const auto &list : {&options.to, &options.cc, &options.bcc}) {
        for (const auto &text : *list) RequireOneLine("--to, --cc and --bcc", text);
    }
    if (options.subject) RequireOneLine("--subject", *options.subject);
    if (!options.bodyType.empty()) RequireOneLine("--body-type", options.bodyType);
    for (const auto &attachment : options.attachments) {
        if (attachment.type) RequireOneLine("--attach-type", *attachment.type);
        if (attachment.name) {
            RequireOneLine("--attach-name", *attachment.name);
            // Leaving the flag out keeps the slot unset, which is different from an empty name;
            // only the latter is an error.
            if (attachment.name->empty()) throw UsageError("--attach-name must not be empty");
        }
    }
    return options;
}

}  // namespace kivosmtp::tool
