// SzBase64Encode, RFC2822DateGet and GetSha256String.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "kivosmtp.h"
#include "support/log_capture.h"

namespace {

// One row of the encoder table. The input is a std::string because its size(), not a terminator,
// gives the length to encode, so a row can hold NUL bytes.
struct Base64Case {
    const char *label;
    std::string input;
    const char *expected;
};

TEST(SzBase64Encode, MatchesRfc4648Vectors) {
    // The rows cover all three remainders modulo 3, hence two, one or no padding characters. In
    // the high-bytes row, fb ff bf splits into the 6-bit values 62, 63, 62, 63, which are the
    // alphabet's last two characters.
    const Base64Case cases[] = {
        {"empty", "", ""},
        {"one byte", "f", "Zg=="},
        {"two bytes", "fo", "Zm8="},
        {"three bytes", "foo", "Zm9v"},
        {"four bytes", "foob", "Zm9vYg=="},
        {"five bytes", "fooba", "Zm9vYmE="},
        {"six bytes", "foobar", "Zm9vYmFy"},
        {"high bytes use + and /", std::string("\xfb\xff\xbf", 3), "+/+/"},
        {"NUL bytes are data", std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto &c : cases) {
        const char *out = SzBase64Encode(c.input.data(), static_cast<int32_t>(c.input.size()));
        ASSERT_NE(out, nullptr) << c.label;
        EXPECT_STREQ(out, c.expected) << c.label;
    }
}

TEST(SzBase64Encode, NullDataGivesNullAndKeepsTheLastResult) {
    const char *first = SzBase64Encode("foo", 3);
    ASSERT_NE(first, nullptr);
    kivotest::LogCapture log;
    EXPECT_EQ(SzBase64Encode(nullptr, 3), nullptr);
    // Reads through the old pointer, so it would show it if the refused call had written to the
    // shared buffer.
    EXPECT_STREQ(first, "Zm9v");
    EXPECT_TRUE(log.lines().empty());
}

TEST(SzBase64Encode, AcceptsAtMost1533Bytes) {
    const std::string longest(1533, 'x');
    const char *out = SzBase64Encode(longest.data(), 1533);
    ASSERT_NE(out, nullptr);
    // 1533 bytes are 511 groups of three, so the result is 511 * 4 = 2044 characters without
    // padding.
    EXPECT_EQ(std::strlen(out), 2044u);
    std::string expected;
    for (int i = 0; i < 511; ++i) expected += "eHh4";  // "xxx"
    EXPECT_EQ(out, expected);
    // A copy is needed: out points into the encoder's own buffer, and comparing that with itself
    // would prove nothing.
    const std::string kept = out;

    kivotest::LogCapture log;
    const std::string tooLong(1534, 'y');
    EXPECT_EQ(SzBase64Encode(tooLong.data(), 1534), nullptr);
    EXPECT_EQ(out, kept) << "a refused call must leave the previous result in place";
    EXPECT_TRUE(log.Has(LOG_ERR, "base64 (40) line length 1534 is too long.")) << log.Dump();

    EXPECT_EQ(SzBase64Encode(tooLong.data(), -1), nullptr);
    EXPECT_EQ(SzBase64Encode(tooLong.data(), INT32_MAX), nullptr) << "the length must not wrap around";
}

TEST(SzBase64Encode, EveryCallSharesOneResultBuffer) {
    const char *first = SzBase64Encode("foobar", 6);
    const char *second = SzBase64Encode("f", 1);
    EXPECT_EQ(first, second);
    // The first result was Zm9vYmFy. Without a new terminator the buffer would now read Zg==YmFy.
    EXPECT_STREQ(first, "Zg==") << "the longer earlier result must be cleared, not left behind";
}

// Sets TZ for one scope and puts the old state back. The environment belongs to the whole process,
// so a zone left behind would reach later tests.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone) {
        // The text is copied at once, since the setenv below may invalidate the pointer getenv
        // returned.
        if (const char *old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", zone, 1);
        // localtime_r need not look at TZ itself, so the change is applied here, and again after
        // the restore.
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells an unset TZ from one set to an empty string, which the destructor must restore
    // differently.
    bool had_ = false;
};

// POSIX zone strings count hours west of UTC as positive, so the signs of tz and offset are
// opposite: EST5 gives -0500.
struct ZoneCase {
    const char *label;
    const char *tz;
    const char *offset;
};

TEST(RFC2822DateGet, WritesTheLocalTimeWithItsOffset) {
    // In the summer-time row, daylight time starts at 00:00 on the year's first day and ends at
    // 25:00 on its last, so -0400 holds whatever the date of the run.
    const ZoneCase cases[] = {
        {"UTC", "UTC0", "+0000"},
        {"five hours west", "EST5", "-0500"},
        {"five hours west in summer time all year", "EST5EDT,0/0,J365/25", "-0400"},
        {"eight hours east", "<+08>-8", "+0800"},
        {"half-hour zone east", "<+0530>-5:30", "+0530"},
        {"half-hour zone west", "<-0330>3:30", "-0330"},
    };
    // Checks only the layout; an hour of 29 would match. The strftime comparison below checks the
    // values.
    const std::regex shape(
        R"(^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"([1-9][0-9]{3} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}$)");
    for (const auto &c : cases) {
        ZoneScope zone(c.tz);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        const time_t before = std::time(nullptr);
        ASSERT_EQ(RFC2822DateGet(buffer, sizeof buffer), 0) << c.label;
        const std::string text = buffer;
        EXPECT_TRUE(std::regex_match(text, shape)) << c.label << ": " << text;
        // The literal offset is checked as well because the strftime text uses the same TZ: if the
        // zone had not taken effect, both could agree on the wrong one.
        EXPECT_EQ(text.substr(text.size() - 5), c.offset) << c.label << ": " << text;

        // Every field must be this zone's local time at one end of the call
        // (should it straddle a second); strftime in the C locale spells the
        // same day and month names.
        const time_t after = std::time(nullptr);
        bool matches = false;
        for (const time_t t : {before, after}) {
            tm local{};
            localtime_r(&t, &local);
            char expected[64];
            std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S %z", &local);
            matches = matches || text == expected;
        }
        EXPECT_TRUE(matches) << c.label << ": " << text;
    }
}

TEST(RFC2822DateGet, ASmallBufferGetsTheCutTextWithItsNul) {
    ZoneScope zone("UTC0");
    char full[64];
    ASSERT_EQ(RFC2822DateGet(full, sizeof full), 0);
    EXPECT_EQ(std::strlen(full), 31u) << "a four-digit year needs 32 bytes with the NUL";
    char small[9];
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(RFC2822DateGet(small, sizeof small), 0);
    // Nine bytes hold eight characters and the NUL: weekday, comma, day and two spaces. The time
    // is cut off, so a second passing between the two calls changes nothing except at midnight.
    EXPECT_EQ(std::string(small), std::string(full, 8));
}

struct DigestCase {
    const char *label;
    const char *text;
    const char *expected;
};

TEST(GetSha256String, GivesTheFirstHalfOfTheDigestInLowerCaseHex) {
    // The last text is 56 bytes long. With SHA-256's padding byte and 8-byte length that makes 65,
    // one more than a 64-byte block holds.
    const DigestCase cases[] = {
        {"empty text", "", "e3b0c44298fc1c149afbf4c8996fb924"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039"},
    };
    for (const auto &c : cases) {
        // Half of the 32-byte digest is 16 bytes, or 32 hex digits; with the NUL, 33 is the
        // smallest size accepted.
        char out[33];
        ASSERT_EQ(GetSha256String(c.text, out, sizeof out), 0) << c.label;
        EXPECT_STREQ(out, c.expected) << c.label;
    }
}

TEST(GetSha256String, SizeRules) {
    char out[40];
    std::memset(out, 'z', sizeof out);
    // One byte short is refused outright, whereas RFC2822DateGet cuts its text to fit.
    EXPECT_EQ(GetSha256String("abc", out, 32), -1);
    EXPECT_EQ(out[0], 'z') << "a refused call leaves the buffer as it was";
    EXPECT_EQ(GetSha256String(nullptr, out, sizeof out), -1);
    EXPECT_EQ(out[0], 'z');

    ASSERT_EQ(GetSha256String("abc", out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), 32u);
    // The buffer was filled with z, so zeros up to byte 39 show that the call clears the whole
    // rest and does not just add a terminator at byte 32.
    for (size_t i = 32; i < sizeof out; ++i) EXPECT_EQ(out[i], '\0') << "byte " << i;
}

}  // namespace
