// The core library stand-in: text growth and whole-buffer base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivocore.h"

namespace {

// Owns the text that KORELIBStrCat allocates and grows through the two pointers. Each test starts
// from the null text and zero size set here, and the destructor releases the buffer with free,
// which accepts null when nothing was ever appended.
struct Text {
    char *text = nullptr;
    int32_t size = 0;
    ~Text() { std::free(text); }
};

TEST(KORELIBStrCat, GrowsATextFromNothing) {
    Text t;
    // The return value is the number of bytes this call appended, not the total: the third call
    // gives 7 although the text is then 12 bytes long.
    EXPECT_EQ(KORELIBStrCat(&t.text, &t.size, "Hello"), 5);
    EXPECT_EQ(KORELIBStrCat(&t.text, &t.size, ""), 0);
    EXPECT_EQ(KORELIBStrCat(&t.text, &t.size, ", world"), 7);
    ASSERT_NE(t.text, nullptr);
    EXPECT_STREQ(t.text, "Hello, world");
}

TEST(KORELIBStrCat, TheEmptyStringOnANullTextGivesAnEmptyText) {
    Text t;
    EXPECT_EQ(KORELIBStrCat(&t.text, &t.size, ""), 0);
    ASSERT_NE(t.text, nullptr);
    EXPECT_STREQ(t.text, "");
}

TEST(KORELIBStrCat, ManySmallAppendsKeepEveryByteInOrder) {
    Text t;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        // Every seventh piece ends in CR LF instead of a comma, so piece lengths vary: 0 gives a
        // 3-byte piece, 1 a 2-byte one.
        const std::string piece = std::to_string(i) + (i % 7 == 0 ? "\r\n" : ",");
        ASSERT_EQ(KORELIBStrCat(&t.text, &t.size, piece.c_str()), static_cast<int32_t>(piece.size()));
        expected += piece;
    }
    EXPECT_EQ(std::string(t.text), expected);
}

TEST(KORELIBStrCat, RefusesBadArgumentsAndAnOverflowingLength) {
    Text t;
    ASSERT_EQ(KORELIBStrCat(&t.text, &t.size, "abc"), 3);
    EXPECT_EQ(KORELIBStrCat(nullptr, &t.size, "x"), -1);
    EXPECT_EQ(KORELIBStrCat(&t.text, nullptr, "x"), -1);
    EXPECT_EQ(KORELIBStrCat(&t.text, &t.size, nullptr), -1);

    // A text whose length is already at the signed 32-bit limit cannot grow;
    // the refusal must come before any size computation wraps around.
    char *fake = t.text;
    // Adding the 2 bytes of "xy" would give INT32_MAX + 1. The real buffer holds only "abc", so a
    // write at the claimed length would land far outside it.
    int32_t nearLimit = INT32_MAX - 1;
    EXPECT_EQ(KORELIBStrCat(&fake, &nearLimit, "xy"), -1);
    // A refused append leaves both the caller's pointer and size as they were, so t still owns a
    // valid buffer.
    EXPECT_EQ(fake, t.text);
    EXPECT_EQ(nearLimit, INT32_MAX - 1);
    EXPECT_STREQ(t.text, "abc");
}

struct EncodeCase {
    const char *label;
    std::string input;
    const char *expected;
};

TEST(KORELIBBase64SzEncodeFull, EncodesWholeBuffersOnOneLine) {
    const EncodeCase cases[] = {
        {"empty", "", ""},
        {"pad two", "f", "Zg=="},
        {"pad one", "fooba", "Zm9vYmE="},
        {"no pad", "foobar", "Zm9vYmFy"},
        {"longer than a mail line", std::string(100, 'a'),
         "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYW"
         "FhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ=="},
    };
    for (const auto &c : cases) {
        // The division rounds down, so the 5 spare bytes cover padding and the NUL: 1 byte gives 1
        // + 5 = 6 where 5 are needed, 100 bytes give 138 where 137 are needed.
        const int64_t size = static_cast<int64_t>(c.input.size()) * 4 / 3 + 5;
        std::string out(static_cast<size_t>(size), '\0');
        // Success is nonzero even for the empty input, whose output is an empty text.
        ASSERT_NE(KORELIBBase64SzEncodeFull(c.input.data(), static_cast<int32_t>(c.input.size()), out.data(),
                                            size, 0),
                  0)
            << c.label;
        EXPECT_STREQ(out.c_str(), c.expected) << c.label;
    }
}

TEST(KORELIBBase64SzEncodeFull, RefusesADestinationWithoutRoomForTheNul) {
    char out[9];
    // Six bytes encode to 8 characters, so 9 is the smallest size accepted.
    EXPECT_EQ(KORELIBBase64SzEncodeFull("foobar", 6, out, 8, 0), 0);
    EXPECT_NE(KORELIBBase64SzEncodeFull("foobar", 6, out, 9, 0), 0);
    EXPECT_EQ(KORELIBBase64SzEncodeFull("foobar", 6, out, 9, 1), 0) << "unknown flags";
    EXPECT_EQ(KORELIBBase64SzEncodeFull(nullptr, 6, out, 9, 0), 0);
    EXPECT_EQ(KORELIBBase64SzEncodeFull("x", -1, out, 9, 0), 0);
}

}  // namespace
