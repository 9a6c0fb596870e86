// MIME texts for kivosmtp-send (RFC 2045 transfer encodings, RFC 2047 encoded
// words, RFC 2231 parameter values).
#include "mime.h"

#include <magic.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "handles.h"
#include "kivosmtp.h"

namespace kivosmtp::tool {
namespace {

constexpr std::size_t kMaxLineOctets = 998;  // RFC 5322 2.1.1, without the CRLF
constexpr std::size_t kQpLineWidth = 76;     // RFC 2045 6.7 (5)
constexpr char kHex[] = "0123456789ABCDEF";

// Decides between 7bit and quoted-printable. A byte from 0x80 up, a NUL, a CR without its LF, or a
// line over 998 octets asks for encoding; bare LF line ends do not. Empty text needs none.
bool NeedsTransferEncoding(std::string_view text) {
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            lineLength = 0;
            continue;
        }
        // The CR of a CRLF is not counted, so a line of exactly 998 octets before its CRLF still
        // passes.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c >= 0x80 || c == '\r' || c == '\0') return true;
        if (++lineLength > kMaxLineOctets) return true;
    }
    return false;
}

void AppendEscaped(std::string &out, unsigned char c) {
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

std::string Base64(std::string_view bytes) {
    // The library's encoder returns its shared buffer; copy at once.
    const char *encoded = SzBase64Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (encoded == nullptr) throw std::runtime_error("base64 encoding failed");
    return encoded;
}

// Length of the UTF-8 sequence that starts with this byte; 1 for stray bytes,
// which then travel alone.
std::size_t SequenceLength(unsigned char lead) {
    // The tests run from the highest lead down: F0 to F7 give 4, E0 to EF 3, C0 to DF 2. Bytes
    // from F8 up fall into the second test and give 1, as do ASCII and continuation bytes.
    if (lead >= 0xf0 && lead < 0xf8) return 4;
    if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
    if (lead >= 0xc0) return 2;
    return 1;
}

bool IsPrintableAscii(std::string_view text) {
    // Both comparisons are needed for bytes from 0x80 up: they fail the first where char is signed
    // and the second where it is unsigned.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// RFC 2231 attribute-char: printable ASCII except space, '*', '\'', '%' and
// the tspecials of RFC 2045.
bool IsAttributeChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Printable ASCII becomes a quoted string with '"' and '\' escaped. Other values take the extended
// form, whose bytes are labelled UTF-8: "é.txt" given in UTF-8 becomes name*=UTF-8''%C3%A9.txt.
std::string Parameter(std::string_view attribute, std::string_view value) {
    std::string out(attribute);
    if (IsPrintableAscii(value)) {
        out += "=\"";
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    out += "*=UTF-8''";
    for (unsigned char c : value) {
        if (IsAttributeChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
    std::string out;
    // A guess that leaves room for some escapes and soft breaks; text with many non-ASCII bytes
    // grows past it, up to three characters a byte.
    out.reserve(text.size() + text.size() / 8);
    std::size_t column = 0;
    auto softBreak = [&](std::size_t needed) {
        // Room must stay for the "=" of a soft break at the end of the line.
        if (column + needed > kQpLineWidth - 1) {
            out += "=\r\n";
            column = 0;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool lineEnds = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (lineEnds) {
            if (c == '\r') ++i;
            out += "\r\n";
            column = 0;
            continue;
        }
        const bool atLineEnd = i + 1 == text.size() || text[i + 1] == '\n' ||
                               (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
        // White space right before a line end could be stripped on the way, so it is escaped
        // there: "hi " and a line end become "hi=20" and CRLF. Elsewhere it stays readable.
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        if (literal) {
            // The last character of a line may use the column the "=" would need.
            if (!(atLineEnd && column + 1 <= kQpLineWidth)) softBreak(1);
            out += static_cast<char>(c);
            column += 1;
        } else {
            // At column 73 an escape that ends the line fills it to exactly 76, which is allowed
            // because no "=" has to follow.
            if (!(atLineEnd && column + 3 <= kQpLineWidth)) softBreak(3);
            AppendEscaped(out, c);
            column += 3;
        }
    }
    return out;
}

TextPart MakeTextPart(std::string_view text, std::string_view contentType, MessageForm form) {
    TextPart part;
    const std::string_view type = contentType.empty() ? kDefaultBodyType : contentType;
    part.header = "Content-Type: " + std::string(type) + "\r\n";
    if (NeedsTransferEncoding(text)) {
        part.header += "Content-Transfer-Encoding: quoted-printable\r\n";
        part.body = QuotedPrintable(text);
    } else {
        part.header += "Content-Transfer-Encoding: 7bit\r\n";
        part.body = std::string(text);
    }
    // In a multipart body the CRLF before a boundary belongs to the boundary, so one is added and
    // the text keeps its own last line end. In the other form one final line break is taken off:
    // "a\n\n" becomes "a\n".
    if (form == MessageForm::Multipart) {
        part.body += "\r\n";
    } else if (part.body.ends_with('\n')) {
        part.body.pop_back();
        // A body sent as 7bit keeps its bare LF line ends, so the CR is removed only where there
        // is one.
        if (!part.body.empty() && part.body.back() == '\r') part.body.pop_back();
    }
    return part;
}

std::string EncodeSubject(std::string_view subject) {
    // One non-ASCII byte is enough to encode the whole subject, its ASCII words included.
    if (std::all_of(subject.begin(), subject.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(subject);
    }
    // "=?UTF-8?B?" + 60 base64 characters + "?=" is 72, within the 75 of RFC 2047.
    constexpr std::size_t kChunk = 45;
    std::string out;
    std::size_t start = 0;
    while (start < subject.size()) {
        std::size_t end = start;
        while (end < subject.size()) {
            const std::size_t next = end + SequenceLength(static_cast<unsigned char>(subject[end]));
            // Characters are kept whole, since every encoded word must decode by itself. Twenty
            // three-byte characters, 60 bytes, split into 45 and 15. A character takes at most 4
            // bytes, so each word gets at least one and the outer loop moves on.
            if (next - start > kChunk) break;
            // A sequence cut off at the end of the subject claims more bytes than are left; the
            // limit keeps end within the text.
            end = std::min(next, subject.size());
        }
        // Readers drop the white space between neighbouring encoded words, so this space does not
        // show in the subject.
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + Base64(subject.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string AttachmentHeader(std::string_view contentType, std::string_view fileName) {
    std::string header =
        "Content-Type: " + std::string(contentType) + "; " + Parameter("name", fileName) + "\r\n";
    header += "Content-Transfer-Encoding: base64\r\n";
    header += "Content-Disposition: attachment; " + Parameter("filename", fileName) + "\r\n";
    // The empty line closes the part's header, so the encoded file can follow directly.
    header += "\r\n";
    return header;
}

namespace {
constexpr std::size_t kTypeSniffBytes = 1024 * 1024;
constexpr std::size_t kCharsetSniffBytes = 7 * 1024 * 1024;
}  // namespace

std::string GuessContentType(const std::string &path) {
    std::string fallback = "application/octet-stream";
    std::unique_ptr<magic_set, CallRelease<magic_close>> cookie(magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK));
    if (!cookie || magic_load(cookie.get(), nullptr) != 0) return fallback;
    // The type is told by the file's first bytes; libmagic's default would
    // read (and copy) 7 MiB of a large attachment just for it.
    const std::size_t typeBytes = kTypeSniffBytes;
    magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &typeBytes);
    const char *type = magic_file(cookie.get(), path.c_str());
    // A MIME type has a slash, so a null or a text without one counts as not recognised.
    if (type == nullptr || std::string_view(type).find('/') == std::string_view::npos) return fallback;
    // Copied because the second magic_file call on the same cookie may overwrite the text type
    // points to.
    std::string result = type;
    // A text's charset comes from as much of it as libmagic reads by
    // default, so that a non-ASCII line further in is still seen.
    const std::size_t charsetBytes = kCharsetSniffBytes;
    // The cookie is switched from type to charset here, so the order of the two reads matters. If
    // either setting fails, the type is returned without a charset.
    if (result.starts_with("text/") &&
        magic_setflags(cookie.get(), MAGIC_MIME_ENCODING | MAGIC_SYMLINK) == 0 &&
        magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &charsetBytes) == 0) {
        const char *charset = magic_file(cookie.get(), path.c_str());
        // These two answers name no charset a reader could decode with, so the type goes out
        // without one.
        if (charset != nullptr && std::string_view(charset) != "binary" &&
            std::string_view(charset) != "unknown-8bit") {
            result += "; charset=";
            result += charset;
        }
    }
    return result;
}

std::string RandomBoundary() {
    constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::array<unsigned char, 24> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        throw std::runtime_error("no random bytes for the MIME boundary");
    }
    // "=_" cannot occur in quoted-printable or base64 data, so an encoded line never matches the
    // boundary. The length is 11 + 24 = 35, within the 70 MIME allows. Because of the "=", the
    // boundary parameter must be written in quotes.
    std::string boundary = "=_kivosmtp_";
    // sizeof counts the terminating NUL, hence the - 1: with 62 characters, byte 61 gives 'Z' and
    // byte 62 starts again at '0'.
    for (unsigned char byte : random) boundary += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
    return boundary;
}

}  // namespace kivosmtp::tool
