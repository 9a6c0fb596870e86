// The attached file as base64 lines (RFC 2045 section 6.8): each 57 bytes
// of the file become one line of 76 characters and CRLF, the last line
// shorter and "=" padded.
//
// The file is read and encoded a block of lines at a time and each block is
// appended whole: the bytes are the same as encoding 57 bytes per append,
// but a 100 MB file takes a few thousand appends instead of two million.
#include "detail/attachment.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "detail/base64_encoder.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr int64_t kChunkBytes = kAttachmentLineBytes;
constexpr int64_t kLineLength = kAttachmentLineLength;
constexpr std::size_t kReadBlockBytes = kAttachmentBlockBytes;
constexpr std::size_t kLineBlockBytes = kAttachmentBlockLines + 1;

// The file's size by seeking to its end; 0 or less for an empty file or a
// failure, which the caller refuses alike.
int64_t FileSize(FILE *file) {
    errno = 0;
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file);
    return static_cast<int64_t>(end);
}

}  // namespace

std::size_t EncodeAttachmentLines(const unsigned char *in, std::size_t count, char *out) {
    char *const start = out;
    for (; count > 0;) {
        const std::size_t take = std::min<std::size_t>(count, kChunkBytes);
        out += EncodeBase64(in, take, out, Base64Alphabet::Standard);
        *out++ = '\r';
        *out++ = '\n';
        in += take;
        count -= take;
    }
    return static_cast<std::size_t>(out - start);
}

int64_t AttachmentLinesLength(int64_t fileSize) {
    // The base64 lines are longer than the file, so a file past the limit
    // is refused before any product is formed that could wrap around.
    if (fileSize < 0 || fileSize > kMaxMessageLength) return -1;
    const int64_t rest = fileSize % kChunkBytes;
    return fileSize / kChunkBytes * kLineLength + (rest > 0 ? (rest + 2) / 3 * 4 + 2 : 0);
}

int64_t OpenAttachment(const KIVOSMTP &request, FilePtr *file, int64_t *fileSize) {
    if (request.szAttachPath == nullptr) {
        LogError("No file path, can't open file.");
        return -1;
    }
    // Text mode and binary mode read the same bytes on this platform; the
    // flag is honoured all the same. "e": a host process that forks and
    // execs during a send must not hand the file to its child (O_CLOEXEC).
    file->reset(std::fopen(request.szAttachPath, request.isAttachBinary != 0 ? "rbe" : "re"));
    if (*file == nullptr) {
        LogError("Cannot open file: %s! (%x)", request.szAttachPath, static_cast<unsigned>(errno));
        return -1;
    }
    *fileSize = FileSize(file->get());
    if (*fileSize <= 0) {
        LogError("Error file length! (%x)", static_cast<unsigned>(errno));
        return -1;
    }
    if (fseeko(file->get(), 0, SEEK_SET) != 0) {
        LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
        return -1;
    }
    const int64_t linesLength = AttachmentLinesLength(*fileSize);
    if (linesLength < 0) {
        LogError("Attachment too large! (%lld bytes)", static_cast<long long>(*fileSize));
        SetLastError("Attachment too large: %lld bytes", static_cast<long long>(*fileSize));
    }
    return linesLength;
}

bool EncodeAttachment(FILE *file, int64_t fileSize, AttachmentSink sink, void *context) {
    MallocPtr<unsigned char> in(static_cast<unsigned char *>(std::malloc(kReadBlockBytes)));
    MallocPtr<char> lines(static_cast<char *>(std::malloc(kLineBlockBytes)));
    if (in == nullptr || lines == nullptr) return ReportAppendFailure();
    for (int64_t remaining = fileSize; remaining > 0;) {
        const std::size_t want = remaining < static_cast<int64_t>(kReadBlockBytes)
                                     ? static_cast<std::size_t>(remaining)
                                     : kReadBlockBytes;
        errno = 0;
        if (std::fread(in.get(), 1, want, file) != want) {
            // The file shrank, or a read failed, since its size was taken.
            LogError("Read image data error. (%x)!", static_cast<unsigned>(errno));
            return false;
        }
        const std::size_t length = EncodeAttachmentLines(in.get(), want, lines.get());
        lines.get()[length] = '\0';
        if (!sink(context, lines.get(), length)) return false;
        remaining -= static_cast<int64_t>(want);
    }
    return true;
}

bool AppendAttachment(const KIVOSMTP &request, MessageText &text, int64_t lengthAfter) {
    FilePtr file;
    int64_t fileSize = 0;
    const int64_t linesLength = OpenAttachment(request, &file, &fileSize);
    if (linesLength < 0) return false;
    if (text.length() + linesLength + lengthAfter > kMaxMessageLength) {
        LogError("Attachment too large! (%lld bytes)", static_cast<long long>(fileSize));
        SetLastError("Attachment too large: %lld bytes", static_cast<long long>(fileSize));
        return false;
    }
    const AttachmentSink append = [](void *context, const char *lines, std::size_t) {
        return static_cast<MessageText *>(context)->Append(lines) || ReportAppendFailure();
    };
    return EncodeAttachment(file.get(), fileSize, append, &text);
}

}  // namespace kivosmtp::detail
