// The message builder (BuildMailMessage) on fuzzed request fields.
//
// Input: one flags byte (bit 0: no subject, 1: no body, 2: Bcc header left
// out, 3: the attachment path names no file, 4: binary attachment), then
// fields separated by NUL, in this order:
//   subject, body, body header, From list, To list, Cc list, Bcc list,
//   content type, boundary, attachment header, attachment bytes (the rest of
//   the input, NULs included).
// A list field holds entries separated by 0x1f; an entry "name\x1eaddress"
// gives a node with a name, one without 0x1e a node with only an address,
// and an empty address a node without one. A field the input does not reach
// stays NULL.
//
// Invariants of every built message:
// - every line ends with CRLF: no bare CR, no bare LF;
// - a request that FindHeaderInjection flags (a CR or LF in a value placed
//   inside a header line) gives no message at all;
// - when no caller header block sits among the message's own headers (no
//   body header, or the multipart form), every line of that header section is
//   one of the builder's own fields or a folded line (starting with white
//   space), each field at most once, and no Bcc field when it is left out;
// - the Subject reads back as given: unfolded when ASCII, else decoded from
//   its encoded words, each at most 75 characters;
// - the body comes through whole (with its line ends made CRLF; decoded when
//   the builder sent it quoted-printable for a line over 998 octets), and in
//   the multipart form the attachment decodes back to the file's bytes
//   between the boundary lines;
// - no line longer than 998 octets before its CRLF (RFC 5322 section 2.1.1).
//   KIVOSMTP_FUZZ_STRICT_LINES=0 in the environment leaves this check out.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detail/compose.h"
#include "detail/raii.h"
#include "fuzz_support.h"
#include "kivosmtp.h"

namespace {

using kivofuzz::Shown;
using kivosmtp::detail::BccHeader;
using kivosmtp::detail::MallocPtr;

enum Flag : uint8_t {
    kSubjectNull = 1 << 0,
    kBodyNull = 1 << 1,
    kOmitBcc = 1 << 2,
    kNoAttachFile = 1 << 3,  // the attachment path names a file that does not exist
    kAttachBinary = 1 << 4,
};

constexpr std::size_t kMaxLine = 998;
bool gStrictLines = true;
std::filesystem::path gAttachPath;

char *Dup(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

EMAIL_ACCOUNT *ListOf(std::string_view field) {
    EMAIL_ACCOUNT *head = nullptr;
    EMAIL_ACCOUNT **tail = &head;
    while (true) {
        const std::size_t end = field.find('\x1f');
        const std::string_view entry = field.substr(0, end);
        auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
        if (node == nullptr) std::abort();
        const std::size_t split = entry.find('\x1e');
        const std::string_view address = split == std::string_view::npos ? entry : entry.substr(split + 1);
        if (split != std::string_view::npos) node->szName = Dup(entry.substr(0, split));
        if (!address.empty()) node->szAddress = Dup(address);
        *tail = node;
        tail = &node->pNext;
        if (end == std::string_view::npos) break;
        field.remove_prefix(end + 1);
    }
    return head;
}

// Owns the request's texts and lists like a caller of the C interface.
struct Request {
    KIVOSMTP r{};
    Request() = default;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request() { KIVOSMTPFreeKIVOSMTP(&r); }
};

// Caller text as the builder must carry it: a lone LF or CR becomes CRLF.
std::string WithCrlf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            if (i == 0 || text[i - 1] != '\r') out.push_back('\r');
            out.push_back('\n');
        } else if (c == '\r') {
            out.push_back('\r');
            if (i + 1 == text.size() || text[i + 1] != '\n') out.push_back('\n');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool HasText(const char *value) { return value != nullptr && value[0] != '\0'; }

void CheckLineEnds(std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r') {
            KIVOFUZZ_CHECK(i + 1 < message.size() && message[i + 1] == '\n', "bare CR at %zu: [%s]", i,
                           Shown(message.substr(i > 40 ? i - 40 : 0, 80)).c_str());
        } else if (message[i] == '\n') {
            KIVOFUZZ_CHECK(i > 0 && message[i - 1] == '\r', "bare LF at %zu: [%s]", i,
                           Shown(message.substr(i > 40 ? i - 40 : 0, 80)).c_str());
        }
    }
    // A body may end without a line break (RFC 5322 section 3.5): the DATA
    // writer adds the CRLF before its final ".".
}

void CheckLineLengths(std::string_view message) {
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find("\r\n", start);
        if (end == std::string_view::npos) end = message.size();
        KIVOFUZZ_CHECK(end - start <= kMaxLine, "a line of %zu octets: [%s]", end - start,
                       Shown(message.substr(start, 80)).c_str());
        start = end + 2;
    }
}

// The header section up to its empty line holds only the builder's own
// fields, each at most once, and folded address lines.
void CheckOwnHeaders(std::string_view message, BccHeader bcc) {
    const std::size_t end = message.find("\r\n\r\n");
    KIVOFUZZ_CHECK(end != std::string_view::npos, "no empty line after the header section");
    static constexpr std::string_view kFields[] = {"Date: ",
                                                   "From: ",
                                                   "To: ",
                                                   "Cc: ",
                                                   "Bcc: ",
                                                   "Message-Id: ",
                                                   "MIME-Version: ",
                                                   "Content-type: ",
                                                   "Subject: ",
                                                   "Content-Type: ",
                                                   "Content-Transfer-Encoding: "};
    int seen[std::size(kFields)] = {};
    std::string_view headers = message.substr(0, end + 2);
    bool first = true;
    while (!headers.empty()) {
        const std::size_t lineEnd = headers.find("\r\n");
        const std::string_view line = headers.substr(0, lineEnd);
        headers.remove_prefix(lineEnd + 2);
        if (!first && (line.starts_with(" ") || line.starts_with("\t"))) continue;  // a folded line
        first = false;
        bool known = false;
        for (std::size_t k = 0; k < std::size(kFields); ++k) {
            if (!line.starts_with(kFields[k])) continue;
            known = true;
            KIVOFUZZ_CHECK(++seen[k] == 1, "the %.*s field twice", static_cast<int>(kFields[k].size() - 2),
                           kFields[k].data());
        }
        KIVOFUZZ_CHECK(known, "a header line of the caller's: [%s]", Shown(line).c_str());
    }
    KIVOFUZZ_CHECK(bcc == BccHeader::Include || seen[4] == 0, "a Bcc field in a message that leaves it out");
    KIVOFUZZ_CHECK(seen[0] == 1 && seen[1] == 1 && seen[6] == 1 && seen[8] == 1,
                   "Date, From, MIME-Version or Subject missing");
}

// The value of the header field that starts with `prefix` ("\r\nSubject: "),
// its folds removed; nullopt when there is none.
std::optional<std::string> Unfolded(std::string_view message, std::string_view prefix) {
    const std::size_t headerEnd = message.find("\r\n\r\n");
    std::size_t at = message.substr(0, headerEnd + 2).find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    at += prefix.size();
    std::string value;
    while (true) {
        const std::size_t end = message.find("\r\n", at);
        value.append(message.substr(at, end - at));
        if (end + 2 >= message.size() || (message[end + 2] != ' ' && message[end + 2] != '\t')) break;
        at = end + 2;
    }
    return value;
}

// The text of B-encoded UTF-8 words separated by white space, each at most
// 75 characters; nullopt when the value is anything else.
std::optional<std::string> DecodedWords(std::string_view value) {
    std::string text;
    while (!value.empty()) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        const std::size_t end = value.find_first_of(" \t");
        const std::string_view word = value.substr(0, end);
        if (word.size() > 75 || !word.starts_with("=?UTF-8?B?") || !word.ends_with("?=")) return std::nullopt;
        const auto bytes = kivofuzz::DecodeBase64(word.substr(10, word.size() - 12));
        if (!bytes) return std::nullopt;
        text += *bytes;
        value.remove_prefix(word.size());
    }
    return text;
}

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::size_t LongestLine(std::string_view text) {
    std::size_t longest = 0, current = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            longest = std::max(longest, current);
            current = 0;
        } else {
            ++current;
        }
    }
    return std::max(longest, current);
}

std::string DecodedQuotedPrintable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            i += 2;  // a soft line break
        } else {
            KIVOFUZZ_CHECK(i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                               std::isxdigit(static_cast<unsigned char>(text[i + 2])),
                           "a lone = in the quoted-printable body at %zu", i);
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Everything after the delimiter of the attachment part: the caller's part
// header, base64 lines of 76 characters at most, then the closing delimiter.
void CheckAttachment(std::string_view message, const std::string &boundary, const std::string &file) {
    const std::string closing = "\r\n--" + boundary + "--\r\n\r\n";
    KIVOFUZZ_CHECK(message.ends_with(closing), "no closing delimiter at the end");
    const std::size_t full = file.size() / 57;
    const std::size_t rest = file.size() % 57;
    const std::size_t linesLength = full * 78 + (rest > 0 ? (rest + 2) / 3 * 4 + 2 : 0);
    KIVOFUZZ_CHECK(message.size() >= closing.size() + linesLength, "message too short for its attachment");
    std::string_view lines = message.substr(message.size() - closing.size() - linesLength, linesLength);
    std::string decoded;
    while (!lines.empty()) {
        const std::size_t lineEnd = lines.find("\r\n");
        KIVOFUZZ_CHECK(lineEnd != std::string_view::npos && lineEnd <= 76 && lineEnd > 0,
                       "attachment line of %zu characters", lineEnd);
        const auto bytes = kivofuzz::DecodeBase64(lines.substr(0, lineEnd));
        KIVOFUZZ_CHECK(bytes.has_value(), "attachment line [%s] is not base64",
                       Shown(lines.substr(0, lineEnd)).c_str());
        decoded += *bytes;
        lines.remove_prefix(lineEnd + 2);
    }
    KIVOFUZZ_CHECK(decoded == file, "the attachment decodes to %zu other bytes (file: %zu)", decoded.size(),
                   file.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kivofuzz::QuietLog();
    const char *strict = std::getenv("KIVOSMTP_FUZZ_STRICT_LINES");
    gStrictLines = strict == nullptr || std::strcmp(strict, "0") != 0;
    // One attachment file per process, rewritten by every input that needs it.
    std::string dir = (std::filesystem::temp_directory_path() / "kivosmtp-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    gAttachPath = std::filesystem::path(dir) / "attachment";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(gAttachPath.parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string_view> fields;
    while (fields.size() < 10) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) break;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    // What follows the tenth NUL is the attachment, NULs and all; a shorter
    // input ends with one more field.
    const bool haveFile = fields.size() == 10;
    const std::string file = haveFile ? std::string(rest) : std::string();
    if (!haveFile) fields.push_back(rest);
    const auto field = [&fields](std::size_t i) -> const std::string_view * {
        return i < fields.size() ? &fields[i] : nullptr;
    };

    Request request;
    KIVOSMTP &r = request.r;
    r.szServer = Dup("mail.example.test");
    if (field(0) != nullptr && !(flags & kSubjectNull)) r.szSubject = Dup(*field(0));
    if (field(1) != nullptr && !(flags & kBodyNull)) r.szBody = Dup(*field(1));
    if (field(2) != nullptr) r.szBodyHeader = Dup(*field(2));
    r.pFrom = ListOf(field(3) != nullptr ? *field(3) : std::string_view("sender@example.test"));
    if (field(4) != nullptr) r.pTo = ListOf(*field(4));
    if (field(5) != nullptr) r.pCc = ListOf(*field(5));
    if (field(6) != nullptr) r.pBcc = ListOf(*field(6));
    if (field(7) != nullptr) r.szContentType = Dup(*field(7));
    if (field(8) != nullptr) r.szBoundary = Dup(*field(8));
    if (field(9) != nullptr) r.szAttachHeader = Dup(*field(9));
    r.isAttachBinary = (flags & kAttachBinary) ? 1 : 0;
    const bool multipart = kivosmtp::detail::IsMultipartRequest(&r);
    if (flags & kNoAttachFile) {
        r.szAttachPath = Dup((gAttachPath.parent_path() / "missing").string());
    } else {
        r.szAttachPath = Dup(gAttachPath.string());
    }
    // Only the multipart form reads the file.
    if (multipart && !(flags & kNoAttachFile)) {
        const kivosmtp::detail::UniqueFd out(::open(r.szAttachPath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!out || ::write(out.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            std::abort();
    }
    const BccHeader bcc = (flags & kOmitBcc) ? BccHeader::Omit : BccHeader::Include;

    const char *injection = kivosmtp::detail::FindHeaderInjection(&r);
    const MallocPtr<char> built(kivosmtp::detail::BuildMailMessage(&r, bcc));
    if (built == nullptr) return 0;
    KIVOFUZZ_CHECK(injection == nullptr, "a message was built although the %s holds a line break", injection);
    const std::string_view message(built.get());

    CheckLineEnds(message);
    if (gStrictLines) CheckLineLengths(message);

    if (multipart || !HasText(r.szBodyHeader)) CheckOwnHeaders(message, bcc);
    // A caller's header block right after the Subject could continue its
    // line (one starting with white space): the value is then the caller's.
    if (HasText(r.szSubject) && (multipart || !HasText(r.szBodyHeader))) {
        const auto value = Unfolded(message, "\r\nSubject: ");
        KIVOFUZZ_CHECK(value.has_value(), "the subject line is missing");
        const auto shown = IsAscii(r.szSubject) ? value : DecodedWords(*value);
        KIVOFUZZ_CHECK(shown == std::string(r.szSubject), "the subject reads back as [%s]",
                       Shown(shown.value_or("(not encoded words)")).c_str());
    }
    const std::string body = r.szBody != nullptr ? WithCrlf(r.szBody) : std::string();
    if (!multipart) {
        const bool ownBodyHeaders = !HasText(r.szBodyHeader);
        if (ownBodyHeaders && LongestLine(body) > kMaxLine) {
            const std::string_view marker = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
            const std::size_t at = message.find(marker);
            KIVOFUZZ_CHECK(at != std::string_view::npos, "a body line over 998 octets not quoted-printable");
            KIVOFUZZ_CHECK(DecodedQuotedPrintable(message.substr(at + marker.size())) == body,
                           "the quoted-printable body decodes to other bytes");
            return 0;
        }
        KIVOFUZZ_CHECK(
            !ownBodyHeaders || IsAscii(body) ||
                message.find("\r\nContent-Transfer-Encoding: 8bit\r\n\r\n") != std::string_view::npos,
            "an 8-bit body without its charset and transfer encoding");
        KIVOFUZZ_CHECK(message.ends_with("\r\n\r\n" + body), "the body is not the end of the message");
        return 0;
    }
    // The text part: its header block, an empty line, the body, then the
    // attachment's delimiter at the start of a line.
    const std::string boundary = r.szBoundary;
    const std::string opening = "\r\n\r\n--" + boundary + "\r\n";
    const std::size_t part = message.find(opening);
    KIVOFUZZ_CHECK(part != std::string_view::npos, "no delimiter line before the text part");
    const std::string bodyEnd = body.empty() || body.ends_with("\n") ? "" : "\r\n";
    const std::string textPart = "\r\n\r\n" + body + bodyEnd + "--" + boundary + "\r\n";
    KIVOFUZZ_CHECK(message.find(textPart, part + opening.size()) != std::string_view::npos,
                   "the body does not reach the attachment's delimiter whole");
    CheckAttachment(message, boundary, file);
    return 0;
}
