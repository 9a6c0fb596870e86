// The library's header-recipient reader (HeaderRecipients) gives addresses
// only; the command also needs each one's display name. The value is cut
// into the units that reader cuts it into (top-level commas and semicolons,
// a colon ending a group's name), the reader is asked for each unit's
// address, and the name is what precedes the unit's angle address. The
// whole value is read once more in one piece: should the two readings ever
// differ, the list is refused rather than sent to addresses nobody asked for.
#include "address_reader.h"

#include <cstdio>
#include <unordered_set>

#include "detail/mail_text.h"
#include "detail/prepared_message.h"
#include "options.h"

namespace kivosmtp::tool {
namespace {

using detail::IsWsp;
using detail::QuotedEnd;
using detail::SkipComment;

std::size_t LiteralEnd(std::string_view v, std::size_t i) {
    const std::size_t end = v.find(']', i);
    return end == std::string_view::npos ? v.size() : end + 1;
}

// The units of the value, as the library's reader separates them.
std::vector<std::string_view> Units(std::string_view v) {
    std::vector<std::string_view> units;
    std::size_t start = 0;
    bool inAngle = false;
    std::size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (c == '(') {
            i = SkipComment(v, i);
        } else if (c == '"') {
            i = QuotedEnd(v, i);
        } else if (c == '[') {
            i = LiteralEnd(v, i);
        } else {
            ++i;
            if (inAngle) {
                if (c == '>') inAngle = false;
            } else if (c == ',' || c == ';') {
                units.push_back(v.substr(start, i - 1 - start));
                start = i;
            } else if (c == ':') {
                start = i;  // what came before was a group's display name
            } else if (c == '<') {
                inAngle = true;
            }
        }
    }
    units.push_back(v.substr(start));
    return units;
}

// The text before the unit's first top-level "<", as a display name: quotes
// and comments gone, white space runs made one space.
std::string DisplayName(std::string_view unit, bool *hasAngle, bool *hasText) {
    std::string name;
    bool space = false;
    *hasAngle = false;
    *hasText = false;
    std::size_t i = 0;
    const auto add = [&](char c) {
        if (space && !name.empty()) name += ' ';
        space = false;
        name += c;
    };
    while (i < unit.size()) {
        const char c = unit[i];
        if (c == '(') {
            i = SkipComment(unit, i);
            space = true;
        } else if (c == '"') {
            const std::size_t end = QuotedEnd(unit, i);
            *hasText = true;
            for (std::size_t j = i + 1; j < end; ++j) {
                if (unit[j] == '"' && j + 1 == end) break;
                if (unit[j] == '\\' && j + 1 < end) ++j;
                add(unit[j]);
            }
            i = end;
        } else if (c == '<') {
            *hasAngle = true;
            *hasText = true;
            return name;
        } else {
            ++i;
            if (IsWsp(c)) {
                space = true;
            } else {
                *hasText = true;
                add(c);
            }
        }
    }
    return name;
}

// The start of the value for a message, control bytes shown as "?".
std::string Excerpt(std::string_view value) {
    std::string out(value.substr(0, 60));
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return value.size() > 60 ? out + "..." : out;
}

std::vector<std::string> Recipients(std::string_view value) {
    std::string field = "To:";
    field.append(value);
    field.append("\r\n");
    return detail::HeaderRecipients(field);
}

}  // namespace

AddressListText ReadAddressList(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            throw UsageError("the address list '" + Excerpt(value) + "' holds a control character");
        }
    }
    AddressListText out;
    std::unordered_set<std::string> seen;
    for (const std::string_view unit : Units(value)) {
        bool hasAngle = false, hasText = false;
        std::string name = DisplayName(unit, &hasAngle, &hasText);
        std::vector<std::string> found = Recipients(unit);
        if (found.empty()) {
            std::string_view text = unit;
            while (!text.empty() && IsWsp(text.front())) text.remove_prefix(1);
            while (!text.empty() && IsWsp(text.back())) text.remove_suffix(1);
            if (hasText) out.skipped.emplace_back(text);
            continue;
        }
        for (auto &address : found) {
            // The same address twice is one recipient (the library's reader
            // compares the domain without regard to case).
            std::string key = address;
            const std::size_t at = key.rfind('@');
            for (std::size_t i = at == std::string::npos ? key.size() : at + 1; i < key.size(); ++i) {
                if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
            }
            if (!seen.insert(std::move(key)).second) continue;
            out.entries.push_back({hasAngle ? name : std::string(), std::move(address)});
        }
    }
    std::vector<std::string> whole = Recipients(value);
    bool same = whole.size() == out.entries.size();
    for (std::size_t i = 0; same && i < whole.size(); ++i) same = whole[i] == out.entries[i].address;
    if (!same) {
        throw UsageError("cannot read the address list '" + Excerpt(value) +
                         "'; give each address as <local@domain>");
    }
    return out;
}

void WarnSkipped(const std::string &program, const std::string &where, const AddressListText &list) {
    for (const auto &text : list.skipped) {
        std::fprintf(stderr, "%s: warning: %s: '%s' holds no address; left out\n", program.c_str(),
                     where.c_str(), text.c_str());
    }
}

std::vector<AddressEntry> ParseAddressList(std::string_view value) { return ReadAddressList(value).entries; }

}  // namespace kivosmtp::tool
