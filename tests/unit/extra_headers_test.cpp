// Caller-given extra header lines: what is taken (and how it is written
// out), what is refused (and the text that tells the caller why), and that a
// taken block reads back whole with Python's email package.
#include "detail/extra_headers.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"

namespace {

using kivosmtp::detail::NormalizeExtraHeaders;

// Feeds header text to NormalizeExtraHeaders and compares the verdict, the rewritten block and the
// error text with exact strings. Two tables drive most of it: blocks that must come back with CRLF
// line ends, and blocks that must be refused with a reason naming the line, which At and Own put
// together from shared constants. A last test sets a rewritten block into a message and has Python
// parse it. Line makes input for the length limit: its prefix is 8 octets, so Line(998) adds 990
// letters, line end not counted.
std::string Line(std::size_t octets) { return "X-Long: " + std::string(octets - 8, 'a'); }

// The input is a plain pointer so that a row can pass NULL. It does not own its text, so a string
// whose c_str() goes in here must outlive the table.
struct TakenCase {
    const char *label;
    const char *text;
    std::string expected;
};

// Covers accepted input. A non-empty block comes back with CRLF after each line, whichever line
// end the line had, and with one added when the last line had none; NULL and an empty text both
// give an empty block.
TEST(NormalizeExtraHeaders, TakesValidBlocksWithCrlfLineEnds) {
    // These three strings need names because the table keeps their c_str() pointers; temporaries
    // would be gone before the loop reads them. The three inputs differ only in their line end,
    // and 998 octets pass with any of them, since the limit counts the line without its CR and LF.
    const std::string line998 = Line(998);
    const std::string crlf998 = line998 + "\r\n";
    const std::string lf998 = line998 + "\n";
    // Each row gives a label for failure output, the input, and the exact block expected. Folds
    // stay as they are: the indent, space or tab, is kept and only the line end before it is
    // rewritten, so a value on three lines is still on three lines afterwards.
    const std::vector<TakenCase> cases = {
        {"NULL", nullptr, ""},
        {"empty", "", ""},
        {"LF line ends", "Reply-To: <r@example.org>\nX-Tag: one\n",
         "Reply-To: <r@example.org>\r\nX-Tag: one\r\n"},
        {"CRLF line ends", "Reply-To: <r@example.org>\r\nX-Tag: one\r\n",
         "Reply-To: <r@example.org>\r\nX-Tag: one\r\n"},
        {"mixed line ends", "X-A: 1\r\nX-B: 2\nX-C: 3\r\n", "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n"},
        {"last line without a line end", "X-A: 1\r\nX-B: 2", "X-A: 1\r\nX-B: 2\r\n"},
        {"one line without a line end", "X-A: 1", "X-A: 1\r\n"},
        {"folded value, space and tab", "References: <a@example.org>\n <b@example.org>\n\t<c@example.org>\n",
         "References: <a@example.org>\r\n <b@example.org>\r\n\t<c@example.org>\r\n"},
        {"folded last line without a line end", "X-A: one\r\n two", "X-A: one\r\n two\r\n"},
        // Indented, so part of X-A's value and not a field of its own.
        {"continuation that looks like a field", "X-A: 1\n From: eve@example.org\n",
         "X-A: 1\r\n From: eve@example.org\r\n"},
        {"empty value", "X-Empty:\n", "X-Empty:\r\n"},
        {"value of printable ASCII and tab", "X-A: a\tb ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}\n",
         "X-A: a\tb ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}\r\n"},
        {"field names the library leaves to the caller",
         "In-Reply-To: <m1@example.org>\nList-Unsubscribe: <mailto:u@example.org>\nContent-Language: en\n"
         "Resent-From: <r@example.org>\n",
         "In-Reply-To: <m1@example.org>\r\nList-Unsubscribe: <mailto:u@example.org>\r\n"
         "Content-Language: en\r\nResent-From: <r@example.org>\r\n"},
        // Names that share a start or an end with a refused one.
        {"names near refused ones",
         "X-From: 1\nFromage: 2\nTo-Do: 3\nC: 4\nContent-Typed: 5\nMessage-IDs: 6\n",
         "X-From: 1\r\nFromage: 2\r\nTo-Do: 3\r\nC: 4\r\nContent-Typed: 5\r\nMessage-IDs: 6\r\n"},
        {"name of every printable byte but ':'", "!\"#$%&'()*+,-./09;<=>?@AZ[\\]^_`az{|}~: v\n",
         "!\"#$%&'()*+,-./09;<=>?@AZ[\\]^_`az{|}~: v\r\n"},
        {"998 octets and CRLF", crlf998.c_str(), crlf998},
        {"998 octets and LF", lf998.c_str(), crlf998},
        {"998 octets without a line end", line998.c_str(), crlf998},
    };
    for (const TakenCase &c : cases) {
        // Starts with text so that the NULL and empty rows prove the output is replaced. If the
        // function returned early without writing, "stale" would remain and the comparison with ""
        // would fail.
        std::string out = "stale";
        // Success must leave the caller's error string alone, which the last check in the loop
        // compares against this marker.
        std::string error = "untouched";
        EXPECT_TRUE(NormalizeExtraHeaders(c.text, &out, &error)) << c.label << ": " << error;
        EXPECT_EQ(out, c.expected) << c.label;
        EXPECT_EQ(error, "untouched") << c.label;
    }
}

// Holds the complete error text and not a fragment, so a change of wording in the library has to
// be matched here.
struct RefusedCase {
    const char *label;
    const char *text;
    std::string error;
};

// The reasons, each given whole once; a case names the line it expects.
const std::string kInRequest = "set it in the request instead";
// Also expected for a line with white space and no colon at all, such as "just some text": the
// space is reported before the missing ':' is.
const std::string kNameSpace =
    "the field name holds white space; a field name is printable ASCII up to ':', as in \"X-Tag: value\"";
// Has no subject of its own because At puts the line number in front. The same text serves for a
// CR in a name, in a value or at the end of the block.
const std::string kBareCr =
    "holds a CR that is not part of a CRLF line end, which would split the line; remove it "
    "(end lines with CRLF or LF)";
// This and the next two are tails, joined to a phrase that names the offending byte, hence the
// leading semicolon.
const std::string kNameOnly = "; field names are printable ASCII only";
const std::string kValueOnly = "; header values are printable ASCII, space and tab only";
const std::string kEncode = "; write non-ASCII text as RFC 2047 encoded words (=?UTF-8?B?...?=)";
const std::string kEmpty = "is empty, which would end the header section early; remove it";
const std::string kContinuationFirst =
    "starts with white space, as a folded continuation line, but no field comes before it; "
    "begin with \"Name: value\"";
// Begins with a space because it follows a number, as in "is 999" + kFold.
const std::string kFold =
    " octets long, over the limit of 998 (RFC 5322 2.1.1); fold the value onto continuation lines that start "
    "with a space";

std::string At(int line, const std::string &reason) {
    return "extra header line " + std::to_string(line) + ": " + reason;
}
// The name is quoted as the caller spelled it, so "tO" is reported as "tO", while the match
// against the library's own fields ignores case.
std::string Own(int line, const std::string &name, const std::string &advice) {
    return At(line, "\"" + name + "\" is written by the library; " + advice);
}

// Covers refused input. Each row has one fault that decides the message, and the expected text
// pins down both the line number and which reason wins when more than one could apply.
TEST(NormalizeExtraHeaders, RefusesAndSaysWhichLineAndWhy) {
    // Holds 1001 bytes with its CRLF, yet the expected message says 999, so the reported length
    // leaves out the line end too.
    const std::string line999 = Line(999) + "\r\n";
    // Puts the long line second and without a line end, to show that the length is checked per
    // line and on an unfinished last line as well.
    const std::string secondLong = "X-A: 1\n" + Line(1200);
    // The first row spells its message out in full, which checks At and Own themselves; later rows
    // may then rely on them. Some rows fix precedence: "X-A\r: 1" is reported as a bare CR and not
    // as control byte 0x0D, and a lone CR on the last line is a bare CR and not an empty line. For
    // a two-byte UTF-8 character the first byte is named, so C3 A9 gives 0xC3.
    const std::vector<RefusedCase> cases = {
        // Fields the builder writes itself, in several spellings.
        {"From", "X-A: 1\nFrom: eve@example.org\n",
         "extra header line 2: \"From\" is written by the library; set it in the request instead"},
        {"FROM", "FROM: eve@example.org", Own(1, "FROM", kInRequest)},
        {"sender", "sender: eve@example.org",
         Own(1, "sender", "the sender comes from the request's From; leave it out")},
        {"tO", "tO: eve@example.org", Own(1, "tO", kInRequest)},
        {"cc", "cc: eve@example.org", Own(1, "cc", kInRequest)},
        {"BCC", "BCC: eve@example.org", Own(1, "BCC", kInRequest)},
        {"Date", "Date: Mon, 1 Jan 2024 00:00:00 +0000", Own(1, "Date", "leave it out")},
        {"subject after a folded field", "X-A: 1\n 2\nSUBJECT: s\n", Own(3, "SUBJECT", kInRequest)},
        {"Message-Id", "Message-Id: <x@example.org>", Own(1, "Message-Id", "leave it out")},
        {"mime-version", "mime-version: 1.0", Own(1, "mime-version", "leave it out")},
        {"content-TYPE", "content-TYPE: text/html",
         Own(1, "content-TYPE", "set it through the request's szBodyHeader or szContentType instead")},
        {"Content-Transfer-Encoding", "Content-Transfer-Encoding: 8bit",
         Own(1, "Content-Transfer-Encoding", "set it through the request's szBodyHeader instead")},
        {"refused name without a value", "To:", Own(1, "To", kInRequest)},

        // Field names that are not field names.
        {"space inside the name", "X A: 1", At(1, kNameSpace)},
        {"space before the colon", "X-A : 1", At(1, kNameSpace)},
        {"tab before the colon", "X-A\t: 1", At(1, kNameSpace)},
        {"colon first", "X-A: 1\r\n: value\r\n",
         At(2, "starts with ':', so the field name is missing; write \"Name: value\"")},
        {"no colon, words", "just some text", At(1, kNameSpace)},
        {"no colon, one word", "X-A: 1\nNoColon\n",
         At(2, "has no ':' after the field name; write \"Name: value\"")},
        {"non-ASCII name", "X-Caf\xc3\xa9: 1",
         At(1, "the field name holds the non-ASCII byte 0xC3" + kNameOnly)},
        {"control byte in the name", "X-\x01: 1",
         At(1, "the field name holds the control byte 0x01" + kNameOnly)},
        {"DEL in the name", "X-\x7f: 1", At(1, "the field name holds the control byte 0x7F" + kNameOnly)},

        // Bytes a value may not hold.
        {"bare CR: a Bcc smuggled in", "X-A: 1\rBcc: victim@example.com", At(1, kBareCr)},
        {"CR CR LF", "X-A: 1\r\nX-B: 2\r\r\n", At(2, kBareCr)},
        {"CR at the very end", "X-A: 1\r", At(1, kBareCr)},
        {"bare CR in the name", "X-A\r: 1", At(1, kBareCr)},
        {"lone CR as a last line", "X-A: 1\n\r", At(2, kBareCr)},
        {"escape sequence", "X-A: \x1b[31mred", At(1, "holds the control byte 0x1B" + kValueOnly)},
        {"DEL in the value", "X-A: 1\nX-B: a\x7f", At(2, "holds the control byte 0x7F" + kValueOnly)},
        {"vertical tab in a folded line", "X-A: 1\n \x0b", At(2, "holds the control byte 0x0B" + kValueOnly)},
        {"UTF-8 value", "X-A: caf\xc3\xa9", At(1, "holds the non-ASCII byte 0xC3" + kEncode)},
        {"0xFF in a folded line", "X-A: 1\n\t\xff", At(2, "holds the non-ASCII byte 0xFF" + kEncode)},

        // Lines that would break the header section.
        {"empty line in the middle", "X-A: 1\r\n\r\nX-B: 2\r\n", At(2, kEmpty)},
        {"empty LF line at the end", "X-A: 1\nX-B: 2\n\n", At(3, kEmpty)},
        {"only a line end", "\r\n", At(1, kEmpty)},
        {"continuation first", " folded", At(1, kContinuationFirst)},
        {"tab-indented field first", "\tX-A: 1\nX-B: 2", At(1, kContinuationFirst)},
        {"white space only", "X-A: 1\n \t\nX-B: 2",
         At(2,
            "holds only white space, which readers may take for the end of the header section; remove it or "
            "put text after the indent")},
        {"999 octets", line999.c_str(), At(1, "is 999" + kFold)},
        {"1200 octets on the second line", secondLong.c_str(), At(2, "is 1200" + kFold)},
    };
    for (const RefusedCase &c : cases) {
        std::string out = "untouched";
        // Starts empty, so a refusal that gives no reason fails the comparison below.
        std::string error;
        EXPECT_FALSE(NormalizeExtraHeaders(c.text, &out, &error)) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        // Nothing of a refused block is handed out, not even its good lines.
        EXPECT_EQ(out, "untouched") << c.label;
    }
}

// Both output pointers are optional. The verdict must be the same without them, and an error text
// must still be written when only the block's pointer is null.
TEST(NormalizeExtraHeaders, ChecksWithoutOutputOrErrorText) {
    EXPECT_TRUE(NormalizeExtraHeaders("X-A: 1\n", nullptr, nullptr));
    EXPECT_FALSE(NormalizeExtraHeaders("X-A: 1\rBcc: victim@example.com", nullptr, nullptr));
    std::string error;
    EXPECT_FALSE(NormalizeExtraHeaders("From: x", nullptr, &error));
    EXPECT_EQ(error, "extra header line 1: \"From\" is written by the library; " + kInRequest);
}

// Prints each header as Python's email package reads it ("H name: value"),
// then every defect it found ("D ..."), then the body ("B" and its repr).
constexpr const char *kReadHeaders = R"(
import email, email.policy, sys
with open(sys.argv[1], "rb") as f:
    message = email.message_from_bytes(f.read(), policy=email.policy.default)
for name, value in message.items():
    print("H %s: %s" % (name, value))
    for d in getattr(value, "defects", ()):
        print("D %s: %s" % (name, type(d).__name__))
for part in message.walk():
    for d in part.defects:
        print("D message: %s" % type(d).__name__)
print("B %r" % message.get_payload())
)";

// The block mixes LF and CRLF, folds with a space and with a tab, and leaves its last line open,
// so the rewriting has work to do before Python sees the result.
TEST(NormalizeExtraHeaders, BlockReadsBackWithPythonEmail) {
    const char *block =
        "Reply-To: Help Desk <help@example.org>\n"
        "In-Reply-To: <m1.x@example.org>\n"
        "References: <m0.x@example.org>\n"
        " <m1.x@example.org>\n"
        "X-Ticket: 4711\r\n"
        "List-Unsubscribe: <mailto:unsubscribe@example.org>\n"
        "X-Folded:\tfirst\n"
        "\tsecond";
    std::string normalised;
    std::string error;
    // Stops the test on a refusal, since the message built next would lack the block that the
    // expected output lists.
    ASSERT_TRUE(NormalizeExtraHeaders(block, &normalised, &error)) << error;
    // Relies on the block ending in CRLF: the "\r\n" that follows then forms the empty line that
    // ends the headers. Without that final CRLF it would merely finish the X-Folded line, and
    // "body" would be read as part of the header section.
    const std::string message = "From: a@b\r\nTo: c@d\r\nSubject: s\r\n" + normalised + "\r\nbody\r\n";

    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    std::string output;
    // With -c, Python takes the script from the next argument, and the path after it becomes
    // sys.argv[1]. The interpreter is named by absolute path, so the test needs Python at that
    // place.
    const int status =
        kivotest::RunCommand({"/usr/bin/python3", "-c", kReadHeaders, dir.File("message.eml")}, &output);
    // On failure the output is shown, and the comparison below is skipped. That comparison is
    // exact, so any "D" line for a defect fails it as well. The tab after "X-Folded:" is absent
    // from the expected value because the parser strips white space before a value.
    ASSERT_EQ(status, 0) << output;
    // The parser unfolds folded values: the CRLF goes, the indent stays.
    EXPECT_EQ(output,
              "H From: a@b\n"
              "H To: c@d\n"
              "H Subject: s\n"
              "H Reply-To: Help Desk <help@example.org>\n"
              "H In-Reply-To: <m1.x@example.org>\n"
              "H References: <m0.x@example.org> <m1.x@example.org>\n"
              "H X-Ticket: 4711\n"
              "H List-Unsubscribe: <mailto:unsubscribe@example.org>\n"
              "H X-Folded: first\tsecond\n"
              "B 'body\\r\\n'\n")
        << message;
}

}  // namespace
