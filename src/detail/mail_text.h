// Reading the text of a message's header section (RFC 5322 2.2, 3.2): its
// lines, comments and quoted strings. One copy for the library's readers and
// the commands' (which compile this header in), so that both see a line, a
// comment or a quoted string end at the same byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivosmtp::detail {

inline bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// One line without its line end, and where the next line starts. CRLF, a bare
// CR and a bare LF each end a line; a CR LF pair is one line end.
struct Line {
    std::string_view text;
    std::size_t next;
};

inline Line NextLine(std::string_view m, std::size_t pos) {
    std::size_t end = pos;
    while (end < m.size() && m[end] != '\r' && m[end] != '\n') ++end;
    std::size_t next = end;
    if (next < m.size()) next += (m[next] == '\r' && next + 1 < m.size() && m[next + 1] == '\n') ? 2 : 1;
    return {m.substr(pos, end - pos), next};
}

// Past the comment starting at v[i] (nested, with quoted pairs), or the end
// of the value when it is not closed.
inline std::size_t SkipComment(std::string_view v, std::size_t i) {
    int depth = 0;
    for (; i < v.size(); ++i) {
        if (v[i] == '\\') {
            ++i;
        } else if (v[i] == '(') {
            ++depth;
        } else if (v[i] == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return v.size();
}

// Past the closing quote of the quoted string starting at v[i], or the end
// of the value when it is not closed.
inline std::size_t QuotedEnd(std::string_view v, std::size_t i) {
    for (++i; i < v.size(); ++i) {
        if (v[i] == '\\') {
            ++i;
        } else if (v[i] == '"') {
            return i + 1;
        }
    }
    return v.size();
}

}  // namespace kivosmtp::detail
