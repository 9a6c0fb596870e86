// The DATA writer: dot-stuffing on the way out, short writes resumed, and
// a stalled or vanished reader failing the write instead of hanging it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "detail/conn.h"
#include "detail/driver.h"
#include "detail/raii.h"
#include "support/tcp_pair.h"

namespace {

using kivosmtp::detail::WriteDotStuffed;

// The shared loopback pair, plus the writer's send time-out.
struct TcpPair : kivotest::TcpPair {
    TcpPair() { EXPECT_TRUE(ok()) << "no loopback connection"; }
    void SetSendTimeout(std::chrono::milliseconds timeout) const {
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(timeout).count())};
        ASSERT_EQ(::setsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    }
};

// Reads everything until the writer's end closes; `pause` after each read
// makes a slow reader.
std::string ReadAll(int fd, std::size_t chunk = 65536, std::chrono::microseconds pause = {}) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return out;
}

// Writes `text` through the writer and returns what the reader got.
std::string Transfer(const std::string &text, int32_t *result) {
    TcpPair pair;
    std::string got;
    std::thread reader([&] { got = ReadAll(pair.reader.get()); });
    int32_t failed = 0;
    *result = WriteDotStuffed(pair.writer.get(), text.data(), text.size(), &failed);
    pair.writer.reset();
    reader.join();
    return got;
}

class DataWriterTest : public ::testing::Test {
protected:
    void SetUp() override { kivosmtp::detail::gTLSActive = 0; }
};

struct StuffingCase {
    const char *label;
    std::string text;
    std::string sent;
};

TEST_F(DataWriterTest, LinesBeginningWithADotGetAnotherDot) {
    const StuffingCase cases[] = {
        {"no dotted line", "Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n"},
        {"the first line", ".first\r\nsecond", "..first\r\nsecond"},
        {"a line of one dot", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},
        {"a line of two dots, last without a line end", "a\r\n..", "a\r\n..."},
        {"after a bare line feed", "a\n.b\n", "a\n..b\n"},
        {"a dot after a lone CR is no line start", "a\r.b", "a\r.b"},
        {"a dot inside a line", "a.b\r\nc.\r\n", "a.b\r\nc.\r\n"},
        {"a text of one dot", ".", ".."},
        {"an empty text", "", ""},
    };
    for (const StuffingCase &c : cases) {
        SCOPED_TRACE(c.label);
        int32_t result = -2;
        EXPECT_EQ(Transfer(c.text, &result), c.sent);
        EXPECT_EQ(result, 0);
    }
}

// Far more stuffed pieces than the writer's staging buffer holds, around
// runs longer than it: order and content survive.
TEST_F(DataWriterTest, ManyStuffedLinesAroundLongRunsArriveInOrder) {
    std::string text, expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string line =
            (i % 3 == 0 ? "." : "") + std::to_string(i) + (i % 1000 == 0 ? std::string(70000, 'r') : "");
        text += line + "\r\n";
        expected += (i % 3 == 0 ? "." : "") + line + "\r\n";
    }
    int32_t result = -2;
    const std::string got = Transfer(text, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A send time-out that runs out after some progress returns a short count;
// the writer goes on with the rest. At about 4 MB/s, each write of up to
// 1 MiB outlasts the 100 ms time-out, so several writes come back short.
TEST_F(DataWriterTest, ShortWritesAreResumed) {
    TcpPair pair;
    pair.SetSendTimeout(std::chrono::milliseconds(100));
    const std::string text(2 * 1024 * 1024, 'm');
    std::string got;
    std::thread reader([&] { got = ReadAll(pair.reader.get(), 4096, std::chrono::microseconds(1000)); });
    int32_t failed = 0;
    EXPECT_EQ(WriteDotStuffed(pair.writer.get(), text.data(), text.size(), &failed), 0) << failed;
    pair.writer.reset();
    reader.join();
    EXPECT_EQ(got.size(), text.size());
}

TEST_F(DataWriterTest, AReaderThatStopsFailsTheWrite) {
    TcpPair pair;
    pair.SetSendTimeout(std::chrono::milliseconds(100));
    const std::string text(32 * 1024 * 1024, 's');
    int32_t failed = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteDotStuffed(pair.writer.get(), text.data(), text.size(), &failed), -1);
    EXPECT_EQ(failed, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DataWriterTest, AClosedPeerFailsTheWrite) {
    TcpPair pair;
    pair.reader.reset();
    const std::string text(8 * 1024 * 1024, 'c');
    int32_t failed = 0;
    EXPECT_EQ(WriteDotStuffed(pair.writer.get(), text.data(), text.size(), &failed), -1);
    EXPECT_LE(failed, 0);
}

}  // namespace
