/*
 * Keeps a message as a row of adjoining segments and produces its bytes on demand, so that a large
 * file need not be held in memory. A segment is a text, an open file sent as base64 lines, or a
 * range of a prepared file sent with its line ends converted. Segments are added first, each
 * beginning where the total size stood; after that, Read pulls bytes from a position that Seek can
 * move, while WriteTo pushes the whole message into two sinks. Files and bodies pass through block
 * buffers shared by all segments, along with a note of which segment the block in hand came from.
 */
#include "detail/message_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "detail/attachment.h"
#include "detail/log.h"

namespace kivosmtp::detail {

bool MessageStream::Compose(const KIVOSMTP &request, BccHeader bcc, std::string_view extraHeaders) {
    StreamedMessage streamed;
    if (!BuildStreamedMessage(&request, bcc, extraHeaders, &streamed)) return false;
    // The text segments made below are views into this buffer, so it has to live as long as the
    // stream is read.
    composed_ = std::move(streamed.text);
    const std::string_view text(composed_.get(), streamed.length);
    if (streamed.attachmentAt < 0) {
        AddTextView(text);
        return true;
    }
    // Opened and measured once, by the build, for the whole send: the size
    // taken then is what the lines are read as, whatever happens to the
    // path meanwhile.
    const auto at = static_cast<std::size_t>(streamed.attachmentAt);
    // The base64 lines go between the two halves of the text: with 500 characters and an
    // attachment at 300, the segments are text 0 to 300, the file's lines, then text 300 to 500.
    AddTextView(text.substr(0, at));
    AddFileLines(std::move(streamed.attachment), streamed.attachmentFileSize, request.szAttachPath);
    AddTextView(text.substr(at));
    return true;
}

void MessageStream::AddText(std::string text) {
    texts_.push_back(std::move(text));
    // The view is taken of the stored string, as a short string keeps its characters inside the
    // object and moving it moves them. For the same reason the stored strings must stay in place
    // while more are added.
    AddTextView(texts_.back());
}

void MessageStream::AddTextView(std::string_view text) {
    // An empty segment would share its start with the next one. Without any, every offset below
    // size_ belongs to exactly one segment, which SegmentAt relies on.
    if (text.empty()) return;
    Segment segment;
    segment.at = size_;
    segment.length = text.size();
    segment.text = text;
    size_ += text.size();
    segments_.push_back(std::move(segment));
}

void MessageStream::AddFileLines(FilePtr file, int64_t fileSize, std::string name) {
    const int64_t length = AttachmentLinesLength(fileSize);
    if (length <= 0) return;
    Segment segment;
    segment.at = size_;
    segment.length = static_cast<uint64_t>(length);
    segment.file = std::move(file);
    segment.fileSize = fileSize;
    segment.name = std::move(name);
    size_ += segment.length;
    segments_.push_back(std::move(segment));
    // One pair of buffers serves every file segment, so going back and forth between two files
    // encodes a block anew each time.
    if (!fileBlock_) {
        fileBlock_ = std::make_unique<unsigned char[]>(kAttachmentBlockBytes);
        lines_ = std::make_unique<char[]>(kAttachmentBlockLines);
    }
}

namespace {

// A prepared body is read this much at a time; converted, it is at most
// twice as long, and two bytes more for a last line without its CRLF.
constexpr std::size_t kBodyBlock = 64 * 1024;

}  // namespace

void MessageStream::AddPreparedBody(const PreparedFile &file, std::string name) {
    if (file.bodyLength == 0) return;
    Segment segment;
    segment.at = size_;
    // This is the length after conversion, while bodyAt and bodyEnd are offsets in the file as it
    // stands. The descriptor is copied as a number, so whoever opened it must keep it open while
    // the stream is read.
    segment.length = file.bodyLength;
    segment.bodyFd = file.fd;
    segment.bodyAt = file.bodyAt;
    segment.bodyEnd = file.bodyEnd;
    segment.eightBit = file.eightBit;
    segment.name = std::move(name);
    size_ += segment.length;
    segments_.push_back(std::move(segment));
    if (!bodyIn_) {
        bodyIn_ = std::make_unique<char[]>(kBodyBlock);
        bodyOut_ = std::make_unique<char[]>(2 * kBodyBlock + 2);
    }
}

// Converts the block after the one in hand (the first, when the block in
// hand is another segment's). The body must read as it was measured: a
// file cut or changed since then fails here rather than sending a message
// of another length.
bool MessageStream::NextBodyBlock(const Segment &segment) {
    if (bodySegment_ != &segment) {
        bodySegment_ = &segment;
        bodyOutAt_ = 0;
        bodyOutFilled_ = 0;
        bodyReadAt_ = segment.bodyAt;
        bodyFinished_ = false;
        converter_ = LineEndConverter();
    } else {
        // Two offsets advance side by side: if the first 65536 bytes read convert to 66000, the
        // next block begins at 66000 of the body as sent but is read 65536 past bodyAt.
        bodyOutAt_ += bodyOutFilled_;
        bodyOutFilled_ = 0;
    }
    if (bodyFinished_) return false;
    std::size_t filled = 0;
    if (bodyReadAt_ < segment.bodyEnd) {
        const auto want =
            static_cast<std::size_t>(std::min<uint64_t>(kBodyBlock, segment.bodyEnd - bodyReadAt_));
        std::size_t got = 0;
        errno = 0;
        while (got < want) {
            // The offset is passed with each call, so starting over needs no seek. Short reads are
            // joined until the block is whole; an end of file before that means the range is no
            // longer all there.
            const ssize_t n = ::pread(segment.bodyFd, bodyIn_.get() + got, want - got,
                                      static_cast<off_t>(bodyReadAt_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != want) {
            LogError("Reading the prepared message's body failed at offset %llu (%s)",
                     static_cast<unsigned long long>(bodyReadAt_) + got,
                     errno != 0 ? std::strerror(errno) : "the file is shorter than when it was measured");
            return false;
        }
        bodyReadAt_ += want;
        filled = converter_.Convert(bodyIn_.get(), want, bodyOut_.get());
    }
    if (bodyReadAt_ == segment.bodyEnd) {
        filled += converter_.Finish(bodyOut_.get() + filled);
        bodyFinished_ = true;
    }
    bodyOutFilled_ = filled;
    // Too many bytes fail at once, too few when the body ends: for a measured length of 1000, a
    // last block that ends at 990 is refused.
    if (bodyOutAt_ + filled > segment.length || (bodyFinished_ && bodyOutAt_ + filled != segment.length)) {
        LogError("%s", "The prepared message's body changed since it was measured");
        return false;
    }
    return true;
}

// Makes the block in hand the one that holds `offset` of the body as sent:
// reading on from the block in hand, or again from the body's start for an
// offset before it (a rewound upload).
bool MessageStream::FillBody(const Segment &segment, uint64_t offset) {
    if (bodySegment_ == &segment && offset >= bodyOutAt_ && offset < bodyOutAt_ + bodyOutFilled_) return true;
    // The converter carries state from block to block, so conversion cannot start in the middle.
    // Forgetting the segment makes NextBodyBlock begin again; with 66000 to 132000 in hand, offset
    // 500 starts over and offset 140000 reads on.
    if (bodySegment_ == &segment && offset < bodyOutAt_) bodySegment_ = nullptr;
    do {
        if (!NextBodyBlock(segment)) return false;
    } while (offset >= bodyOutAt_ + bodyOutFilled_);
    return true;
}

std::string_view MessageStream::leadingText() const {
    return !segments_.empty() && !segments_.front().file && !segments_.front().isBody()
               ? segments_.front().text
               : std::string_view();
}

bool MessageStream::HasEightBitText() const {
    // The flag taken with the body answers without reading it, so the texts are scanned only when
    // no body has settled the matter. File segments are passed over because base64 is ASCII.
    for (const Segment &segment : segments_)
        if (segment.isBody() && segment.eightBit) return true;
    for (const Segment &segment : segments_)
        if (!segment.file && std::any_of(segment.text.begin(), segment.text.end(),
                                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return true;
    return false;
}

void MessageStream::Failed(const Segment &segment) {
    // Seek does not clear this, so every later Read returns -1, even after a rewind.
    readFailed_ = true;
    failedFile_ = segment.name;
}

bool MessageStream::Seek(uint64_t offset) {
    // The end itself is a valid position, from which Read returns 0.
    if (offset > size_) return false;
    position_ = offset;
    return true;
}

// Needs an offset below size_, which the loop in Read ensures. Reading straight through is met by
// the current segment or the one after it; a jump takes the binary search. With starts 0, 300 and
// 1300, offset 300 finds 1300 as the first later start and steps back to the second segment. The
// first start is 0, so there is always one to step back to.
MessageStream::Segment &MessageStream::SegmentAt(uint64_t offset) {
    const auto inside = [offset](const Segment &s) { return offset >= s.at && offset < s.at + s.length; };
    if (current_ < segments_.size() && inside(segments_[current_])) return segments_[current_];
    if (current_ + 1 < segments_.size() && inside(segments_[current_ + 1])) return segments_[++current_];
    const auto next = std::upper_bound(segments_.begin(), segments_.end(), offset,
                                       [](uint64_t value, const Segment &s) { return value < s.at; });
    current_ = static_cast<std::size_t>(next - segments_.begin()) - 1;
    return segments_[current_];
}

// Encodes the block of lines that holds `linesOffset`, from the file line
// it begins on.
bool MessageStream::FillBlock(Segment &segment, uint64_t linesOffset) {
    const auto line = static_cast<int64_t>(linesOffset / kAttachmentLineLength);
    const int64_t from = line * kAttachmentLineBytes;
    FILE *file = segment.file.get();
    errno = 0;
    // Reading in order finds the file already at the right place and skips the seek.
    if (from != segment.filePosition && fseeko(file, from, SEEK_SET) != 0) {
        LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
        return false;
    }
    segment.filePosition = from;
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(segment.fileSize - from, static_cast<int64_t>(kAttachmentBlockBytes)));
    if (std::fread(fileBlock_.get(), 1, want, file) != want) {
        // The file shrank, or a read failed, since its size was taken.
        LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
        return false;
    }
    segment.filePosition += static_cast<int64_t>(want);
    // The block in hand is described anew only after a complete read, so its segment, start and
    // length always belong together.
    linesFilled_ = EncodeAttachmentLines(fileBlock_.get(), want, lines_.get());
    linesSegment_ = &segment;
    linesAt_ = static_cast<uint64_t>(line * kAttachmentLineLength);
    return true;
}

int64_t MessageStream::Read(char *out, std::size_t n) {
    if (readFailed_) return -1;
    const auto wanted = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - position_));
    std::size_t done = 0;
    while (done < wanted) {
        Segment &segment = SegmentAt(position_);
        const uint64_t at = position_ - segment.at;
        // A turn of the loop stops at the segment's end, and below also at the end of the block in
        // hand. For 100 bytes wanted 50 before the end of a text, the first turn copies 50 and the
        // next goes on in the following segment.
        std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(wanted - done, segment.length - at));
        if (segment.isBody()) {
            if (!FillBody(segment, at)) {
                Failed(segment);
                return -1;
            }
            const auto within = static_cast<std::size_t>(at - bodyOutAt_);
            take = std::min(take, bodyOutFilled_ - within);
            std::memcpy(out + done, bodyOut_.get() + within, take);
        } else if (!segment.file) {
            std::memcpy(out + done, segment.text.data() + at, take);
        } else {
            if (linesSegment_ != &segment || at < linesAt_ || at >= linesAt_ + linesFilled_) {
                if (!FillBlock(segment, at)) {
                    Failed(segment);
                    return -1;
                }
            }
            const auto within = static_cast<std::size_t>(at - linesAt_);
            take = std::min(take, linesFilled_ - within);
            std::memcpy(out + done, lines_.get() + within, take);
        }
        done += take;
        position_ += take;
    }
    return static_cast<int64_t>(done);
}

// The stream keeps ownership. Moving the file's position through this pointer would leave
// filePosition wrong for the next block.
FILE *MessageStream::firstFile() const {
    for (const Segment &segment : segments_)
        if (segment.file) return segment.file.get();
    return nullptr;
}

// Sends every segment from its start, whatever the read position, which it leaves alone. False
// means a sink refused or a read failed; only the latter is recorded through Failed, so a caller
// can tell them apart.
bool MessageStream::WriteTo(const Sink &text, const Sink &lines) {
    for (Segment &segment : segments_) {
        if (segment.isBody()) {
            bodySegment_ = nullptr;
            // The block comes before the test because bodyFinished_ may still be set from an
            // earlier body.
            do {
                if (!NextBodyBlock(segment)) {
                    Failed(segment);
                    return false;
                }
                if (bodyOutFilled_ > 0 && !text(std::string_view(bodyOut_.get(), bodyOutFilled_)))
                    return false;
            } while (!bodyFinished_);
            continue;
        }
        if (!segment.file) {
            if (!text(segment.text)) return false;
            continue;
        }
        errno = 0;
        if (segment.filePosition != 0 && fseeko(segment.file.get(), 0, SEEK_SET) != 0) {
            LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
            Failed(segment);
            return false;
        }
        // No block starts at -1, so a later Read of this file has to seek first.
        segment.filePosition = -1;  // wherever the encoder leaves it
        linesSegment_ = nullptr;
        bool sunk = true;
        struct Context {
            const Sink &lines;
            bool &sunk;
        } context{lines, sunk};
        const AttachmentSink write = [](void *data, const char *block, std::size_t length) {
            auto *c = static_cast<Context *>(data);
            c->sunk = c->lines(std::string_view(block, length));
            return c->sunk;
        };
        if (!EncodeAttachment(segment.file.get(), segment.fileSize, write, &context)) {
            // The encoder returns false in both cases; sunk is still true when the sink took all
            // it was given, which leaves the file as the cause.
            if (sunk) Failed(segment);
            return false;
        }
    }
    return true;
}

}  // namespace kivosmtp::detail
