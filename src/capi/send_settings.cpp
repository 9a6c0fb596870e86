// The caller's KIVOSMTP_OPTIONS, checked before anything is sent: a value the
// library cannot use exactly as asked (an unknown TLS mode, a pin that is no
// SHA-256 digest, a DSN keyword RFC 3461 does not know) fails the send with
// a text that names it, instead of being ignored.
#include "detail/send_settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "detail/driver.h"
#include "detail/extra_headers.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/prepared_message.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";
// The first version of the struct: every field up to dsnRet.
constexpr std::size_t kOptionsFirstSize = offsetof(KIVOSMTP_OPTIONS, dsnRet) + sizeof(const char *);

bool Refuse(const char *format, const char *value) {
    SetLastError(format, value);
    LogErrorAt({kSource, 1018}, "Refused the options: %s", gszLastError);
    NoteFailure(ErrorKind::Input);
    return false;
}

// `text` without the `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = " ") {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whether `path` is a readable file (or, with `directory`, a searchable
// directory); errno says why not.
bool IsReadableFile(const std::string &path, bool directory) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (directory != S_ISDIR(info.st_mode)) {
        errno = directory ? ENOTDIR : EISDIR;
        return false;
    }
    return ::access(path.c_str(), directory ? R_OK | X_OK : R_OK) == 0;
}

// "\"path\" cannot be read (reason)", from errno as IsReadableFile left it.
std::string DescribeUnreadable(const std::string &path) {
    const int error = errno;
    return "\"" + path + "\" cannot be read (" + std::strerror(error) + ")";
}

// "base64", "sha256//base64", several separated by ';' (curl's form).
bool ReadPins(const char *list, std::vector<PinnedKey> *pins) {
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        std::string_view pin = Trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (pin.empty()) continue;
        if (pin.substr(0, 8) == "sha256//") pin.remove_prefix(8);
        unsigned char decoded[48] = {};
        // A SHA-256 digest is 32 bytes: 44 base64 characters with exactly one
        // '=' (two would make it 31 bytes, which no key's digest matches).
        if (pin.size() != 44 || pin[43] != '=' || pin[42] == '=' ||
            EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(pin.data()), 44) != 33) {
            const std::string shown(pin.substr(0, 64));
            return Refuse("The pin \"%s\" is not the base64 of a SHA-256 digest (44 characters)",
                          shown.c_str());
        }
        PinnedKey key{};
        std::memcpy(key.data(), decoded, key.size());
        pins->push_back(key);
    }
    if (pins->empty()) return Refuse("The pin list \"%s\" names no key", list);
    return true;
}

// RFC 3461 4.1: NEVER alone, or any of SUCCESS, FAILURE, DELAY.
bool ReadNotify(const char *value, std::string *out) {
    std::string_view rest(value);
    bool never = false;
    bool other = false;
    while (true) {
        const std::size_t end = std::min(rest.find(','), rest.size());
        const std::string_view word = Trim(rest.substr(0, end));
        const std::string upper = [&] {
            std::string u(word);
            for (char &c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            return u;
        }();
        if (upper == "NEVER") {
            never = true;
        } else if (upper == "SUCCESS" || upper == "FAILURE" || upper == "DELAY") {
            other = true;
        } else {
            return Refuse("The DSN notify value \"%s\" is not NEVER or a list of SUCCESS, FAILURE, DELAY",
                          value);
        }
        if (!out->empty()) *out += ',';
        *out += upper;
        if (end >= rest.size()) break;
        rest.remove_prefix(end + 1);
    }
    if (never && other) return Refuse("The DSN notify value \"%s\" gives NEVER with other keywords", value);
    return true;
}

// Whether a caller's struct of `size` bytes holds `field` whole.
#define KIVOSMTP_COVERS(size, field) \
    (offsetof(KIVOSMTP_OPTIONS, field) + sizeof(KIVOSMTP_OPTIONS::field) <= (size))

bool HasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

constexpr std::string_view kBlanks = " \t";

// RFC 2045 5.1: a token, printable ASCII without the "tspecials".
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr)
            return false;
    return true;
}

// A quoted-string of printable ASCII (RFC 5322 3.2.4, no folding) at the
// start of `text`: its length, or 0 when there is none.
std::size_t QuotedStringLength(std::string_view text) {
    if (text.empty() || text.front() != '"') return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f) return 0;
        if (c == '\\') {
            if (++i == text.size() || static_cast<unsigned char>(text[i]) < 0x20 ||
                static_cast<unsigned char>(text[i]) >= 0x7f)
                return 0;
        } else if (c == '"') {
            return i + 1;
        }
    }
    return 0;
}

// RFC 2045 5.1: type "/" subtype, each a token, then any parameters
// (";" attribute "=" token or quoted-string). The name parameter is the
// library's own, written from the part's file name. The whole value stays
// short enough for its header line.
bool IsContentType(std::string_view value) {
    if (value.size() > 900) return false;
    const std::size_t end = std::min(value.find(';'), value.size());
    const std::string_view type = Trim(value.substr(0, end), kBlanks);
    const std::size_t slash = type.find('/');
    // RFC 6838 4.2: at most 127 characters a name.
    if (type.size() > 255 || slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
        !IsToken(type.substr(slash + 1)) || type.size() != end)
        return false;
    std::string_view rest = value.substr(end);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view attribute = Trim(rest.substr(0, equals), kBlanks);
        if (!IsToken(attribute) || (attribute.size() == 4 && strncasecmp(attribute.data(), "name", 4) == 0))
            return false;
        rest.remove_prefix(equals + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(kBlanks), rest.size()));
        // A quoted value may hold ';'; only blanks may follow it.
        const std::size_t quoted = QuotedStringLength(rest);
        const std::size_t next = std::min(rest.find(';', quoted), rest.size());
        const std::string_view parameterValue = Trim(rest.substr(0, next), kBlanks);
        if (quoted > 0 ? parameterValue.size() != quoted : !IsToken(parameterValue)) return false;
        rest.remove_prefix(next);
    }
    return true;
}

enum class FileCheck { Readable, Unreadable, NotRegular };

// A file is refused here, before any connection, when it cannot be read;
// the builder reads it again when it composes. Only a regular file will do:
// a part's file is measured, and may be read twice (a resumed upload), which
// a pipe or a device cannot give (a FIFO would block this open without
// O_NONBLOCK, /dev/zero never ends).
FileCheck CheckPartFile(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileCheck::Unreadable;
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    close(fd);
    if (!known || S_ISDIR(info.st_mode)) return FileCheck::Unreadable;
    return S_ISREG(info.st_mode) ? FileCheck::Readable : FileCheck::NotRegular;
}

bool ReadPart(const KIVOSMTP_PART &part, int index, bool fileNameControls, MimePartSetting *out) {
    const std::string number = std::to_string(index);
    if (part.path != nullptr && part.data != nullptr)
        return Refuse("parts[%s] gives both a path and data; give one of them", number.c_str());
    if (part.path == nullptr && part.data == nullptr)
        return Refuse("parts[%s] has neither a path nor data", number.c_str());
    if (part.path != nullptr) {
        const FileCheck check = part.path[0] == '\0' ? FileCheck::Unreadable : CheckPartFile(part.path);
        if (check != FileCheck::Readable) {
            if (check == FileCheck::NotRegular) {
                SetLastError(
                    "parts[%s]: \"%s\" is not a regular file (a pipe or a device cannot be measured); "
                    "copy it into a file first",
                    number.c_str(), part.path);
            } else {
                SetLastError("parts[%s]: cannot read the file \"%s\"", number.c_str(), part.path);
            }
            LogErrorAt({kSource, 1018}, "Refused the options: %s", gszLastError);
            NoteFailure(ErrorKind::Input);
            return false;
        }
        out->path = part.path;
        const char *slash = std::strrchr(part.path, '/');
        out->fileName = slash != nullptr ? slash + 1 : part.path;
    } else {
        out->data = static_cast<const unsigned char *>(part.data);
        out->length = part.length;
    }
    if (part.fileName != nullptr) {
        if (!fileNameControls && HasControl(part.fileName))
            return Refuse("parts[%s]: the file name holds a control character", number.c_str());
        out->fileName = part.fileName;
    }
    out->contentType = part.contentType != nullptr ? part.contentType : "application/octet-stream";
    if (!IsContentType(out->contentType))
        return Refuse(
            "parts[%s]: the content type is not \"type/subtype\" with parameters of RFC 2045 "
            "(other than name)",
            number.c_str());
    out->isInline = part.isInline != 0;
    if (part.contentId != nullptr) {
        std::string_view id(part.contentId);
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
        // RFC 2392: the id of a "cid:" URL is written like a Message-ID.
        bool ok = !id.empty() && id.size() <= 900;
        for (const char c : id)
            ok = ok && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
                 c != '<' && c != '>' && c != '"' && c != '\\';
        if (!ok) return Refuse("parts[%s]: the content id is not an id of printable ASCII", number.c_str());
        out->contentId = id;
    }
    return true;
}

// RFC 2046 5.1.1 and 5.2: a multipart or message body has a structure of
// its own and may not be quoted-printable, so it cannot be a plain body.
bool IsCompositeType(std::string_view type) {
    return strncasecmp(type.data(), "multipart/", 10) == 0 || strncasecmp(type.data(), "message/", 8) == 0;
}

bool ReadBodyType(const char *type, std::string *out) {
    if (HasControl(type))
        return Refuse("%s",
                      "The body type holds a control character; give it on one line, such as "
                      "text/plain; charset=iso-8859-1");
    const std::string_view value = Trim(type, kBlanks);
    if (!IsContentType(value))
        return Refuse(
            "The body type \"%s\" is not \"type/subtype\" with parameters of RFC 2045 (other than "
            "name); give one such as text/plain; charset=iso-8859-1",
            type);
    if (IsCompositeType(value))
        return Refuse("The body type \"%s\" is a multipart or message type; give such content as a part",
                      type);
    *out = value;
    return true;
}

bool ReadMime(const KIVOSMTP_OPTIONS *options, MimeSettings *mime) {
    const uint32_t size = options->size;
    const char *bodyType = KIVOSMTP_COVERS(size, bodyType) ? options->bodyType : nullptr;
    const bool fileNameControls = KIVOSMTP_COVERS(size, fileNameControls) && options->fileNameControls != 0;
    if (bodyType != nullptr && !ReadBodyType(bodyType, &mime->bodyType)) return false;
    const char *html = KIVOSMTP_COVERS(size, htmlBody) ? options->htmlBody : nullptr;
    // The field's own size, a pointer's, is what the caller's struct must cover.
    const KIVOSMTP_PART *parts =
        KIVOSMTP_COVERS(size, parts) ? options->parts : nullptr;  // NOLINT(bugprone-sizeof-expression)
    const int32_t count = KIVOSMTP_COVERS(size, partCount) ? options->partCount : 0;
    if (count < 0) return Refuse("%s", "The part count is negative");
    if (parts == nullptr && count > 0) return Refuse("%s", "The part count is set but parts is NULL");
    mime->wanted = html != nullptr || parts != nullptr || bodyType != nullptr;
    if (html != nullptr) {
        mime->hasHtml = true;
        mime->html = html;
    }
    mime->parts.resize(static_cast<std::size_t>(parts != nullptr ? count : 0));
    for (std::size_t i = 0; i < mime->parts.size(); ++i)
        if (!ReadPart(parts[i], static_cast<int>(i), fileNameControls, &mime->parts[i])) return false;
    return true;
}

}  // namespace

bool ReadOptions(const KIVOSMTP_OPTIONS *options, SendSettings *settings) {
    *settings = SendSettings();
    if (options == nullptr) return true;
    if (options->size < kOptionsFirstSize) {
        SetLastError("The options struct is too small (size %u); set size to sizeof(KIVOSMTP_OPTIONS)",
                     options->size);
        LogErrorAt({kSource, 1018}, "Refused the options: %s", gszLastError);
        NoteFailure(ErrorKind::Input);
        return false;
    }
    switch (options->tlsMode) {
        case KIVOSMTP_TLS_DEFAULT:
            settings->tlsMode = TlsMode::Record;
            break;
        case KIVOSMTP_TLS_NONE:
            settings->tlsMode = TlsMode::None;
            break;
        case KIVOSMTP_TLS_STARTTLS:
            settings->tlsMode = TlsMode::StartTls;
            break;
        case KIVOSMTP_TLS_IMPLICIT:
            settings->tlsMode = TlsMode::Implicit;
            break;
        default: {
            const std::string mode = std::to_string(options->tlsMode);
            return Refuse("The TLS mode %s is unknown; use one of KIVOSMTP_TLS_*", mode.c_str());
        }
    }
    if (options->caFile != nullptr) settings->tls.caFile = options->caFile;
    if (options->caPath != nullptr) settings->tls.caPath = options->caPath;
    // A trust file that cannot be read is the caller's to fix: said before
    // connecting, with its name, rather than as a failed handshake later.
    if (!settings->tls.caFile.empty() && !IsReadableFile(settings->tls.caFile, false)) {
        const std::string what = DescribeUnreadable(settings->tls.caFile);
        return Refuse("The CA file %s; give a readable PEM file of trusted authorities", what.c_str());
    }
    if (!settings->tls.caPath.empty() && !IsReadableFile(settings->tls.caPath, true)) {
        const std::string what = DescribeUnreadable(settings->tls.caPath);
        return Refuse("The CA directory %s; give a readable directory of hashed certificates", what.c_str());
    }
    switch (options->tlsMinVersion) {
        case 0:
        case 12:
            settings->tls.minVersion = 12;
            break;
        case 13:
            settings->tls.minVersion = 13;
            break;
        default: {
            const std::string version = std::to_string(options->tlsMinVersion);
            return Refuse("The minimum TLS version %s is not 12 or 13", version.c_str());
        }
    }
    if (options->pinSha256 != nullptr && !ReadPins(options->pinSha256, &settings->tls.pins)) return false;
    if (options->heloName != nullptr) {
        if (!IsAnnounceableName(options->heloName))
            return Refuse("The HELO name \"%s\" is not a host name or an address literal", options->heloName);
        settings->heloName = options->heloName;
    }
    if (options->connectTimeoutMs < 0 || options->replyTimeoutMs < 0)
        return Refuse("%s", "A time-out is negative; give milliseconds, or 0 for the default");
    settings->connectTimeout = std::chrono::milliseconds(options->connectTimeoutMs);
    settings->replyTimeout = std::chrono::milliseconds(options->replyTimeoutMs);
    settings->allowRecipientFailures = options->allowRecipientFailures != 0;
    if (options->extraHeaders != nullptr) {
        std::string error;
        if (!NormalizeExtraHeaders(options->extraHeaders, &settings->extraHeaders, &error))
            return Refuse("%s", error.c_str());
    }
    if (options->message != nullptr) {
        settings->prepared = true;
        settings->message = std::string_view(options->message, options->messageLength);
        // Refused here rather than after connecting: nothing about the
        // server can make such a message sendable.
        if (options->extraHeaders != nullptr)
            return Refuse("%s",
                          "extraHeaders cannot be added to a prepared message; write those fields into "
                          "the message itself");
        std::string error;
        if (!CheckPreparedMessage(settings->message, &error)) return Refuse("%s", error.c_str());
    }
    if (KIVOSMTP_COVERS(options->size, messageFd) && options->messageFdSet != 0) {
        if (settings->prepared)
            return Refuse("%s",
                          "A prepared message is given both in memory and as messageFd; give one of them");
        if (options->extraHeaders != nullptr)
            return Refuse("%s",
                          "extraHeaders cannot be added to a prepared message; write those fields into "
                          "the message itself");
        const int64_t offset = KIVOSMTP_COVERS(options->size, messageFdOffset) ? options->messageFdOffset : 0;
        std::string error;
        if (!MeasurePreparedFile(options->messageFd, offset, &settings->file, &error))
            return Refuse("%s", error.c_str());
        settings->prepared = true;
        settings->preparedInFile = true;
    }
    if (options->dsnNotify != nullptr && !ReadNotify(options->dsnNotify, &settings->dsnNotify)) return false;
    if (options->dsnRet != nullptr) {
        if (strcasecmp(options->dsnRet, "FULL") == 0) {
            settings->dsnRet = "FULL";
        } else if (strcasecmp(options->dsnRet, "HDRS") == 0) {
            settings->dsnRet = "HDRS";
        } else {
            return Refuse("The DSN return value \"%s\" is not FULL or HDRS", options->dsnRet);
        }
    }
    if (!ReadMime(options, &settings->mime)) return false;
    if (!settings->mime.bodyType.empty() && settings->prepared)
        return Refuse("%s",
                      "A prepared message leaves no room for bodyType; write its Content-Type into the "
                      "message itself");
    if (settings->mime.wanted && settings->prepared)
        return Refuse("%s", "A prepared message leaves no room for htmlBody or parts; give one of them");
    return true;
}

#undef KIVOSMTP_COVERS

bool Outcome::TransientAs(ErrorKind failure) const {
    // An HTTP status says it through the hint (429, 5xx, Retry-After).
    if (failure == ErrorKind::Http) return transientHint;
    if (permanent) return false;
    // RFC 5321 4.2.1: 4yz is a transient negative completion reply.
    if (code >= 400 && code < 500) return true;
    if (code >= 500 && code < 600) return false;
    switch (failure) {
        case ErrorKind::Timeout:
        case ErrorKind::Connect:
        case ErrorKind::Memory:
            return true;
        default:
            return transientHint;
    }
}

Outcome &CurrentOutcome() {
    thread_local Outcome outcome;
    return outcome;
}

void NoteFailure(ErrorKind kind, bool transient) {
    Outcome &outcome = CurrentOutcome();
    if (outcome.kind != ErrorKind::None) return;
    outcome.kind = kind;
    outcome.transientHint = transient;
}

}  // namespace kivosmtp::detail
