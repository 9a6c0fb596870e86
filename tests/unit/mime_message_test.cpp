// The MIME builder: messages the library lays out from an HTML body and
// parts, compared whole against golden texts, and read back part by part by
// two real readers (Python's email package and Perl's MIME-tools).
#include "detail/mime_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compose_support.h"
#include "detail/last_error.h"
#include "detail/message_stream.h"
#include "detail/raii.h"
#include "detail/send_settings.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/message_bytes.h"
#include "support/process.h"

namespace {

using composetest::Request;
using kivosmtp::detail::BccHeader;
using kivosmtp::detail::CurrentOutcome;
using kivosmtp::detail::ErrorKind;
using kivosmtp::detail::MimeSeam;
using kivosmtp::detail::Outcome;
using kivosmtp::detail::SendSettings;
namespace mime = kivosmtp::detail::mime;

// Zeroes the fields and fills in `size`, which ReadOptions uses to tell how many of them the
// caller's struct has. A zero size would not cover htmlBody or parts.
KIVOSMTP_OPTIONS Options() {
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    return options;
}

// `bytes` must outlive the part.
KIVOSMTP_PART Memory(const std::string &bytes, const char *name, const char *type = nullptr) {
    // Zeroing leaves path NULL, and ReadOptions refuses a part that has both a path and data. It
    // also leaves isInline at 0 and contentId NULL, so the part is a plain attachment until a test
    // sets them.
    KIVOSMTP_PART part{};
    // The part keeps bare pointers into `bytes` and `name` and copies nothing, so the name has to
    // live as long as the bytes do.
    part.data = bytes.data();
    part.length = bytes.size();
    part.fileName = name;
    part.contentType = type;
    return part;
}
// A temporary string picks this deleted overload, so the call fails to compile instead of leaving
// part.data pointing at freed bytes. A string literal passed as the bytes is refused too, since it
// would first become a temporary std::string.
KIVOSMTP_PART Memory(std::string &&, const char *, const char * = nullptr) = delete;

// Gives neither data nor a file name. The tests expect the name to come from the last component of
// the path, so a part made from <dir>/data.bin is read back as "data.bin". `path` must outlive the
// part.
KIVOSMTP_PART File(const std::string &path, const char *type = nullptr) {
    KIVOSMTP_PART part{};
    part.path = path.c_str();
    part.contentType = type;
    return part;
}
// Refuses a temporary path for the same reason as Memory does. Tests therefore keep each path in a
// named string before making the part.
KIVOSMTP_PART File(std::string &&, const char * = nullptr) = delete;

// Boundaries b1, b2, ... and a fixed Date and Message-Id.
struct FixedSeam {
    MimeSeam seam;
    // Counts the boundaries drawn from this object. Two messages that are to be compared byte for
    // byte each need a fresh FixedSeam, so that both start at b1.
    int next = 0;
    FixedSeam() {
        seam.date = "Wed, 23 Dec 2026 10:00:00 +0000";
        seam.messageId = "<fixed.1@example.com>";
        // The lambda holds `this`, so the object must stay where it was built: a copy's seam would
        // still advance the counter of the first object. The numbers follow the order of the
        // draws, which makes that order visible in the golden texts.
        seam.boundary = [this] { return "b" + std::to_string(++next); };
    }
};

// What one composition left behind. `text` is empty both when the options were refused and when
// the building failed; `kind` and `error` then tell why.
struct Composed {
    std::optional<std::string> text;
    ErrorKind kind = ErrorKind::None;
    std::string error;
};

// The options read as a send reads them, then the message the SMTP route
// (Bcc left out) or an HTTPS route (kept) composes.
Composed Compose(const KIVOSMTP &request, const KIVOSMTP_OPTIONS &options, const MimeSeam *seam = nullptr,
                 BccHeader bcc = BccHeader::Omit) {
    // The outcome and the error text outlive a call, so both are cleared first. Otherwise a test
    // that composes several messages could report the failure of an earlier one.
    CurrentOutcome() = Outcome();
    kivosmtp::detail::gszLastError[0] = '\0';
    Composed out;
    SendSettings settings;
    if (kivosmtp::detail::ReadOptions(&options, &settings)) {
        // Only an expectation: if the options did not call for the MIME builder, the test is
        // marked failed but the message is still composed, so the later comparisons show more
        // detail.
        EXPECT_TRUE(kivosmtp::detail::UsesMimeBuilder(settings));
        // The seam is set on the settings directly, past the public options struct. With a null
        // seam the library picks the boundaries itself. Only the pointer is stored, so the seam
        // has to live until the build is done.
        settings.mimeSeam = seam;
        // The result is a malloc'ed C string owned by the caller, hence the copy and the
        // std::free. The copy ends at the first NUL; parts that hold NUL bytes do not cut it
        // short, because they travel as base64.
        if (char *text = kivosmtp::detail::BuildMimeMessage(&request, bcc, settings)) {
            out.text = text;
            std::free(text);
        }
    }
    // Read after both steps, so that they cover a refusal by ReadOptions as well as a failed
    // build.
    out.kind = CurrentOutcome().kind;
    out.error = kivosmtp::detail::gszLastError;
    return out;
}

// Writes the message to a temporary file, runs the Python reader on it and returns the JSON report
// it prints. The directory object lives to the end of the function, so the file is still there
// while the reader runs.
nlohmann::json ReadWithPython(const std::string &message) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    std::string out;
    const int status = kivotest::RunCommand(
        {"/usr/bin/python3", kivotest::SourcePath("tests/peers/mime_parts.py"), dir.File("message.eml")},
        &out);
    EXPECT_EQ(status, 0) << out;
    // The last argument turns parse exceptions off: output that is not JSON gives a discarded
    // value, which the next line reports together with the raw output.
    const nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << out;
    // An empty object stands in for an unreadable report, because value() throws on a discarded
    // value but gives its default on an object without the key.
    return report.is_discarded() ? nlohmann::json::object() : report;
}

using kivotest::Hex;

// The reader's second opinion: Perl's MIME-tools. One line per leaf part:
// its type, the file name it would save the part as, and the decoded
// bytes, the last two as hex; then the parser's error count.
constexpr const char *kMimeToolsReader = R"PERL(
use strict; use warnings; use Encode qw(encode);
use MIME::Parser; use MIME::Words qw(decode_mimewords);
my $parser = MIME::Parser->new; $parser->output_to_core(1); $parser->tmp_to_core(1);
open my $in, '<', $ARGV[0] or die "open: $!";
my $entity = $parser->parse($in);
for my $part ($entity->parts_DFS) {
    next if $part->parts;
    my $name = $part->head->recommended_filename // '';
    $name = encode('UTF-8', $name) if utf8::is_utf8($name);
    my $body = $part->bodyhandle ? $part->bodyhandle->as_string : '';
    print 'leaf=', $part->mime_type, ' ', unpack('H*', $name), ' ', unpack('H*', $body), "\n";
}
print 'errors=', scalar(my @e = $parser->results->errors), "\n";
)PERL";

// One leaf as the Perl script prints it. Name and body stay in hex, so that spaces, line breaks or
// NUL bytes in them cannot upset the line format that is parsed below.
struct PerlLeaf {
    std::string type, nameHex, bodyHex;
};

// Returns the leaves in message order and puts the parser's error count, as text, into `errors`.
// If the script dies before its last line, `errors` keeps what the caller put there; an empty
// string then fails the comparison with "0".
std::vector<PerlLeaf> ReadWithMimeTools(const std::string &message, std::string *errors) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    std::string out;
    const int status =
        kivotest::RunCommand({"/usr/bin/perl", "-e", kMimeToolsReader, dir.File("message.eml")}, &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<PerlLeaf> leaves;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("errors=", 0) == 0) *errors = line.substr(7);
        // Skips the errors line and anything else the command may have printed between the leaves.
        if (line.rfind("leaf=", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        PerlLeaf leaf;
        fields >> leaf.type;
        // An empty name or body leaves its field empty: read by position.
        std::string rest;
        // `rest` starts with the blank after the type. For "leaf=text/plain 612e 78" it is " 612e
        // 78".
        std::getline(fields, rest);
        // The search starts at 1 to step over that leading blank. In " 612e 78" the gap is at 5,
        // which gives the name "612e" and the body "78". With an empty name, "  78" has its gap at
        // 1, so the name has length 0 and the body is still "78". Reading with >> would have taken
        // "78" for the name.
        const std::size_t gap = rest.find(' ', 1);
        leaf.nameHex = rest.substr(1, gap - 1);
        leaf.bodyHex = gap == std::string::npos ? "" : rest.substr(gap + 1);
        leaves.push_back(leaf);
    }
    return leaves;
}

// Caller text as the builder sends it: every line end CRLF.
std::string Crlf(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Adds a CR only where the LF has none yet, so "a\nb\r\n" becomes "a\r\nb\r\n" and text
        // that already has CRLF ends comes back unchanged.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string FromHex(const std::string &hex) {
    std::string out;
    // Takes two digits at a time, so "612e" gives "a.". Writing the bound as i + 1 also keeps an
    // empty string from entering the loop, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Text with every CRLF made LF.
std::string Lines(const std::string &text) {
    // Only a CR directly before an LF is dropped; a lone CR stays, so a stray one in a reader's
    // output still shows up as a difference.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// A leaf as both readers should return it: the type without parameters, the bytes after the
// transfer encoding is undone, and the file name in UTF-8.
struct ExpectedLeaf {
    std::string type;
    std::string bytes;
    std::string fileName;  // empty: none
};

// Both readers see the structure `shape` with exactly these leaves, and
// find nothing wrong. The one header defect Python reports by design is
// an encoded word inside the quoted name= (the form old readers need):
// allowed only there.
void ExpectReadBack(const std::string &message, const std::string &shape,
                    const std::vector<ExpectedLeaf> &want, const std::string &label) {
    // Python's view is checked first, with the structure and the defects, then Perl's view of the
    // same leaves. The ASSERTs leave only this function, so a caller's loop goes on to its next
    // case.
    const nlohmann::json python = ReadWithPython(message);
    EXPECT_EQ(python.value("shape", ""), shape) << label;
    EXPECT_EQ(python["defects"], nlohmann::json::array()) << label;
    // Header defects are looked at one by one, unlike the body defects above, which must be an
    // empty list. Only the two messages that an encoded word within a quoted name gives rise to
    // are let through.
    for (const auto &defect : python["header_defects"]) {
        const std::string text = defect.get<std::string>();
        EXPECT_TRUE(text.find("Content-Type: encoded word inside quoted string") != std::string::npos ||
                    text.find("Content-Type: missing trailing whitespace after encoded-word") !=
                        std::string::npos)
            << label << ": " << text;
    }
    // 78 characters is the line length the mail standards recommend. The default of 9999, like the
    // -1 for bare_lf below, makes a report that lacks the key fail instead of pass.
    EXPECT_LE(python.value("longest_line", 9999), 78) << label;
    EXPECT_EQ(python.value("bare_lf", -1), 0) << label;
    const auto &leaves = python["leaves"];
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(leaves.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(leaves[i].value("type", ""), want[i].type) << label << " leaf " << i;
        EXPECT_EQ(leaves[i].value("hex", ""), Hex(want[i].bytes)) << label << " leaf " << i;
        EXPECT_EQ(leaves[i].value("filename", ""), want[i].fileName) << label << " leaf " << i;
        // The builder writes a file name twice, once in the Content-Type and once in the
        // Content-Disposition, and the two are encoded differently. So both have to come back as
        // the same name.
        if (!want[i].fileName.empty()) {
            EXPECT_EQ(leaves[i].value("name", ""), want[i].fileName) << label;
        }
    }

    std::string errors;
    const std::vector<PerlLeaf> perl = ReadWithMimeTools(message, &errors);
    // Compared as text: it fails on a count other than 0 and also on the empty string left when
    // the script printed no count.
    EXPECT_EQ(errors, "0") << label;
    ASSERT_EQ(perl.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(perl[i].type, want[i].type) << label << " leaf " << i;
        // MIME-tools hands the last line of a text part back with LF: the
        // text parts are compared by their lines.
        const bool text = want[i].type.rfind("text/", 0) == 0;
        // Text parts are compared with CRLF reduced to LF on both sides, so this check cannot tell
        // the two line ends apart; the exact bytes of text parts rest on the Python check above.
        // Other types are compared as hex, byte for byte.
        EXPECT_EQ(text ? Lines(FromHex(perl[i].bodyHex)) : perl[i].bodyHex,
                  text ? Lines(want[i].bytes) : Hex(want[i].bytes))
            << label << " leaf " << i;
        // With no expected name the hex is empty too, so this also proves that MIME-tools
        // recommends no file name for the body parts.
        EXPECT_EQ(perl[i].nameHex, Hex(want[i].fileName)) << label << " leaf " << i;
    }
}

class MimeMessageTest : public ::testing::Test {
protected:
    // Each test starts from the same simple request. The body has bare LF line ends and a final
    // newline on purpose: the expected messages show them turned into CRLF.
    MimeMessageTest() {
        request_.Simple();
        Request::Set(request_.r.szSubject, "Report");
        Request::Set(request_.r.szBody, "Hello,\nthe report.\n");
    }
    Request request_;
    // Collects the log lines while the test runs, so that a test can look for the line written
    // when options are refused.
    kivotest::LogCapture logs_;
};

// ---- golden whole messages ----

TEST_F(MimeMessageTest, GoldenTextAndHtml) {
    KIVOSMTP_OPTIONS options = Options();
    options.htmlBody = "<p>Hello,<br>the report.</p>\n";
    FixedSeam fixed;
    const Composed composed = Compose(request_.r, options, &fixed.seam);
    ASSERT_TRUE(composed.text) << composed.error;
    // The plain text comes first because readers take the last alternative they can show as the
    // preferred one. Both bodies end with a line break of their own, and the CRLF before a
    // delimiter belongs to the delimiter, hence the empty line before each "--b1".
    EXPECT_EQ(*composed.text,
              "Date: Wed, 23 Dec 2026 10:00:00 +0000\r\n"
              "From: <alice@example.com>\r\n"
              "To: <bob@example.org>\r\n"
              "Message-Id: <fixed.1@example.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Subject: Report\r\n"
              "Content-Type: multipart/alternative;\r\n"
              " boundary=\"b1\"\r\n"
              "\r\n"
              "--b1\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Hello,\r\nthe report.\r\n"
              "\r\n"
              "--b1\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "<p>Hello,<br>the report.</p>\r\n"
              "\r\n"
              "--b1--\r\n");
}

// The deepest nesting in these golden texts: the HTML and its image form a multipart/related,
// which is the second choice of a multipart/alternative, which in turn is the first part of a
// multipart/mixed with the attachment.
TEST_F(MimeMessageTest, GoldenHtmlWithInlineImageAndAttachment) {
    Request::Set(request_.r.szBody, "Caf\xc3\xa9 ready");
    request_.Set(request_.r.pBcc, {{std::nullopt, "hidden@example.org"}});
    // The length is given because the bytes end in two NULs, which a plain C string would lose.
    // The 10 bytes make the 16 base64 characters "iVBORw0KGgoAAA==" in the expected text.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    // Has CRLF line ends and one non-ASCII letter, so it can go as quoted-printable: only the two
    // bytes of the letter are escaped, as =C3=A9.
    const std::string csv = "a,b\r\nl\xc3\xa9,2\r\n";
    KIVOSMTP_PART parts[2] = {Memory(png, "logo.png", "image/png"),
                              Memory(csv, "r\xc3\xa9sum\xc3\xa9.csv", "text/csv")};
    parts[0].isInline = 1;
    // The id is given with its angle brackets here and without them in the structure test. The
    // cid: link in the HTML names it without brackets.
    parts[0].contentId = "<logo@example.com>";
    KIVOSMTP_OPTIONS options = Options();
    options.htmlBody = "<img src=\"cid:logo@example.com\">";
    options.parts = parts;
    options.partCount = 2;
    FixedSeam fixed;
    // An HTTPS route keeps the Bcc header.
    const Composed composed = Compose(request_.r, options, &fixed.seam, BccHeader::Include);
    ASSERT_TRUE(composed.text) << composed.error;
    // Boundaries are drawn from the inside out: b1 for related, b2 for alternative, b3 for mixed.
    // The attachment's non-ASCII name appears in two forms, an encoded word in name= and the
    // percent-encoded filename*=, while the plain ASCII logo.png is simply quoted.
    EXPECT_EQ(*composed.text,
              "Date: Wed, 23 Dec 2026 10:00:00 +0000\r\n"
              "From: <alice@example.com>\r\n"
              "To: <bob@example.org>\r\n"
              "Bcc: <hidden@example.org>\r\n"
              "Message-Id: <fixed.1@example.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Subject: Report\r\n"
              "Content-Type: multipart/mixed;\r\n"
              " boundary=\"b3\"\r\n"
              "\r\n"
              "--b3\r\n"
              "Content-Type: multipart/alternative;\r\n"
              " boundary=\"b2\"\r\n"
              "\r\n"
              "--b2\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Caf=C3=A9 ready\r\n"
              "--b2\r\n"
              "Content-Type: multipart/related; type=\"text/html\";\r\n"
              " boundary=\"b1\"\r\n"
              "\r\n"
              "--b1\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "<img src=\"cid:logo@example.com\">\r\n"
              "--b1\r\n"
              "Content-Type: image/png;\r\n"
              " name=\"logo.png\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: inline;\r\n"
              " filename=\"logo.png\"\r\n"
              "Content-ID: <logo@example.com>\r\n"
              "\r\n"
              "iVBORw0KGgoAAA==\r\n"
              "--b1--\r\n"
              "\r\n"
              "--b2--\r\n"
              "\r\n"
              "--b3\r\n"
              "Content-Type: text/csv;\r\n"
              " name=\"=?UTF-8?B?csOpc3Vtw6kuY3N2?=\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "Content-Disposition: attachment;\r\n"
              " filename*=UTF-8''r%C3%A9sum%C3%A9.csv\r\n"
              "\r\n"
              "a,b\r\nl=C3=A9,2\r\n"
              "\r\n"
              "--b3--\r\n");
    // Over SMTP the same message leaves the Bcc header out.
    FixedSeam again;
    const Composed smtp = Compose(request_.r, options, &again.seam, BccHeader::Omit);
    ASSERT_TRUE(smtp.text);
    EXPECT_EQ(smtp.text->find("Bcc:"), std::string::npos);
}

// ---- structures, read back by two readers ----

TEST_F(MimeMessageTest, StructuresReadBackPartByPart) {
    kivotest::TempDir dir;
    std::string binary;
    // 7919 is odd, so any 256 values of i in a row give each byte value once. The 3000 bytes
    // therefore hold NUL, CR, LF and the high bytes many times over.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    kivotest::WriteFile(dir.File("data.bin"), binary);
    kivotest::WriteFile(dir.File("empty.txt"), "");
    const std::string pdf = "%PDF-1.4\n\xe2\xe3\xcf\xd3\n";
    // The length of 16 is needed because of the NUL bytes in the middle.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Longer than the 998 characters a mail line may have, so the HTML made from it cannot go as
    // 7bit although it is pure ASCII.
    const std::string longLine(1500, 'x');
    const std::string lfText = "a\nb\n", crlfText = "caf\xc3\xa9\r\n";
    const std::string longHtml = "<p>" + longLine + "</p>";
    // The literal is split before "e" because a hex escape takes in as many hex digits as follow,
    // and \x9fe would be one number. The blank before the second line break checks that trailing
    // space survives the encoding, since mail transport may strip it.
    const std::string utf8Text =
        "Gr\xc3\xbc\xc3\x9f"
        "e\n\xf0\x9f\x98\x80 trailing space \nend";

    // One message and what both readers should find in it. A null `html` means no HTML body. The
    // parts and `html` only point at the strings above, which must outlive the list.
    struct Case {
        const char *label;
        const char *html;
        std::vector<KIVOSMTP_PART> parts;
        std::string body;
        std::string shape;
        std::vector<ExpectedLeaf> leaves;
    };
    // Used by two cases: with an HTML body the image belongs to multipart/related, without one it
    // has nothing to be shown in and is expected among the attachments.
    KIVOSMTP_PART inlinePng = Memory(png, "pic.png", "image/png");
    inlinePng.isInline = 1;
    inlinePng.contentId = "pic@example.com";
    // Named strings, because File() keeps only the pointer and refuses temporaries.
    const std::string binaryPath = dir.File("data.bin"), emptyPath = dir.File("empty.txt");
    const std::vector<Case> cases = {
        {"parts given, none in it", nullptr, {}, "plain\n", "text/plain", {{"text/plain", "plain\r\n", ""}}},
        {"text and html",
         "<b>x</b>",
         {},
         "x",
         "multipart/alternative(text/plain,text/html)",
         {{"text/plain", "x", ""}, {"text/html", "<b>x</b>", ""}}},
        {"8-bit and long lines go quoted-printable",
         longHtml.c_str(),
         {},
         utf8Text,
         "multipart/alternative(text/plain,text/html)",
         {{"text/plain", Crlf(utf8Text), ""}, {"text/html", longHtml, ""}}},
        {"file and memory attachments",
         nullptr,
         {File(binaryPath), Memory(pdf, "report.pdf", "application/pdf"), File(emptyPath, "text/plain")},
         "see files",
         "multipart/mixed(text/plain,application/octet-stream,application/pdf,text/plain)",
         {{"text/plain", "see files", ""},
          {"application/octet-stream", binary, "data.bin"},
          {"application/pdf", pdf, "report.pdf"},
          {"text/plain", "", "empty.txt"}}},
        {"html with an inline image and an attachment",
         "<img src=\"cid:pic@example.com\">",
         {inlinePng, Memory(pdf, "report.pdf", "application/pdf")},
         "see picture",
         "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png)),"
         "application/pdf)",
         {{"text/plain", "see picture", ""},
          {"text/html", "<img src=\"cid:pic@example.com\">", ""},
          {"image/png", png, "pic.png"},
          {"application/pdf", pdf, "report.pdf"}}},
        {"inline part without html goes with the attachments",
         nullptr,
         {inlinePng},
         "x",
         "multipart/mixed(text/plain,image/png)",
         {{"text/plain", "x", ""}, {"image/png", png, "pic.png"}}},
        {"text attachment with LF line ends stays byte for byte",
         nullptr,
         {Memory(lfText, "lf.txt", "text/plain"), Memory(crlfText, "crlf.txt", "text/plain")},
         "x",
         "multipart/mixed(text/plain,text/plain,text/plain)",
         {{"text/plain", "x", ""},
          {"text/plain", "a\nb\n", "lf.txt"},
          {"text/plain", "caf\xc3\xa9\r\n", "crlf.txt"}}},
    };
    for (const Case &c : cases) {
        Request::Set(request_.r.szBody, c.body);
        KIVOSMTP_OPTIONS options = Options();
        options.htmlBody = c.html;
        options.parts = c.parts.data();
        options.partCount = static_cast<int32_t>(c.parts.size());
        // data() of an empty vector may be null, which would mean that no parts were given at all.
        // A non-null pointer with a count of 0 still selects the MIME builder, and the first case
        // depends on that.
        if (options.parts == nullptr) {
            // Static, so that the pointer stays good after this block ends, when Compose reads the
            // options.
            static const KIVOSMTP_PART kNone{};
            options.parts = &kNone;  // given, with no entry
        }
        const Composed composed = Compose(request_.r, options);
        ASSERT_TRUE(composed.text) << c.label << ": " << composed.error;
        ExpectReadBack(*composed.text, c.shape, c.leaves, c.label);
    }
}

// Mixes empty attachments with filled ones, so that a part without content neither disappears nor
// shifts its neighbours: numbers 0, 4, 8, 12 and 16 are empty, and the others grow up to 19 * 97 =
// 1843 bytes.
TEST_F(MimeMessageTest, TwentyAttachmentsSomeEmpty) {
    std::vector<std::string> contents;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string bytes;
        if (i % 4 != 0)  // every fourth is empty
            for (int j = 0; j < i * 97; ++j) bytes += static_cast<char>((i + j * 31) & 0xff);
        contents.push_back(bytes);
        names.push_back("file" + std::to_string(i) + ".bin");
    }
    // Filled only after `contents` and `names` are complete. The parts point into those strings,
    // and a vector that grows moves its strings, which for short ones moves the characters as
    // well.
    std::vector<KIVOSMTP_PART> parts;
    std::vector<ExpectedLeaf> leaves = {{"text/plain", Crlf("Hello,\nthe report.\n"), ""}};
    std::string shape = "multipart/mixed(text/plain";
    for (int i = 0; i < 20; ++i) {
        parts.push_back(Memory(contents[i], names[i].c_str()));
        leaves.push_back({"application/octet-stream", contents[i], names[i]});
        shape += ",application/octet-stream";
    }
    shape += ")";
    KIVOSMTP_OPTIONS options = Options();
    options.parts = parts.data();
    options.partCount = 20;
    const Composed composed = Compose(request_.r, options);
    ASSERT_TRUE(composed.text) << composed.error;
    ExpectReadBack(*composed.text, shape, leaves, "twenty attachments");
}

// File names with the characters that break hand-written headers: quotes,
// backslashes, commas and semicolons, UTF-8 of 1 to 4 bytes (also where a
// 75-character encoded word is cut), and a name of 10,000 characters.
TEST_F(MimeMessageTest, FileNamesEveryReaderGetsBack) {
    std::string cutAtWord;
    // Each round adds characters of 1, 2, 3 and 4 bytes, 10 bytes in all and 400 in total. An
    // encoded word may not split a character, so the name makes the builder cut at places where
    // the byte limit falls inside one.
    for (int i = 0; i < 40; ++i) cutAtWord += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    std::string longName;
    // 2500 rounds of four characters make 10,000 characters in 12,500 bytes, so this long name
    // needs encoding, unlike the run of "x" in the list.
    for (int i = 0; i < 10000 / 4; ++i)
        longName +=
            "n\xc3\xa9"
            "e-";
    // The name of 25 quotes and 10 backslashes has 39 characters, but escaping doubles 35 of them
    // to give 74. With the 12 characters of the blank, filename= and the two quotes the line would
    // be 86 long, over the limit of 78 that ExpectReadBack checks.
    const std::vector<std::string> names = {
        "plain.txt",
        "say \"hi\".txt",
        std::string(25, '"') + std::string(10, '\\') + ".txt",  // too long once escaped
        "back\\slash.txt",
        "a, b; c=d.txt",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt",
        cutAtWord,
        std::string(10000, 'x') + ".txt",
        longName,
        "\"quoted\" and caf\xc3\xa9, too.txt",
    };
    const std::string bytes = "data";
    for (const std::string &name : names) {
        KIVOSMTP_PART part = Memory(bytes, name.c_str(), "application/octet-stream");
        KIVOSMTP_OPTIONS options = Options();
        options.parts = &part;
        options.partCount = 1;
        const Composed composed = Compose(request_.r, options);
        ASSERT_TRUE(composed.text) << name.substr(0, 40) << ": " << composed.error;
        ExpectReadBack(
            *composed.text, "multipart/mixed(text/plain,application/octet-stream)",
            {{"text/plain", Crlf("Hello,\nthe report.\n"), ""}, {"application/octet-stream", bytes, name}},
            name.substr(0, 40));
    }
}

// ---- boundaries and encodings ----

TEST_F(MimeMessageTest, BoundaryThatOccursInTheContentIsDrawnAgain) {
    // The second line of the body is exactly the delimiter line that the boundary "taken" would
    // produce, so a reader would end the part there.
    Request::Set(request_.r.szBody, "a line\n--taken\nmore\n");
    KIVOSMTP_OPTIONS options = Options();
    options.htmlBody = "<p>x</p>";
    MimeSeam seam;
    std::vector<std::string> candidates = {"taken", "fresh"};
    // Hands out the candidates in order and removes each one. The message has a single multipart,
    // so two draws are expected: "taken", which collides, and then "fresh". There is no third
    // candidate to give.
    seam.boundary = [&] {
        const std::string next = candidates.front();
        candidates.erase(candidates.begin());
        return next;
    };
    const Composed composed = Compose(request_.r, options, &seam);
    ASSERT_TRUE(composed.text) << composed.error;
    EXPECT_TRUE(candidates.empty()) << "the colliding candidate was not refused";
    EXPECT_NE(composed.text->find("boundary=\"fresh\""), std::string::npos);
    ExpectReadBack(*composed.text, "multipart/alternative(text/plain,text/html)",
                   {{"text/plain", "a line\r\n--taken\r\nmore\r\n", ""}, {"text/html", "<p>x</p>", ""}},
                   "collision");

    // Random boundaries: a new one every message and multipart.
    const Composed first = Compose(request_.r, options), second = Compose(request_.r, options);
    // Both were composed without a seam and from the same input, so only the library's own draw
    // can make their boundaries differ.
    ASSERT_TRUE(first.text && second.text);
    const auto boundaryOf = [](const std::string &text) {
        // 10 is the length of boundary=" with its quote, so the result is what stands between the
        // quotes.
        const std::size_t at = text.find("boundary=\"") + 10;
        return text.substr(at, text.find('"', at) - at);
    };
    EXPECT_EQ(boundaryOf(*first.text).size(), 34u);
    EXPECT_NE(boundaryOf(*first.text), boundaryOf(*second.text));
}

// The choice depends on the content and on whether its line ends may be changed. Body text may
// have LF turned into CRLF, while an attachment has to arrive byte for byte.
TEST(MimeEncodingTest, ChosenFromTheBytes) {
    using mime::Encoding;
    struct Case {
        std::string bytes;
        bool text;
        Encoding want;
    };
    // The 998 and 999 character rows sit on both sides of the longest line allowed in mail. The
    // accented text gives quoted-printable even as bytes, since its line ends are CRLF already. A
    // NUL or a lone CR forces base64.
    const std::vector<Case> cases = {
        {"ascii\r\nlines\r\n", false, Encoding::SevenBit},
        {"ascii\nLF only\n", true, Encoding::SevenBit},  // text: line ends become CRLF
        {"ascii\nLF only\n", false, Encoding::Base64},   // bytes: an LF must stay an LF
        {"caf\xc3\xa9\r\n", true, Encoding::QuotedPrintable},
        {"caf\xc3\xa9\r\n", false, Encoding::QuotedPrintable},
        {std::string(998, 'x'), true, Encoding::SevenBit},
        {std::string(999, 'x'), true, Encoding::QuotedPrintable},
        {std::string("nul\0byte", 8), false, Encoding::Base64},
        {"lone\rcr", false, Encoding::Base64},
        {"", false, Encoding::SevenBit},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mime::ChooseEncoding(c.bytes, c.text), c.want)
            << c.bytes.substr(0, 20) << " text=" << c.text;
}

// ---- options: refusals before anything is sent, and older callers ----

TEST_F(MimeMessageTest, UnusablePartsAreRefusedAsInput) {
    kivotest::TempDir dir;
    const std::string missing = dir.File("missing.pdf");
    const std::string data = "x";
    struct Case {
        const char *label;
        std::vector<KIVOSMTP_PART> parts;
        int32_t count;
        bool nullParts;
        const char *expected;
    };
    // All zero, so it has neither a path nor data. The parts below each start out valid and are
    // spoiled in one respect, so that each refusal has one cause.
    KIVOSMTP_PART neither{};
    KIVOSMTP_PART both = Memory(data, "x");
    both.path = "/etc/hostname";
    KIVOSMTP_PART badType = Memory(data, "x", "pdf");
    // Written into a header as it is, this name would end the line and start a Bcc header of its
    // own.
    KIVOSMTP_PART badName = Memory(data, "a\r\nBcc: evil@example.com");
    KIVOSMTP_PART badId = Memory(data, "x");
    badId.contentId = "a b";
    // The count is kept apart from the vector's size so that it can be wrong: -1 with one part
    // present, and 2 with no parts at all.
    const std::vector<Case> cases = {
        {"negative count", {Memory(data, "x")}, -1, false, "part count is negative"},
        {"count without parts", {}, 2, true, "parts is NULL"},
        {"neither path nor data", {neither}, 1, false, "neither a path nor data"},
        {"both path and data", {both}, 1, false, "both a path and data"},
        {"unreadable path", {File(missing)}, 1, false, "cannot read the file"},
        {"directory", {File(dir.path())}, 1, false, "cannot read the file"},
        {"content type", {badType}, 1, false, "content type"},
        {"line break in a name", {badName}, 1, false, "control character"},
        {"content id", {badId}, 1, false, "content id"},
    };
    for (const Case &c : cases) {
        KIVOSMTP_OPTIONS options = Options();
        options.parts = c.nullParts ? nullptr : c.parts.data();
        options.partCount = c.count;
        // Cleared for each case, otherwise the Input kind left by the case before would satisfy
        // the check below.
        CurrentOutcome() = Outcome();
        SendSettings settings;
        // The refusal has to come from reading the options, before a message is composed. That
        // includes the missing file and the directory, so ReadOptions already looks at the path.
        EXPECT_FALSE(kivosmtp::detail::ReadOptions(&options, &settings)) << c.label;
        EXPECT_EQ(CurrentOutcome().kind, ErrorKind::Input) << c.label;
        EXPECT_NE(std::string(kivosmtp::detail::gszLastError).find(c.expected), std::string::npos)
            << c.label << ": " << kivosmtp::detail::gszLastError;
    }
    EXPECT_TRUE(logs_.AnyContains("Refused the options"));
}

// A part's type may carry parameters (a text's charset), written as given
// before the name the library adds; anything that could break the header
// line, or a name of the caller's besides the library's, is refused.
TEST_F(MimeMessageTest, PartContentTypeParameters) {
    // Non-ASCII text with CRLF line ends, so the charset parameter matters to a reader and the
    // bytes can be compared exactly at the end.
    const std::string data = "caf\xc3\xa9\r\n";
    struct Row {
        const char *type;
        bool accepted;
    };
    // The accepted rows cover a parameter with and without a blank after the semicolon, two
    // parameters, and a quoted value that itself holds a semicolon and escaped quotes.
    // "Name=x.txt" is refused despite its capital, so the check for a name parameter ignores case.
    const Row rows[] = {
        {"text/plain; charset=utf-8", true},
        {"text/csv;charset=\"iso-8859-1\"", true},
        {"text/plain; format=flowed; charset=us-ascii", true},
        {"application/x-thing; note=\"a \\\"quoted\\\" word; here\"", true},
        {"pdf", false},
        {"text/plain;", false},
        {"text/plain; charset", false},
        {"text/plain; charset=a b", false},
        {"text/plain; charset=\"unterminated", false},
        {"text/plain; charset=\"a\" junk", false},
        {"text/plain; Name=x.txt", false},
        {"text/plain; charset=utf-8\r\nBcc: evil@example.com", false},
        {"text /plain", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        KIVOSMTP_PART part = Memory(data, "note.txt", row.type);
        KIVOSMTP_OPTIONS options = Options();
        options.parts = &part;
        options.partCount = 1;
        SendSettings settings;
        EXPECT_EQ(kivosmtp::detail::ReadOptions(&options, &settings), row.accepted)
            << kivosmtp::detail::gszLastError;
        if (!row.accepted) continue;
        const Composed composed = Compose(request_.r, options);
        ASSERT_TRUE(composed.text) << composed.error;
        // The caller's type must appear unchanged, spacing and quotes included, with the library's
        // name= following on a folded line.
        EXPECT_NE(composed.text->find(std::string("Content-Type: ") + row.type + ";\r\n name=\"note.txt\""),
                  std::string::npos)
            << *composed.text;
    }
    // The reader sees the charset the caller gave.
    KIVOSMTP_PART part = Memory(data, "note.txt", "text/plain; charset=utf-8");
    KIVOSMTP_OPTIONS options = Options();
    options.parts = &part;
    options.partCount = 1;
    const Composed composed = Compose(request_.r, options);
    ASSERT_TRUE(composed.text) << composed.error;
    const nlohmann::json report = ReadWithPython(*composed.text);
    // Leaf 0 is the request's own text body and leaf 1 the attached note, so the size is asserted
    // before the index is used.
    ASSERT_EQ(report["leaves"].size(), 2u) << report.dump();
    const nlohmann::json &note = report["leaves"][1];
    EXPECT_EQ(note["type"], "text/plain");
    EXPECT_EQ(note["charset"], "utf-8");
    EXPECT_EQ(note["name"], "note.txt");
    EXPECT_EQ(note["hex"], Hex(data));
    EXPECT_TRUE(report["defects"].empty()) << report.dump();
}

// A file that goes away between the options and the composition fails the
// message as input, with its path in the text.
TEST_F(MimeMessageTest, FileGoneAtCompositionIsInput) {
    kivotest::TempDir dir;
    const std::string path = dir.File("gone.bin");
    kivotest::WriteFile(path, "x");
    KIVOSMTP_PART part = File(path);
    KIVOSMTP_OPTIONS options = Options();
    options.parts = &part;
    options.partCount = 1;
    SendSettings settings;
    // The file still exists here, so the options are accepted. That puts the later failure on the
    // composition.
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
    std::remove(path.c_str());
    // Cleared so that the kind checked below can only come from BuildMimeMessage.
    CurrentOutcome() = Outcome();
    EXPECT_EQ(kivosmtp::detail::BuildMimeMessage(&request_.r, BccHeader::Omit, settings), nullptr);
    EXPECT_EQ(CurrentOutcome().kind, ErrorKind::Input);
    EXPECT_NE(std::string(kivosmtp::detail::gszLastError).find(path), std::string::npos)
        << kivosmtp::detail::gszLastError;
}

// A send reads the parts' files as the message goes out: the streamed
// message is byte for byte the built one, for files that go as base64
// (binary, bare LF lines: read only as the stream gets there) and those
// read whole (CRLF text as 7bit, an empty file), around memory parts and
// an HTML body with an inline image.
TEST_F(MimeMessageTest, StreamedMessageIsTheBuiltOneForEveryKindOfPart) {
    kivotest::TempDir dir;
    const std::string binary = dir.File("data.bin"), lfText = dir.File("notes.txt"),
                      crlfText = dir.File("table.csv"), empty = dir.File("empty.log"),
                      image = dir.File("logo.png");
    // 57 bytes fill one base64 line of 76 characters, so this is 3072 full lines and 11 bytes
    // more. The last line is therefore short and, as 11 leaves a remainder of 2 when divided by 3,
    // ends in one "=".
    kivotest::WriteFile(binary, kivotest::RandomBytes(3 * 57 * 1024 + 11, 5));
    // The bare LF line ends must survive, so this text goes as base64 and is streamed, unlike the
    // CRLF table below it.
    kivotest::WriteFile(lfText, "first line\nsecond line\n");
    kivotest::WriteFile(crlfText, "a,b\r\n1,2\r\n");
    kivotest::WriteFile(empty, "");
    kivotest::WriteFile(image, std::string("\x89PNG\r\n\x1a\n", 8) + kivotest::RandomBytes(500, 6));
    const std::string memory = "in memory\n";
    KIVOSMTP_PART parts[] = {File(binary),
                             File(lfText, "text/plain"),
                             File(crlfText, "text/csv"),
                             File(empty),
                             Memory(memory, "memo.txt", "text/plain"),
                             File(image, "image/png")};
    // Index 5 is the image, the last entry above. Its position matters in the second half too,
    // where the memory parts have to come in the same order.
    parts[5].isInline = 1;
    parts[5].contentId = "logo@example.test";
    KIVOSMTP_OPTIONS options = Options();
    options.htmlBody = "<p><img src=\"cid:logo@example.test\"></p>\n";
    options.parts = parts;
    options.partCount = 6;
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));

    // One seam for each build, both counting from b1. With a shared one the second message would
    // get later boundary numbers and could not equal the first.
    FixedSeam built, streamed;
    settings.mimeSeam = &built.seam;
    const kivosmtp::detail::MallocPtr<char> whole(
        kivosmtp::detail::BuildMimeMessage(&request_.r, BccHeader::Include, settings));
    ASSERT_NE(whole, nullptr) << kivosmtp::detail::gszLastError;
    settings.mimeSeam = &streamed.seam;
    kivosmtp::detail::MessageStream stream;
    ASSERT_TRUE(kivosmtp::detail::BuildMimeStream(&request_.r, BccHeader::Include, settings, &stream));
    // The buffer is sized from what the stream announces, so the next check also proves that
    // size() matches the bytes really delivered.
    std::string read(stream.size(), '\0');
    ASSERT_EQ(stream.Read(read.data(), read.size()), static_cast<int64_t>(read.size()));
    EXPECT_EQ(read, std::string(whole.get()));
    // Written out as a send writes it, the same bytes again.
    std::string written;
    // Serves as both callbacks of WriteTo. As they append to one string, the comparison also
    // covers the order in which pieces arrive across the two.
    const auto append = [&written](std::string_view piece) {
        written += piece;
        return true;
    };
    // Runs on the stream that Read has already taken to its end, so writing has to begin at the
    // start of the message again.
    ASSERT_TRUE(stream.WriteTo(append, append));
    EXPECT_EQ(written, read);
    // The CRLF text went as its own bytes, read whole.
    EXPECT_NE(read.find("Content-Transfer-Encoding: 7bit\r\n"), std::string::npos);

    // The same bytes given in memory are encoded whole, by the other
    // encoder: the message must not change.
    const std::string bytes[] = {kivotest::ReadFile(binary), kivotest::ReadFile(lfText),
                                 kivotest::ReadFile(crlfText), "", kivotest::ReadFile(image)};
    // Names are spelled out because memory parts have no path to take them from, and they must
    // match the files' names. The fourth part given in memory before is reused as it is, which is
    // why `bytes` has five entries for six parts.
    KIVOSMTP_PART inMemory[] = {Memory(bytes[0], "data.bin"),
                                Memory(bytes[1], "notes.txt", "text/plain"),
                                Memory(bytes[2], "table.csv", "text/csv"),
                                Memory(bytes[3], "empty.log"),
                                parts[4],
                                Memory(bytes[4], "logo.png", "image/png")};
    inMemory[5].isInline = 1;
    inMemory[5].contentId = "logo@example.test";
    // Only the parts change; the HTML body and the count of 6 stay. Fresh settings and a fresh
    // seam follow, so that nothing from the file-based build is carried over.
    options.parts = inMemory;
    SendSettings memorySettings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &memorySettings));
    FixedSeam fromMemory;
    memorySettings.mimeSeam = &fromMemory.seam;
    const kivosmtp::detail::MallocPtr<char> memoryWhole(
        kivosmtp::detail::BuildMimeMessage(&request_.r, BccHeader::Include, memorySettings));
    ASSERT_NE(memoryWhole, nullptr) << kivosmtp::detail::gszLastError;
    // Ties the three ways together: built from files, streamed from files and built from memory
    // must all give the same bytes.
    EXPECT_EQ(std::string(memoryWhole.get()), read);
}

// A part's file that shrinks between composing and sending fails the read
// with that file's name, rather than giving a cut part; a large CRLF text
// streams as base64 like the binaries.
TEST_F(MimeMessageTest, PartFileThatShrinksBeforeTheSendFailsTheStream) {
    kivotest::TempDir dir;
    const std::string first = dir.File("first.bin"), second = dir.File("second.bin"),
                      csv = dir.File("big.csv");
    kivotest::WriteFile(first, kivotest::RandomBytes(1000, 1));
    kivotest::WriteFile(second, kivotest::RandomBytes(200000, 2));
    // CRLF text that would go as 7bit when small: from 1 MiB on it goes as
    // base64, streamed like any other file.
    std::string rows;
    while (rows.size() < 1100 * 1024) rows += "2026-12-23,ok,42\r\n";
    // The rows are 18 bytes long, so the loop stops at 1,126,404 bytes, above the 1,048,576 of 1
    // MiB where the encoding changes.
    kivotest::WriteFile(csv, rows);
    KIVOSMTP_PART parts[] = {File(first), File(second), File(csv, "text/csv")};
    KIVOSMTP_OPTIONS options = Options();
    options.parts = parts;
    options.partCount = 3;
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
    kivosmtp::detail::MessageStream stream;
    ASSERT_TRUE(kivosmtp::detail::BuildMimeStream(&request_.r, BccHeader::Omit, settings, &stream));
    {
        std::string whole;
        const auto append = [&whole](std::string_view piece) {
            whole += piece;
            return true;
        };
        // First a run with the files intact, which shows that the stream works and which encoding
        // the CSV got. The failure below can then only come from the truncation.
        ASSERT_TRUE(stream.WriteTo(append, append));
        const std::size_t csvPart = whole.find("Content-Type: text/csv");
        ASSERT_NE(csvPart, std::string::npos);
        // The search starts at the CSV's Content-Type, so it finds that part's own encoding header
        // and not one of an earlier part. 33 is the length of the whole expected text.
        EXPECT_EQ(whole.compare(whole.find("Content-Transfer-Encoding:", csvPart), 33,
                                "Content-Transfer-Encoding: base64"),
                  0);
    }
    // Both files are cut, but `second` comes first in the message, so that is the name the stream
    // must report.
    ASSERT_EQ(::truncate(csv.c_str(), 1000), 0);
    ASSERT_EQ(::truncate(second.c_str(), 100000), 0);
    // Takes each piece and drops it. As it never refuses one, a false result from WriteTo must
    // come from reading the files.
    const auto keep = [](std::string_view) { return true; };
    EXPECT_FALSE(stream.WriteTo(keep, keep));
    EXPECT_TRUE(stream.readFailed());
    EXPECT_EQ(stream.failedFile(), second);
    // The CSV was not read into the message either: it fails in its turn.
    kivosmtp::detail::MessageStream again;
    // Puts both files back to full length before the new stream is built. The settings from the
    // first ReadOptions are reused, as the paths have not changed.
    kivotest::WriteFile(second, kivotest::RandomBytes(200000, 2));
    kivotest::WriteFile(csv, rows);
    ASSERT_TRUE(kivosmtp::detail::BuildMimeStream(&request_.r, BccHeader::Omit, settings, &again));
    // Only the CSV is cut this time, so the stream gets through the two files before it and fails
    // there.
    ASSERT_EQ(::truncate(csv.c_str(), 1000), 0);
    EXPECT_FALSE(again.WriteTo(keep, keep));
    EXPECT_EQ(again.failedFile(), csv);
}

// A caller built against the header before htmlBody/parts passes the old
// size; whatever lies beyond it is never read.
TEST(MimeOptionsTest, OlderStructSizeReadsNoNewField) {
    KIVOSMTP_OPTIONS options{};
    // The size ends just where htmlBody begins, as it would for a caller whose struct has no such
    // field.
    options.size = offsetof(KIVOSMTP_OPTIONS, htmlBody);
    options.htmlBody = "<p>not the caller's</p>";
    // Address 8 holds no part, so following the pointer would most likely crash, and a count of -7
    // would be refused as negative. If ReadOptions succeeds, it used neither.
    options.parts = reinterpret_cast<const KIVOSMTP_PART *>(uintptr_t{8});
    options.partCount = -7;
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings)) << kivosmtp::detail::gszLastError;
    EXPECT_FALSE(kivosmtp::detail::UsesMimeBuilder(settings));
    // Covering htmlBody alone: the HTML is read, parts are not.
    options.size = offsetof(KIVOSMTP_OPTIONS, parts);
    // The same `settings` object is read into again. This time the size includes htmlBody but
    // stops before parts, so the bad pointer and count still must not be touched.
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings)) << kivosmtp::detail::gszLastError;
    EXPECT_TRUE(settings.mime.hasHtml);
    EXPECT_TRUE(settings.mime.parts.empty());
}

}  // namespace
