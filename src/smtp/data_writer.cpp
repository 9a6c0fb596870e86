// The message text after DATA, with SMTP transparency (RFC 5321 section
// 4.5.2): a line that begins with "." is sent with one more "." in front, so
// that no line of the message can be taken for the end-of-data line.
//
// The message can be large (an attachment of 100 MB gives 135 MB of text),
// so it is never copied whole: runs between stuffing points go out straight
// from the text, and only short runs are gathered in a small fixed buffer so
// that a message full of dotted lines does not become one write per line.
#include <algorithm>
#include <cstring>

#include "detail/conn.h"
#include "detail/connection.h"
#include "detail/driver.h"

namespace kivosmtp::detail {
namespace {

constexpr std::size_t kStageSize = 16 * 1024;

struct StuffedSink {
    Connection &connection;
    char stage[kStageSize];
    std::size_t staged = 0;
    bool failed = false;
    int32_t failedResult = 0;
};

bool WriteAll(StuffedSink &sink, const char *data, std::size_t length) {
    if (sink.connection.WriteAll(data, length, &sink.failedResult)) return true;
    sink.failed = true;
    return false;
}

bool Flush(StuffedSink &sink) {
    const std::size_t staged = sink.staged;
    sink.staged = 0;
    return WriteAll(sink, sink.stage, staged);
}

bool Put(StuffedSink &sink, const char *data, std::size_t length) {
    if (length > kStageSize - sink.staged) {
        if (!Flush(sink)) return false;
        if (length >= kStageSize) return WriteAll(sink, data, length);
    }
    std::memcpy(sink.stage + sink.staged, data, length);
    sink.staged += length;
    return true;
}

}  // namespace

int32_t WriteDotStuffed(int fd, const char *text, std::size_t length, int32_t *failedResult) {
    Connection channel = ProcessChannel(fd);
    return WriteDotStuffed(channel, text, length, failedResult);
}

int32_t WriteDotStuffed(Connection &connection, const char *text, std::size_t length, int32_t *failedResult) {
    StuffedSink sink{connection, {}};
    const char *const end = text + length;
    const char *run = text;  // start of the bytes not yet handed to the sink
    // Every line start holding a "." gets one more: the text's first byte and
    // every byte that follows a line feed.
    for (const char *lineStart = text; lineStart < end;) {
        if (*lineStart == '.') {
            if (!Put(sink, run, static_cast<std::size_t>(lineStart - run)) || !Put(sink, ".", 1)) break;
            run = lineStart;
        }
        const void *lineFeed = std::memchr(lineStart, '\n', static_cast<std::size_t>(end - lineStart));
        if (lineFeed == nullptr) break;
        lineStart = static_cast<const char *>(lineFeed) + 1;
    }
    const bool ok = !sink.failed && Put(sink, run, static_cast<std::size_t>(end - run)) && Flush(sink);
    if (ok) return 0;
    if (failedResult != nullptr) *failedResult = sink.failedResult;
    return -1;
}

}  // namespace kivosmtp::detail
