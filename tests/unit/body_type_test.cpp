// KIVOSMTP_OPTIONS.bodyType and fileNameControls: the plain body under the
// caller's Content-Type, and file names with control characters, laid out
// by the library. Each message is written as an SMTP server would store it
// (KIVOSMTPWriteMessage) and read back with Python's email package; values
// that cannot be used are refused before anything is written; a caller
// built before these fields gets what it always got.
#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "compose_support.h"
#include "kivosmtp.h"
#include "support/message_bytes.h"
#include "support/process.h"

namespace {

using composetest::Request;

KIVOSMTP_OPTIONS Options() {
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    return options;
}

struct Written {
    int32_t status = -1;
    int32_t error = 0;
    std::string text;  // the failure's
    std::string bytes;
};

std::size_t Keep(void *context, const void *bytes, std::size_t length) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(bytes), length);
    return length;
}

Written Write(KIVOSMTP &request, const KIVOSMTP_OPTIONS *options) {
    Written out;
    KIVOSMTP_RESULT result{};
    result.size = sizeof result;
    out.status = KIVOSMTPWriteMessage(&request, options, Keep, &out.bytes, &result);
    out.error = result.error;
    out.text = result.text;
    KIVOSMTPFreeResult(&result);
    return out;
}

using kivotest::Hex;

// What tests/peers/mime_parts.py reads, and the parameters of every leaf's
// Content-Type as Python's email gives them back (quotes and escapes
// undone).
nlohmann::json Read(const std::string &message) {
    kivotest::TempDir dir;
    kivotest::WriteFile(dir.File("message.eml"), message);
    std::string parts, params;
    EXPECT_EQ(kivotest::RunCommand({"/usr/bin/python3", kivotest::SourcePath("tests/peers/mime_parts.py"),
                                    dir.File("message.eml")},
                                   &parts),
              0)
        << parts;
    constexpr const char *kParams = R"PY(
import email, email.policy, json, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
print(json.dumps([dict(p.get_params()[1:]) for p in m.walk() if not p.is_multipart()]))
)PY";
    EXPECT_EQ(kivotest::RunCommand({"/usr/bin/python3", "-c", kParams, dir.File("message.eml")}, &params), 0)
        << params;
    nlohmann::json report = nlohmann::json::parse(parts, nullptr, false);
    const nlohmann::json list = nlohmann::json::parse(params, nullptr, false);
    EXPECT_FALSE(report.is_discarded() || list.is_discarded()) << parts << params;
    if (report.is_discarded() || list.is_discarded()) return nlohmann::json::object();
    for (std::size_t i = 0; i < report["leaves"].size() && i < list.size(); ++i)
        report["leaves"][i]["params"] = list[i];
    return report;
}

class BodyTypeTest : public ::testing::Test {
protected:
    BodyTypeTest() {
        request_.Simple();
        Request::Set(request_.r.szSubject, "Report");
    }
    Request request_;
};

// What a reader sees of a body under each type, alone in the message or
// beside an HTML form or an attachment: the type and charset given, the
// transfer encoding its bytes need, the bytes themselves (line ends CRLF),
// and no empty line added after a body alone.
TEST_F(BodyTypeTest, ReadersSeeTheTypeCharsetAndBytes) {
    const std::string attachment = "a,b\r\n";
    KIVOSMTP_PART part{};
    part.data = attachment.data();
    part.length = attachment.size();
    part.fileName = "t.csv";
    part.contentType = "text/csv";
    struct Row {
        const char *label;
        const char *type;
        std::string body;
        bool withHtml, withPart;
        const char *shape, *leafType, *charset, *encoding;
        std::string bytes;  // the body as the reader decodes it
    };
    const std::vector<Row> rows = {
        {"Latin-1 alone", "text/plain; charset=iso-8859-1",
         "Stra\xdf"
         "e 1\nZ\xfcrich\n",
         false, false, "text/plain", "text/plain", "iso-8859-1", "quoted-printable",
         "Stra\xdf"
         "e 1\r\nZ\xfcrich\r\n"},
        {"HTML alone", "text/html; charset=utf-8", "<p>caf\xc3\xa9</p>\n", false, false, "text/html",
         "text/html", "utf-8", "quoted-printable", "<p>caf\xc3\xa9</p>\r\n"},
        {"ASCII alone", "text/plain; format=flowed; charset=us-ascii", "one\ntwo", false, false, "text/plain",
         "text/plain", "us-ascii", "7bit", "one\r\ntwo\r\n"},
        {"a quoted charset", "text/plain; charset=\"iso-8859-1\"", "\xe9t\xe9\n", false, false, "text/plain",
         "text/plain", "iso-8859-1", "quoted-printable", "\xe9t\xe9\r\n"},
        {"a line over 998 octets", "text/plain; charset=us-ascii", std::string(1500, 'x') + "\n", false,
         false, "text/plain", "text/plain", "us-ascii", "quoted-printable", std::string(1500, 'x') + "\r\n"},
        {"a bare CR kept", "text/plain; charset=us-ascii", "a\rb\n", false, false, "text/plain", "text/plain",
         "us-ascii", "base64", "a\rb\r\n"},
        {"Latin-1 beside HTML", "text/plain; charset=iso-8859-1", "\xe9t\xe9\n", true, false,
         "multipart/alternative(text/plain,text/html)", "text/plain", "iso-8859-1", "quoted-printable",
         "\xe9t\xe9\r\n"},
        {"HTML beside an attachment", "text/html; charset=utf-8", "<p>x</p>\n", false, true,
         "multipart/mixed(text/html,text/csv)", "text/html", "utf-8", "7bit", "<p>x</p>\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Request::Set(request_.r.szBody, row.body);
        KIVOSMTP_OPTIONS options = Options();
        options.bodyType = row.type;
        if (row.withHtml) options.htmlBody = "<p>html</p>\n";
        if (row.withPart) {
            options.parts = &part;
            options.partCount = 1;
        }
        const Written written = Write(request_.r, &options);
        ASSERT_EQ(written.status, 0) << written.text;
        // The type goes out as the caller wrote it.
        EXPECT_NE(written.bytes.find(std::string("\r\nContent-Type: ") + row.type + "\r\n"),
                  std::string::npos)
            << written.bytes;
        const nlohmann::json report = Read(written.bytes);
        EXPECT_EQ(report.value("shape", ""), row.shape);
        EXPECT_EQ(report["defects"], nlohmann::json::array());
        EXPECT_LE(report.value("longest_line", 9999), 78);
        EXPECT_EQ(report.value("bare_lf", -1), 0);
        ASSERT_FALSE(report["leaves"].empty());
        const nlohmann::json &leaf = report["leaves"][0];
        EXPECT_EQ(leaf.value("type", ""), row.leafType);
        EXPECT_EQ(leaf.value("charset", ""), row.charset);
        EXPECT_EQ(leaf.value("encoding", ""), row.encoding);
        EXPECT_EQ(leaf.value("hex", ""), Hex(row.bytes));
    }
}

// A parameter value with quotes, escapes and a ';' is written as given and
// read back as meant.
TEST_F(BodyTypeTest, QuotedParameterValuesReadBackAsMeant) {
    Request::Set(request_.r.szBody, "x\n");
    KIVOSMTP_OPTIONS options = Options();
    options.bodyType = "text/plain; charset=us-ascii; note=\"a \\\"quoted\\\" word; here\"";
    const Written written = Write(request_.r, &options);
    ASSERT_EQ(written.status, 0) << written.text;
    const nlohmann::json report = Read(written.bytes);
    ASSERT_EQ(report["leaves"].size(), 1u) << report.dump();
    EXPECT_EQ(report["leaves"][0]["params"].value("note", ""), "a \"quoted\" word; here");
    EXPECT_EQ(report["leaves"][0]["params"].value("charset", ""), "us-ascii");
}

TEST_F(BodyTypeTest, UnusableTypesAreRefusedBeforeAnythingIsWritten) {
    Request::Set(request_.r.szBody, "x\n");
    const std::string prepared = "From: a@example.com\r\nTo: b@example.org\r\nSubject: s\r\n\r\nbody\r\n";
    struct Row {
        const char *label;
        const char *type;
        bool withMessage;
        const char *expected;
    };
    const Row rows[] = {
        {"a line break", "text/plain\r\nBcc: evil@example.com", false, "control character"},
        {"a tab", "text/plain;\tcharset=utf-8", false, "control character"},
        {"no subtype", "text", false, "is not \"type/subtype\""},
        {"empty", "", false, "is not \"type/subtype\""},
        {"an unterminated quote", "text/plain; charset=\"utf-8", false, "is not \"type/subtype\""},
        {"junk after a quote", "text/plain; charset=\"utf-8\" x", false, "is not \"type/subtype\""},
        {"a name parameter", "text/plain; name=x.txt", false, "(other than name)"},
        {"multipart", "multipart/mixed; boundary=x", false, "multipart or message"},
        {"message", "Message/rfc822", false, "multipart or message"},
        {"with a prepared message", "text/plain; charset=iso-8859-1", true, "prepared message"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        KIVOSMTP_OPTIONS options = Options();
        options.bodyType = row.type;
        if (row.withMessage) {
            options.message = prepared.data();
            options.messageLength = prepared.size();
        }
        const Written written = Write(request_.r, &options);
        EXPECT_EQ(written.status, -1);
        EXPECT_EQ(written.error, KIVOSMTP_ERR_INPUT);
        EXPECT_NE(written.text.find(row.expected), std::string::npos) << written.text;
        EXPECT_TRUE(written.bytes.empty());
    }
}

// With fileNameControls a tab or a line break in a name goes out encoded
// and comes back as given; without, it is refused as before.
TEST_F(BodyTypeTest, FileNameControlsGoOutEncoded) {
    Request::Set(request_.r.szBody, "x\n");
    const std::string data = "data";
    const std::vector<std::string> names = {"tab\there.txt", "two\nlines.txt", "cr\rlf\r\n.txt",
                                            "bell\x07 and caf\xc3\xa9.txt", "del\x7f.bin"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        KIVOSMTP_PART part{};
        part.data = data.data();
        part.length = data.size();
        part.fileName = name.c_str();
        KIVOSMTP_OPTIONS options = Options();
        options.parts = &part;
        options.partCount = 1;
        const Written refused = Write(request_.r, &options);
        EXPECT_EQ(refused.status, -1);
        EXPECT_NE(refused.text.find("control character"), std::string::npos) << refused.text;

        options.fileNameControls = 1;
        const Written written = Write(request_.r, &options);
        ASSERT_EQ(written.status, 0) << written.text;
        // No control character but the line ends in the whole message.
        for (std::size_t i = 0; i < written.bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(written.bytes[i]);
            const bool lineEnd =
                (c == '\r' && i + 1 < written.bytes.size() && written.bytes[i + 1] == '\n') ||
                (c == '\n' && i > 0 && written.bytes[i - 1] == '\r');
            EXPECT_TRUE(lineEnd || (c >= 0x20 && c != 0x7f)) << "byte " << i;
        }
        const nlohmann::json report = Read(written.bytes);
        ASSERT_EQ(report["leaves"].size(), 2u) << report.dump();
        EXPECT_EQ(report["leaves"][1].value("filename", ""), name);
        EXPECT_EQ(report["leaves"][1].value("name", ""), name);
        EXPECT_EQ(report["leaves"][1].value("hex", ""), Hex(data));
        EXPECT_EQ(report["defects"], nlohmann::json::array());
    }
}

// A caller built before these fields: its size ends before them, so what
// its memory holds there is never read, and it gets the message it always
// got (the record's layout without htmlBody or parts; a control character
// in a name refused).
TEST_F(BodyTypeTest, OlderStructSizeGetsTheOldBehaviour) {
    Request::Set(request_.r.szBody, "caf\xc3\xa9\n");
    const Written before = Write(request_.r, nullptr);
    ASSERT_EQ(before.status, 0) << before.text;

    KIVOSMTP_OPTIONS options = Options();
    options.size = offsetof(KIVOSMTP_OPTIONS, bodyType);
    options.bodyType = "not a type";
    options.fileNameControls = 1;
    const Written old = Write(request_.r, &options);
    ASSERT_EQ(old.status, 0) << old.text;
    EXPECT_EQ(kivotest::WithoutVaryingLines(old.bytes), kivotest::WithoutVaryingLines(before.bytes));

    // Covering bodyType but not fileNameControls: the type is read, the
    // permission is not.
    options.size = offsetof(KIVOSMTP_OPTIONS, fileNameControls);
    options.bodyType = "text/plain; charset=utf-8";
    const std::string data = "x";
    KIVOSMTP_PART part{};
    part.data = data.data();
    part.length = data.size();
    part.fileName = "a\tb";
    options.parts = &part;
    options.partCount = 1;
    const Written refused = Write(request_.r, &options);
    EXPECT_EQ(refused.status, -1);
    EXPECT_NE(refused.text.find("control character"), std::string::npos) << refused.text;
    options.parts = nullptr;
    options.partCount = 0;
    const Written typed = Write(request_.r, &options);
    ASSERT_EQ(typed.status, 0) << typed.text;
    EXPECT_NE(typed.bytes.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
}

// Without bodyType, the MIME layout writes what it always wrote: the same
// bytes as with bodyType NULL in a struct that ends before the field.
TEST_F(BodyTypeTest, WithoutABodyTypeTheLayoutIsUnchanged) {
    Request::Set(request_.r.szBody, "Hello,\nthe report.\n");
    KIVOSMTP_OPTIONS options = Options();
    options.htmlBody = "<p>Hello</p>\n";
    const Written now = Write(request_.r, &options);
    options.size = offsetof(KIVOSMTP_OPTIONS, bodyType);
    const Written old = Write(request_.r, &options);
    ASSERT_EQ(now.status, 0) << now.text;
    ASSERT_EQ(old.status, 0) << old.text;
    static const std::regex boundary("=_[0-9a-f]{32}");
    EXPECT_EQ(std::regex_replace(kivotest::WithoutVaryingLines(now.bytes), boundary, "=_B"),
              std::regex_replace(kivotest::WithoutVaryingLines(old.bytes), boundary, "=_B"));
    EXPECT_NE(now.bytes.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
}

}  // namespace
