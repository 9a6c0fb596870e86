// The EHLO reply as a value: what the dialogue consults before STARTTLS,
// AUTH and the upload (RFC 5321 4.1.1.1 and the extensions' RFCs).
#include "detail/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivosmtp::detail::Capabilities;
using kivosmtp::detail::ParseEhloReply;

// Rows fill this struct by position, so the seven booleans must stay in declared order. `auth` is
// the joined list, which fixes case, order and duplicates at once. A `maxSize` of 0 stands both
// for no SIZE and for SIZE without a usable number; `size` tells the two apart.
struct CapabilityCase {
    const char *label;
    std::vector<std::string> lines;
    std::string auth;  // AuthList()
    bool startTls, pipelining, eightBitMime, smtpUtf8, enhanced, dsn, size;
    uint64_t maxSize;
};

TEST(Capabilities, ParsedFromTheEhloReply) {
    const CapabilityCase cases[] = {
        {"a typical submission server after STARTTLS",
         {"250-mail.example.com Hello", "250-PIPELINING", "250-SIZE 35882577", "250-AUTH LOGIN PLAIN XOAUTH2",
          "250-ENHANCEDSTATUSCODES", "250-8BITMIME", "250-DSN", "250 SMTPUTF8"},
         "LOGIN PLAIN XOAUTH2",
         false,
         true,
         true,
         true,
         true,
         true,
         true,
         35882577},
        {"before STARTTLS: no AUTH yet",
         {"250-mx.test", "250-STARTTLS", "250 SIZE"},
         "",
         true,
         false,
         false,
         false,
         false,
         false,
         true,
         0},
        // The first line is the greeting, whatever words it holds.
        {"the greeting line names no extension",
         {"250 STARTTLS AUTH PLAIN"},
         "",
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         0},
        {"keywords and mechanisms in any case, AUTH= form, duplicates once",
         {"250-mx", "250-auth=login", "250-Auth Plain LOGIN", "250 starttls"},
         "LOGIN PLAIN",
         true,
         false,
         false,
         false,
         false,
         false,
         false,
         0},
        {"a SIZE that is no number means no limit",
         {"250-mx", "250 SIZE 12abc"},
         "",
         false,
         false,
         false,
         false,
         false,
         false,
         true,
         0},
        {"an empty AUTH= adds no mechanism",
         {"250-mx", "250 AUTH="},
         "",
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         0},
        {"a bare code line and unknown keywords are ignored",
         {"250-mx", "250-X-EXPS GSSAPI", "250"},
         "",
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         0},
    };
    for (const CapabilityCase &c : cases) {
        // The checks below are EXPECT, so the loop goes on after a failure; the label then shows
        // which row failed.
        SCOPED_TRACE(c.label);
        const Capabilities caps = ParseEhloReply(c.lines);
        // The text comes out in upper case, in order of first mention, joined by single spaces:
        // "auth=login" followed by "Auth Plain LOGIN" yields "LOGIN PLAIN", with the second LOGIN
        // dropped.
        EXPECT_EQ(caps.AuthList(), c.auth);
        EXPECT_EQ(caps.startTls, c.startTls);
        EXPECT_EQ(caps.pipelining, c.pipelining);
        EXPECT_EQ(caps.eightBitMime, c.eightBitMime);
        EXPECT_EQ(caps.smtpUtf8, c.smtpUtf8);
        EXPECT_EQ(caps.enhancedStatusCodes, c.enhanced);
        EXPECT_EQ(caps.dsn, c.dsn);
        // The flag and the limit are checked apart because "SIZE 12abc" still announces the
        // extension: `size` is true while `maxSize` stays 0, with no partial 12 taken from the
        // digits.
        EXPECT_EQ(caps.size, c.size);
        EXPECT_EQ(caps.maxSize, c.maxSize);
    }
}

// Case must not matter on either side: the reply holds one upper-case and one lower-case
// mechanism, and each is queried in the opposite case.
TEST(Capabilities, MechanismsCompareWithoutCase) {
    const Capabilities caps = ParseEhloReply({"250-mx", "250 AUTH PLAIN xoauth2"});
    EXPECT_TRUE(caps.OffersAuth("plain"));
    EXPECT_TRUE(caps.OffersAuth("XOAUTH2"));
    EXPECT_FALSE(caps.OffersAuth("LOGIN"));
    // A prefix of an offered name must not match, so a plain substring search over the list would
    // fail here.
    EXPECT_FALSE(caps.OffersAuth("PLAI"));
}

}  // namespace
