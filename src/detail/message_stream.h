// A composed message as a byte source that can be read from any offset:
// texts and, in their places, attached files whose base64 lines are encoded
// from the file only as they are read. A send of a large message thus holds
// a block of each file at a time, never the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detail/compose.h"
#include "detail/prepared_message.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

class MessageStream {
public:
    MessageStream() = default;
    // The views into the texts belong to the stream itself.
    MessageStream(const MessageStream &) = delete;
    MessageStream &operator=(const MessageStream &) = delete;

    // The message the record composes, as BuildMailMessage composes it.
    // False with the builder's reason logged (and in the last-error text
    // where it gives one).
    bool Compose(const KIVOSMTP &request, BccHeader bcc, std::string_view extraHeaders);
    // The pieces of a message, appended in order (a prepared message is one
    // text): a text, or the base64
    // lines (RFC 2045 6.8, each with its CRLF) of an open file of
    // `fileSize` bytes, read from its start as the stream gets there;
    // `name` is what a failure to read it calls it.
    void AddText(std::string text);
    void AddFileLines(FilePtr file, int64_t fileSize, std::string name);
    // The body of a prepared message in a file (MeasurePreparedFile), its
    // line ends made CRLF as it is read; it counts as text (dot-stuffed,
    // looked at for 8-bit bytes).
    void AddPreparedBody(const PreparedFile &file, std::string name);

    uint64_t size() const { return size_; }
    // Where the next Read begins; false past the end.
    bool Seek(uint64_t offset);
    // Copies the next min(n, size - position) bytes into `out`: fewer only
    // at the end. -1 when a file could not be read as it was measured
    // (logged); the stream stays failed.
    int64_t Read(char *out, std::size_t n);
    bool readFailed() const { return readFailed_; }
    // The name of the file that could not be read ("" when none failed).
    const std::string &failedFile() const { return failedFile_; }

    // The whole message from its start, without a copy: each text to
    // `text`, each file's lines a block at a time to `lines`. False when a
    // sink stops or a file cannot be read whole (readFailed()).
    using Sink = std::function<bool(std::string_view)>;
    bool WriteTo(const Sink &text, const Sink &lines);
    // The open file of the first file's lines, still the stream's own (null
    // when the message has none): a send that uploads that file apart reads
    // the descriptor the message was measured with.
    FILE *firstFile() const;
    // The message's first text (what a failure log shows of it).
    std::string_view leadingText() const;
    // Whether a text holds a byte over 127 (the files' lines never do).
    bool HasEightBitText() const;

private:
    struct Segment {
        uint64_t at = 0, length = 0;
        std::string_view text;  // a text segment
        FilePtr file;           // or a file's lines
        int64_t fileSize = 0;
        int64_t filePosition = 0;  // where the file's next read begins
        std::string name;
        // or a prepared message's body: the caller's descriptor and the
        // body's bytes in it (read with pread, so nothing else moves)
        int bodyFd = -1;
        uint64_t bodyAt = 0, bodyEnd = 0;
        bool eightBit = false;
        bool isBody() const { return bodyFd >= 0; }
    };
    void AddTextView(std::string_view text);
    Segment &SegmentAt(uint64_t offset);
    bool FillBlock(Segment &segment, uint64_t linesOffset);
    void Failed(const Segment &segment);
    bool FillBody(const Segment &segment, uint64_t offset);
    bool NextBodyBlock(const Segment &segment);

    std::deque<std::string> texts_;  // stable storage for the text views
    MallocPtr<char> composed_;
    std::vector<Segment> segments_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool readFailed_ = false;
    std::string failedFile_;

    std::size_t current_ = 0;  // the segment of the last read
    // The block of lines in hand: its segment, offset within that
    // segment's lines, and length.
    std::unique_ptr<unsigned char[]> fileBlock_;
    std::unique_ptr<char[]> lines_;
    const Segment *linesSegment_ = nullptr;
    uint64_t linesAt_ = 0;
    std::size_t linesFilled_ = 0;

    // The block of a prepared body in hand, converted: its segment, offset
    // within the body as sent, length; where the next block is read from.
    std::unique_ptr<char[]> bodyIn_, bodyOut_;
    const Segment *bodySegment_ = nullptr;
    uint64_t bodyOutAt_ = 0;
    std::size_t bodyOutFilled_ = 0;
    uint64_t bodyReadAt_ = 0;
    bool bodyFinished_ = false;
    LineEndConverter converter_;
};

}  // namespace kivosmtp::detail
