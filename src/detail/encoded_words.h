// Header text that every reader shows right: display names as RFC 5322
// phrases or RFC 2047 encoded words, unstructured text (the Subject) encoded
// when it is not ASCII, and folding that keeps every line within the 998
// octets of RFC 5322 section 2.1.1. Also the quoted-printable body encoding
// (RFC 2045 section 6.7) for bodies whose lines are too long to send as they
// are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivosmtp::detail {

// The most octets a line may hold before its CRLF.
inline constexpr std::size_t kMaxLineOctets = 998;
// A line that holds an encoded word stays within this (RFC 2047 section 2).
inline constexpr std::size_t kEncodedLineOctets = 76;
inline constexpr std::size_t kMaxEncodedWord = 75;

// A header value being built, with the column of its current line. Folding
// puts a CRLF before white space that the text already holds, so unfolding
// (removing each CRLF) gives back the value as it was laid out.
class HeaderFolder {
public:
    // `column`: what the line holds before the value ("Subject: ").
    explicit HeaderFolder(std::size_t column = 0) : column_(column), longest_(column) {}

    // Appends `text`. When it starts with a space or tab, the line already
    // holds a word and the text would take the line past `limit`, it goes
    // on a new line instead.
    void Add(std::string_view text, std::size_t limit = kMaxLineOctets);

    // Appends `utf8` as B-encoded words of UTF-8 (at most 75 characters
    // each, cut only between characters), every word after the first with
    // a space before it, folded so a line stays within 76 octets where it
    // can. `spaceFirst`: the first word gets a space before it as well.
    void AddEncoded(std::string_view utf8, bool spaceFirst);

    // Whether every line is within 998 octets, with `reserve` octets still
    // free on the last one (for a "," that may follow).
    bool Fits(std::size_t reserve = 0) const {
        return longest_ <= kMaxLineOctets && column_ + reserve <= kMaxLineOctets;
    }
    const std::string &text() const { return text_; }
    std::size_t column() const { return column_; }

private:
    void Put(std::string_view text);
    void Fold();

    std::string text_;
    std::size_t column_;
    std::size_t longest_;
    bool lineHasWord_ = false;
};

// How an ASCII name that needs no quotes goes out: To/Cc/Bcc names have
// always been quoted, and keep that form.
enum class NameQuoting { Always, WhenNeeded };

// Appends a display name: a caller's quoted ASCII string or encoded words
// as given; other ASCII text as a phrase (a quoted string with `"` and `\`
// escaped when it holds specials, or with NameQuoting::Always); anything
// else as encoded words. `spaceFirst` as for AddEncoded; `limit` is where
// the name's non-encoded pieces fold. True when the name went out as the
// library's encoded words: what follows on their line keeps within 76.
bool AddDisplayName(HeaderFolder &out, std::string_view name, NameQuoting quoting, bool spaceFirst,
                    std::size_t limit);

// Appends unstructured text (RFC 5322 section 3.2.5): ASCII as given,
// folded at its own white space only where a line would pass 998 octets;
// text with 8-bit bytes as encoded words.
void AddUnstructured(HeaderFolder &out, std::string_view text);

bool IsAscii(std::string_view text);

// The longest line of caller text in octets, lines ended by LF, CR or CRLF
// the way AppendTextCRLF ends them (NUL bytes count for nothing).
std::size_t LongestLine(std::string_view text);

// Caller text (bare LF and CR become line ends, NUL bytes are dropped) as
// quoted-printable lines of at most 76 characters, each ended by CRLF; the
// text's last line gets no CRLF of its own when it had none.
std::string QuotedPrintable(std::string_view text);

}  // namespace kivosmtp::detail
