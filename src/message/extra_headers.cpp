// The check of caller-given header lines. Each physical line is judged on
// its own (its number is what the caller can find in the text), and nothing
// is written out unless the whole block passes: a block with one bad line
// is refused whole, never sent with that line left out.
#include "detail/extra_headers.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kivosmtp::detail {
namespace {

// RFC 5322 2.1.1: a line holds at most 998 octets before its CRLF.
constexpr std::size_t kMaxLineOctets = 998;

struct OwnField {
    const char *name;
    const char *advice;
};

// Fields the builder writes (or derives from the request) itself; a second
// copy would leave readers to pick one of two From or Content-Type values.
// Sender is derived too: the originator is the request's From alone.
constexpr OwnField kOwnFields[] = {
    {"From", "set it in the request instead"},
    {"Sender", "the sender comes from the request's From; leave it out"},
    {"To", "set it in the request instead"},
    {"Cc", "set it in the request instead"},
    {"Bcc", "set it in the request instead"},
    // RFC 5322 3.6.6: its addresses are blind copies; written into the
    // header they would reach every recipient.
    {"Resent-Bcc", "put blind copies in the request's Bcc, which never shows in the message"},
    {"Date", "leave it out"},
    {"Subject", "set it in the request instead"},
    {"Message-ID", "leave it out"},
    {"MIME-Version", "leave it out"},
    {"Content-Type", "set it through the request's szBodyHeader or szContentType instead"},
    {"Content-Transfer-Encoding", "set it through the request's szBodyHeader instead"},
};

const OwnField *FindOwnField(std::string_view name) {
    for (const OwnField &field : kOwnFields) {
        if (std::strlen(field.name) == name.size() && strncasecmp(field.name, name.data(), name.size()) == 0)
            return &field;
    }
    return nullptr;
}

bool IsFieldNameByte(unsigned char byte) { return byte >= 33 && byte <= 126 && byte != ':'; }
bool IsValueByte(unsigned char byte) { return (byte >= 0x20 && byte < 0x7f) || byte == '\t'; }

class LineChecker {
public:
    explicit LineChecker(std::string *error) : error_(error) {}

    // `line` is one physical line without its LF (a CR before the LF is
    // already taken off). False with the error set when it is refused.
    bool Check(std::size_t number, std::string_view line) {
        number_ = number;
        if (line.empty()) return Refuse("is empty, which would end the header section early; remove it");
        if (line.size() > kMaxLineOctets) {
            return Refuse("is " + std::to_string(line.size()) +
                          " octets long, over the limit of 998 (RFC 5322 2.1.1); fold the value onto "
                          "continuation lines that start with a space");
        }
        if (line[0] == ' ' || line[0] == '\t') return CheckContinuation(line);
        return CheckField(line);
    }

private:
    bool CheckContinuation(std::string_view line) {
        if (!inField_) {
            return Refuse(
                "starts with white space, as a folded continuation line, but no field comes before it; "
                "begin with \"Name: value\"");
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            // Obsolete syntax (RFC 5322 4.2) that some readers take for the
            // empty line closing the header section.
            return Refuse(
                "holds only white space, which readers may take for the end of the header section; "
                "remove it or put text after the indent");
        }
        return CheckValue(line);
    }

    bool CheckField(std::string_view line) {
        std::size_t end = 0;
        while (end < line.size() && IsFieldNameByte(static_cast<unsigned char>(line[end]))) ++end;
        if (end == line.size()) return Refuse("has no ':' after the field name; write \"Name: value\"");
        const auto stop = static_cast<unsigned char>(line[end]);
        if (stop == ':' && end == 0) {
            return Refuse("starts with ':', so the field name is missing; write \"Name: value\"");
        }
        if (stop != ':') {
            if (stop == '\r') return RefuseBareCr();
            if (stop == ' ' || stop == '\t') {
                return Refuse(
                    "the field name holds white space; a field name is printable ASCII up to ':', "
                    "as in \"X-Tag: value\"");
            }
            return Refuse("the field name holds the " + ByteName(stop) +
                          "; field names are printable ASCII only");
        }
        const std::string_view name = line.substr(0, end);
        if (const OwnField *own = FindOwnField(name)) {
            return Refuse("\"" + std::string(name) + "\" is written by the library; " + own->advice);
        }
        inField_ = true;
        return CheckValue(line.substr(end + 1));
    }

    bool CheckValue(std::string_view value) {
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (IsValueByte(byte)) continue;
            if (byte == '\r') return RefuseBareCr();
            if (byte >= 0x80) {
                return Refuse("holds the " + ByteName(byte) +
                              "; write non-ASCII text as RFC 2047 encoded words (=?UTF-8?B?...?=)");
            }
            return Refuse("holds the " + ByteName(byte) +
                          "; header values are printable ASCII, space and tab only");
        }
        return true;
    }

    bool RefuseBareCr() {
        return Refuse(
            "holds a CR that is not part of a CRLF line end, which would split the line; remove it "
            "(end lines with CRLF or LF)");
    }

    static std::string ByteName(unsigned char byte) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        return std::string(byte >= 0x80 ? "non-ASCII byte " : "control byte ") + hex;
    }

    bool Refuse(const std::string &what) {
        if (error_ != nullptr) *error_ = "extra header line " + std::to_string(number_) + ": " + what;
        return false;
    }

    std::string *error_;
    std::size_t number_ = 0;
    bool inField_ = false;  // a field line has been seen, so a continuation has a field to belong to
};

}  // namespace

bool NormalizeExtraHeaders(const char *text, std::string *out, std::string *error) {
    const std::string_view rest = text != nullptr ? std::string_view(text) : std::string_view();
    std::string normalised;
    normalised.reserve(rest.size() + rest.size() / 16 + 2);
    LineChecker checker(error);
    std::size_t start = 0;
    for (std::size_t number = 1; start < rest.size(); ++number) {
        std::size_t end = rest.find('\n', start);
        const bool hasLineEnd = end != std::string_view::npos;
        if (!hasLineEnd) end = rest.size();
        std::size_t contentEnd = end;
        // Only a CR right before the LF is a line end; any other CR is
        // refused inside the line.
        if (hasLineEnd && contentEnd > start && rest[contentEnd - 1] == '\r') --contentEnd;
        const std::string_view line = rest.substr(start, contentEnd - start);
        if (!checker.Check(number, line)) return false;
        normalised.append(line);
        normalised.append("\r\n");
        start = hasLineEnd ? end + 1 : end;
    }
    if (out != nullptr) *out = std::move(normalised);
    return true;
}

}  // namespace kivosmtp::detail
