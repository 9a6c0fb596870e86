// Address texts to lists, and lists to a From header value.
#include "detail/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivosmtp.h"
#include "support/log_capture.h"

// The parser's copies go through strdup; this definition in the test binary
// takes their place so that a test can make one of them fail. Unarmed, it
// behaves as the C library's.
namespace {
int gFailCopyAt = 0;  // 0: never fail; n: the n-th copy after arming fails
// Rises only while a failure is armed, because the test of gFailCopyAt comes first in the
// condition below. A test sets it back to 0 before arming.
int gCopies = 0;
}  // namespace

// The linkage and noexcept match the C library's declaration, and the memory comes from malloc so
// that free can release it. The List class below takes its copies from here too.
extern "C" char *strdup(const char *text) noexcept {
    // Equality makes exactly one copy fail: with gFailCopyAt at 3, calls 1 and 2 copy as usual,
    // call 3 returns NULL, and call 4 copies again.
    if (gFailCopyAt > 0 && ++gCopies == gFailCopyAt) return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

namespace {

// Holds a node's texts as its own strings, so a list can be freed before its content is compared.
struct Parsed {
    std::string name;  // "(none)" when szName is NULL
    std::string address;
    bool operator==(const Parsed &) const = default;
};

// GoogleTest finds this through the type's namespace and uses it when a comparison fails; without
// it the report would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Parsed &p) {
    return os << "{" << p.name << " | " << p.address << "}";
}

// Flattens the parsed list into a vector in list order and frees the list. The checks inside are
// EXPECT, not ASSERT, because ASSERT can only be used in a function returning void.
std::vector<Parsed> Parse(const char *text) {
    std::vector<Parsed> out;
    EMAIL_ACCOUNT *list = KIVOSMTPParseEmail(text);
    for (EMAIL_ACCOUNT *n = list; n != nullptr; n = n->pNext) {
        EXPECT_NE(n->szAddress, nullptr);
        if (n->szName != nullptr) {
            EXPECT_NE(n->szName[0], '\0') << "names are never empty";
        }
        out.push_back({n->szName ? n->szName : "(none)", n->szAddress ? n->szAddress : "(null)"});
    }
    KIVOSMTPFreeEmailAccount(list);
    return out;
}

struct ParseCase {
    const char *label;
    const char *text;
    std::vector<Parsed> expected;
};

// The comma splits first, before brackets or quotes are looked at. So "Smith, John" in quotes
// gives two entries: the first has no brackets and its text becomes an address with the opening
// quote, the second keeps the closing quote in its name.
TEST(KIVOSMTPParseEmail, SplitsEntriesByTheCommaRule) {
    const std::string none = "(none)";
    const ParseCase cases[] = {
        {"name and address, then a bare address",
         "Alice Smith <alice@example.com>, bob@example.com",
         {{"Alice Smith", "alice@example.com"}, {none, "bob@example.com"}}},
        {"spaces around brackets, no name", "   <carol@example.com>   ", {{none, "carol@example.com"}}},
        {"spaces inside brackets are trimmed", "Dan < dan@example.com >", {{"Dan", "dan@example.com"}}},
        {"tab next to an address stays", "<\tt@example.com>", {{none, "\tt@example.com"}}},
        {"line feed next to a bare address stays", "x@example.com\n", {{none, "x@example.com\n"}}},
        {"bare entry keeps its inner spaces", " not an address ", {{none, "not an address"}}},
        {"text after > is dropped", "Eve <eve@example.com> trailing", {{"Eve", "eve@example.com"}}},
        {"name right before < is taken whole", "Frank<frank@example.com>", {{"Frank", "frank@example.com"}}},
        {"run of commas is one separator, ends ignored",
         ",,a@example.com,,,b@example.com,,",
         {{none, "a@example.com"}, {none, "b@example.com"}}},
        {"quoted name with a comma is split at it",
         "\"Smith, John\" <john@example.com>",
         {{none, "\"Smith"}, {"John\"", "john@example.com"}}},
        // The address would hold "<": formatted, it would read back as
        // another one, so the entry gives no node.
        {"< inside a quoted name skips the entry",
         "\"a<b\" <c@example.com>, d@example.com",
         {{none, "d@example.com"}}},
        {"> in a bare address skips the entry (no ESMTP parameters through the path)",
         "me@example.com> RET=FULL ENVID=x, ok@example.com",
         {{none, "ok@example.com"}}},
        {"< in a bare address skips the entry",
         "a<b@example.com, ok@example.com",
         {{none, "ok@example.com"}}},
        {"quoted name keeps its quotes", "\"Gina\" <gina@example.com>", {{"\"Gina\"", "gina@example.com"}}},
        {"< without > skips the entry",
         "Broken <broken@example.com, ok@example.com",
         {{none, "ok@example.com"}}},
        {"brackets of spaces skip the entry even with a name",
         "Name <   >, z@example.com",
         {{none, "z@example.com"}}},
        {"entry of spaces only is skipped", "   ,y@example.com", {{none, "y@example.com"}}},
        {"only the first > after < counts", "<a@example.com>>", {{none, "a@example.com"}}},
    };
    // The label goes into the failure text, since all rows share this one line.
    for (const auto &c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.label;
}

// Covers both texts that hold no entry at all and texts whose only entry is skipped, such as "<>"
// or "<unclosed". Callers get NULL for these, not a node with empty fields.
TEST(KIVOSMTPParseEmail, TextsWithoutAnyEntryGiveNull) {
    const char *texts[] = {"", ",", ",,,", "   ", "Name <   >", "<unclosed", "<>"};
    for (const char *text : texts) EXPECT_EQ(KIVOSMTPParseEmail(text), nullptr) << "[" << text << "]";
    EXPECT_EQ(KIVOSMTPParseEmail(nullptr), nullptr);
}

// A failed copy loses only what it was copying; the sanitizer build checks
// that nothing the parse took is left behind.
TEST(KIVOSMTPParseEmail, AFailedCopyLosesOnlyWhatItCopied) {
    const std::string none = "(none)";
    struct Case {
        const char *label;
        const char *text;
        int failAt;  // copies in order: the text, then per entry its address, then its name
        std::vector<Parsed> expected;
    } cases[] = {
        {"the text itself", "A <a@example.com>", 1, {}},
        {"the only address skips its entry", "A <a@example.com>", 2, {}},
        {"a name leaves its node without one", "A <a@example.com>", 3, {{none, "a@example.com"}}},
        {"a later address skips just that entry",
         "a@example.com, B <b@example.com>, c@example.com",
         3,
         {{none, "a@example.com"}, {none, "c@example.com"}}},
        {"a later name",
         "a@example.com, B <b@example.com>",
         4,
         {{none, "a@example.com"}, {none, "b@example.com"}}},
    };
    for (const auto &c : cases) {
        gCopies = 0;
        // Armed just around the parse, with the count back at 0, so that n counts the parser's own
        // copies and nothing else in the test can fail.
        gFailCopyAt = c.failAt;
        EMAIL_ACCOUNT *list = KIVOSMTPParseEmail(c.text);
        gFailCopyAt = 0;
        // Copies made after the failed one are counted too, so the count may be higher than
        // failAt. A lower count would mean that no copy failed and the row proved nothing.
        EXPECT_GE(gCopies, c.failAt) << c.label << ": the copy to fail was never made";
        std::vector<Parsed> got;
        for (EMAIL_ACCOUNT *n = list; n != nullptr; n = n->pNext)
            got.push_back({n->szName ? n->szName : none, n->szAddress ? n->szAddress : "(null)"});
        KIVOSMTPFreeEmailAccount(list);
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

TEST(KIVOSMTPParseEmail, LeavesTheCallersTextUnchanged) {
    // A writable array, not a pointer to a literal: a parser that put NULs into its input would
    // then show up as a changed text.
    char text[] = " A <a@example.com> , b@example.com ";
    const std::string before = text;
    KIVOSMTPFreeEmailAccount(KIVOSMTPParseEmail(text));
    EXPECT_EQ(before, text);
}

// strtok keeps its position in state shared by the process. If the parser used it to split at
// commas, the last call here would go on in the parser's text and not return "two".
TEST(KIVOSMTPParseEmail, DoesNotDisturbAStrtokInProgress) {
    char outer[] = "one;two";
    char *first = std::strtok(outer, ";");
    ASSERT_STREQ(first, "one");
    KIVOSMTPFreeEmailAccount(KIVOSMTPParseEmail("a@example.com,b@example.com"));
    EXPECT_STREQ(std::strtok(nullptr, ";"), "two");
}

// Only the space character is trimmed, so tabs stay, and a text of spaces alone becomes the empty
// text, not NULL.
TEST(TrimSpaces, StripsOnlySpaceCharacters) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"  a b  ", "a b"}, {"", ""}, {"    ", ""}, {"\ta\t", "\ta\t"}, {"x", "x"}};
    for (const auto &c : cases) {
        // TrimSpaces takes writable text, so each case gets its own copy, which lives until the
        // result has been compared.
        std::string copy = c.in;
        EXPECT_STREQ(kivosmtp::detail::TrimSpaces(copy.data()), c.out) << "[" << c.in << "]";
    }
    EXPECT_EQ(kivosmtp::detail::TrimSpaces(nullptr), nullptr);
}

// A list owned by the test, built from (name, address) pairs; a NULL address
// makes a node without one.
class List {
public:
    List(std::initializer_list<std::pair<const char *, const char *>> nodes) {
        // tail points at the link to fill next: head_ at first, then the pNext of the last node.
        // Nodes keep the order of the pairs, and the first needs no special case.
        EMAIL_ACCOUNT **tail = &head_;
        for (const auto &[name, address] : nodes) {
            // The zeroed memory leaves pNext NULL, which ends the list after the last node.
            auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
            // The texts are copied because the destructor gives the whole list to
            // KIVOSMTPFreeEmailAccount, and string literals must never be freed.
            node->szName = name ? strdup(name) : nullptr;
            node->szAddress = address ? strdup(address) : nullptr;
            *tail = node;
            tail = &node->pNext;
        }
    }
    ~List() { KIVOSMTPFreeEmailAccount(head_); }
    // Lends the list: the pointer is valid only as long as this object lives.
    EMAIL_ACCOUNT *get() const { return head_; }

private:
    EMAIL_ACCOUNT *head_ = nullptr;
};

struct FormatCase {
    const char *label;
    List list;
    const char *expected;
};

// A name takes one of four forms: plain as it stands, quoted with escapes, unchanged if already
// quoted or encoded, or base64 in an encoded word. For the UTF-8 name, the bytes 4A C3 B6 72 67
// become SsO2cmc=.
TEST(KIVOSMTPConcateEmail, WritesEachEntryInItsForm) {
    const FormatCase cases[] = {
        // An encoded word inside quotes (the form of old) is not decoded by
        // readers that follow RFC 2047 section 5.
        {"no name, then a plain ASCII name as a phrase",
         {{nullptr, "a@example.com"}, {"Bob", "b@example.com"}},
         "<a@example.com>, Bob <b@example.com>"},
        {"specials are quoted, quote and backslash escaped",
         {{"Bob \"the\" B. \\ Co, Ltd", "b@example.com"}},
         "\"Bob \\\"the\\\" B. \\\\ Co, Ltd\" <b@example.com>"},
        {"a name cannot add an address",
         {{"x\" <ceo@example.com>, \"y", "b@example.com"}},
         "\"x\\\" <ceo@example.com>, \\\"y\" <b@example.com>"},
        {"empty name is like none", {{"", "c@example.com"}}, "<c@example.com>"},
        {"quoted name unchanged", {{"\"Carol C\"", "c@example.com"}}, "\"Carol C\" <c@example.com>"},
        {"encoded word unchanged",
         {{"=?UTF-8?B?w4k=?=", "e@example.com"}},
         "=?UTF-8?B?w4k=?= <e@example.com>"},
        {"= without ? is an atom", {{"=x", "x@example.com"}}, "=x <x@example.com>"},
        {"UTF-8 name encoded, without quotes",
         {{"J\xc3\xb6rg", "j@example.com"}},
         "=?UTF-8?B?SsO2cmc=?= <j@example.com>"},
        {"second UTF-8 name after a comma",
         {{"A", "a@example.com"}, {"J\xc3\xb6rg", "j@example.com"}},
         "A <a@example.com>, =?UTF-8?B?SsO2cmc=?= <j@example.com>"},
        {"nodes without address add nothing, not even a separator",
         {{"X", nullptr}, {nullptr, "a@example.com"}, {nullptr, nullptr}, {nullptr, "b@example.com"}},
         "<a@example.com>, <b@example.com>"},
        {"all nodes without address give the empty text", {{"X", nullptr}, {nullptr, nullptr}}, ""},
    };
    for (const auto &c : cases) {
        // Longer than any expected text, so no row here is cut; the size limits have their own
        // test below.
        char buffer[256];
        EXPECT_EQ(KIVOSMTPConcateEmail(c.list.get(), buffer, sizeof buffer), 0) << c.label;
        EXPECT_STREQ(buffer, c.expected) << c.label;
    }
}

TEST(KIVOSMTPConcateEmail, BufferSizeRules) {
    List one({{nullptr, "abc@example.com"}});
    const std::string entry = "<abc@example.com>";
    // The entry has 17 characters. A size of 19 succeeds, while 18 returns -1 although the text
    // and its NUL would fit. A size of 17 leaves the first 16 characters and a NUL.
    const int n = static_cast<int>(entry.size());
    struct Case {
        const char *label;
        int size;
        int result;
        std::string text;
    } cases[] = {
        {"n + 2 bytes hold it", n + 2, 0, entry},
        {"n + 1 bytes count as cut", n + 1, -1, entry},
        {"n bytes cut the entry", n, -1, entry.substr(0, n - 1)},
        {"one byte holds just the NUL", 1, -1, ""},
    };
    for (const auto &c : cases) {
        // Allocated at exactly the size passed, so a write past it leaves the allocation, where a
        // sanitizer build can see it. The filler shows that the text and its NUL were written by
        // the call.
        std::vector<char> buffer(static_cast<size_t>(c.size), 'x');
        EXPECT_EQ(KIVOSMTPConcateEmail(one.get(), buffer.data(), c.size), c.result) << c.label;
        EXPECT_EQ(std::string(buffer.data()), c.text) << c.label;
    }

    List two({{nullptr, "k@example.com"}, {nullptr, "m@example.com"}});
    const int k = 15, m = 15;  // "<k@example.com>", "<m@example.com>"
    char buffer[64];
    // 15 + 15 characters plus 2 for the separator make 32, and the same two spare bytes as above
    // give 34 as the smallest size that succeeds.
    EXPECT_EQ(KIVOSMTPConcateEmail(two.get(), buffer, k + m + 4), 0);
    EXPECT_STREQ(buffer, "<k@example.com>, <m@example.com>");
    EXPECT_EQ(KIVOSMTPConcateEmail(two.get(), buffer, k + m + 3), -1);
}

TEST(KIVOSMTPConcateEmail, BadParametersAreLoggedAndLeaveTheBuffer) {
    List one({{nullptr, "a@example.com"}});
    char buffer[16] = "untouched";
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPConcateEmail(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(KIVOSMTPConcateEmail(one.get(), nullptr, 16), -1);
    EXPECT_EQ(KIVOSMTPConcateEmail(one.get(), buffer, 0), -1);
    EXPECT_EQ(KIVOSMTPConcateEmail(one.get(), buffer, -5), -1);
    EXPECT_STREQ(buffer, "untouched");
    // Four refused calls must give exactly four lines, one each.
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>(4, "parse (31) Bad parameters."));
}

// A long name becomes encoded words of at most 75 characters, one a line
// after "From: ", each line within 76 octets.
TEST(KIVOSMTPConcateEmail, ALongNameIsFoldedIntoShortEncodedWords) {
    std::string name;
    // At most 75 characters a word, less 12 for "=?UTF-8?B?" and "?=", leave 60 of base64, which
    // is 45 bytes. The 600 bytes therefore need at least 14 words, well over the 10 lines asked
    // for below.
    for (int i = 0; i < 300; ++i) name += "\xc3\xa9";  // 600 bytes, 300 characters
    List one({{name.c_str(), "long@example.com"}});
    std::vector<char> buffer(4096);
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPConcateEmail(one.get(), buffer.data(), static_cast<int32_t>(buffer.size())), 0);
    // The header name is put in front because the first line has to leave room for it within the
    // limit.
    const std::string text = "From: " + std::string(buffer.data());
    EXPECT_TRUE(log.lines().empty()) << log.Dump();
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        // The last line has no CR LF, so it ends with the text; start then moves past the size and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), 76u) << line;
        if (lines > 0) {
            EXPECT_EQ(line[0], ' ') << "a folded line starts with white space";
        }
        ++lines;
        start = end + 2;
    }
    EXPECT_GT(lines, 10u);
    // The address follows the last encoded word on the same line, after one space.
    EXPECT_TRUE(text.ends_with("?= <long@example.com>")) << text;
}

}  // namespace
