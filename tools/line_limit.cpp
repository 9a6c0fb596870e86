/*
 * Checks the header fields and then the body of a parsed message for lines over 998 octets, and
 * re-encodes an over-long plain text body as quoted-printable. The body passes through
 * FindLongLine, which stops at the first line over the limit, then WithCrlf, then QuotedPrintable,
 * and the result lands in the caller's storage string. From then on header.body is a view of that
 * string, so it must outlive the header and stay unchanged. Both refusals are thrown before
 * header, storage or added is touched, so a caller that catches the CommandError still has the
 * message as it was.
 */
#include "line_limit.h"

#include <strings.h>
#include <sysexits.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "options.h"

namespace kivosmtp::tool {
namespace {

constexpr std::size_t kMaxLineOctets = 998;
constexpr std::size_t kQpLineWidth = 76;  // RFC 2045 6.7 (5)

void AppendEscaped(std::string &out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

// Quoted-printable (RFC 2045 6.7) with CRLF line ends and soft breaks at 76
// columns; a bare CR is a byte like any other, escaped.
std::string QuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t column = 0;
    // The argument is the width of the next unit, 1 for a literal and 3 for an escape, which must
    // not be split. At column 72 an escape ends at 75 and still fits; at column 73 it would end at
    // 76, leaving no column for the "=", so the line breaks first.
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
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        if (literal) {
            // The last character of a line may use the column the "=" would need.
            if (!(atLineEnd && column + 1 <= kQpLineWidth)) softBreak(1);
            out += static_cast<char>(c);
            column += 1;
        } else {
            if (!(atLineEnd && column + 3 <= kQpLineWidth)) softBreak(3);
            AppendEscaped(out, c);
            column += 3;
        }
    }
    return out;
}

// The first line longer than the limit: its number (from 1) and length, or
// {0, 0}. CRLF, a bare CR and a bare LF each end a line, as they do for the
// library's prepared messages.
struct LongLine {
    std::size_t number = 0, length = 0;
};

LongLine FindLongLine(std::string_view text) {
    std::size_t number = 1, start = 0;
    // The loop takes one step past the last character so that a final line without a line end is
    // measured too; the size test guards the read there.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
        // The line end is not counted: 998 octets pass, 999 are reported.
        if (i - start > kMaxLineOctets) return {number, i - start};
        // CRLF is one line end. Without this skip its LF would close an empty line of its own and
        // later line numbers would be too high.
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
        ++number;
    }
    return {};
}

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // Views carry no terminating NUL, so the size test and the length bound keep the comparison
    // inside both.
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The first field of that name wins. The pointer goes into header.fields and is good only until
// that vector changes.
const HeaderField *Find(const MailHeader &header, std::string_view name) {
    for (const HeaderField &field : header.fields)
        if (IsNamed(field, name)) return &field;
    return nullptr;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // The lead byte's high bits give the sequence length, and the bytes after it must look
        // like 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80.
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80         ? 1
                                   : (c >> 5) == 6  ? 2
                                   : (c >> 4) == 14 ? 3
                                   : (c >> 3) == 30 ? 4
                                                    : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The body with every bare CR or LF made CRLF, so that the encoder sees the
// lines the library would send.
std::string WithCrlf(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' || body[i] == '\n') {
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += "\r\n";
        } else {
            out += body[i];
        }
    }
    return out;
}

}  // namespace

void KeepLinesWithinLimit(MailHeader &header, std::string &storage, std::string &added) {
    // The limit is per physical line, so a folded field may be longer than 998 octets in total.
    for (const HeaderField &field : header.fields) {
        if (const LongLine line = FindLongLine(field.lines); line.number != 0) {
            throw CommandError(EX_DATAERR,
                               "the " + field.name + " field has a line of " + std::to_string(line.length) +
                                   " octets, over the limit of 998 (RFC 5322 2.1.1); fold it onto "
                                   "continuation lines that start with a space");
        }
    }
    const LongLine line = FindLongLine(header.body);
    if (line.number == 0) return;

    const HeaderField *type = Find(header, "Content-Type");
    const HeaderField *encoding = Find(header, "Content-Transfer-Encoding");
    const std::string_view typeValue = type != nullptr ? Trim(type->value) : std::string_view();
    const std::string_view encodingValue = encoding != nullptr ? Trim(encoding->value) : std::string_view();
    const bool plainText = type == nullptr || StartsWithNoCase(typeValue, "text/");
    const bool unencoded = encoding == nullptr ||
                           strcasecmp(std::string(encodingValue).c_str(), "7bit") == 0 ||
                           strcasecmp(std::string(encodingValue).c_str(), "8bit") == 0 ||
                           strcasecmp(std::string(encodingValue).c_str(), "binary") == 0;
    if (!plainText || !unencoded) {
        throw CommandError(EX_DATAERR,
                           "line " + std::to_string(line.number) + " of the body is " +
                               std::to_string(line.length) +
                               " octets long, over the limit of 998 (RFC 5322 2.1.1), and the body is "
                               "not plain text that could be re-encoded; encode it as "
                               "quoted-printable or base64");
    }
    // RFC 2045: the same text, quoted-printable, whose lines stay within 76
    // octets; a reader decodes it back to the long line.
    std::string fields = "MIME-Version: 1.0\r\n";
    if (type == nullptr) {
        // A charset is named only when the message has no Content-Type. ASCII is tested first
        // because ASCII text would pass as UTF-8 too.
        const bool ascii = std::all_of(header.body.begin(), header.body.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        fields += std::string("Content-Type: text/plain; charset=") +
                  (ascii                 ? "us-ascii"
                   : IsUtf8(header.body) ? "utf-8"
                                         : "unknown-8bit") +
                  "\r\n";
    }
    fields += "Content-Transfer-Encoding: quoted-printable\r\n";
    // The line ends are made CRLF first because the encoder would write a bare CR as =0D and lose
    // the line break.
    storage = QuotedPrintable(WithCrlf(header.body));
    // The new fields replace these two, so all old copies go, repeated ones included. An existing
    // Content-Type stays, as its charset still fits the decoded text. The pointers and views taken
    // from header.fields above must not be used after this.
    std::erase_if(header.fields, [](const HeaderField &field) {
        return IsNamed(field, "Content-Transfer-Encoding") || IsNamed(field, "MIME-Version");
    });
    header.body = storage;
    added += fields;
}

}  // namespace kivosmtp::tool
