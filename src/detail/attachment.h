// The attached file of a multipart message, as base64 lines.
#pragma once

#include <cstdint>

#include "detail/message_text.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Bytes that the base64 lines of a file of `fileSize` bytes take in the
// message: 76 characters and CRLF per 57 bytes, the last line shorter and
// padded. -1 for a negative size or one that could never fit a message.
int64_t AttachmentLinesLength(int64_t fileSize);

// Appends the base64 lines of request.szAttachPath to `text`. `lengthAfter`
// is what the builder still appends behind them, so that a file too large
// for the message is refused before anything is read. Logs every failure.
bool AppendAttachment(const KIVOSMTP &request, MessageText &text, int64_t lengthAfter);

}  // namespace kivosmtp::detail
