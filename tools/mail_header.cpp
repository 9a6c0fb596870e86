// The header reader of the sendmail command line.
#include "mail_header.h"

#include <strings.h>

#include "detail/mail_text.h"

namespace kivosmtp::tool {
namespace {

using detail::IsWsp;
using detail::Line;
using detail::NextLine;

// The length of the field name when the line starts a field, else 0; sets
// *colon to the colon's offset.
std::size_t FieldName(std::string_view line, std::size_t *colon) {
    // For "Bcc : x" the name ends at 3 and the colon is found at 4, so the result is 3 and *colon
    // is 4. The colon is set only when a field is found.
    std::size_t i = 0;
    while (i < line.size() && line[i] != ':') {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c <= 32 || c >= 127) break;
        ++i;
    }
    const std::size_t nameEnd = i;
    if (nameEnd == 0) return 0;
    while (i < line.size() && IsWsp(line[i])) ++i;
    if (i == line.size() || line[i] != ':') return 0;
    *colon = i;
    return nameEnd;
}

}  // namespace

MailHeader ReadMailHeader(std::string_view message) {
    MailHeader header;
    std::size_t pos = 0;
    std::size_t colon = 0;
    if (message.substr(0, 5) == "From ") {
        const Line first = NextLine(message, 0);
        if (FieldName(first.text, &colon) == 0) {
            header.mboxLine = true;
            pos = first.next;
        }
    }
    while (pos < message.size()) {
        const Line line = NextLine(message, pos);
        if (line.text.empty()) {
            pos = line.next;
            break;
        }
        // With no field yet there is nothing to continue. Such a line fails FieldName as well, so
        // the body starts with it.
        if (IsWsp(line.text[0]) && !header.fields.empty()) {
            HeaderField &field = header.fields.back();
            field.value.append(line.text);
            field.lines.append(line.text);
            field.lines.append("\r\n");
        } else if (const std::size_t nameLength = FieldName(line.text, &colon); nameLength != 0) {
            HeaderField field;
            field.name.assign(line.text.substr(0, nameLength));
            field.value.assign(line.text.substr(colon + 1));
            field.lines.assign(line.text);
            field.lines.append("\r\n");
            header.fields.push_back(std::move(field));
        } else {
            // pos has not moved past this line, which is what keeps it in the body.
            break;  // not a header line: it and the rest are body
        }
        pos = line.next;
    }
    // The body is a view into message, not a copy, so the message text must outlive the returned
    // header.
    header.body = message.substr(pos);
    return header;
}

bool IsNamed(const HeaderField &field, std::string_view name) {
    return field.name.size() == name.size() && strncasecmp(field.name.data(), name.data(), name.size()) == 0;
}

bool IsBlindCopy(const HeaderField &field) { return IsNamed(field, "Bcc") || IsNamed(field, "Resent-Bcc"); }

std::string RebuildMessage(const MailHeader &header, std::string_view added) {
    // Blind copies are counted although they are left out, so this is an upper bound; the 2 is for
    // the empty line.
    std::size_t size = added.size() + 2 + header.body.size();
    for (const auto &field : header.fields) size += field.lines.size();
    std::string out;
    out.reserve(size);
    for (const auto &field : header.fields) {
        if (!IsBlindCopy(field)) out += field.lines;
    }
    out += added;
    // This CRLF makes the empty line only if the text before it ends in CRLF, as field.lines does
    // and added must.
    out += "\r\n";
    out += header.body;
    return out;
}

}  // namespace kivosmtp::tool
