// Header text encoding and folding, and the quoted-printable body encoding.
// Every reader decodes adjacent encoded words as one text (RFC 2047 section
// 6.2), so a long name or Subject becomes a run of short words, each cut
// between UTF-8 characters: a word that ends inside a character shows as
// garbage in readers that decode word by word.
#include "detail/encoded_words.h"

#include <algorithm>
#include <cstring>

namespace kivosmtp::detail {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::size_t kWordFrame = 12;  // "=?UTF-8?B?" and "?="
// A word that holds one character of four bytes: the least room worth using.
constexpr std::size_t kSmallestWord = kWordFrame + 8;
// A run of a name without white space longer than this could not share a
// line with anything, and is encoded instead (encoded words can be cut
// anywhere between characters; a word of a phrase cannot).
constexpr std::size_t kMaxPhraseToken = 980;

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsAtext(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

void AppendBase64(std::string &out, std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// A quoted-string of RFC 5322 section 3.2.4: quotes at both ends, and every
// quote or backslash inside escaped by a backslash.
bool IsQuotedString(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\') {
            if (i + 2 >= s.size()) return false;  // it would escape the closing quote
            ++i;
        } else if (s[i] == '"') {
            return false;
        }
    }
    return true;
}

std::string Unquoted(std::string_view s) {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        out += s[i];
    }
    return out;
}

// An encoded word that may stand in a phrase (RFC 2047 section 5 (3)):
// its text holds nothing a reader could take for a separator or a quote.
bool IsPhraseEncodedWord(std::string_view w) {
    if (w.size() < 8 || !w.starts_with("=?") || !w.ends_with("?=")) return false;
    const std::string_view inner = w.substr(2, w.size() - 4);
    const std::size_t q1 = inner.find('?');
    if (q1 == 0 || q1 == std::string_view::npos || q1 + 3 > inner.size() || inner[q1 + 2] != '?')
        return false;
    for (char c : inner.substr(0, q1)) {
        if (!IsAtext(c) || c == '=' || c == '?' || c == '/') return false;
    }
    const char encoding = inner[q1 + 1];
    const std::string_view text = inner.substr(q1 + 3);
    if (text.empty()) return false;
    const char *allowed = encoding == 'B' || encoding == 'b'   ? "+/="
                          : encoding == 'Q' || encoding == 'q' ? "!*+-/=_"
                                                               : nullptr;
    if (allowed == nullptr) return false;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::strchr(allowed, c) == nullptr) return false;
    }
    return true;
}

// Pieces of `text` each starting at white space that is followed by more
// text, so that a fold before any piece but the first loses nothing.
template <typename Sink>
void ForEachFoldablePiece(std::string_view text, Sink sink) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!IsWsp(text[i]) || IsWsp(text[i - 1])) continue;
        std::size_t j = i;
        while (j < text.size() && IsWsp(text[j])) ++j;
        if (j == text.size()) break;  // trailing white space stays with the last piece
        sink(text.substr(start, i - start));
        start = i;
        i = j;
    }
    sink(text.substr(start));
}

bool IsEncodedWords(std::string_view s) {
    if (s.empty() || IsWsp(s.front()) || IsWsp(s.back())) return false;
    bool all = true;
    ForEachFoldablePiece(s, [&all](std::string_view piece) {
        while (!piece.empty() && IsWsp(piece.front())) piece.remove_prefix(1);
        all = all && IsPhraseEncodedWord(piece);
    });
    return all;
}

bool IsPrintableAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool IsAtomPhrase(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || IsAtext(c); });
}

std::string Quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void HeaderFolder::Put(std::string_view text) {
    text_ += text;
    column_ += text.size();
    longest_ = std::max(longest_, column_);
    lineHasWord_ = true;
}

void HeaderFolder::Fold() {
    text_ += "\r\n";
    column_ = 0;
    lineHasWord_ = false;
}

void HeaderFolder::Add(std::string_view text, std::size_t limit) {
    if (!text.empty() && IsWsp(text.front()) && lineHasWord_ && column_ + text.size() > limit) Fold();
    Put(text);
}

void HeaderFolder::AddEncoded(std::string_view utf8, bool spaceFirst) {
    bool space = spaceFirst;
    std::string word;
    while (!utf8.empty()) {
        const std::size_t lead = space ? 1 : 0;
        std::size_t room = column_ + lead < kEncodedLineOctets ? kEncodedLineOctets - column_ - lead : 0;
        // A new line when this one has too little room, or when the rest
        // would fit one word there but not here: readers that keep the space
        // between two words (Python's, in a display name) show fewer cuts.
        const std::size_t restWord = kWordFrame + (utf8.size() + 2) / 3 * 4;
        const bool restFitsNewLine = restWord <= kEncodedLineOctets - 1 && restWord > room;
        if ((room < kSmallestWord || restFitsNewLine) && space && lineHasWord_) {
            Fold();
            room = kEncodedLineOctets - 1;
        }
        room = std::clamp(room, kSmallestWord, kMaxEncodedWord);
        std::size_t take = std::min(utf8.size(), (room - kWordFrame) / 4 * 3);
        if (take < utf8.size()) {
            // Back to the first byte of the character the cut falls in; a
            // run of stray continuation bytes is cut where it falls.
            std::size_t cut = take;
            while (cut > 0 && take - cut < 3 && IsContinuation(utf8[cut])) --cut;
            if (cut > 0 && !IsContinuation(utf8[cut])) take = cut;
        }
        word.clear();
        if (space) word += ' ';
        word += kWordStart;
        AppendBase64(word, utf8.substr(0, take));
        word += "?=";
        Put(word);
        utf8.remove_prefix(take);
        space = true;
    }
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool AddDisplayName(HeaderFolder &out, std::string_view name, NameQuoting quoting, bool spaceFirst,
                    std::size_t limit) {
    const auto token = [&](std::string_view text, bool space) {
        if (space) {
            out.Add(std::string(" ").append(text), limit);
        } else {
            out.Add(text, limit);
        }
    };
    const bool quoted = IsQuotedString(name);
    if (quoted && IsPrintableAscii(name)) {
        token(name, spaceFirst);
        return false;
    }
    if (IsEncodedWords(name)) {
        bool first = true;
        ForEachFoldablePiece(name, [&](std::string_view piece) {
            token(piece, first && spaceFirst);
            first = false;
        });
        return false;
    }
    const std::string content = quoted ? Unquoted(name) : std::string(name);
    // Text that reads as the start of an encoded word is encoded itself, so
    // that no reader tries to decode what the caller meant literally.
    if (IsPrintableAscii(content) && content.find("=?") == std::string::npos) {
        const std::string phrase =
            quoting == NameQuoting::WhenNeeded && IsAtomPhrase(content) ? content : Quoted(content);
        // ASCII stays a phrase however long (RFC 2047 5: encoded words are
        // for text that is not ASCII): it folds at its own white space, which
        // RFC 5322 3.2.4 allows inside a quoted string too. Only a run
        // without white space too long for any line is encoded, since
        // encoded words can be cut where the text cannot.
        bool foldable = true;
        ForEachFoldablePiece(phrase, [&foldable](std::string_view piece) {
            foldable = foldable && piece.size() <= kMaxPhraseToken;
        });
        if (foldable) {
            bool first = true;
            ForEachFoldablePiece(phrase, [&](std::string_view piece) {
                if (first) {
                    token(piece, spaceFirst);
                } else {
                    out.Add(piece, limit);  // begins with the white space it folds at
                }
                first = false;
            });
            return false;
        }
    }
    out.AddEncoded(content, spaceFirst);
    return true;
}

void AddUnstructured(HeaderFolder &out, std::string_view text) {
    if (!IsAscii(text)) return out.AddEncoded(text, false);
    ForEachFoldablePiece(text, [&out](std::string_view piece) { out.Add(piece); });
}

std::size_t LongestLine(std::string_view text) {
    std::size_t longest = 0;
    std::size_t current = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            longest = std::max(longest, current);
            current = 0;
        } else if (c != '\0') {
            ++current;
        }
    }
    return std::max(longest, current);
}

std::string QuotedPrintable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::size_t kMaxQpLine = 76;
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    std::size_t column = 0;
    const auto put = [&](std::string_view piece) {
        // A soft line break ("=" at the end) keeps each line within 76.
        if (column + piece.size() > kMaxQpLine - 1) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    const auto lineEnd = [&]() {
        out += "\r\n";
        column = 0;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') continue;
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lineEnd();
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        // White space is kept except at the end of a line, where transports
        // may strip it (RFC 2045 section 6.7 (3)).
        std::size_t next = i + 1;
        while (next < text.size() && text[next] == '\0') ++next;
        const bool atLineEnd = next == text.size() || text[next] == '\n' || text[next] == '\r';
        const bool literal = (u >= 33 && u <= 126 && c != '=') || (IsWsp(c) && !atLineEnd);
        if (literal) {
            put(std::string_view(&c, 1));
        } else {
            const char escaped[3] = {'=', kHex[u >> 4], kHex[u & 15]};
            put(std::string_view(escaped, 3));
        }
    }
    return out;
}

}  // namespace kivosmtp::detail
