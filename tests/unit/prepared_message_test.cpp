// Messages the caller composed in full: line ends made CRLF, Bcc fields taken
// out of the header section (and only there), refusals, the recipients read
// from the header, and a realistic message read back by Python's email
// package.
#include "detail/prepared_message.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"

namespace {

using kivosmtp::detail::CheckPreparedMessage;
using kivosmtp::detail::HeaderRecipients;
using kivosmtp::detail::PreparedMessage;
using kivosmtp::detail::PrepareMessage;

using namespace std::string_literals;  // for cases holding NUL bytes

// One row of the table that two tests share. PrepareMessage runs on input with dropBcc and has to
// give expected and removed, and CheckPreparedMessage, which takes no such flag, has to accept the
// same input. A row added here must therefore be a message that is accepted; an input that is
// refused belongs in the table of the refusal test.
struct PrepareCase {
    const char *label;
    std::string input;
    bool dropBcc;
    // The whole output, compared byte for byte. It ends in CR LF in each row, also where the input
    // stops without a line break, because a missing last line end is added.
    std::string expected;
    // Counts fields and not lines: the Bcc folded over several lines takes up four lines, the last
    // of them only white space, and still counts as 1.
    std::size_t removed;
};

// The header section ends at the first empty line, whichever line-end style makes it. A line of
// only white space is a continuation and does not end it. In the row "\nBcc: c@x\n" the first line
// is already empty, so the Bcc line is body text and stays, with 0 removed. Without an empty line
// the whole text is header, and a Bcc is dropped even at its end. Names have to match whole but in
// either case: "bCc:" and "Bcc \t:" go, "Bccx:" and "X-Bcc:" stay.
const std::vector<PrepareCase> kPrepareCases = {
    // Line ends.
    {"bare LF", "From: a@x\nTo: b@x\n\nbody\n", false, "From: a@x\r\nTo: b@x\r\n\r\nbody\r\n", 0},
    {"bare CR", "From: a@x\rTo: b@x\r\rbody\r", false, "From: a@x\r\nTo: b@x\r\n\r\nbody\r\n", 0},
    {"CRLF kept as it is", "From: a@x\r\n\r\nbody\r\n", false, "From: a@x\r\n\r\nbody\r\n", 0},
    {"mixed", "From: a@x\r\nTo: b@x\n\r\nline1\rline2\n\nline4\r\n", false,
     "From: a@x\r\nTo: b@x\r\n\r\nline1\r\nline2\r\n\r\nline4\r\n", 0},
    {"CR before CRLF is two line ends", "A: 1\r\n\r\nx\r\r\ny", false, "A: 1\r\n\r\nx\r\n\r\ny\r\n", 0},
    {"LF before CR is two line ends", "A: 1\r\n\r\nx\n\ry", false, "A: 1\r\n\r\nx\r\n\r\ny\r\n", 0},
    {"CR at the very end", "A: 1\r\n\r\nbody\r", false, "A: 1\r\n\r\nbody\r\n", 0},
    {"final line without a break", "A: 1\r\n\r\nbody", false, "A: 1\r\n\r\nbody\r\n", 0},
    {"a lone line break", "\n", false, "\r\n", 0},
    {"body bytes kept: dots, trailing white space, 8-bit", "A: 1\n\n.\n..x \t\n\xc3\xa9\xff\x01\n \n", false,
     "A: 1\r\n\r\n.\r\n..x \t\r\n\xc3\xa9\xff\x01\r\n \r\n", 0},
    {"Bcc kept when not asked to drop", "Bcc: c@x\nTo: b@x\n\nx", false, "Bcc: c@x\r\nTo: b@x\r\n\r\nx\r\n",
     0},

    // Bcc removal.
    {"single-line Bcc", "From: a@x\r\nBcc: c@x\r\nSubject: s\r\n\r\nbody\r\n", true,
     "From: a@x\r\nSubject: s\r\n\r\nbody\r\n", 1},
    {"Bcc folded over several lines",
     "From: a@x\nBcc: c@x,\n d@x,\n\t\"E, F\" <e@x>\n  \nSubject: s\n\nbody\n", true,
     "From: a@x\r\nSubject: s\r\n\r\nbody\r\n", 1},
    {"Bcc folded with bare CR line ends", "Bcc: c@x,\r d@x\rTo: b@x\r\rbody", true, "To: b@x\r\n\r\nbody\r\n",
     1},
    {"several Bcc fields", "Bcc: c@x\nFrom: a@x\nBcc: d@x,\n e@x\nTo: b@x\nBcc: f@x\n\nbody\n", true,
     "From: a@x\r\nTo: b@x\r\n\r\nbody\r\n", 3},
    {"lower-case and upper-case names", "bcc: c@x\nBCC: d@x\nbCc: e@x\nTo: b@x\n\nx\n", true,
     "To: b@x\r\n\r\nx\r\n", 3},
    {"Bcc with an empty value", "From: a@x\nBcc:\nTo: b@x\n\nx\n", true, "From: a@x\r\nTo: b@x\r\n\r\nx\r\n",
     1},
    {"obsolete white space before the colon", "From: a@x\nBcc \t: c@x\n\nx\n", true, "From: a@x\r\n\r\nx\r\n",
     1},
    {"Bcc line in the body kept", "From: a@x\n\nBcc: c@x\n d@x\n", true,
     "From: a@x\r\n\r\nBcc: c@x\r\n d@x\r\n", 0},
    {"indented first body line after a Bcc kept", "From: a@x\nBcc: c@x\n\n indented\n", true,
     "From: a@x\r\n\r\n indented\r\n", 1},
    {"fields that only start or end with Bcc kept",
     "Bcc-Extra: 1\n more\nX-Bcc: 2\nBccx: 3\nBc: 4\nResent-To: 5\nResent-Bccx: 6\n\nx\n", true,
     "Bcc-Extra: 1\r\n more\r\nX-Bcc: 2\r\nBccx: 3\r\nBc: 4\r\nResent-To: 5\r\nResent-Bccx: 6\r\n\r\nx\r\n",
     0},
    // RFC 5322 3.6.6: the blind copies of a resent message are as hidden.
    {"Resent-Bcc removed with its continuation", "Resent-To: b@x\nresent-BCC : c@x,\n d@x\nFrom: a@x\n\nx\n",
     true, "Resent-To: b@x\r\nFrom: a@x\r\n\r\nx\r\n", 1},
    {"Resent-Bcc kept when not asked to drop", "Resent-Bcc: c@x\n\nx", false, "Resent-Bcc: c@x\r\n\r\nx\r\n",
     0},
    {"a line of exactly 998 octets", "A: 1\n\n" + std::string(998, 'y'), false,
     "A: 1\r\n\r\n" + std::string(998, 'y') + "\r\n", 0},
    {"continuation of the field after a Bcc kept", "Bcc: c@x\nX-Bcc: y\n z\n\nx\n", true,
     "X-Bcc: y\r\n z\r\n\r\nx\r\n", 1},
    {"no empty line: all header section", "From: a@x\nBcc: c@x\n d@x\nSubject: s", true,
     "From: a@x\r\nSubject: s\r\n", 1},
    {"no empty line, Bcc last and without a break", "From: a@x\nBcc: c@x", true, "From: a@x\r\n", 1},
    {"empty header section", "\nBcc: c@x\n", true, "\r\nBcc: c@x\r\n", 0},
};

// Runs each row through PrepareMessage with a fresh output and compares both the text and the
// count. The count alone would miss a continuation line left behind, and the text alone would miss
// a field counted twice.
TEST(PrepareMessage, NormalisesLineEndsAndDropsBccFields) {
    for (const PrepareCase &c : kPrepareCases) {
        // The rows share the same assertion lines, so the label in the trace is what tells which
        // row failed.
        SCOPED_TRACE(c.label);
        PreparedMessage out;
        std::string error;
        // A refused row ends the test here, as there is no output to compare. The two checks after
        // it let the later rows run when they fail.
        ASSERT_TRUE(PrepareMessage(c.input, c.dropBcc, &out, &error)) << error;
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.bccFieldsRemoved, c.removed);
    }
}

// Holds PrepareMessage to three promises when it refuses: it returns false, it gives the exact
// reason, and it leaves the caller's output as it was.
TEST(PrepareMessage, RefusesWithAClearReason) {
    struct Case {
        const char *label;
        // A std::string with its own length, because several rows hold a NUL. Their literals carry
        // the s suffix; built from a plain character pointer, the text would stop at the first NUL
        // and the row would test something else.
        std::string input;
        std::string error;
    };
    // Offsets count from 0 in the input as given, before line ends change: "From: a@x\n" has 10
    // bytes, so the NUL after it is at offset 10. Lines count from 1, and their length leaves out
    // the line end: "Subject: " has 9 octets and the 990 that follow make 999, one over the limit.
    // The NUL inside a Bcc shows that the search also covers fields which would be taken out.
    const std::vector<Case> cases = {
        {"empty", "", "the prepared message is empty"},
        {"NUL first", "\0From: a@x\n"s, "the prepared message holds a NUL byte at offset 0"},
        {"NUL in the header", "From: a@x\n\0"s, "the prepared message holds a NUL byte at offset 10"},
        {"NUL in the body", "From: a@x\r\n\r\nab\0c"s, "the prepared message holds a NUL byte at offset 15"},
        {"NUL inside a Bcc that would be dropped", "Bcc: c\0@x\nTo: b@x\n\nx"s,
         "the prepared message holds a NUL byte at offset 6"},
        {"nothing but Bcc fields", "Bcc: c@x\n d@x\nbcc: e@x",
         "the prepared message holds nothing but Bcc header fields"},
        {"nothing but Bcc and Resent-Bcc fields", "Resent-Bcc: c@x\nBcc: e@x\n",
         "the prepared message holds nothing but Bcc header fields"},
        {"a header line over 998 octets", "From: a@x\nSubject: " + std::string(990, 's') + "\n\nx",
         "line 2 of the prepared message is 999 octets long, over the limit of 998 (RFC 5322 2.1.1); fold "
         "the "
         "header field onto continuation lines, or encode the body as quoted-printable or base64"},
        {"a body line over 998 octets, CR LF not counted",
         "A: 1\r\n\r\nok\r\n" + std::string(1500, 'b') + "\r\n",
         "line 4 of the prepared message is 1500 octets long, over the limit of 998 (RFC 5322 2.1.1); fold "
         "the "
         "header field onto continuation lines, or encode the body as quoted-printable or base64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Starts with values that no row would produce, so that a write made before the refusal
        // shows up in the two checks below.
        PreparedMessage out{"left alone", 7};
        std::string error;
        // Dropping is asked for in each row, because the rows made only of Bcc fields are refused
        // for having nothing left once those are gone.
        EXPECT_FALSE(PrepareMessage(c.input, true, &out, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.text, "left alone");
        EXPECT_EQ(out.bccFieldsRemoved, 7u);
        // The check made before connecting refuses it with the same words.
        std::string early;
        EXPECT_FALSE(CheckPreparedMessage(c.input, &early));
        EXPECT_EQ(early, c.error);
    }
    // The other direction: the early check must not refuse a message that PrepareMessage accepts,
    // or a send that could succeed would stop before connecting.
    for (const PrepareCase &c : kPrepareCases) {
        std::string error;
        EXPECT_TRUE(CheckPreparedMessage(c.input, &error)) << c.label << ": " << error;
    }
}

// Reads the To, Cc and Bcc fields of the header section and expects bare addresses in order of
// appearance, without display names, comments, routes or the white space around dots and "@". An
// entry that gives no address is passed over and does not cost the entries beside it.
TEST(HeaderRecipients, ReadsRealLookingAddressLists) {
    struct Case {
        const char *label;
        std::string message;
        // Compared as a vector, so the order and the number of addresses count as well as their
        // text.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain list", "To: a@example.org\r\n\r\n", {"a@example.org"}},
        {"display names, one quoted with a comma",
         "To: Name <a@b.example>, c@d.example, \"Quoted, Name\" <e@f.example>\r\n\r\n",
         {"a@b.example", "c@d.example", "e@f.example"}},
        {"quoted names holding brackets, colons and escaped quotes",
         "To: \"Doe, John <boss@evil.example>\" <j@x.example>, \"a\\\"b, c: d;\" <k@x.example>\r\n\r\n",
         {"j@x.example", "k@x.example"}},
        {"group syntax",
         "To: team: a@b.example, Bob <c@d.example>;, e@f.example\r\n\r\n",
         {"a@b.example", "c@d.example", "e@f.example"}},
        {"empty group", "To: undisclosed-recipients:;\r\nCc: a@b.example\r\n\r\n", {"a@b.example"}},
        {"folded list, quoted name split by a fold",
         "To: a@b.example,\r\n  \"Smith,\r\n John\"\r\n <c@d.example>,\r\n\te@f.example\r\nSubject: "
         "s\r\n\r\n",
         {"a@b.example", "c@d.example", "e@f.example"}},
        {"comments, nested ones and ones inside the brackets",
         "To: a@b.example (Work), (boss, x@y.example) c@d.example, Name (nick (a, b) \"q\") <e@f.example "
         "(home)>\r\n\r\n",
         {"a@b.example", "c@d.example", "e@f.example"}},
        {"To, Cc and Bcc in header order, each address once",
         "From: me@x.example\nCc: c@x.example\nTo: t@x.example, C@X.example\nBcc: b@x.example, t@X.EXAMPLE\n"
         "To: second@x.example\n\nTo: body@x.example\n",
         {"c@x.example", "t@x.example", "C@X.example", "b@x.example", "second@x.example"}},
        {"local parts compared with case",
         "To: Ann@x.example, ann@x.example\n\n",
         {"Ann@x.example", "ann@x.example"}},
        {"other fields ignored",
         "From: f@x.example\nReply-To: r@x.example\nResent-To: rr@x.example\nX-To: xt@x.example\n"
         "To-Do: no@x.example\nSubject: To: s@x.example\nTO: a@x.example\ncc: b@x.example\nbCC: "
         "c@x.example\n\n",
         {"a@x.example", "b@x.example", "c@x.example"}},
        {"no empty line", "To: a@x.example\nCc: b@x.example", {"a@x.example", "b@x.example"}},
        {"route, quoted local part, domain literal, obsolete white space",
         "To: <@relay.example,@r2.example:a@x.example>, \"john smith\"@x.example, Ops <ops@[192.0.2.1]>, "
         "d . e @ x.example\n\n",
         {"a@x.example", "\"john smith\"@x.example", "ops@[192.0.2.1]", "d.e@x.example"}},
        {"unquoted comma in a display name", "To: Doe, John <j@x.example>, Jane Roe\n\n", {"j@x.example"}},
        {"a display name without angle brackets is no address",
         "To: John j@x.example, k@x.example\n\n",
         {"k@x.example"}},
        {"encoded-word display name", "To: =?UTF-8?Q?M=C3=BCller=2C_H?= <m@x.example>\n\n", {"m@x.example"}},
        {"empty entries", "To: , ,a@x.example,,\n\n", {"a@x.example"}},
        {"unterminated quote and angle brackets",
         "To: a@x.example, Bob <b@x.example\nCc: \"open, c@x.example\n\n",
         {"a@x.example", "b@x.example"}},
        {"no recipient fields", "From: a@x.example\n\nTo: b@x.example\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HeaderRecipients(c.message), c.expected);
    }
}

// Encodes bytes as base64 in lines of at most 76 characters, each closed with lineEnd. Three bytes
// form a 24-bit number that is cut into four 6-bit indexes. For the single byte 0x41 the number is
// 0x410000, its first two indexes are both 16, and the result is "QQ==".
std::string Base64Lines(std::string_view bytes, std::string_view lineEnd) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        // Where char is signed, a byte such as 0xff would widen to a number with all its upper
        // bits set, and the OR would overwrite the bits of the byte before it. The cast to
        // unsigned char prevents that.
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        line += kAlphabet[(n >> 18) & 63];
        line += kAlphabet[(n >> 12) & 63];
        // One leftover byte gives two characters and "==", two leftover bytes give three
        // characters and "=".
        line += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
        // Each round adds four characters, so the line reaches exactly 76 after 19 rounds, or 57
        // bytes, and a test for equality cannot step over it. The exchange hands over the full
        // line and leaves an empty one for the next round.
        if (line.size() == 76) out += std::exchange(line, "") + std::string(lineEnd);
    }
    // Closes a shorter last line. When the encoding filled its last line exactly, nothing is left
    // and no blank line is added; empty input gives an empty string.
    if (!line.empty()) out += line + std::string(lineEnd);
    return out;
}

// Two lower-case digits for each byte, the form in which Python's bytes.hex() prints, so the
// expected text can be compared directly with the script's output. The byte 0xc3 becomes "c3".
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned char so that both digit indexes stay within 0 to 15; a negative char
    // shifted right would index in front of the table.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// What Python's email package sees in a message: the header names in order,
// a few values, each part's type and decoded bytes, and every defect
// (collected after decoding, which records defects of its own).
constexpr char kDumpMessage[] = R"(
import email, email.policy, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print('headers', ','.join(m.keys()))
print('bcc', m.get_all('Bcc'))
print('to', m['To'])
print('subject', m['Subject'])
print('x-trace', m['X-Trace'])
for part in m.walk():
    if part.is_multipart():
        print('part', part.get_content_type())
    else:
        print('part', part.get_content_type(), part.get_payload(decode=True).hex())
for name, value in m.items():
    for d in getattr(value, 'defects', ()):
        print('header defect', name, type(d).__name__)
for part in m.walk():
    for d in part.defects:
        print('defect', part.get_content_type(), type(d).__name__)
)";

// Builds a nested multipart message with mixed line ends, prepares it, writes it to a file and
// lets a separate parser read it. The parser's whole output is compared, so a damaged boundary, a
// lost header or a changed body byte shows as a difference.
TEST(PrepareMessage, RealisticMessageReadsBackWithPythonEmail) {
    // Holds 768 bytes, each byte value three times. That makes 1024 base64 characters over 14
    // lines, so the part has full lines as well as a shorter last one.
    std::string attachment;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) attachment += static_cast<char>(b);
    }
    // Unix line ends as a local tool writes them, but for the attachment part
    // which came with CRLF, and a bare CR inside the plain text.
    const std::string message =
        "From: \"Ann Example\" <ann@example.org>\n"
        "To: Bob <bob@example.net>\n"
        "Bcc: \"Hidden, One\" <hidden1@example.com>,\n"
        " hidden2@example.com,\n"
        "\t(third) hidden3@example.com\n"
        "Subject: Quarterly figures\n"
        "X-Trace: first line\n"
        "  second line\n"
        "Date: Tue, 04 Mar 2025 10:15:00 +0100\n"
        "Message-ID: <20250304101500.1234@example.org>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"==outer==\"\n"
        "\n"
        "This is a multi-part message in MIME format.\n"
        "\n"
        "--==outer==\n"
        "Content-Type: multipart/alternative; boundary=\"==inner==\"\n"
        "\n"
        "--==inner==\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Hello Bob,\n"
        "Bcc: this line is body text and stays.\n"
        " An indented line.\r"
        ".A line starting with a dot.\n"
        "Gr\xc3\xbc\xc3\x9f"
        "e\n"
        "\n"
        "--==inner==\n"
        "Content-Type: text/html; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "<p>Hello Bob,</p>=0A<p>Gr=C3=BC=C3=9Fe</p>\n"
        "\n"
        "--==inner==--\n"
        "\n"
        "--==outer==\r\n"
        "Content-Type: application/octet-stream; name=\"figures.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"figures.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n" +
        Base64Lines(attachment, "\r\n") + "--==outer==--\n";

    PreparedMessage out;
    std::string error;
    ASSERT_TRUE(PrepareMessage(message, true, &out, &error)) << error;
    // The field covers three lines, two of them continuations, one beginning with a space and one
    // with a tab.
    EXPECT_EQ(out.bccFieldsRemoved, 1u);
    // The three blind addresses share this word, so a single search also finds a continuation line
    // that was left behind.
    EXPECT_EQ(out.text.find("hidden"), std::string::npos);

    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), out.text);
    std::string dump;
    // Stops when the script fails, since its output would then be an error text; that text is
    // shown with the failure.
    ASSERT_EQ(kivotest::RunCommand({"/usr/bin/python3", "-c", kDumpMessage, dir.File("message.eml")}, &dump),
              0)
        << dump;

    // The line break in front of a boundary belongs to the boundary, so the blank line before
    // "--==inner==" leaves just one CR LF at the end of the plain text. The bare CR after the
    // indented line arrives as CR LF. The "=0A" in the HTML part decodes to a lone LF, because it
    // was three ordinary characters when the line ends were changed.
    const std::string expected =
        "headers From,To,Subject,X-Trace,Date,Message-ID,MIME-Version,Content-Type\n"
        "bcc None\n"
        "to Bob <bob@example.net>\n"
        "subject Quarterly figures\n"
        "x-trace first line  second line\n"
        "part multipart/mixed\n"
        "part multipart/alternative\n"
        "part text/plain " +
        Hex("Hello Bob,\r\nBcc: this line is body text and stays.\r\n An indented line.\r\n"
            ".A line starting with a dot.\r\nGr\xc3\xbc\xc3\x9f"
            "e\r\n") +
        "\n"
        "part text/html " +
        Hex("<p>Hello Bob,</p>\n<p>Gr\xc3\xbc\xc3\x9f"
            "e</p>\r\n") +
        "\n"
        "part application/octet-stream " +
        Hex(attachment) + "\n";
    // The script prints a line for each defect it finds, and the expected text has none, so
    // equality also means that the parser found no defect.
    EXPECT_EQ(dump, expected);
}

// 64 MiB of short lines in all three line-end styles, with a folded Bcc: the
// whole text must come out exactly, within one allocation of about its size.
TEST(PrepareMessage, LargeMessageWithShortLines) {
    constexpr std::size_t kSize = 64u << 20;
    const std::string header = "From: a@x.example\nBcc: b@x.example,\n c@x.example\nSubject: big\n\n";
    std::string input, expected;
    input.reserve(kSize);
    // Gets more room than the input, because each lone LF or CR grows by one byte.
    expected.reserve(kSize + kSize / 8);
    input += header;
    expected += "From: a@x.example\r\nSubject: big\r\n\r\n";
    // Chosen by the line number modulo 5. No line is empty, so a lone CR is never directly
    // followed by an LF and each round adds exactly one line end to the expected text.
    const char *const kEnds[] = {"\n", "\r\n", "\r", "\n", "\n"};
    std::size_t lines = 0;
    char line[64] = "Bcc: line ";  // every seventh line keeps the "Bcc: " of body text
    while (input.size() < kSize) {
        // The prefix "Bcc: line " is 10 characters long, so the number is written right behind it.
        // to_chars adds no NUL, and the pointer it returns is what marks the end of the text.
        char *end = std::to_chars(line + 10, line + sizeof line, lines).ptr;
        const std::string_view text(line + (lines % 7 == 0 ? 0 : 5), end);
        input.append(text).append(kEnds[lines % 5]);
        expected.append(text).append("\r\n");
        ++lines;
    }
    input += "last line without a break";
    expected += "last line without a break\r\n";

    PreparedMessage out;
    std::string error;
    ASSERT_TRUE(PrepareMessage(input, true, &out, &error)) << error;
    EXPECT_EQ(out.bccFieldsRemoved, 1u);
    // Has to hold before the comparison below: std::mismatch is given no end for the expected text
    // and would read past it if the output were longer.
    ASSERT_EQ(out.text.size(), expected.size());
    // Compared as a plain condition, so that a failure prints one offset and not two texts of 64
    // MiB each.
    EXPECT_TRUE(out.text == expected)
        << "first difference at offset "
        << std::mismatch(out.text.begin(), out.text.end(), expected.begin()).first - out.text.begin();
    // Taken from the line-end count, not from doubling the input.
    EXPECT_LE(out.text.capacity(), expected.size() + 64);
}

}  // namespace
