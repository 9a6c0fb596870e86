// A composed message as a byte source that can be read from any offset: the
// builder's text with the record's attachment lines at their place, encoded
// from the file only as they are read. An HTTPS upload of a large message
// thus holds a block of the file at a time, never the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "detail/compose.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

class MessageStream {
public:
    MessageStream() = default;
    // The text view points into the stream itself.
    MessageStream(const MessageStream &) = delete;
    MessageStream &operator=(const MessageStream &) = delete;

    // The message the record composes, as BuildMailMessage composes it.
    // False with the builder's reason logged (and in the last-error text
    // where it gives one).
    bool Compose(const KIVOSMTP &request, BccHeader bcc, std::string_view extraHeaders);
    // A message that is whole already (a prepared one, the MIME builder's).
    void Hold(MallocPtr<char> text, std::size_t length);
    void Hold(std::string text);

    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    // Where the next Read begins; false past the end.
    bool Seek(uint64_t offset);
    // Copies the next min(n, size - position) bytes into `out`: fewer only
    // at the end. -1 when the attachment could not be read as it was
    // measured (logged); the stream stays failed.
    int64_t Read(char *out, std::size_t n);
    bool readFailed() const { return readFailed_; }

private:
    bool FillBlock(uint64_t linesOffset);

    MallocPtr<char> heapText_;
    std::string heldText_;
    std::string_view text_;
    uint64_t head_ = 0;         // text bytes before the attachment's lines
    uint64_t linesLength_ = 0;  // bytes of those lines (0: none)
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool readFailed_ = false;

    FilePtr file_;
    int64_t fileSize_ = 0;
    int64_t filePosition_ = 0;  // where the file's next read begins
    std::unique_ptr<unsigned char[]> fileBlock_;
    std::unique_ptr<char[]> lines_;
    uint64_t linesAt_ = 0;  // offset of lines_ within the lines
    std::size_t linesFilled_ = 0;
};

}  // namespace kivosmtp::detail
