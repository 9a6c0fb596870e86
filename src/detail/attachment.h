// The attached file of a multipart message, as base64 lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "detail/message_text.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Each 57 bytes of the file make one line of 76 characters and CRLF; the
// file is read and encoded a block of 1024 lines at a time.
inline constexpr int64_t kAttachmentLineBytes = 57;
inline constexpr int64_t kAttachmentLineLength = 78;
inline constexpr std::size_t kAttachmentBlockBytes = 1024 * kAttachmentLineBytes;
inline constexpr std::size_t kAttachmentBlockLines = 1024 * kAttachmentLineLength;

// Bytes that the base64 lines of a file of `fileSize` bytes take in the
// message: 76 characters and CRLF per 57 bytes, the last line shorter and
// padded. -1 for a negative size or one that could never fit a message.
int64_t AttachmentLinesLength(int64_t fileSize);

// Opens request.szAttachPath and takes its size: the length of its base64
// lines, or -1 with the failure logged.
int64_t OpenAttachment(const KIVOSMTP &request, FilePtr *file, int64_t *fileSize);

// Encodes `count` bytes of the file, beginning at a multiple of 57 of it,
// as its lines into `out` (room for AttachmentLinesLength(count)); returns
// their length. Not terminated.
std::size_t EncodeAttachmentLines(const unsigned char *in, std::size_t count, char *out);

// Receives the base64 lines of one block of the file; false stops.
using AttachmentSink = bool (*)(void *context, const char *lines, std::size_t length);

// Reads `fileSize` bytes of `file` a block at a time and hands their base64
// lines to `sink`: the bytes AppendAttachment appends. False when the file
// cannot be read whole (logged) or the sink stops.
bool EncodeAttachment(FILE *file, int64_t fileSize, AttachmentSink sink, void *context);

// Appends the base64 lines of request.szAttachPath to `text`. `lengthAfter`
// is what the builder still appends behind them, so that a file too large
// for the message is refused before anything is read. Logs every failure.
bool AppendAttachment(const KIVOSMTP &request, MessageText &text, int64_t lengthAfter);

}  // namespace kivosmtp::detail
