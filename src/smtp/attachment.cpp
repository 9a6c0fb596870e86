// The attached file as base64 lines (RFC 2045 section 6.8): each 57 bytes
// of the file become one line of 76 characters and CRLF, the last line
// shorter and "=" padded.
//
// The file is read and encoded a block of lines at a time and each block is
// appended whole: the bytes are the same as encoding 57 bytes per append,
// but a 100 MB file takes a few thousand appends instead of two million.
#include "detail/attachment.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr int64_t kChunkBytes = 57;
constexpr int64_t kLineChars = 76;
constexpr int64_t kLineLength = kLineChars + 2;  // with its CRLF
constexpr int64_t kLinesPerBlock = 1024;
constexpr std::size_t kReadBlockBytes = kChunkBytes * kLinesPerBlock;
constexpr std::size_t kLineBlockBytes = kLineLength * kLinesPerBlock + 1;

// The file's size by seeking to its end; 0 or less for an empty file or a
// failure, which the caller refuses alike.
int64_t FileSize(FILE *file) {
    errno = 0;
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file);
    return static_cast<int64_t>(end);
}

// Every pair of base64 characters, indexed by the 12 bits they encode: one
// lookup gives two output characters, which halves the table work of the
// encoder's inner loop (the attachment is most of a large message).
struct PairTable {
    char pairs[4096][2];
    constexpr PairTable() : pairs() {
        constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = kAlphabet[i >> 6];
            pairs[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// Four characters for three bytes.
inline void EncodeGroup(const unsigned char *in, char *out) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pairs[v & 0xfff], 2);
}

// Encodes `count` bytes (at most one block) as lines into `out`,
// NUL-terminated; the same bytes as the core service's encoder, line by line.
bool EncodeLines(const unsigned char *in, std::size_t count, char *out) {
    while (count >= kChunkBytes) {
        for (int group = 0; group < kChunkBytes / 3; ++group) EncodeGroup(in + 3 * group, out + 4 * group);
        out[kLineChars] = '\r';
        out[kLineChars + 1] = '\n';
        out += kLineLength;
        in += kChunkBytes;
        count -= kChunkBytes;
    }
    if (count > 0) {
        // The last, shorter line goes through the core service, padding and all.
        if (KORELIBBase64SzEncodeFull(in, static_cast<int32_t>(count), out, kLineChars + 1, 0) == 0)
            return false;
        out += (count + 2) / 3 * 4;
        *out++ = '\r';
        *out++ = '\n';
    }
    *out = '\0';
    return true;
}

}  // namespace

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
    // flag is honoured all the same.
    file->reset(std::fopen(request.szAttachPath, request.isAttachBinary != 0 ? "rb" : "r"));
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
        if (!EncodeLines(in.get(), want, lines.get())) return ReportAppendFailure();
        const auto length = static_cast<std::size_t>(AttachmentLinesLength(static_cast<int64_t>(want)));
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
