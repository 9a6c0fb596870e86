// A line break in any caller-given header value refuses the message.
#include <string>
#include <vector>

#include "compose_support.h"
#include "detail/compose.h"
#include "detail/last_error.h"
#include "gtest/gtest.h"
#include "kivosmtp.h"
#include "support/log_capture.h"

namespace {

using composetest::Build;
using composetest::Request;
using kivosmtp::detail::BccHeader;
using kivosmtp::detail::FindHeaderInjection;
using kivosmtp::detail::gszLastError;

// Spoils one header value of a request at a time and checks that FindHeaderInjection names the
// field and that Build refuses the message, with matching log and last-error texts. A second table
// holds line breaks in values that do not end up on a header line, which must be let through. The
// last test fixes which field is named when several are bad. Each row's function changes a request
// that Simple has already filled, so Simple has to run first.
struct InjectionCase {
    const char *field;
    void (*spoil)(Request &, const std::string &breakText);
};

// One row per header value the caller gives; each is spoiled with a CR, an
// LF and a CRLF followed by a header of the attacker's.
const std::vector<InjectionCase> kFields = {
    {"From name",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pFrom, {{"Alice" + b, "alice@example.com"}});
     }},
    {"From name",  // a later sender node, written because the first is named
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pFrom, {{"Alice", "alice@example.com"}, {"Eve" + b, "eve@example.com"}});
     }},
    {"From address",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pFrom, {{"Alice", "alice@example.com" + b}});
     }},
    {"From address",
     [](Request &q, const std::string &b) {
         // The same field as the row before, but without a display name, so the address is checked
         // in both forms.
         Request::Set(q.r.pFrom, {{std::nullopt, "alice@example.com" + b}});
     }},
    {"To name",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pTo, {{"Bob" + b, "bob@example.org"}});
     }},
    {"To address",
     [](Request &q, const std::string &b) {
         // The first node is good and the second is spoiled, so a check that looked only at the
         // head of the list would miss it.
         Request::Set(q.r.pTo, {{std::nullopt, "ok@example.org"}, {std::nullopt, "bob@example.org" + b}});
     }},
    {"Cc name",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pCc, {{"Carol" + b, "c@example.org"}});
     }},
    {"Cc address",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pCc, {{std::nullopt, "c@example.org" + b}});
     }},
    {"Bcc name",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pBcc, {{"Dave" + b, "d@example.org"}});
     }},
    {"Bcc address",
     [](Request &q, const std::string &b) {
         Request::Set(q.r.pBcc, {{std::nullopt, "d@example.org" + b}});
     }},
    {"Content type",
     [](Request &q, const std::string &b) {
         // The request has to be multipart for this row to count: in a single-part message the
         // content type and boundary are not used, as the next test shows. The spoiled value is
         // set afterwards so that it is the one left in the request.
         q.Multipart("/nonexistent/never-opened");
         Request::Set(q.r.szContentType, "multipart/mixed" + b);
     }},
    {"Boundary",
     [](Request &q, const std::string &b) {
         q.Multipart("/nonexistent/never-opened");
         Request::Set(q.r.szBoundary, "xyz" + b);
     }},
    {"Subject", [](Request &q, const std::string &b) { Request::Set(q.r.szSubject, "Hello" + b); }},
};

// Tries 13 rows with 4 breaks each, 52 spoiled requests, and builds each of them twice.
TEST(HeaderInjection, RefusesALineBreakInEveryField) {
    const std::vector<std::pair<const char *, std::string>> breaks = {
        {"CR", "\r"},
        {"LF", "\n"},
        {"CRLF header", "\r\nX-Injected: yes"},
        {"LF header", "\nBcc: victim@example.net"}};
    for (const InjectionCase &c : kFields) {
        for (const auto &[kind, b] : breaks) {
            const std::string label = std::string(c.field) + " with " + kind;
            // A fresh request for each pair keeps an earlier break from being the one that is
            // found.
            Request q;
            q.Simple();
            c.spoil(q, b);
            EXPECT_STREQ(FindHeaderInjection(&q.r), c.field) << label;

            // Replaces the message left by the previous round. The four breaks of one field expect
            // the same text, so a leftover could otherwise pass for a new one.
            KIVOSMTPErrorSet("untouched");
            kivotest::LogCapture log;
            // Bcc is refused in both modes, so a break there counts even when the Bcc line is to
            // be left out.
            for (BccHeader bcc : {BccHeader::Include, BccHeader::Omit}) {
                EXPECT_FALSE(Build(q.r, bcc)) << label;
            }
            const std::vector<std::string> errors = log.At(LOG_ERR);
            // Two errors are expected, one from each Build call. This check ends the test on a
            // mismatch, because errors[0] below needs at least one entry.
            ASSERT_EQ(errors.size(), 2u) << label << log.Dump();
            EXPECT_EQ(errors[0],
                      "Header field [" + std::string(c.field) + "] holds a line break, message refused.")
                << label;
            EXPECT_EQ(std::string(gszLastError), "Line break in header field [" + std::string(c.field) + "]")
                << label;
        }
    }
}

// Guards against refusing too much: a line break matters only in a value that would be written on
// a header line, so each of these requests must give a null result.
TEST(HeaderInjection, LeavesValuesThatReachNoHeaderLine) {
    struct Case {
        const char *label;
        void (*fill)(Request &);
    };
    const std::vector<Case> cases = {
        {"clean request", [](Request &) {}},
        {"header blocks are multi-line by design",
         [](Request &q) {
             q.Multipart("/nonexistent/never-opened");
             Request::Set(q.r.szBodyHeader, "Content-Type: text/plain\r\nContent-Language: en\r\n");
         }},
        {"body", [](Request &q) { Request::Set(q.r.szBody, "line\r\nline\nline\r"); }},
        {"content type and boundary of a single-part message are not used",
         [](Request &q) {
             // The request is still single-part here, as Simple left it, so neither of these two
             // values is used.
             Request::Set(q.r.szContentType, "multipart/mixed\r\nX: y");
             Request::Set(q.r.szBoundary, "b\n");
         }},
        {"name of a node without an address is not written",
         [](Request &q) {
             Request::Set(q.r.pTo, {{"Ghost\r\n", std::nullopt}, {std::nullopt, "b@example.org"}});
         }},
        {"later sender nodes are not written after an unnamed first",
         [](Request &q) {
             // The counterpart of the "Eve" row above: there the first sender has a name and the
             // second is written, here the first has none, so breaks in both the name and the
             // address of the second do not matter.
             Request::Set(q.r.pFrom, {{std::nullopt, "alice@example.com"}, {"Eve\n", "eve@example.com\r"}});
         }},
        {"other control bytes are not line breaks",
         [](Request &q) { Request::Set(q.r.szSubject, "tab\there\x01"); }},
    };
    for (const Case &c : cases) {
        Request q;
        q.Simple();
        c.fill(q);
        EXPECT_EQ(FindHeaderInjection(&q.r), nullptr) << c.label;
    }
    // A null request is accepted and reports no field.
    EXPECT_EQ(FindHeaderInjection(nullptr), nullptr);
}

// Several bad fields: the first in message order is named.
TEST(HeaderInjection, NamesTheFirstFieldInMessageOrder) {
    Request q;
    q.Simple();
    // The subject is spoiled before Cc, yet Cc is named, so the result does not follow the order
    // of assignment.
    Request::Set(q.r.szSubject, "s\n");
    Request::Set(q.r.pCc, {{std::nullopt, "c@example.org\n"}});
    EXPECT_STREQ(FindHeaderInjection(&q.r), "Cc address");
    // From is spoiled last and becomes the answer at once, while the breaks in Cc and the subject
    // are still there.
    Request::Set(q.r.pFrom, {{"A\r", "alice@example.com"}});
    EXPECT_STREQ(FindHeaderInjection(&q.r), "From name");
}

}  // namespace
