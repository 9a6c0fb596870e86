// Folded To/Cc/Bcc header values: into the message text and onto a socket.
#include "detail/address_header.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "compose_support.h"
#include "detail/compose.h"
#include "detail/raii.h"
#include "gtest/gtest.h"
#include "kivocore.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/tcp_pair.h"

namespace {

using composetest::Addresses;
using composetest::MakeList;
using composetest::Node;
using kivosmtp::detail::AppendAddressHeader;
using kivosmtp::detail::UniqueFd;

using ListPtr = std::unique_ptr<EMAIL_ACCOUNT, kivosmtp::detail::CallRelease<KIVOSMTPFreeEmailAccount>>;

// Runs AppendAddressHeader on a text that already holds "To: ".
struct Appended {
    int32_t result;
    std::string text;
};
// Copies the text into the result before freeing it, whatever the call returned, so a failing case
// can also check what was left appended. The copy needs a non-null text, which the "To: " appended
// first provides.
Appended Append(const std::vector<Node> &nodes) {
    ListPtr list(MakeList(nodes));
    char *text = nullptr;
    int32_t size = 0;
    KORELIBStrCat(&text, &size, "To: ");
    const int32_t result = AppendAddressHeader(list.get(), &text, &size);
    Appended out{result, text};
    std::free(text);
    return out;
}

// The form expected for node i of the list from Addresses(n), counted from 1.
std::string Entry(int i) { return "<a" + std::to_string(i) + "@example.org>"; }

struct FoldCase {
    const char *label;
    std::vector<Node> nodes;
    std::string expected;  // after "To: "
};

// A comma is written only when another address follows, and after a full line it comes before the
// fold. Four addresses give three entries, ",\r\n", eight spaces and the fourth entry; three
// addresses end in a plain "\r\n".
TEST(AppendAddressHeader, FoldsThreeAddressesALine) {
    const std::string indent(8, ' ');
    const std::string line1 = Entry(1) + ", " + Entry(2) + ", " + Entry(3);
    const std::string line2 = indent + Entry(4) + ", " + Entry(5) + ", " + Entry(6);
    // The fourth node has no address but the fifth has one, so deciding on the comma means looking
    // past the next node to the next address.
    std::vector<Node> gapAfterThird = Addresses(3);
    gapAfterThird.push_back({"no address", std::nullopt});
    gapAfterThird.push_back({std::nullopt, "a4@example.org"});
    // The reverse case: nodes follow the third address, but none of them has an address. Testing
    // just for a next node would leave a dangling comma at the end of the header.
    std::vector<Node> fullThenEmpty = Addresses(3);
    fullThenEmpty.push_back({std::nullopt, std::nullopt});
    fullThenEmpty.push_back({"ghost", std::nullopt});

    const std::vector<FoldCase> cases = {
        {"one", Addresses(1), Entry(1) + "\r\n"},
        {"two", Addresses(2), Entry(1) + ", " + Entry(2) + "\r\n"},
        {"three: no comma before the line end", Addresses(3), line1 + "\r\n"},
        {"four", Addresses(4), line1 + ",\r\n" + indent + Entry(4) + "\r\n"},
        {"five", Addresses(5), line1 + ",\r\n" + indent + Entry(4) + ", " + Entry(5) + "\r\n"},
        {"six", Addresses(6), line1 + ",\r\n" + line2 + "\r\n"},
        {"seven", Addresses(7), line1 + ",\r\n" + line2 + ",\r\n" + indent + Entry(7) + "\r\n"},
        {"no node has an address", {{"x", std::nullopt}, {std::nullopt, std::nullopt}}, "\r\n"},
        {"address-less node before the fourth keeps the comma", gapAfterThird,
         line1 + ",\r\n" + indent + Entry(4) + "\r\n"},
        {"full line followed only by address-less nodes", fullThenEmpty, line1 + "\r\n"},
        {"address-less node first",
         {{"x", std::nullopt}, {std::nullopt, "a1@example.org"}},
         Entry(1) + "\r\n"},
    };
    for (const FoldCase &c : cases) {
        const Appended out = Append(c.nodes);
        EXPECT_EQ(out.result, 0) << c.label;
        EXPECT_EQ(out.text, "To: " + c.expected) << c.label;
    }
}

// An ASCII name is quoted, with inner quotes and backslashes escaped; a name with other bytes
// becomes a base64 encoded word; a name that already is one quoted ASCII string or one encoded
// word passes through. The seven bytes of "J\xc3\xbcrgen", for example, become the twelve
// characters "SsO8cmdlbg==".
TEST(AppendAddressHeader, WritesNameForms) {
    struct Case {
        const char *label;
        Node node;
        std::string expected;
    };
    // The look-alike rows guard the pass-through: a name can begin and end with a quote and still
    // hold two quoted strings with an address between them, so checking its first and last
    // character is not enough.
    const std::vector<Case> cases = {
        {"no name", {std::nullopt, "b@x.org"}, "<b@x.org>"},
        {"empty name", {"", "b@x.org"}, "<b@x.org>"},
        {"plain name is quoted", {"Bob Builder", "b@x.org"}, "\"Bob Builder\" <b@x.org>"},
        {"non-ASCII name is an encoded word",
         {"J\xc3\xbcrgen", "j@x.org"},
         "=?UTF-8?B?SsO8cmdlbg==?= <j@x.org>"},
        {"quoted name unchanged", {"\"Bob, B.\"", "b@x.org"}, "\"Bob, B.\" <b@x.org>"},
        {"encoded word unchanged", {"=?UTF-8?B?Qm9i?=", "b@x.org"}, "=?UTF-8?B?Qm9i?= <b@x.org>"},
        {"inner quote and backslash are escaped", {"Bo\"b\\", "b@x.org"}, "\"Bo\\\"b\\\\\" <b@x.org>"},
        // The name would close its quotes and add an address of its own.
        {"a name cannot add an address",
         {"x\" <ceo@example.com>, \"y", "b@x.org"},
         "\"x\\\" <ceo@example.com>, \\\"y\" <b@x.org>"},
        {"a quoted name that is not one quoted string is escaped whole",
         {"\"x\" <ceo@example.com>, \"y\"", "b@x.org"},
         "\"\\\"x\\\" <ceo@example.com>, \\\"y\\\"\" <b@x.org>"},
        {"encoded-word look-alike with a comma is encoded itself",
         {"=?UTF-8?Q?a,<ceo@example.com>?=", "b@x.org"},
         "=?UTF-8?B?PT9VVEYtOD9RP2EsPGNlb0BleGFtcGxlLmNvbT4/PQ==?= <b@x.org>"},
        {"quoted non-ASCII name is encoded",
         {"\"J\xc3\xbcrgen\"", "j@x.org"},
         "=?UTF-8?B?SsO8cmdlbg==?= <j@x.org>"},
    };
    for (const Case &c : cases) {
        const Appended out = Append({c.node});
        EXPECT_EQ(out.result, 0) << c.label;
        EXPECT_EQ(out.text, "To: " + c.expected + "\r\n") << c.label;
    }
}

// An entry "<...>" of exactly `length` characters.
Node EntryOfLength(std::size_t length) { return {std::nullopt, std::string(length - 2, 'x')}; }

// No line passes 998 octets: "To: " and a "," that follows count. Where a
// line of three would pass, the next entry is folded onto a line of its own;
// an entry that cannot fit even there fails the header.
TEST(AppendAddressHeader, KeepsEveryLineWithin998Octets) {
    // Despite the name, this is the unindented first line, with the comma and line end that a fold
    // adds; the eight spaces belong to the line after it.
    const std::string indentedLine1 = Entry(1) + ", " + Entry(2) + ", " + Entry(3) + ",\r\n";
    // Puts the long entry fourth, where the fold after three entries gives it a line that starts
    // with eight spaces instead of "To: ".
    auto threeThen = [](std::size_t length) {
        std::vector<Node> nodes = Addresses(3);
        nodes.push_back(EntryOfLength(length));
        return nodes;
    };
    struct Case {
        const char *label;
        std::vector<Node> nodes;
        int32_t result;
        std::string kept;  // what stays appended after "To: "
    };
    // The sums behind the rows: "To: " and 994 make exactly 998, and a comma after that makes 999,
    // so 993 is the longest first entry that another can follow. Indented, 8 + 990 is 998 and 991
    // is one too many. For two entries, 4 + 500 + 2 + 491 = 997 joins, while 493 gives 999 and
    // folds. That early fold indents by one space, not eight.
    const std::vector<Case> cases = {
        {"first entry of 994: a line of 998", {EntryOfLength(994)}, 0, "<" + std::string(992, 'x') + ">\r\n"},
        {"first entry of 995", {EntryOfLength(995)}, kivosmtp::detail::kLineTooLong, ""},
        {"first entry of 993 and a comma",
         {EntryOfLength(993), {std::nullopt, "b@x.org"}},
         0,
         "<" + std::string(991, 'x') + ">,\r\n <b@x.org>\r\n"},
        {"first entry of 994 leaves no room for the comma",
         {EntryOfLength(994), {std::nullopt, "b@x.org"}},
         kivosmtp::detail::kLineTooLong,
         ""},
        {"indented entry of 990", threeThen(990), 0,
         indentedLine1 + "        <" + std::string(988, 'x') + ">\r\n"},
        {"indented entry of 991: the first line stays", threeThen(991), kivosmtp::detail::kLineTooLong,
         indentedLine1},
        {"4 + L + 2 + k = 997 joins",
         {EntryOfLength(500), EntryOfLength(491)},
         0,
         "<" + std::string(498, 'x') + ">, <" + std::string(489, 'x') + ">\r\n"},
        {"4 + L + 2 + k = 999 folds before the second entry",
         {EntryOfLength(500), EntryOfLength(493)},
         0,
         "<" + std::string(498, 'x') + ">,\r\n <" + std::string(491, 'x') + ">\r\n"},
    };
    for (const Case &c : cases) {
        const Appended out = Append(c.nodes);
        EXPECT_EQ(out.result, c.result) << c.label;
        // A failure does not roll the text back to "To: ": lines finished before the overlong one
        // stay, with their comma and line end.
        EXPECT_EQ(out.text, "To: " + c.kept) << c.label;
    }
}

// A size slot the core service refuses stands for a failed append: the
// header fails rather than leaving a piece out.
TEST(AppendAddressHeader, FailsWhenTheCoreRefusesAnAppend) {
    ListPtr list(MakeList(Addresses(4)));
    char *text = nullptr;
    int32_t size = -1;
    EXPECT_EQ(AppendAddressHeader(list.get(), &text, &size), -1);
    // A null text shows that not even the first piece was stored, and it leaves the test nothing
    // to free.
    EXPECT_EQ(text, nullptr);
}

// ---- KIVOSMTPWriteEmail ----

// Everything the peer of `fd` wrote until it closed.
std::string ReadAll(int fd) {
    // Blocks until the writing end is closed. A read error ends the loop just as the end of the
    // stream does, so it would show up as text that is too short.
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// The tests write and then drain on one thread, and nobody reads during the write. What a case
// writes must therefore fit into the socket's buffer, or the blocking write would never return.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            writer.reset(fds[0]);
            reader.reset(fds[1]);
        }
    }
    // Everything written so far; the writer side is closed first.
    std::string Drain() {
        // Without this close, ReadAll would wait for more after the last byte. It also means a
        // pair serves one case only.
        writer.reset();
        return ReadAll(reader.get());
    }
    UniqueFd writer, reader;
};

// The value goes out without a header name, so the first line has no "To: " before it. Here the
// caller sets the fold: five addresses at two per line make lines of two, two and one.
TEST(KIVOSMTPWriteEmail, WritesTheFoldedValueOntoTheConnection) {
    const std::string indent(8, ' ');
    struct Case {
        const char *label;
        std::vector<Node> nodes;
        int32_t perLine;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one per line", Addresses(3), 1,
         Entry(1) + ",\r\n" + indent + Entry(2) + ",\r\n" + indent + Entry(3) + "\r\n"},
        {"two per line", Addresses(5), 2,
         Entry(1) + ", " + Entry(2) + ",\r\n" + indent + Entry(3) + ", " + Entry(4) + ",\r\n" + indent +
             Entry(5) + "\r\n"},
        {"named entries",
         {{"Bob", "b@x.org"}, {"\"Q\"", "q@x.org"}},
         3,
         "\"Bob\" <b@x.org>, \"Q\" <q@x.org>\r\n"},
        {"no address: line end alone", {{"x", std::nullopt}}, 3, "\r\n"},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ListPtr list(MakeList(c.nodes));
        EXPECT_EQ(KIVOSMTPWriteEmail(list.get(), pair.writer.get(), c.perLine), 0) << c.label;
        EXPECT_EQ(pair.Drain(), c.expected) << c.label;
    }
}

TEST(KIVOSMTPWriteEmail, RefusesBadParametersWithoutWriting) {
    // The rows below hold raw pointers into this list, so it has to outlive them.
    ListPtr list(MakeList(Addresses(2)));
    struct Case {
        const char *label;
        EMAIL_ACCOUNT *list;
        int32_t perLine;
    };
    const std::vector<Case> cases = {
        {"NULL list", nullptr, 3},
        {"perLine 0", list.get(), 0},
        {"perLine negative", list.get(), -2},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        kivotest::LogCapture log;
        // The descriptor is a working one in each row, so the refusal can come only from the list
        // or from perLine.
        EXPECT_EQ(KIVOSMTPWriteEmail(c.list, pair.writer.get(), c.perLine), -1) << c.label;
        EXPECT_TRUE(log.Has(LOG_ERR, "smtp (404) Bad parameters.")) << c.label << log.Dump();
        EXPECT_EQ(pair.Drain(), "") << c.label;
    }
}

// A CR or LF in a written name or address would start header lines of the
// caller's own on the connection: refused before the first byte.
TEST(KIVOSMTPWriteEmail, RefusesALineBreakWithoutWriting) {
    struct Case {
        const char *label;
        std::vector<Node> nodes;
    };
    const std::vector<Case> cases = {
        {"LF in a name", {{std::nullopt, "a@x.org"}, {"Bob\nBcc: victim@x.org", "b@x.org"}}},
        {"CR in an address", {{std::nullopt, "a@x.org\r"}}},
        {"CRLF in an address after a full line",
         {{std::nullopt, "a@x.org"}, {std::nullopt, "b@x.org"}, {std::nullopt, "c@x.org\r\nX-Injected: 1"}}},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ListPtr list(MakeList(c.nodes));
        kivotest::LogCapture log;
        // With one entry per line, the first and third rows have good entries ahead of the bad
        // one. Checking each entry just before writing it would already have sent those, so the
        // empty drain below shows that the whole list is checked first.
        EXPECT_EQ(KIVOSMTPWriteEmail(list.get(), pair.writer.get(), 1), -1) << c.label;
        EXPECT_EQ(log.At(LOG_ERR),
                  std::vector<std::string>{"Address list holds a line break, nothing written."})
            << c.label;
        EXPECT_EQ(pair.Drain(), "") << c.label;
    }
    // A node without an address is never written, so its name is no threat.
    SocketPair pair;
    ListPtr list(MakeList({{"Ghost\r\n", std::nullopt}, {std::nullopt, "a@x.org"}}));
    EXPECT_EQ(KIVOSMTPWriteEmail(list.get(), pair.writer.get(), 3), 0);
    EXPECT_EQ(pair.Drain(), "<a@x.org>\r\n");
}

// Unlike line breaks, the length is not checked for the whole list ahead of writing. The first
// entry is already out, with its comma and line end, when the second line of 8 + 1015 = 1023
// characters is refused.
TEST(KIVOSMTPWriteEmail, OverlongLineFailsAfterWhatWasWritten) {
    SocketPair pair;
    std::vector<Node> nodes = Addresses(1);
    nodes.push_back(EntryOfLength(1015));  // indented: 8 + 1015 characters
    ListPtr list(MakeList(nodes));
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPWriteEmail(list.get(), pair.writer.get(), 1), -1);
    EXPECT_EQ(log.At(LOG_ERR),
              std::vector<std::string>{"Address header line longer than 998 octets, not written."});
    EXPECT_EQ(pair.Drain(), Entry(1) + ",\r\n");
}

// A write primitive that writes through to the socket but takes only half
// of the piece at call number gShortAt: a short write at a chosen piece.
int gCalls = 0;
int gShortAt = 0;
// Calls count from 0, so gShortAt = 1 halves the second piece. The halving rounds down: a ","
// sends nothing and returns 0, and of "\r\n" only the CR goes out. The state is global because the
// signature has no room for a context. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a signal that ends the test process.
int32_t ShortAtOneCall(int fd, const void *data, std::size_t length) {
    const std::size_t take = gCalls++ == gShortAt ? length / 2 : length;
    return static_cast<int32_t>(::send(fd, data, take, MSG_NOSIGNAL));
}

TEST(KIVOSMTPWriteEmail, ShortWriteAtEachPieceIsLoggedWithItsLine) {
    const std::string full3 = Entry(1) + ", " + Entry(2) + ", " + Entry(3);
    const std::string part2 = Entry(1) + ", " + Entry(2);
    struct Case {
        const char *label;
        std::vector<Node> nodes;
        int callIndex;
        int line;
        std::string piece;
        std::string before;  // the pieces written whole before the short one
    };
    // Text, comma and line end are separate writes, which fixes the call indexes. With four
    // addresses call 1 is the comma; with three there is no comma, so call 1 is the line end. The
    // number in each row is compared as part of the log text, so changing what the code reports
    // for a piece breaks that row.
    const std::vector<Case> cases = {
        {"text of a full line", Addresses(3), 0, 451, full3, ""},
        {"comma after a full line", Addresses(4), 1, 454, ",", full3},
        {"line end after a full line", Addresses(3), 1, 457, "\r\n", full3},
        {"text of the last partial line", Addresses(2), 0, 462, part2, ""},
        {"line end of the last partial line", Addresses(2), 1, 464, "\r\n", part2},
        {"line end of an empty header", {{"x", std::nullopt}}, 0, 468, "\r\n", ""},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ListPtr list(MakeList(c.nodes));
        kivotest::LogCapture log;
        // The counter is global and keeps its value from the previous row, so it must start over
        // before each call.
        gCalls = 0;
        gShortAt = c.callIndex;
        EXPECT_EQ(kivosmtp::detail::WriteAddressHeader(list.get(), pair.writer.get(), 3, ShortAtOneCall), -1)
            << c.label;
        const std::size_t half = c.piece.size() / 2;
        const std::string expectedLog = "smtp (" + std::to_string(c.line) + ") Failed to write [" + c.piece +
                                        "] got ret: " + std::to_string(half);
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{expectedLog}) << c.label;
        EXPECT_EQ(gCalls, c.callIndex + 1) << c.label << ": nothing is written after the short write";
        // For three addresses the text is 52 characters, so 26 arrive when it falls short. In the
        // comma row the half is 0 and the peer sees the full line alone.
        EXPECT_EQ(pair.Drain(), c.before + c.piece.substr(0, half)) << c.label;
    }
}

// A real connection that takes fewer bytes than offered: a loopback TCP
// connection with the smallest buffers, non-blocking, whose reader does not
// read. The kernel accepts part of a piece (or none) once the buffers fill.
TEST(KIVOSMTPWriteEmail, ConnectionTakingFewerBytesFailsWithTheCount) {
    kivotest::TcpPair connection(1);
    ASSERT_TRUE(connection.ok());
    // Nobody reads until the call has returned, so a blocking socket would hang here once the
    // buffers fill. Non-blocking, the write returns a smaller count or -1.
    ASSERT_EQ(fcntl(connection.writer.get(), F_SETFL, O_NONBLOCK), 0);

    // Far more than the buffers hold: 300 lines of about 900 bytes.
    std::vector<Node> nodes;
    // The number at the front makes each entry distinct, so a lost or repeated line would show in
    // the comparison below. Indent, entry and comma come to at most 8 + 905 + 1 = 914 characters,
    // so the 998 limit cannot be what fails.
    for (int i = 0; i < 300; ++i) nodes.push_back({std::nullopt, std::to_string(i) + std::string(900, 'y')});
    ListPtr list(MakeList(nodes));
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPWriteEmail(list.get(), connection.writer.get(), 1), -1);

    // The match results point into these strings, so the vector has to stay alive while they are
    // used.
    const std::vector<std::string> errors = log.At(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u) << log.Dump();
    std::smatch match;
    // One entry per line makes each line a full one, so just the three numbers for a full line's
    // text, comma and line end can appear. The piece may itself be "\r\n", which the negated
    // bracket matches and a plain dot would not.
    ASSERT_TRUE(std::regex_match(
        errors[0], match,
        std::regex(R"(smtp \((451|454|457)\) Failed to write \[([^\]]*)\] got ret: (-?\d+))")))
        << errors[0];
    const std::string piece = match[2];
    const int ret = std::stoi(match[3]);
    // Compared as signed values, because a result of -1 turned into a size would be larger than
    // any piece.
    EXPECT_LT(ret, static_cast<int>(piece.size()));

    // What was taken stays on the connection: a prefix of the whole value
    // that ends inside the piece that fell short.
    connection.writer.reset();
    const std::string got = ReadAll(connection.reader.get());
    // Builds the expected value independently of the library: no indent on the first line, no
    // comma on the last.
    std::string whole;
    for (int i = 0; i < 300; ++i) {
        whole +=
            (i == 0 ? "" : "        ") + std::string("<") + std::to_string(i) + std::string(900, 'y') + ">";
        whole += i + 1 < 300 ? ",\r\n" : "\r\n";
    }
    ASSERT_LT(got.size(), whole.size());
    EXPECT_EQ(got, whole.substr(0, got.size()));
    // With 0 or -1 nothing of the failed piece was taken, and -1 must not reach the cast to an
    // unsigned size.
    if (ret > 0) {
        const auto taken = static_cast<std::size_t>(ret);
        EXPECT_EQ(got.substr(got.size() - taken), piece.substr(0, taken));
    }
    // How much the kernel takes varies from run to run, so the count is recorded rather than
    // compared with a fixed number.
    RecordProperty("short_write_result", ret);
}

}  // namespace
