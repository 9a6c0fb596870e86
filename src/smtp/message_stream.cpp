/*
 * Serves a message as one seekable run of bytes while holding only one block of the encoded
 * attachment in memory. Compose or Hold sets up the text and the sizes and puts the position at 0;
 * Read then copies from there and moves it on, and Seek resets it. The stream has three stretches:
 * text up to head_, linesLength_ bytes of attachment lines encoded on demand by FillBlock, then
 * the rest of the text.
 */
#include "detail/message_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "detail/attachment.h"
#include "detail/last_error.h"
#include "detail/log.h"

namespace kivosmtp::detail {

bool MessageStream::Compose(const KIVOSMTP &request, BccHeader bcc, std::string_view extraHeaders) {
    StreamedMessage streamed;
    if (!BuildStreamedMessage(&request, bcc, extraHeaders, &streamed)) return false;
    const std::size_t length = streamed.length;
    head_ = length;
    if (streamed.attachmentAt >= 0) {
        // Opened once for the whole send: the size measured here is what
        // the lines are read as, whatever happens to the path meanwhile.
        if (OpenAttachment(request, &file_, &fileSize_) != streamed.attachmentLength) {
            SetLastError("The attachment %s changed while the message was composed", request.szAttachPath);
            return false;
        }
        head_ = static_cast<uint64_t>(streamed.attachmentAt);
        linesLength_ = static_cast<uint64_t>(streamed.attachmentLength);
        fileBlock_ = std::make_unique<unsigned char[]>(kAttachmentBlockBytes);
        lines_ = std::make_unique<char[]>(kAttachmentBlockLines);
    }
    // Must follow the setting of linesLength_: Hold moves head_ to the end of the text when that
    // is zero, and counts it into size_.
    Hold(std::move(streamed.text), length);
    size_ = length + linesLength_;
    return true;
}

void MessageStream::Hold(MallocPtr<char> text, std::size_t length) {
    heapText_ = std::move(text);
    text_ = std::string_view(heapText_.get(), length);
    if (linesLength_ == 0) head_ = length;
    size_ = length + linesLength_;
    position_ = 0;
}

void MessageStream::Hold(std::string text) {
    heldText_ = std::move(text);
    // The view is taken from the member, not the parameter: a short string keeps its characters
    // inside the object, so they do not survive a move in place.
    text_ = heldText_;
    head_ = text_.size();
    size_ = text_.size();
    position_ = 0;
}

// Offset size_ itself is accepted, and Read then returns 0. The file is not touched until Read
// needs a block.
bool MessageStream::Seek(uint64_t offset) {
    if (offset > size_) return false;
    position_ = offset;
    return true;
}

// Encodes the block of lines that holds `linesOffset`, from the file line
// it begins on.
bool MessageStream::FillBlock(uint64_t linesOffset) {
    // Rounds down to a whole line, since only line starts map to a fixed file offset.
    const auto line = static_cast<int64_t>(linesOffset / kAttachmentLineLength);
    const int64_t from = line * kAttachmentLineBytes;
    errno = 0;
    // Reading straight on needs no seek, as filePosition_ already stands at the next line.
    if (from != filePosition_ && fseeko(file_.get(), from, SEEK_SET) != 0) {
        LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
        return false;
    }
    filePosition_ = from;
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(fileSize_ - from, static_cast<int64_t>(kAttachmentBlockBytes)));
    if (std::fread(fileBlock_.get(), 1, want, file_.get()) != want) {
        // The file shrank, or a read failed, since its size was taken.
        LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
        return false;
    }
    filePosition_ += static_cast<int64_t>(want);
    linesFilled_ = EncodeAttachmentLines(fileBlock_.get(), want, lines_.get());
    linesAt_ = static_cast<uint64_t>(line * kAttachmentLineLength);
    return true;
}

// Returns fewer than n bytes only at the end of the stream. A failure is permanent: readFailed_
// outlasts a Seek, so filePosition_ is not relied on after a short read.
int64_t MessageStream::Read(char *out, std::size_t n) {
    if (readFailed_) return -1;
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - position_));
    std::size_t done = 0;
    while (done < wanted) {
        const std::size_t room = wanted - done;
        std::size_t take;
        if (position_ < head_) {
            take = static_cast<std::size_t>(std::min<uint64_t>(room, head_ - position_));
            std::memcpy(out + done, text_.data() + position_, take);
        } else if (position_ < head_ + linesLength_) {
            const uint64_t at = position_ - head_;
            if (at < linesAt_ || at >= linesAt_ + linesFilled_) {
                if (!FillBlock(at)) {
                    readFailed_ = true;
                    return -1;
                }
            }
            const auto within = static_cast<std::size_t>(at - linesAt_);
            take = std::min(room, linesFilled_ - within);
            std::memcpy(out + done, lines_.get() + within, take);
        } else {
            // Takes the lines back out of the offset: with head_ 100 and linesLength_ 780,
            // position 900 is byte 120 of the text.
            const uint64_t at = position_ - linesLength_;
            take = static_cast<std::size_t>(std::min<uint64_t>(room, text_.size() - at));
            std::memcpy(out + done, text_.data() + at, take);
        }
        done += take;
        position_ += take;
    }
    return static_cast<int64_t>(done);
}

}  // namespace kivosmtp::detail
