// KIVOSMTPWriteMessage: the message a send carries, composed without a
// connection. What it writes is what the SMTP server stores for the same
// request (Date and Message-Id aside), for every layout; it is handed over
// in pieces, so a large attachment is never held whole; and the result names
// the Message-ID, as a send's result does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/message_bytes.h"
#include "support/process.h"

namespace {

using drivertest::Request;
using drivertest::SmtpServer;

// What Capture has collected so far. A test passes its address as the context pointer, sets
// takeAtMost beforehand if it wants a refusal, and reads the other two fields once the call has
// returned.
struct Captured {
    std::string bytes;
    std::size_t largestPiece = 0;
    // The default is the largest size_t, so the limit is out of reach unless a test lowers it.
    std::size_t takeAtMost = static_cast<std::size_t>(-1);  // total bytes to take before refusing
};

// The write callback handed to KIVOSMTPWriteMessage. It refuses by returning less than the length
// it was offered, and the bytes it did accept stay in the capture.
std::size_t Capture(void *context, const void *bytes, std::size_t length) {
    auto *captured = static_cast<Captured *>(context);
    // No more than this is ever appended, so the stored size cannot pass takeAtMost and the
    // subtraction cannot wrap. With a limit of 100, pieces of 60 and 70 bytes give 60 and then
    // min(70, 40) = 40, which is a short count.
    const std::size_t take = std::min(length, captured->takeAtMost - captured->bytes.size());
    captured->bytes.append(static_cast<const char *>(bytes), take);
    // Records the length offered, not the length taken, because the test is about how much the
    // composer holds at once.
    captured->largestPiece = std::max(captured->largestPiece, length);
    return take;
}

// Sets size before the struct reaches the library, which goes by it to know how much of the struct
// the caller has, and frees the result on every way out, including a failed ASSERT.
struct Result {
    KIVOSMTP_RESULT r{};
    Result() { r.size = sizeof r; }
    ~Result() { KIVOSMTPFreeResult(&r); }
};

// The header value of Message-Id in a composed message.
std::string MessageIdOf(const std::string &message) {
    // The leading line break keeps the match to the start of a line, so a field on the very first
    // line would not be found. Ignoring case lets it match the prepared message's "Message-ID"
    // too. No match gives an empty string.
    static const std::regex field("\r\nMessage-Id: ([^\r]*)\r\n", std::regex::icase);
    std::smatch found;
    return std::regex_search(message, found, field) ? found[1].str() : "";
}

// Without the values that differ from one composition to the next: Date,
// Message-Id and the MIME layout's random boundaries.
std::string Comparable(const std::string &message) {
    static const std::regex boundary("=_[0-9a-f]{32}");
    return std::regex_replace(kivotest::WithoutVaryingLines(message), boundary, "=_B");
}

// Where two messages first differ, shown briefly ("" when they are equal):
// a failure must not print megabytes of base64.
std::string FirstDifference(const std::string &a, const std::string &b) {
    if (a == b) return "";
    // Only the shorter length is compared, so when one message is a prefix of the other the
    // position is the shorter size.
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                      b.begin())
            .first -
        a.begin());
    // Starts up to 40 bytes before the difference: at 100 the excerpt covers bytes 60 to 139, at
    // 10 it starts at 0. The start never exceeds either size, so substr cannot throw.
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at " + std::to_string(at) + ": [" + a.substr(from, 80) + "] vs [" +
           b.substr(from, 80) + "]";
}

// One way to shape a request. fill changes the request and options in place, and the options may
// keep pointers into file, so that string must outlive both calls that use them.
struct Layout {
    const char *label;
    std::function<void(Request &, KIVOSMTP_OPTIONS &, const std::string &file)> fill;
};

// Composes each layout first and then sends the same request and options to a fresh server, so the
// two messages can differ only in what Comparable masks.
TEST(KIVOSMTPWriteMessage, WritesWhatTheServerReceivesForEveryLayout) {
    kivotest::TempDir dir;
    const std::string file = dir.File("report.bin");
    kivotest::WriteFile(file, kivotest::RandomBytes(300000, 9));
    static const char kPrepared[] =
        "From: Robot <robot@example.test>\nTo: ops@example.test\nBcc: hidden@example.test\n"
        "Message-ID: <prepared.1@example.test>\nSubject: prepared\n\n.leading dot\nbody\n";
    // Static because options.parts still points at it after the lambda that fills it has returned.
    static KIVOSMTP_PART part{};
    const std::vector<Layout> layouts = {
        {"a plain body", [](Request &, KIVOSMTP_OPTIONS &, const std::string &) {}},
        {"the record's attachment",
         [](Request &request, KIVOSMTP_OPTIONS &, const std::string &path) {
             drivertest::AttachRecordFile(request, path);
         }},
        {"the MIME layout with an HTML body and a part",
         [](Request &, KIVOSMTP_OPTIONS &options, const std::string &path) {
             options.htmlBody = "<p>Hello.</p>";
             part = KIVOSMTP_PART{};
             part.path = path.c_str();
             part.contentType = "application/octet-stream";
             options.parts = &part;
             options.partCount = 1;
         }},
        {"a prepared message, Bcc left out",
         [](Request &, KIVOSMTP_OPTIONS &options, const std::string &) {
             options.message = kPrepared;
             // Leaves out the terminating NUL, which is not part of the message.
             options.messageLength = sizeof kPrepared - 1;
         }},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.label);
        // A new server for each layout, so that exactly one stored message is expected below.
        SmtpServer server;
        ASSERT_TRUE(server.ready());
        Request request;
        drivertest::FillSimple(request, server.port());
        // A blind recipient on the request itself, besides the Bcc line inside the prepared text;
        // neither address may show up in the composed bytes.
        request->pBcc = drivertest::List({{nullptr, "bcc@example.test"}});
        KIVOSMTP_OPTIONS options{};
        options.size = sizeof options;
        layout.fill(request, options, file);

        Captured written;
        Result wrote;
        ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &options, Capture, &written, &wrote.r), 0)
            << wrote.r.text;
        EXPECT_EQ(wrote.r.error, KIVOSMTP_OK);
        EXPECT_EQ(std::string(wrote.r.messageId), MessageIdOf(written.bytes));
        // Needed beside the comparison above, which would also hold if the result and the message
        // both lacked an id.
        EXPECT_FALSE(std::string(wrote.r.messageId).empty());
        EXPECT_EQ(written.bytes.find("hidden@example.test"), std::string::npos);
        EXPECT_EQ(written.bytes.find("bcc@example.test"), std::string::npos);

        Result sent;
        ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &options, &sent.r, nullptr), 0) << sent.r.text;
        const auto messages = server.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(FirstDifference(Comparable(written.bytes), Comparable(messages[0].data)), "");
        EXPECT_EQ(std::string(sent.r.messageId), MessageIdOf(messages[0].data));
        if (options.message != nullptr) {
            // A prepared message keeps its own Message-ID, word for word.
            EXPECT_EQ(std::string(wrote.r.messageId), "<prepared.1@example.test>");
            // Compared without masking: a prepared message must come out the same, byte for byte,
            // both times.
            EXPECT_EQ(FirstDifference(written.bytes, messages[0].data), "");
        }
    }
}

TEST(KIVOSMTPWriteMessage, AttachedFilesAreHandedOverInPieces) {
    kivotest::TempDir dir;
    const std::string file = dir.File("large.bin");
    kivotest::WriteFile(file, kivotest::RandomBytes(4 << 20, 3));
    Request request;
    drivertest::FillSimple(request, 25);
    KIVOSMTP_PART part{};
    part.path = file.c_str();
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.parts = &part;
    options.partCount = 1;
    Captured written;
    Result result;
    ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &options, Capture, &written, &result.r), 0)
        << result.r.text;
    // The total exceeds the 4 MiB file, so its content did go through, while no single piece
    // reached 1 MiB.
    EXPECT_GT(written.bytes.size(), 4u << 20);
    EXPECT_LT(written.largestPiece, 1u << 20) << "the file's lines were handed over whole";
}

// Each case spoils one thing in an otherwise valid request. All must end as a permanent input
// error, even the one where the callback stops midway.
TEST(KIVOSMTPWriteMessage, RefusalsSayWhatFailed) {
    struct Case {
        const char *label;
        bool withSender;
        std::size_t takeAtMost;
        bool withWrite;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no sender", false, static_cast<std::size_t>(-1), true, "needs a sender address"},
        {"no recipient", true, static_cast<std::size_t>(-1), true, "needs a recipient"},
        {"no write function", true, static_cast<std::size_t>(-1), false, "No write function was given"},
        {"a write function that stops", true, 100, true, "The write function took 100 of the message's"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Request request;
        drivertest::FillSimple(request, 25);
        if (!c.withSender) {
            KIVOSMTPFreeEmailAccount(request->pFrom);
            // Cleared after the free so that the request holds no dangling pointer; the recipient
            // and the server name below are handled alike.
            request->pFrom = nullptr;
        }
        // This case is picked by its label, so renaming the label in the table would leave the
        // recipient in place.
        if (std::string_view(c.label) == "no recipient") {
            KIVOSMTPFreeEmailAccount(request->pTo);
            request->pTo = nullptr;
        }
        // Composing contacts no server, so none need be named.
        std::free(request->szServer);
        request->szServer = nullptr;
        Captured written;
        written.takeAtMost = c.takeAtMost;
        Result result;
        EXPECT_EQ(KIVOSMTPWriteMessage(request.get(), nullptr, c.withWrite ? Capture : nullptr, &written,
                                       &result.r),
                  -1);
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_INPUT);
        EXPECT_EQ(result.r.transient, 0);
        // Only a fragment is matched. In the last case the count is 100 however the message is cut
        // up, since Capture accepts exactly its limit in total.
        EXPECT_NE(std::string(result.r.text).find(c.text), std::string::npos) << result.r.text;
    }
}

// A caller built against the header before messageId passes the shorter
// struct: nothing past its size may be written.
TEST(KIVOSMTPWriteMessage, AnOlderResultStructIsNotWrittenPastItsSize) {
    // The size of a struct that ends just before messageId.
    constexpr std::size_t kOlder = offsetof(KIVOSMTP_RESULT, messageId);
    // Full-sized storage, so a write past the declared size lands in bytes the test owns and can
    // inspect; the alignment makes the cast below usable.
    alignas(KIVOSMTP_RESULT) unsigned char storage[sizeof(KIVOSMTP_RESULT)];
    // A fill that is neither zero nor text, so clearing the tail or writing an id there would
    // show.
    std::memset(storage, 0xAB, sizeof storage);
    auto *result = reinterpret_cast<KIVOSMTP_RESULT *>(storage);
    result->size = kOlder;
    Request request;
    drivertest::FillSimple(request, 25);
    Captured written;
    ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), nullptr, Capture, &written, result), 0);
    EXPECT_EQ(result->error, KIVOSMTP_OK);
    EXPECT_TRUE(
        std::all_of(storage + kOlder, storage + sizeof storage, [](unsigned char b) { return b == 0xAB; }));
    // Freed by hand, with the shorter size still set, because the Result wrapper would declare the
    // full struct.
    KIVOSMTPFreeResult(result);
}

}  // namespace
