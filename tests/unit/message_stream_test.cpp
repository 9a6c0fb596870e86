// The composed message as the HTTPS routes read it: a stream that encodes
// the attachment from its file only as it is read, and the request bodies
// made from it as libcurl pulls them. Every read pattern must give exactly
// the bytes that building the message whole gives.
#include "detail/message_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "detail/base64_encoder.h"
#include "detail/compose.h"
#include "detail/http_api.h"
#include "detail/http_body.h"
#include "detail/raii.h"
#include "support/https_api_peer.h"
#include "support/log_capture.h"
#include "support/message_bytes.h"
#include "support/process.h"

namespace {

using kivosmtp::detail::ApiBody;
using kivosmtp::detail::BccHeader;
using kivosmtp::detail::BuildApiBody;
using kivosmtp::detail::BuildMailMessage;
using kivosmtp::detail::EncodedBody;
using kivosmtp::detail::MallocPtr;
using kivosmtp::detail::MessageStream;
using kivosmtp::detail::RawBody;
using kivotest::MailRequest;
using kivotest::RandomBytes;
using kivotest::TempDir;
using kivotest::WithoutVaryingLines;

template <typename Source>
std::string ReadAll(Source &source, std::size_t chunk) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        const int64_t n = source.Read(buffer.data(), chunk);
        EXPECT_GE(n, 0);
        if (n <= 0) return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

class MessageStreamTest : public ::testing::Test {
protected:
    // A request with `size` random bytes attached (0: none).
    void Prepare(std::size_t size) {
        if (size > 0) {
            kivotest::WriteFile(path_, RandomBytes(size, static_cast<unsigned>(size)));
            request_.Attach(path_);
        }
    }
    MailRequest request_{AUTH_GMAIL_OAUTH, "token"};
    TempDir dir_;
    std::string path_ = dir_.File("attachment.bin");
};

// Sizes around the 57-byte line and the 1024-line block the stream encodes
// at a time; reads of one byte, of an odd size that straddles every edge,
// and larger than the message.
TEST_F(MessageStreamTest, ReadsGiveTheComposedMessageAtEverySizeAndChunk) {
    const std::size_t sizes[] = {
        0, 1, 56, 57, 58, 57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1, 3 * 57 * 1024 + 100};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Prepare(size);
        const MallocPtr<char> whole(BuildMailMessage(request_.get(), BccHeader::Include));
        ASSERT_NE(whole, nullptr);
        const std::string expected = WithoutVaryingLines(whole.get());
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{4099}, std::size_t{1} << 20}) {
            if (chunk == 1 && size > 60000) continue;  // one byte at a time only where it is quick
            SCOPED_TRACE(chunk);
            MessageStream stream;
            ASSERT_TRUE(stream.Compose(*request_.get(), BccHeader::Include, {}));
            const std::string got = ReadAll(stream, chunk);
            EXPECT_EQ(got.size(), stream.size());
            EXPECT_EQ(WithoutVaryingLines(got), expected);
            EXPECT_FALSE(stream.readFailed());
        }
    }
}

// A resumed upload starts wherever the service stopped: inside the head,
// on and beside line and block edges of the attachment, in the tail.
TEST_F(MessageStreamTest, SeekAnywhereThenReadGivesTheRestOfTheMessage) {
    Prepare(3 * 57 * 1024 + 100);
    MessageStream stream;
    ASSERT_TRUE(stream.Compose(*request_.get(), BccHeader::Include, {}));
    const std::string whole = ReadAll(stream, 65536);
    const std::size_t head = whole.find("\r\n\r\n", whole.find("kivo-boundary-42\r\nContent-Type: app")) + 4;
    ASSERT_EQ(whole.substr(head + 76, 2), "\r\n") << "not the first line of the attachment";
    std::vector<uint64_t> offsets = {0,
                                     1,
                                     head - 1,
                                     head,
                                     head + 1,
                                     head + 77,
                                     head + 78,
                                     head + 79,
                                     head + 78 * 1024 - 1,
                                     head + 78 * 1024,
                                     head + 78 * 2048 + 5,
                                     whole.size() - 40,
                                     whole.size() - 1,
                                     whole.size()};
    std::mt19937 gen(3);
    for (int i = 0; i < 20; ++i) offsets.push_back(gen() % whole.size());
    // Backwards as well as forwards: the block in hand is not always the one needed.
    for (const uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(stream.Seek(offset));
        EXPECT_EQ(ReadAll(stream, 5000), whole.substr(offset));
    }
    EXPECT_FALSE(stream.Seek(whole.size() + 1));
}

// The bodies are BuildApiBody's bytes, read in any pieces, and again after
// a rewind mid-way (libcurl rewinds to send a body anew).
TEST_F(MessageStreamTest, EncodedBodiesAreTheWholeBuiltBodies) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{58}, std::size_t{200000}}) {
        Prepare(size);
        MessageStream stream;
        ASSERT_TRUE(stream.Compose(*request_.get(), BccHeader::Include, {}));
        const std::string message = ReadAll(stream, 65536);
        for (const bool json : {true, false}) {
            SCOPED_TRACE(::testing::Message() << size << (json ? " json" : " base64"));
            ApiBody built;
            ASSERT_EQ(BuildApiBody(message.data(), message.size(), json, &built), nullptr);
            const std::string expected(built.text.get(), built.length);
            EncodedBody body(stream, json);
            EXPECT_EQ(body.length(), expected.size());
            EXPECT_EQ(ReadAll(body, 7), expected);
            ASSERT_TRUE(body.Rewind());
            std::string part(1000, '\0');
            ASSERT_EQ(body.Read(part.data(), part.size()),
                      static_cast<int64_t>(std::min<std::size_t>(1000, expected.size())));
            ASSERT_TRUE(body.Rewind());
            EXPECT_EQ(ReadAll(body, 65536), expected);
        }
        RawBody raw(stream, 10);
        EXPECT_EQ(raw.length(), message.size() - 10);
        EXPECT_EQ(ReadAll(raw, 3000), message.substr(10));
    }
}

// A file that shrinks after it was measured fails the read, and every read
// after it, rather than giving a shorter or padded message.
TEST_F(MessageStreamTest, AttachmentThatShrinksFailsTheRead) {
    kivotest::LogCapture log;
    Prepare(200000);
    MessageStream stream;
    ASSERT_TRUE(stream.Compose(*request_.get(), BccHeader::Include, {}));
    ASSERT_EQ(::truncate(path_.c_str(), 100000), 0);
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), -1);
    EXPECT_TRUE(stream.readFailed());
    EXPECT_EQ(stream.Read(buffer.data(), 10), -1);
    EncodedBody body(stream, true);
    EXPECT_EQ(body.Read(buffer.data(), buffer.size()), -1);
    EXPECT_TRUE(log.AnyContains("Read image data error")) << log.Dump();
}

TEST_F(MessageStreamTest, ComposeFailsForAMissingAttachment) {
    request_.Attach(dir_.File("missing.bin"));
    MessageStream stream;
    EXPECT_FALSE(stream.Compose(*request_.get(), BccHeader::Include, {}));
}

}  // namespace

namespace {

// The bulk encoder against a plain one, at every length up to a few of its
// 6-byte steps and from every alignment, in both alphabets (RFC 4648
// sections 4 and 5).
TEST(Base64Encoder, MatchesAPlainEncoderAtEveryLengthAndAlignment) {
    using kivosmtp::detail::Base64Alphabet;
    using kivosmtp::detail::Base64Length;
    const std::string bytes = RandomBytes(80, 11);
    for (const bool urlSafe : {false, true}) {
        const Base64Alphabet alphabet = urlSafe ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
        for (std::size_t from = 0; from < 8; ++from) {
            for (std::size_t n = 0; from + n <= bytes.size(); ++n) {
                const std::string input = bytes.substr(from, n);
                const std::string expected = kivotest::Base64(
                    input, urlSafe ? kivotest::kUrlSafeAlphabet : kivotest::kStandardAlphabet, !urlSafe);
                std::string out(Base64Length(n, alphabet) + 4, '#');
                const std::size_t written = kivosmtp::detail::EncodeBase64(
                    reinterpret_cast<const unsigned char *>(input.data()), n, out.data(), alphabet);
                ASSERT_EQ(written, expected.size()) << n << " from " << from;
                EXPECT_EQ(out.substr(0, written), expected) << n << " from " << from;
                EXPECT_EQ(out.substr(written), "####") << "wrote past its length";
            }
        }
    }
}

}  // namespace
