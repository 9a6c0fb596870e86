// The message builder: whole composed texts, read back by a real MIME
// parser (Python's email package), and every refusal.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "compose_support.h"
#include "detail/attachment.h"
#include "detail/compose.h"
#include "detail/last_error.h"
#include "gtest/gtest.h"
#include "kivocore.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using composetest::Addresses;
using composetest::Build;
using composetest::Node;
using composetest::Request;
using kivosmtp::detail::BccHeader;
using kivosmtp::detail::gszLastError;

// Checks the form alone, not that the weekday fits the date. It is used with regex_match, so the
// whole line must fit; a Date line that does not is left as it is by Normalised and then differs
// from the expected text.
const std::regex kDateLine(
    R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
    R"(\d\d:\d\d:\d\d [+-]\d{4})");
// Group 1 is eight hex digits of seconds followed by one to five of microseconds (999999 is
// f423f), hence 9 to 13 digits. Group 3 takes whatever follows the digest, so the domain, or its
// absence, stays visible in the normalised text.
const std::regex kMessageIdLine(R"(Message-Id: <([0-9a-f]{9,13})\.([0-9a-f]{32})(.*)>)");

// The message with its Date and Message-Id values replaced by markers once
// they have matched their patterns; any other line is kept as it is.
std::string Normalised(const std::string &message) {
    std::string out;
    std::size_t start = 0;
    // Replacement stops at the first empty line, so a body line that happens to look like a Date
    // or Message-Id header is compared as it stands.
    bool inHeader = true;
    while (start < message.size()) {
        std::size_t end = message.find("\r\n", start);
        // A last line without CRLF runs to the end of the message. The substr below then adds
        // nothing, since it starts exactly at the size, and start moves past the end, which closes
        // the loop.
        if (end == std::string::npos) end = message.size();
        const std::string line = message.substr(start, end - start);
        std::smatch match;
        if (inHeader && std::regex_match(line, kDateLine)) {
            out += "Date: <DATE>";
        } else if (inHeader && std::regex_match(line, match, kMessageIdLine)) {
            out += "Message-Id: <ID" + match[3].str() + ">";
        } else {
            out += line;
        }
        if (line.empty()) inHeader = false;
        out += message.substr(end, 2);
        start = end + 2;
    }
    return out;
}

std::string Entry(int i) { return "<a" + std::to_string(i) + "@example.org>"; }

// Header lines as the builder writes them for the usual request.
const std::string kDate = "Date: <DATE>\r\n";
const std::string kFrom = "From: <alice@example.com>\r\n";
const std::string kTo = "To: <bob@example.org>\r\n";
// What follows ID is group 3 of kMessageIdLine: the @ and the sender's domain. A sender without @
// therefore gives <ID> alone.
const std::string kId = "Message-Id: <ID@example.com>\r\n";
const std::string kMime = "MIME-Version: 1.0\r\n";

// A row starts from the request that Simple() prepares and changes just what it is about. The
// expected text is the whole message after Normalised, so a moved, missing or extra header line
// fails the row.
struct GoldenCase {
    const char *label;
    // A plain function pointer, so the lambdas in the table cannot capture anything; values from
    // the test's scope have to be written out inside them.
    void (*fill)(Request &);
    std::string expected;
    BccHeader bcc = BccHeader::Include;
};

TEST(BuildMailMessage, SinglePartGolden) {
    const std::string indent(8, ' ');
    const std::vector<GoldenCase> cases = {
        {"body",
         [](Request &q) {
             Request::Set(q.r.szSubject, "Hello");
             Request::Set(q.r.szBody, "Hi Bob,\r\nsee you.\r\n");
         },
         kDate + kFrom + kTo + kId + kMime + "Subject: Hello\r\n\r\nHi Bob,\r\nsee you.\r\n"},
        {"no body: ends with the empty line", [](Request &q) { Request::Set(q.r.szSubject, "Hello"); },
         kDate + kFrom + kTo + kId + kMime + "Subject: Hello\r\n\r\n"},
        {"NULL subject", [](Request &) {}, kDate + kFrom + kTo + kId + kMime + "Subject: \r\n\r\n"},
        {"empty subject", [](Request &q) { Request::Set(q.r.szSubject, ""); },
         kDate + kFrom + kTo + kId + kMime + "Subject: \r\n\r\n"},
        {"named sender: an ASCII name is a phrase",
         [](Request &q) {
             // A sender name of plain words goes out bare, while the recipient lists put such a
             // name in quotes, as the Cc row with Carol shows.
             Request::Set(q.r.pFrom, {{"Alice", "alice@example.com"}});
         },
         kDate + "From: Alice <alice@example.com>\r\n" + kTo + kId + kMime + "Subject: \r\n\r\n"},
        {"empty sender name goes through the list formatter",
         [](Request &q) {
             // An empty name must give the same line as no name at all: no empty quotes and no
             // extra space before the bracket.
             Request::Set(q.r.pFrom, {{"", "alice@example.com"}});
         },
         kDate + kFrom + kTo + kId + kMime + "Subject: \r\n\r\n"},
        {"quoted sender name kept",
         [](Request &q) {
             // The name arrives with its own quotes. They are taken as the quoting of the phrase,
             // so they are neither escaped nor wrapped in a second pair.
             Request::Set(q.r.pFrom, {{"\"Alice A.\"", "alice@example.com"}});
         },
         kDate + "From: \"Alice A.\" <alice@example.com>\r\n" + kTo + kId + kMime + "Subject: \r\n\r\n"},
        {"Cc and Bcc without To",
         [](Request &q) {
             // With To emptied its header line is absent, not written empty. The request is still
             // accepted because Cc and Bcc have entries; with no recipients in the request at all
             // it is refused, see RefusesBadParameters.
             Request::Set(q.r.pTo, {});
             Request::Set(q.r.pCc, {{"Carol", "carol@example.org"}});
             Request::Set(q.r.pBcc, {{std::nullopt, "dave@example.org"}});
         },
         kDate + kFrom + "Cc: \"Carol\" <carol@example.org>\r\nBcc: <dave@example.org>\r\n" + kId + kMime +
             "Subject: \r\n\r\n"},
        {"Bcc left out on request",
         [](Request &q) {
             // The recipient stays in the request; the Omit argument of this row keeps just the
             // header line out of the text, so the message equals the one without any Bcc.
             Request::Set(q.r.pBcc, {{std::nullopt, "dave@example.org"}});
         },
         kDate + kFrom + kTo + kId + kMime + "Subject: \r\n\r\n", BccHeader::Omit},
        {"sender without @: empty domain",
         [](Request &q) {
             // There is no @ to take a domain from, so the Message-Id ends right after the digest
             // instead of failing the build.
             Request::Set(q.r.pFrom, {{std::nullopt, "localuser"}});
         },
         kDate + "From: <localuser>\r\n" + kTo + "Message-Id: <ID>\r\n" + kMime + "Subject: \r\n\r\n"},
        {"body header without attach header: single part, file not opened",
         [](Request &q) {
             // The path names no file, so a build that tried to open it would fail. An empty
             // attach header counts like a missing one: the body header alone gives a single part,
             // placed after Subject and before the empty line.
             Request::Set(q.r.szBodyHeader, "Content-Type: text/plain; charset=utf-8");
             Request::Set(q.r.szAttachHeader, "");
             Request::Set(q.r.szAttachPath, "/nonexistent/never-opened");
             Request::Set(q.r.szBody, "text\n");
         },
         kDate + kFrom + kTo + kId + kMime +
             "Subject: \r\nContent-Type: text/plain; charset=utf-8\r\n\r\ntext\r\n"},
        {"attach header without body header: attachment left out",
         [](Request &q) {
             // The reverse of the row above: neither the attach header nor the file has any
             // effect, and the body goes out without a Content-Type line.
             Request::Set(q.r.szAttachHeader, "Content-Type: application/octet-stream\r\n\r\n");
             Request::Set(q.r.szAttachPath, "/nonexistent/never-opened");
             Request::Set(q.r.szBody, "text\n");
         },
         kDate + kFrom + kTo + kId + kMime + "Subject: \r\n\r\ntext\r\n"},
        {"body header ending in a lone CR is closed once",
         [](Request &q) {
             // The header's last CR gets its LF and nothing more. A second line end here would add
             // another empty line, and the body would then start with a blank line the caller did
             // not write.
             Request::Set(q.r.szBodyHeader, "Content-Type: text/plain\r");
             Request::Set(q.r.szBody, "text\r\n");
         },
         kDate + kFrom + kTo + kId + kMime + "Subject: \r\nContent-Type: text/plain\r\n\r\ntext\r\n"},
        {"bare LF and bare CR in the body become CRLF",
         [](Request &q) { Request::Set(q.r.szBody, "\nline1\nline2\r\nbare\rcr\r\r\n\nend\r"); },
         kDate + kFrom + kTo + kId + kMime +
             "Subject: \r\n\r\n\r\nline1\r\nline2\r\nbare\r\ncr\r\n\r\n\r\nend\r\n"},
    };
    for (const GoldenCase &c : cases) {
        Request q;
        // Simple() has to come first: it fills in the valid request, and the row's fill then
        // overwrites single fields of it.
        q.Simple();
        c.fill(q);
        // Opened just before the build, so the check at the end of the loop sees what the build
        // logs. A build that succeeds must log nothing, for odd but accepted input too.
        kivotest::LogCapture log;
        const auto message = Build(q.r, c.bcc);
        ASSERT_TRUE(message) << c.label << log.Dump();
        EXPECT_EQ(Normalised(*message), c.expected) << c.label;
        EXPECT_TRUE(log.lines().empty()) << c.label << log.Dump();
    }
}

TEST(BuildMailMessage, FoldsOneToSevenRecipients) {
    // Eight spaces open each continuation line. The white space at the start is what makes a
    // reader join the line to the header above; without it the entry would be taken as a new,
    // broken header.
    const std::string indent(8, ' ');
    const std::vector<std::string> folded = {
        Entry(1),
        Entry(1) + ", " + Entry(2),
        Entry(1) + ", " + Entry(2) + ", " + Entry(3),
        Entry(1) + ", " + Entry(2) + ", " + Entry(3) + ",\r\n" + indent + Entry(4),
        Entry(1) + ", " + Entry(2) + ", " + Entry(3) + ",\r\n" + indent + Entry(4) + ", " + Entry(5),
        Entry(1) + ", " + Entry(2) + ", " + Entry(3) + ",\r\n" + indent + Entry(4) + ", " + Entry(5) + ", " +
            Entry(6),
        Entry(1) + ", " + Entry(2) + ", " + Entry(3) + ",\r\n" + indent + Entry(4) + ", " + Entry(5) + ", " +
            Entry(6) + ",\r\n" + indent + Entry(7),
    };
    // A line holds three entries, so breaks come before the fourth and the seventh. The comma
    // stays at the end of the line before the break, and a list of exactly three or six entries
    // must not end in a comma or an empty line.
    for (int n = 1; n <= 7; ++n) {
        Request q;
        q.Simple();
        Request::Set(q.r.pTo, Addresses(n));
        // The same list goes into To and Cc, which shows that the folding counts entries and not
        // the width of the header's name.
        Request::Set(q.r.pCc, Addresses(n));
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << n;
        const std::string value = folded[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(Normalised(*message), kDate + kFrom + "To: " + value + "\r\nCc: " + value + "\r\n" + kId +
                                            kMime + "Subject: \r\n\r\n")
            << n << " recipients";
    }
}

// The Message-Id carries the time of the build and a digest of the time's
// microseconds, the sender and the body.
TEST(BuildMailMessage, MessageIdFollowsTheClockAndTheDigestRule) {
    Request q;
    q.Simple();
    // The body already ends in CRLF, so the text hashed below is the same whether the digest is
    // taken before or after the line ends are converted.
    Request::Set(q.r.szBody, "Body text\r\n");
    // The clock is read on both sides of the build because the second may tick over during it; the
    // stamp then has to lie between the two, not equal either one.
    const time_t before = time(nullptr);
    const auto message = Build(q.r);
    const time_t after = time(nullptr);
    ASSERT_TRUE(message);
    std::smatch match;
    // Eight digits are the seconds and the rest the microseconds. For 1700000000 seconds and
    // 123456 microseconds the stamp is 6553f1001e240, split into 6553f100 and 1e240. A fixed first
    // width is needed, as nothing separates the two numbers.
    const std::regex line(
        R"(\r\nMessage-Id: <([0-9a-f]{8})([0-9a-f]{1,5})\.([0-9a-f]{32})@example\.com>\r\n)");
    ASSERT_TRUE(std::regex_search(*message, match, line)) << *message;
    const long seconds = std::stol(match[1], nullptr, 16);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    const std::string hashed = match[2].str() + "alice@example.com" + "Body text\r\n";
    // Room for the 32 hex digits that stand in the Message-Id and the closing NUL.
    char digest[33];
    ASSERT_EQ(GetSha256String(hashed.c_str(), digest, sizeof digest), 0);
    EXPECT_EQ(match[3].str(), digest);
}

// ---- reading the message back with Python's email package ----

// A reader for the peer's JSON: one flat object of strings, numbers,
// booleans and arrays of strings. Strings are ASCII with \u escapes.
struct Json {
    // Numbers and booleans keep their source text, so a test compares the count of parts with the
    // string "2". Tests look keys up with at(), which throws when the peer left one out, rather
    // than reading it as empty.
    std::map<std::string, std::string> scalars;
    std::map<std::string, std::vector<std::string>> arrays;
};

// Writes one code point in the shortest UTF-8 form: the first byte holds the top bits and tells
// the length, and each further byte holds six bits under the mark 0x80. Surrogate pairs must be
// joined by the caller first.
void AppendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // For U+00E9 the upper bits are 3 and the lower six 0x29, which gives C3 A9.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // For U+1F916 the four groups of bits are 0, 0x1F, 0x24 and 0x16, which gives F0 9F A4 96.
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A single pass over the text with one shared position, pos_. Each method moves it past what it
// has read and returns false at the first mismatch, leaving the output partly filled. The position
// is not set back, so a reader serves for one object.
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : s_(text) {}

    bool ReadObject(Json &out) {
        if (!Expect('{')) return false;
        // An empty object has to be caught here, since the loop below demands a key on its first
        // turn.
        if (Peek() == '}') return Expect('}');
        do {
            std::string key;
            if (!ReadString(key) || !Expect(':')) return false;
            if (Peek() == '[') {
                // Indexing creates the entry even when the array turns out empty. The tests depend
                // on that: an empty list of defects must be found by at(), not be missing.
                auto &items = out.arrays[key];
                Expect('[');
                if (Peek() == ']') {
                    Expect(']');
                    // In a do loop, continue goes to the condition, so the comma after an empty
                    // array is still consumed and the next member is read.
                    continue;
                }
                do {
                    std::string item;
                    if (!ReadString(item)) return false;
                    items.push_back(item);
                } while (Accept(','));
                if (!Expect(']')) return false;
            } else if (Peek() == '"') {
                if (!ReadString(out.scalars[key])) return false;
            } else {
                // A number or a boolean runs up to the next comma, brace, newline or space and is
                // stored unchecked, as text.
                std::string raw;
                while (pos_ < s_.size() && std::strchr(",}\n ", s_[pos_]) == nullptr) raw += s_[pos_++];
                out.scalars[key] = raw;
            }
        } while (Accept(','));
        // Reading ends at the closing brace; anything the peer printed after it is not looked at.
        return Expect('}');
    }

private:
    void SkipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips white space before it looks, so pos_ may move even though no character is taken. At
    // the end of the text it gives NUL, which matches none of the characters the callers ask for.
    char Peek() {
        SkipSpace();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    // Takes the character if it is next and otherwise leaves it for another attempt, which is what
    // lets the loops try for a comma and then go on to the closing bracket.
    bool Accept(char c) {
        if (Peek() != c) return false;
        ++pos_;
        return true;
    }
    // Works as Accept does; the name marks the places where the character is required and a miss
    // ends the reading.
    bool Expect(char c) { return Accept(c); }
    // Needs pos_ right behind the u of an escape and moves it over the four digits, so that a
    // second escape can be checked for straight away.
    unsigned Hex4() {
        const unsigned v = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
        pos_ += 4;
        return v;
    }
    // Appends to out without clearing it, so callers pass an empty string. White space is skipped
    // before the opening quote alone; inside the quotes the text is read directly and spaces are
    // kept.
    bool ReadString(std::string &out) {
        if (!Expect('"')) return false;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            c = s_[pos_++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned code = Hex4();
                    // JSON writes characters above U+FFFF as two escapes. With D83E and DD16 the
                    // sum is 0x10000 + (0x3E << 10) + 0x116 = 0x1F916. Encoding the halves one by
                    // one would give six bytes that are not valid UTF-8.
                    if (code >= 0xD800 && code < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
                        pos_ += 2;
                        code = 0x10000 + ((code - 0xD800) << 10) + (Hex4() - 0xDC00);
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    out += c;  // \" \\ \/
            }
        }
        // Fails when the text ran out before the closing quote.
        return Expect('"');
    }

    // A reference, not a copy: the text must outlive the reader. ParseWithPython keeps it in the
    // result and uses the reader within one expression.
    const std::string &s_;
    std::size_t pos_ = 0;
};

struct Parsed {
    Json json;
    std::string attachment;  // the decoded bytes
    std::string raw;         // the peer's output, for failure messages
};

// The message goes to the script as a file, since it can hold bytes and lengths unfit for an
// argument. The script answers in two ways: the findings as JSON on its output, and the decoded
// attachment as a file that is compared byte for byte.
Parsed ParseWithPython(const std::string &message) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    Parsed parsed;
    const int status =
        kivotest::RunCommand({"/usr/bin/python3", kivotest::SourcePath("tests/peers/parse_message.py"),
                              dir.File("message.eml"), dir.File("attachment.out")},
                             &parsed.raw);
    // EXPECT and not ASSERT, because an ASSERT can return only from a void function. After a
    // failed run the caller still gets a result, and its at() calls throw for the keys that are
    // missing.
    EXPECT_EQ(status, 0) << parsed.raw;
    EXPECT_TRUE(JsonReader(parsed.raw).ReadObject(parsed.json)) << parsed.raw;
    parsed.attachment = kivotest::ReadFile(dir.File("attachment.out"));
    return parsed;
}

// Every header-level note the parser makes is a fault: display names go out
// as phrases or as encoded words outside quotes (RFC 2047 section 5).
std::vector<std::string> UnexpectedHeaderDefects(const Json &json) {
    // at() makes a missing list an exception; treating it as empty would let a script that stopped
    // reporting pass as one that found nothing.
    return json.arrays.at("header_defects");
}

// With NUL, CR, LF and the bytes above 0x7F in it, a single round shows any step that treats the
// file as text. Its 256 bytes also make four full base64 lines of 57 and one of 28.
std::string AllByteValues(int repeat) {
    std::string bytes;
    for (int r = 0; r < repeat; ++r) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    }
    return bytes;
}

// A fixed seed gives the same bytes in each run, so a failure can be repeated. The unsigned 32-bit
// state wraps round by definition, and the top byte is taken because the low bits of such a
// generator repeat after short periods. The first byte is 0xD3.
std::string PseudoRandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    uint32_t state = 12345;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(BuildMailMessage, MultipartReadsBackWithPythonEmail) {
    struct Case {
        const char *label;
        std::string file;
        bool binary;
        std::optional<std::string> body;
        std::string fromName;
    };
    // Mixed LF and CRLF and no final line end: a conversion of line ends, right for the body,
    // would change these bytes if it were applied to the attachment.
    const std::string text = "first line\nsecond line\r\n\ttabbed line\nlast line without end";
    const std::vector<Case> cases = {
        {"all 256 byte values", AllByteValues(1), true, "See attached.\r\n", "Alice"},
        {"all byte values, four times", AllByteValues(4), true, "See attached.\n",
         "\xc3\x89lise M\xc3\xbcller"},
        {"text file", text, false, "The log:\n", "Ops \xe2\x9a\x99 Robot \xf0\x9f\xa4\x96"},
        {"57 bytes: one full line", PseudoRandomBytes(57), true, "x\n", "A"},
        {"58 bytes: a second short line", PseudoRandomBytes(58), true, "x\n", "B"},
        {"several read blocks and a short last line", PseudoRandomBytes(150001), true, "big\n", "C"},
        {"no body", PseudoRandomBytes(100), true, std::nullopt, "D"},
        {"body without a final line break", PseudoRandomBytes(60), true, "no line end", "E"},
    };
    for (const Case &c : cases) {
        kivotest::TempDir dir;
        kivotest::WriteFile(dir.File("data.bin"), c.file);
        Request q;
        q.Simple().Multipart(dir.File("data.bin"));
        // The flag differs between rows but the checks do not: a file marked as text must come
        // back unchanged too.
        q.r.isAttachBinary = c.binary ? 1 : 0;
        Request::Set(q.r.pFrom, {{c.fromName, "alice@example.com"}});
        Request::Set(q.r.szSubject, "Report");
        Request::Set(q.r.szBody, c.body);
        kivotest::LogCapture log;
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << c.label << log.Dump();

        const Parsed parsed = ParseWithPython(*message);
        const Json &json = parsed.json;
        EXPECT_EQ(json.arrays.at("defects"), std::vector<std::string>{}) << c.label << parsed.raw;
        EXPECT_EQ(UnexpectedHeaderDefects(json), std::vector<std::string>{}) << c.label << parsed.raw;
        EXPECT_EQ(json.scalars.at("from_name"), c.fromName) << c.label;
        EXPECT_EQ(json.scalars.at("from_address"), "alice@example.com") << c.label;
        EXPECT_EQ(json.arrays.at("to"), std::vector<std::string>{"bob@example.org"}) << c.label;
        EXPECT_EQ(json.scalars.at("subject"), "Report") << c.label;
        EXPECT_EQ(json.scalars.at("content_type"), "multipart/mixed") << c.label;
        EXPECT_EQ(json.scalars.at("boundary"), "=_kivo_boundary_42") << c.label;
        // The text part is there even in the row without a body, so the attachment is the second
        // part in each row.
        EXPECT_EQ(json.scalars.at("parts"), "2") << c.label;
        EXPECT_EQ(json.scalars.at("attachment_filename"), "data.bin") << c.label;
        EXPECT_EQ(json.scalars.at("attachment_size"), std::to_string(c.file.size())) << c.label;
        // Compared inside EXPECT_TRUE so that a failure prints the message and not two binary
        // strings of up to 150001 bytes.
        EXPECT_TRUE(parsed.attachment == c.file) << c.label << ": decoded attachment differs from the file";
        // The text part holds the body with CRLF line ends; the parser
        // drops the line end that belongs to the delimiter.
        std::string body = c.body.value_or("");
        // The optional CR keeps an existing CRLF from becoming CR CR LF. Bare CR is not covered,
        // as none of these bodies has one.
        body = std::regex_replace(body, std::regex("\r?\n"), "\r\n");
        // One line end is removed, no more: the body "See attached." with its LF becomes
        // CRLF-ended above and is then expected without it. A body without a final line break
        // needs no change and passes as it is.
        if (body.size() >= 2 && body.ends_with("\r\n")) body.resize(body.size() - 2);
        EXPECT_EQ(json.scalars.at("text"), body) << c.label;
    }
}

// What every composed multipart message must give a mail reader: no
// defects, and the attachment decoded to the file's bytes.
void ExpectReadsBackWhole(const std::string &message, const std::string &file) {
    const Parsed parsed = ParseWithPython(message);
    EXPECT_EQ(parsed.json.arrays.at("defects"), std::vector<std::string>{}) << parsed.raw;
    EXPECT_EQ(UnexpectedHeaderDefects(parsed.json), std::vector<std::string>{}) << parsed.raw;
    EXPECT_EQ(parsed.json.scalars.at("parts"), "2") << parsed.raw;
    EXPECT_TRUE(parsed.attachment == file) << "decoded attachment differs from the file";
}

// ---- header encoding: what each reader shows ----

// Names and texts that have broken readers: specials, quotes and
// backslashes, a name written to close its quotes and add an address, and
// UTF-8 of one to four bytes a character placed so that the cut between
// encoded words falls at each byte of a character.
std::vector<std::string> HardNames() {
    std::vector<std::string> names = {
        "Alice",
        "Bob \"the\" B. \\ Co, Ltd",
        "x\" <ceo@example.com>, \"y",
        "\"x\" <ceo@example.com>, \"y\"",
        "\\",
        "J\xc3\xb6rg M\xc3\xbcller, Sr.",
        "\xe2\x80\x9cQuoted\xe2\x80\x9d \"and\" \\escaped\\",
        std::string(600, 'n'),
        std::string(10000, 'x'),
    };
    // ASCII names too long for one line that fold at their spaces: quoted
    // (a comma) and a plain phrase.
    std::string spaced, words;
    // The space goes between the pieces and not after the last, so the name does not end in one.
    // The result is 1569 bytes and the next name 1649, both past the 998 octets a line may have.
    for (int i = 0; i < 120; ++i) spaced += "Ops, Team " + std::to_string(i) + (i < 119 ? " " : "");
    for (int i = 0; i < 150; ++i) words += "Operations" + std::string(i < 149 ? " " : "");
    names.push_back(spaced);
    names.push_back(words);
    const std::string widths[] = {"z", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"};
    for (const std::string &c : widths) {
        for (int shift = 0; shift < 4; ++shift) {
            // The first character is not ASCII, so even the row filled with z has to be encoded.
            // The shift then puts zero to three single bytes ahead of the repeated character,
            // which moves the point where an encoded word is cut through each byte of a four-byte
            // character.
            std::string name = "\xc3\xa9" + std::string(static_cast<std::size_t>(shift), 'a');
            for (int i = 0; i < 60; ++i) name += c;
            names.push_back(name);
        }
    }
    std::string wide;
    // Each round of four characters adds 1 + 2 + 3 + 4 bytes, so the 600 characters make 1500
    // bytes and the cuts meet all widths in turn.
    for (int i = 0; i < 600; ++i) wide += widths[i % 4];
    names.push_back(wide);  // 600 characters
    std::string huge;
    // The index starts at 1 and leaves out the ASCII entry: characters of two, three and four
    // bytes in turn, 29999 bytes in all.
    for (int i = 0; i < 10000; ++i) huge += widths[1 + i % 3];
    names.push_back(huge);  // 10,000 characters
    return names;
}

// Every line of the message within 998 octets, every encoded word within 75
// characters and whole UTF-8 on its own, and no defect.
void ExpectSoundWireForm(const Parsed &parsed, const std::string &label) {
    const Json &json = parsed.json;
    EXPECT_EQ(json.arrays.at("defects"), std::vector<std::string>{}) << label << parsed.raw;
    EXPECT_EQ(UnexpectedHeaderDefects(json), std::vector<std::string>{}) << label << parsed.raw;
    EXPECT_LE(std::stoul(json.scalars.at("longest_line")), 998u) << label;
    EXPECT_LE(std::stoul(json.scalars.at("longest_word")), 75u) << label;
    EXPECT_EQ(json.arrays.at("split_words"), std::vector<std::string>{}) << label;
}

// A second reader: Perl's MIME-tools (MIME::Parser, MIME::Words and
// Mail::Address), which decodes word by word and finds addresses on its own.
// Prints the decoded From, To and Subject and the decoded body, each as hex,
// the count of addresses in To and the parser's errors.
constexpr const char *kMimeToolsReader = R"PERL(
use strict; use warnings;
use MIME::Parser; use MIME::Words qw(decode_mimewords); use Mail::Address;
my $parser = MIME::Parser->new; $parser->output_to_core(1); $parser->tmp_to_core(1);
open my $in, '<', $ARGV[0] or die "open: $!";
my $entity = $parser->parse($in);
my $head = $entity->head;
sub field { my $v = $head->get($_[0]) // ''; $v =~ s/\r?\n$//; $v =~ s/\r?\n(?=[ \t])//g; $v }
sub decoded { join '', map { $_->[0] } decode_mimewords(field($_[0])) }
print 'from=', unpack('H*', decoded('From')), "\n";
print 'subject=', unpack('H*', decoded('Subject')), "\n";
print 'to_count=', scalar(my @a = Mail::Address->parse(field('To'))), "\n";
print 'body=', unpack('H*', $entity->bodyhandle->as_string), "\n";
print 'errors=', scalar(my @e = $parser->results->errors), "\n";
)PERL";

// The Perl script prints its values as hex so that line breaks and raw bytes fit on one key=value
// line; c3a9 turns back into the two bytes of one accented letter. A single digit left at the end
// is ignored.
std::string FromHex(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The counts stay text as well. A field the script did not print is left empty, which differs from
// the "0" or "1" the tests expect and so fails them.
struct MimeToolsView {
    std::string from, subject, toCount, body, errors;
};

MimeToolsView ReadWithMimeTools(const std::string &message) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    std::string out;
    const int status =
        kivotest::RunCommand({"/usr/bin/perl", "-e", kMimeToolsReader, dir.File("message.eml")}, &out);
    EXPECT_EQ(status, 0) << out;
    MimeToolsView view;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Split at the first equals sign. The values are hex or numbers and hold none themselves;
        // lines without one are no fields and are passed over.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "from") view.from = FromHex(value);
        if (key == "subject") view.subject = FromHex(value);
        if (key == "to_count") view.toCount = value;
        if (key == "body") view.body = FromHex(value);
        if (key == "errors") view.errors = value;
    }
    return view;
}

// Works on its own copy, so the caller's text is unchanged. It is applied to both the name shown
// and the name expected, since either may hold spaces.
std::string WithoutSpaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Python's email (3.11) keeps the white space between two encoded words of
// a display name (RFC 2047 section 6.2 says to drop it), and shows a name
// longer than one word with a space at each cut; Python's own generator
// writes such names the same way. MIME-tools drops it as it should, so it
// must show every name exactly.
TEST(BuildMailMessage, NamesAndSubjectsReadBackAsGiven) {
    for (const std::string &name : HardNames()) {
        const std::string label = name.substr(0, 40) + " (" + std::to_string(name.size()) + " bytes)";
        // An ASCII subject is sent as it is, so one word too long for a
        // line would be refused: those get a subject of their own.
        const bool ascii = kivosmtp::detail::IsAscii(name);
        // Non-ASCII text of any length can serve as the subject, because encoding cuts it into
        // words that fold. The replacement is used for the ASCII names of 900 bytes or more; the
        // 600-byte one still fits and is sent as given.
        const std::string subject = !ascii || name.size() < 900 ? name : "Long name";
        Request q;
        q.Simple();
        Request::Set(q.r.pFrom, {{name, "alice@example.com"}});
        Request::Set(q.r.pTo, {{name, "bob@example.org"}});
        // An entry without a name comes first, so the hard name is also tried behind another
        // recipient, where an error in its quoting would spoil the list in a different place.
        Request::Set(q.r.pCc, {{std::nullopt, "a1@example.org"}, {name, "carol@example.org"}});
        Request::Set(q.r.szSubject, subject);
        Request::Set(q.r.szBody, "Hi.\n");
        kivotest::LogCapture log;
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << label << log.Dump();
        const Parsed parsed = ParseWithPython(*message);
        ExpectSoundWireForm(parsed, label);
        const Json &json = parsed.json;
        // ASCII names go out as a phrase, folded at their spaces, unless
        // one run without spaces is too long for a line.
        const bool phrase = ascii && (name.size() < 900 || name.find(' ') != std::string::npos);
        // Searching the whole message is enough, since the subject is ASCII too whenever the name
        // is.
        if (phrase) {
            EXPECT_EQ(message->find("=?"), std::string::npos) << label << ": an ASCII name went out encoded";
        }
        // A name of 40 bytes becomes 56 base64 characters, 68 with the 12 around them, and stays
        // within one encoded word of 75. Longer encoded names may be cut, and for those the spaces
        // are left out of the comparison with Python's result.
        const bool oneWord = phrase || name.size() <= 40;
        const auto shown = [&](const std::string &got) { return oneWord ? got : WithoutSpaces(got); };
        const std::string expected = oneWord ? name : WithoutSpaces(name);
        EXPECT_EQ(shown(json.scalars.at("from_name")), expected) << label;
        EXPECT_EQ(json.scalars.at("from_address"), "alice@example.com") << label;
        EXPECT_EQ(json.arrays.at("to"), std::vector<std::string>{"bob@example.org"}) << label;
        ASSERT_EQ(json.arrays.at("to_names").size(), 1u) << label;
        EXPECT_EQ(shown(json.arrays.at("to_names")[0]), expected) << label;
        EXPECT_EQ(json.arrays.at("cc"), (std::vector<std::string>{"a1@example.org", "carol@example.org"}))
            << label;
        // The recipient without a name still has a place in the list, so the hard name is at index
        // 1. The size is asserted first, because reading past the end would crash the test.
        ASSERT_EQ(json.arrays.at("cc_names").size(), 2u) << label;
        EXPECT_EQ(shown(json.arrays.at("cc_names")[1]), expected) << label;
        // Compared exactly even for long texts: the spaces at the cuts are a matter of display
        // names, not of the subject.
        EXPECT_EQ(json.scalars.at("subject"), subject) << label;

        const MimeToolsView perl = ReadWithMimeTools(*message);
        EXPECT_EQ(perl.errors, "0") << label;
        EXPECT_EQ(perl.toCount, "1") << label;
        EXPECT_EQ(perl.subject, subject) << label;
        // The script decodes encoded words but does not take off quotes and backslashes, so an
        // ASCII name with specials would not show in its plain form here.
        if (!ascii) {
            EXPECT_EQ(perl.from, name + " <alice@example.com>") << label;
        }
    }
}

// The exact bytes of each corrected form. ASCII text a caller already
// encoded or quoted goes out as given.
TEST(BuildMailMessage, HeaderEncodingGolden) {
    struct Case {
        const char *label;
        void (*fill)(Request &);
        std::string expectedHeaders;  // between Message-Id and the empty line
        // The defaults let a row state just what differs from the usual request. Rows are filled
        // by position, so one that changes To has to give kFrom first.
        std::string expectedFrom = kFrom;
        std::string expectedTo = kTo;
        std::string body = "";
    };
    const std::vector<Case> cases = {
        {"From name with specials is quoted and escaped",
         [](Request &q) {
             // The comma alone makes quotes necessary, and inside them each quote and backslash
             // gets a backslash before it. A bare comma would split the sender into two addresses.
             Request::Set(q.r.pFrom, {{"Al \"Boss\" \\ Co, Ltd", "alice@example.com"}});
         },
         kMime + "Subject: \r\n", "From: \"Al \\\"Boss\\\" \\\\ Co, Ltd\" <alice@example.com>\r\n"},
        {"From UTF-8 name: an encoded word outside quotes",
         [](Request &q) {
             // The five bytes of the name give eight base64 characters with one = as padding. An
             // encoded word inside quotes would be shown undecoded, so none are written around it.
             Request::Set(q.r.pFrom, {{"J\xc3\xb6rg", "alice@example.com"}});
         },
         kMime + "Subject: \r\n", "From: =?UTF-8?B?SsO2cmc=?= <alice@example.com>\r\n"},
        {"From name already encoded stays",
         [](Request &q) {
             // An encoded word is plain ASCII, so it passes unchanged; quoting it, or encoding it
             // again, would show the reader the raw code.
             Request::Set(q.r.pFrom, {{"=?ISO-8859-1?Q?J=F6rg?=", "alice@example.com"}});
         },
         kMime + "Subject: \r\n", "From: =?ISO-8859-1?Q?J=F6rg?= <alice@example.com>\r\n"},
        {"To name with a quote cannot add an address",
         [](Request &q) {
             // Unescaped, the first quote in the name would close the phrase and the text after it
             // would count as an address of its own. Escaped, the whole stays one name in front of
             // one address.
             Request::Set(q.r.pTo, {{"x\" <ceo@example.com>, \"y", "bob@example.org"}});
         },
         kMime + "Subject: \r\n", kFrom, "To: \"x\\\" <ceo@example.com>, \\\"y\" <bob@example.org>\r\n"},
        {"To UTF-8 name is encoded",
         [](Request &q) {
             Request::Set(q.r.pTo, {{"Bj\xc3\xb6rn", "bob@example.org"}});
         },
         kMime + "Subject: \r\n", kFrom, "To: =?UTF-8?B?QmrDtnJu?= <bob@example.org>\r\n"},
        {"UTF-8 subject is encoded",
         [](Request &q) {
             // The literal is split because a hex escape takes in all hex digits that follow it,
             // and the letter e is one. The UTF-8 text has seven bytes, so its base64 is 12
             // characters with two of padding.
             Request::Set(q.r.szSubject,
                          "Gr\xc3\xbc\xc3\x9f"
                          "e");
         },
         kMime + "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"},
        {"subject already encoded stays",
         [](Request &q) { Request::Set(q.r.szSubject, "=?UTF-8?B?R3LDvMOfZQ==?="); },
         kMime + "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"},
        {"long UTF-8 subject: words of 75 at most, one a line",
         [](Request &q) {
             // Fifty characters of two bytes, 100 bytes in all, which come out as three words of
             // 38, 44 and 18 bytes.
             std::string subject;
             for (int i = 0; i < 50; ++i) subject += "\xc3\xa9";
             Request::Set(q.r.szSubject, subject);
         },
         kMime + "Subject: =?UTF-8?B?" +
             [] {
                 std::string words;
                 // 38 bytes (19 characters: 39 would cut one) fit after
                 // "Subject: " on a line of 76 at most, 44 on each further line.
                 words += "w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=\r\n";
                 // 44 bytes make 60 base64 characters and a word of 72. One more character would
                 // be 46 bytes, 64 base64 characters and a word of 76, past the limit of 75.
                 words += " =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=\r\n";
                 words += " =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOp?=";
                 return words;
             }() +
             "\r\n"},
        {"8-bit body without a body header gets its charset",
         [](Request &q) {
             // No body header is given, so the builder may label the body itself. The lines are
             // short, so 8bit is enough and the bytes go out unchanged but for the line end.
             Request::Set(q.r.szBody,
                          "Gr\xc3\xbc\xc3\x9f"
                          "e\n");
         },
         kMime +
             "Subject: \r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n",
         kFrom, kTo,
         "Gr\xc3\xbc\xc3\x9f"
         "e\r\n"},
        {"body line of 999 octets: quoted-printable",
         [](Request &q) {
             // One line over 998 octets puts the whole body into quoted-printable, the short
             // second line included. That is why its = and its 8-bit letters are expected in
             // escaped form as well.
             Request::Set(q.r.szBody, std::string(999, 'b') +
                                          " \nGr\xc3\xbc\xc3\x9f"
                                          "e=1\n");
         },
         kMime + "Subject: \r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n",
         kFrom, kTo,
         [] {
             std::string qp;
             // 75 characters and the = that marks a soft break make 76, the most a
             // quoted-printable line may have. Thirteen such lines take 975 of the 999 letters.
             for (int i = 0; i < 13; ++i) qp += std::string(75, 'b') + "=\r\n";
             // The last 24 letters are followed by the space as =20, since white space at the end
             // of a line can be lost on the way. The = of the text becomes =3D so that it is not
             // read as an escape.
             qp += std::string(999 - 13 * 75, 'b') + "=20\r\nGr=C3=BC=C3=9Fe=3D1\r\n";
             return qp;
         }()},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        c.fill(q);
        kivotest::LogCapture log;
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << c.label << log.Dump();
        EXPECT_EQ(Normalised(*message),
                  kDate + c.expectedFrom + c.expectedTo + kId + c.expectedHeaders + "\r\n" + c.body)
            << c.label;
        // The same message is also parsed, so an expected text that is itself malformed cannot
        // pass.
        ExpectSoundWireForm(ParseWithPython(*message), c.label);
    }
}

// Bodies the builder encodes or labels are decoded by a reader to the text
// the caller gave, with CRLF line ends.
TEST(BuildMailMessage, EncodedBodiesReadBackAsGiven) {
    struct Case {
        const char *label;
        std::string body;
        std::string charset;
        std::string encoding;
    };
    const std::vector<Case> cases = {
        {"8-bit", "Caf\xc3\xa9 \xe2\x82\xac 5\nnext line\n", "utf-8", "8bit"},
        {"long ASCII line", "start\n" + std::string(5000, 'a') + "\nend", "utf-8", "quoted-printable"},
        {"long 8-bit line with = and trailing space",
         [] {
             std::string line;
             // 700 pairs of a two-byte letter and an = make one line of 2100 bytes in which nearly
             // all must be escaped, so soft breaks keep falling close to an escape and must not
             // cut one.
             for (int i = 0; i < 700; ++i) line += "\xc3\xa9=";
             return line + " \t\r\n\tnext\r\n";
         }(),
         "utf-8", "quoted-printable"},
        {"ASCII: no label", "plain text\n", "", ""},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        Request::Set(q.r.szBody, c.body);
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << c.label;
        const Parsed parsed = ParseWithPython(*message);
        ExpectSoundWireForm(parsed, c.label);
        // The builder writes the charset in capitals, see the golden rows; the script reports it
        // in lower case. Both strings are empty when the message has no such label.
        EXPECT_EQ(parsed.json.scalars.at("charset"), c.charset) << c.label;
        EXPECT_EQ(parsed.json.scalars.at("transfer_encoding"), c.encoding) << c.label;
        // No final line end is taken off, unlike in the multipart test: a single part has no
        // delimiter after it that the last CRLF could belong to.
        EXPECT_EQ(parsed.json.scalars.at("text"), std::regex_replace(c.body, std::regex("\r?\n"), "\r\n"))
            << c.label;
    }
}

TEST(BuildMailMessage, MimeToolsReadsTheSameMessage) {
    struct Case {
        const char *label;
        std::string name;
        std::string subject;
        std::string body;
    };
    std::string wide;
    // Three and four bytes in turn, 2100 bytes in all, so a cut at a fixed number of bytes would
    // soon fall inside a character.
    for (int i = 0; i < 600; ++i) wide += i % 2 ? "\xf0\x9d\x84\x9e" : "\xe2\x82\xac";
    const std::vector<Case> cases = {
        {"UTF-8 name and subject, 8-bit body", "J\xc3\xb6rg M\xc3\xbcller",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "Caf\xc3\xa9\n"},
        {"600 characters of 3 and 4 bytes", wide, wide, "x\n"},
        {"long body line: quoted-printable", "\xc3\xa9", "s", std::string(3000, 'q') + "=\n"},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        Request::Set(q.r.pFrom, {{c.name, "alice@example.com"}});
        // This name holds a full address between quotes; a count of 1 below shows that a second
        // reader too takes it as part of the name.
        Request::Set(q.r.pTo, {{"x\" <ceo@example.com>, \"y", "bob@example.org"}});
        Request::Set(q.r.szSubject, c.subject);
        Request::Set(q.r.szBody, c.body);
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << c.label;
        const MimeToolsView view = ReadWithMimeTools(*message);
        EXPECT_EQ(view.errors, "0") << c.label;
        EXPECT_EQ(view.from, c.name + " <alice@example.com>") << c.label;
        EXPECT_EQ(view.subject, c.subject) << c.label;
        EXPECT_EQ(view.toCount, "1") << c.label;
        EXPECT_EQ(view.body, c.body) << c.label;  // MIME-tools gives text lines with LF ends
    }
}

TEST(BuildMailMessage, MultipartGolden) {
    kivotest::TempDir dir;
    // 58 bytes: the first 57 fill one line of 76 base64 characters, and the single ? left over
    // gives the short line Pw== below.
    const std::string file = "The quick brown fox jumps over the lazy dog, 0123456789!!?";
    kivotest::WriteFile(dir.File("data.bin"), file);
    Request q;
    q.Simple().Multipart(dir.File("data.bin"));
    Request::Set(q.r.szSubject, "Report");
    Request::Set(q.r.szBody, "See attached.\n");
    const auto message = Build(q.r);
    ASSERT_TRUE(message);
    // The multipart Content-type line stands before Subject, not after it as a single part's body
    // header does. The empty line after the base64 text belongs to the expected form, as does the
    // one after the closing delimiter.
    EXPECT_EQ(Normalised(*message),
              kDate + kFrom + kTo + kId + kMime +
                  "Content-type: multipart/mixed; boundary=\"=_kivo_boundary_42\"\r\n"
                  "Subject: Report\r\n"
                  "\r\n"
                  "--=_kivo_boundary_42\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "\r\n"
                  "See attached.\r\n"
                  "--=_kivo_boundary_42\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                  "\r\n"
                  "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgMDEyMzQ1Njc4OSEh\r\n"
                  "Pw==\r\n"
                  "\r\n"
                  "--=_kivo_boundary_42--\r\n"
                  "\r\n");
    ExpectReadsBackWhole(*message, file);
}

TEST(BuildMailMessage, FiftySevenBytesMakeOneLine) {
    kivotest::TempDir dir;
    // Exactly 57 bytes, 19 groups of three, so the line has 76 characters and no padding.
    const std::string file = "The quick brown fox jumps over the lazy dog, 0123456789!!";
    kivotest::WriteFile(dir.File("data.bin"), file);
    Request q;
    q.Simple().Multipart(dir.File("data.bin"));
    const auto message = Build(q.r);
    ASSERT_TRUE(message);
    // The tail starts with the empty line that ends the part's headers, so a match proves that the
    // base64 text is this one line, without an empty second one for zero bytes left.
    const std::string tail =
        "\r\n\r\nVGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgMDEyMzQ1Njc4OSEh\r\n\r\n"
        "--=_kivo_boundary_42--\r\n\r\n";
    // Needed before the subtraction below: sizes are unsigned, and a shorter message would wrap
    // round to a huge offset.
    ASSERT_GE(message->size(), tail.size());
    EXPECT_EQ(message->substr(message->size() - tail.size()), tail);
    ExpectReadsBackWhole(*message, file);
}

TEST(BuildMailMessage, RefusesAttachmentsItCannotRead) {
    static constexpr const char *kShrinkingFile = "/sys/devices/system/cpu/online";
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("empty.bin"), "");
    // A sparse file: its size alone takes the message past 2 GiB.
    const std::string huge = dir.File("huge.bin");
    {
        FILE *f = std::fopen(huge.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The file itself is within 2 GiB; its encoded form is not: 28070175 full lines of 78 and
        // a last one of 38 make 2189473688 bytes, above 2147483647. Being sparse, it takes next to
        // no disk space.
        ASSERT_EQ(ftruncate(fileno(f), 1600000000), 0);
        std::fclose(f);
    }
    struct Case {
        const char *label;
        std::optional<std::string> path;
        std::string log;
        std::string lastError;  // empty: left as it was
    };
    const std::vector<Case> cases = {
        {"empty file", dir.File("empty.bin"), "Error file length! (0)", ""},
        {"missing file", dir.File("missing.bin"), "Cannot open file: " + dir.File("missing.bin") + "! (2)",
         ""},
        {"no path", std::nullopt, "No file path, can't open file.", ""},
        {"past the 2 GiB limit", huge, "Attachment too large! (1600000000 bytes)",
         "Attachment too large: 1600000000 bytes"},
        // A sysfs file reports a size of a page but reads a few bytes.
        {"fewer bytes than its size", kShrinkingFile, "Read image data error. (0)!", ""},
    };
    for (const Case &c : cases) {
        // A row without a path compares unequal here. The skip is for systems where this file does
        // not exist or cannot be read; there the row would meet a different error from the one it
        // is about.
        if (c.path == kShrinkingFile && access(kShrinkingFile, R_OK) != 0) {
            std::printf("skipped row \"%s\": %s is not readable here\n", c.label, kShrinkingFile);
            continue;
        }
        Request q;
        q.Simple().Multipart(c.path);
        // A known text, so that a row with no error of its own can show that the previous one was
        // left standing.
        KIVOSMTPErrorSet("untouched");
        // Counted before the build and again after the refusal: most of these rows fail once the
        // file is open, and each such way out has to close it.
        const int fds = kivotest::OpenFdCount();
        kivotest::LogCapture log;
        EXPECT_FALSE(Build(q.r)) << c.label;
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{c.log}) << c.label;
        EXPECT_STREQ(gszLastError, c.lastError.empty() ? "untouched" : c.lastError.c_str()) << c.label;
        EXPECT_EQ(kivotest::OpenFdCount(), fds) << c.label << ": the file is closed";
    }
}

TEST(AttachmentLinesLength, CountsLinesWithoutWrappingAround) {
    struct Case {
        int64_t fileSize;
        // A full line is 57 file bytes as 76 characters and CRLF, 78 in all; 58 bytes add a line
        // of 4 + 2 and give 84. INT32_MAX gives 37675151 lines and a rest of 40 bytes, 2938661836
        // in all, which needs 64 bits. Larger and negative sizes give -1.
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {0, 0},
        {1, 6},
        {2, 6},
        {3, 6},
        {4, 10},
        {57, 78},
        {58, 84},
        {114, 156},
        {INT32_MAX, int64_t{INT32_MAX} / 57 * 78 + ((INT32_MAX % 57) + 2) / 3 * 4 + 2},
        {int64_t{INT32_MAX} + 1, -1},
        {INT64_MAX, -1},
        {-1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kivosmtp::detail::AttachmentLinesLength(c.fileSize), c.expected) << c.fileSize;
    }
}

TEST(BuildMailMessage, RefusesBadParameters) {
    struct Case {
        const char *label;
        void (*spoil)(Request &);
    };
    const std::vector<Case> cases = {
        {"no server", [](Request &q) { Request::Set(q.r.szServer, std::nullopt); }},
        {"no sender", [](Request &q) { Request::Set(q.r.pFrom, {}); }},
        {"no recipient list", [](Request &q) { Request::Set(q.r.pTo, {}); }},
        {"sender without address",
         [](Request &q) {
             // A name alone does not make a sender; it is refused in the same way as no sender at
             // all.
             Request::Set(q.r.pFrom, {{"Alice", std::nullopt}});
         }},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        // One field is spoiled in a request that is otherwise complete, so the refusal can have no
        // other cause.
        c.spoil(q);
        KIVOSMTPErrorSet("untouched");
        kivotest::LogCapture log;
        EXPECT_FALSE(Build(q.r)) << c.label;
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"smtp (590) Bad parameter."}) << c.label;
        // These refusals are logged but leave the last error alone, unlike those in
        // RefusesWhatCannotBeWrittenWhole, which set it.
        EXPECT_STREQ(gszLastError, "untouched") << c.label;
    }
    kivotest::LogCapture log;
    // Called directly, since the Build helper is given a request and not a pointer. The captures
    // of the loop have ended, so this call needs the new one above.
    EXPECT_EQ(kivosmtp::detail::BuildMailMessage(nullptr), nullptr);
    EXPECT_TRUE(log.Has(LOG_ERR, "smtp (590) Bad parameter."));
}

TEST(BuildMailMessage, RefusesWhatCannotBeWrittenWhole) {
    const std::string longAddress = "a@" + std::string(1000, 'd');
    struct Case {
        const char *label;
        void (*fill)(Request &);
        std::string log;
        std::string lastError;
    };
    const std::vector<Case> cases = {
        {"To entry of a 999-octet line",
         [](Request &q) {
             // The five characters "To: <", the address of 993 and the closing bracket make 999,
             // one over the limit. An entry can be folded at its spaces but not inside an address.
             Request::Set(q.r.pTo, {{std::nullopt, std::string(993, 't')}});
         },
         "smtp (617) Header [To] line too long, message refused.",
         "Header [To] line too long: no line of a message may pass 998 octets"},
        {"Cc entry of a 999-octet line",
         [](Request &q) {
             Request::Set(q.r.pCc, {{std::nullopt, std::string(993, 'c')}});
         },
         "smtp (627) Header [Cc] line too long, message refused.",
         "Header [Cc] line too long: no line of a message may pass 998 octets"},
        {"Bcc entry of a 999-octet line",
         [](Request &q) {
             // One character shorter than in the To and Cc rows because the header's name is one
             // longer: 6 + 992 + 1 is again 999.
             Request::Set(q.r.pBcc, {{std::nullopt, std::string(992, 'b')}});
         },
         "smtp (637) Header [Bcc] line too long, message refused.",
         "Header [Bcc] line too long: no line of a message may pass 998 octets"},
        {"named sender whose address alone passes a line",
         [](Request &q) {
             // The name can stay on the first line, but the address on a line of its own still
             // needs a space and two brackets: 1 + 996 + 2 = 999.
             Request::Set(q.r.pFrom, {{"Alice", std::string(996, 's')}});
         },
         "smtp (603) From line too long, message refused.",
         "From line too long: no line of a message may pass 998 octets"},
        {"unnamed sender address of 991",
         [](Request &q) {
             // 7 + 991 + 1 = 999; the address of 990 in AcceptsLinesThatJustFit is the longest
             // that passes.
             Request::Set(q.r.pFrom, {{std::nullopt, std::string(991, 's')}});
         },
         "smtp (603) From line too long, message refused.",
         "From line too long: no line of a message may pass 998 octets"},
        {"subject of one 990-byte word",
         [](Request &q) { Request::Set(q.r.szSubject, std::string(990, 'S')); },
         "Subject line too long, message refused.",
         "Subject line too long: no line of a message may pass 998 octets"},
        {"body header line of 999 octets",
         [](Request &q) { Request::Set(q.r.szBodyHeader, "X-Long: " + std::string(991, 'h')); },
         "Body header line too long, message refused.",
         "Body header line too long: no line of a message may pass 998 octets"},
        {"body line of 999 octets under a body header",
         [](Request &q) {
             // This header is what makes the body fail. Without it the builder would turn to
             // quoted-printable, but it must not contradict an encoding the caller has fixed.
             Request::Set(q.r.szBodyHeader, "Content-Type: text/plain; charset=us-ascii");
             Request::Set(q.r.szBody, "short\n" + std::string(999, 'b') + "\n");
         },
         "Body line too long for the body header's encoding, message refused.",
         "Body line too long: no line may pass 998 octets, and the body header fixes an encoding that "
         "keeps lines as they are (leave the body header out, or encode the body)"},
        {"body line of 999 octets in the multipart form",
         [](Request &q) {
             // The file does not exist, yet the log holds just the line about the body: the
             // lengths are checked before the attachment is opened. The rows below use the same
             // path for the same reason.
             q.Multipart("/nonexistent/never-opened");
             Request::Set(q.r.szBody, std::string(999, 'b'));
         },
         "Body line too long for the body header's encoding, message refused.",
         "Body line too long: no line may pass 998 octets, and the body header fixes an encoding that "
         "keeps lines as they are (leave the body header out, or encode the body)"},
        {"content type and boundary past the MIME header buffer",
         [](Request &q) {
             q.Multipart("/nonexistent/never-opened");
             // 449 characters, one more than the boundary of 448 that AcceptsLinesThatJustFit
             // sends through.
             Request::Set(q.r.szBoundary, std::string(512 - 48 - 15, 'B'));
         },
         "Content-type line too long, message refused.",
         "Content-type line too long: no line of a message may pass 998 octets"},
        {"multipart without content type",
         [](Request &q) {
             q.Multipart("/nonexistent/never-opened");
             Request::Set(q.r.szContentType, std::nullopt);
         },
         "Multipart message without a content type, message refused.",
         "Multipart message without a content type"},
        {"multipart without boundary",
         [](Request &q) {
             q.Multipart("/nonexistent/never-opened");
             Request::Set(q.r.szBoundary, std::nullopt);
         },
         "Multipart message without a boundary, message refused.", "Multipart message without a boundary"},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        c.fill(q);
        kivotest::LogCapture log;
        EXPECT_FALSE(Build(q.r)) << c.label;
        // The whole list is compared, so a refusal must log exactly one line, with no second
        // report from a step further up.
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{c.log}) << c.label;
        EXPECT_STREQ(gszLastError, c.lastError.c_str()) << c.label;
    }
}

TEST(BuildMailMessage, AcceptsLinesThatJustFit) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("data.bin"), "abc");
    struct Case {
        const char *label;
        // The path comes in as an argument because these lambdas, being plain function pointers,
        // cannot capture the test's directory.
        void (*fill)(Request &, const std::string &);
        std::string expectedLine;
    };
    const std::vector<Case> cases = {
        {"subject of 989 bytes",
         [](Request &q, const std::string &) { Request::Set(q.r.szSubject, std::string(989, 'S')); },
         "\r\nSubject: " + std::string(989, 'S') + "\r\n"},
        {"subject of two 600-byte words folds at its space",
         [](Request &q, const std::string &) {
             // Together 1211 characters with the header's name, but 609 and 602 after the fold.
             // Both spaces move to the new line, so a reader that removes just the CRLF gets the
             // subject back unchanged.
             Request::Set(q.r.szSubject, std::string(600, 'S') + "  " + std::string(600, 'T'));
         },
         "\r\nSubject: " + std::string(600, 'S') + "\r\n  " + std::string(600, 'T') + "\r\n"},
        {"unnamed sender address of 990",
         [](Request &q, const std::string &) {
             // 7 + 990 + 1 = 998. The address has no @, so the Message-Id stays short and the From
             // line is the one tried at the limit.
             Request::Set(q.r.pFrom, {{std::nullopt, std::string(990, 's')}});
         },
         "\r\nFrom: <" + std::string(990, 's') + ">\r\n"},
        {"body line of 998 octets goes as it is",
         [](Request &q, const std::string &) { Request::Set(q.r.szBody, std::string(998, 'b') + "\n"); },
         "\r\nSubject: \r\n\r\n" + std::string(998, 'b') + "\r\n"},
        {"MIME header of 511 characters",
         [](Request &q, const std::string &path) {
             q.Multipart(path);
             Request::Set(q.r.szBoundary, std::string(511 - 48 - 15, 'B'));
         },
         "\r\nContent-type: multipart/mixed; boundary=\"" + std::string(511 - 48 - 15, 'B') + "\"\r\n"},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        c.fill(q, dir.File("data.bin"));
        kivotest::LogCapture log;
        const auto message = Build(q.r);
        ASSERT_TRUE(message) << c.label << log.Dump();
        // The expected text starts and ends with CRLF, so it matches a whole line and not a piece
        // of a longer one.
        EXPECT_NE(message->find(c.expectedLine), std::string::npos) << c.label;
    }
}

TEST(BuildMailMessage, OverlongMessageIdIsLeftOut) {
    Request q;
    q.Simple();
    // The From line still fits with 7 + 982 + 1 = 990 octets. The Message-Id repeats the domain of
    // 980 after its stamp and digest and comes to at least 1037.
    Request::Set(q.r.pFrom, {{std::nullopt, "a@" + std::string(980, 'd')}});
    kivotest::LogCapture log;
    const auto message = Build(q.r);
    ASSERT_TRUE(message) << log.Dump();
    EXPECT_EQ(message->find("Message-Id"), std::string::npos);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"Message-Id line too long, left out."});
    // To must be followed directly by MIME-Version. An empty line left in place of the Message-Id
    // would end the headers there and turn the rest into body text.
    EXPECT_NE(message->find("\r\nTo: <bob@example.org>\r\nMIME-Version: 1.0\r\n"), std::string::npos);
}

// ---- AppendTextCRLF ----

TEST(AppendTextCRLF, EndsEveryLineWithCRLF) {
    struct Case {
        const char *label;
        std::string input;
        std::string output;
        // Counts the input characters taken, not the bytes written: a bare LF counts 1 though it
        // is written as two, so "a, LF, b" gives 3 for four bytes of output. NUL characters are
        // left out of the count.
        int32_t count;
    };
    const std::vector<Case> cases = {
        {"bare LF", "a\nb", "a\r\nb", 3},
        {"CRLF stays", "a\r\nb", "a\r\nb", 4},
        {"leading LF", "\nx", "\r\nx", 2},
        {"bare CR", "a\rb", "a\r\nb", 3},
        {"CR at the end", "a\r", "a\r\n", 2},
        {"CR CR LF", "\r\r\n", "\r\n\r\n", 3},
        {"LF CR", "\n\r", "\r\n\r\n", 2},
        {"NUL appends and counts nothing", std::string("a\0b", 3), "ab", 2},
        {"CR before NUL is bare", std::string("\r\0\n", 3), "\r\n\r\n", 2},
    };
    for (const Case &c : cases) {
        // The text already ends in CR: only this input decides about its LF.
        char *text = nullptr;
        int32_t size = 0;
        KORELIBStrCat(&text, &size, "X\r");
        // The length is passed along with the data because two of the inputs hold a NUL, where a
        // length found by strlen would stop short.
        EXPECT_EQ(kivosmtp::detail::AppendTextCRLF(&text, &size, c.input.data(),
                                                   static_cast<int32_t>(c.input.size())),
                  c.count)
            << c.label;
        EXPECT_EQ(std::string(text), "X\r" + c.output) << c.label;
        std::free(text);
    }
}

TEST(AppendTextCRLF, NothingForEmptyOrNegativeLength) {
    char *text = nullptr;
    int32_t size = 0;
    KORELIBStrCat(&text, &size, "X");
    EXPECT_EQ(kivosmtp::detail::AppendTextCRLF(&text, &size, "abc", 0), 0);
    EXPECT_EQ(kivosmtp::detail::AppendTextCRLF(&text, &size, "abc", -3), 0);
    // A length of zero or less wins over the text that is passed, and the earlier content stays as
    // it was.
    EXPECT_STREQ(text, "X");
    std::free(text);
}

// A size slot the core service refuses stands for a failed append.
TEST(AppendTextCRLF, FailsWhenTheCoreRefusesTheAppend) {
    char *text = nullptr;
    int32_t size = -1;
    // The -1 tells a failed append from the 0 of an empty input. The text pointer stays null, so
    // there is nothing to free.
    EXPECT_EQ(kivosmtp::detail::AppendTextCRLF(&text, &size, "a\nb", 3), -1);
    EXPECT_EQ(text, nullptr);
}

TEST(AppendTextCRLF, LongTextAcrossManyBlocks) {
    std::string input, output;
    for (int i = 0; i < 20000; ++i) {
        // CR ends the even lines and LF the odd ones, so the two never stand together as a CRLF.
        // Each line end grows by one byte, which makes the output 20000 bytes longer than the
        // input.
        input += "line " + std::to_string(i) + (i % 2 ? "\n" : "\r");
        output += "line " + std::to_string(i) + "\r\n";
    }
    char *text = nullptr;
    int32_t size = 0;
    EXPECT_EQ(
        kivosmtp::detail::AppendTextCRLF(&text, &size, input.data(), static_cast<int32_t>(input.size())),
        static_cast<int32_t>(input.size()));
    // Stops the test on a null pointer, which the std::string below must not be given.
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(std::string(text) == output);
    std::free(text);
}

}  // namespace
