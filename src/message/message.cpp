// The message builder: one request becomes one Internet message (RFC 5322
// header fields; a single body, or a MIME multipart/mixed body of RFC 2046
// with a text part and one base64 attachment). The text serves the SMTP
// route and the HTTPS APIs alike, so nothing here belongs to a transport.
//
// The builder never sends a message it could not build whole: a refused
// value, a line that would lose its line end, or a failed append makes it
// return NULL, never a text with a piece missing.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "detail/attachment.h"
#include "detail/compose.h"
#include "detail/encoded_words.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/message_text.h"
#include "detail/mime_message.h"
#include "detail/raii.h"
#include "detail/request.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr std::size_t kLineBufferSize = 1024;
constexpr std::size_t kMimeHeaderSize = 512;
constexpr std::size_t kDigestSize = 33;
constexpr int32_t kDateRoom = 1018;  // the line buffer after "Date: "

bool HasText(const char *value) { return value != nullptr && value[0] != '\0'; }

// Formats a whole line into `buffer`; false when it would be cut, which for
// a header or delimiter line would mean losing its line end, or when a line
// of it would pass 998 octets.
__attribute__((format(printf, 3, 4))) bool FormatWhole(char *buffer, std::size_t size, const char *format,
                                                       ...) {
    va_list args;
    va_start(args, format);
    const int wanted = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return wanted >= 0 && static_cast<std::size_t>(wanted) < size && LongestLine(buffer) <= kMaxLineOctets;
}

bool RefuseLongLine(const char *what) {
    LogError("%s line too long, message refused.", what);
    SetLastError("%s line too long: no line of a message may pass %zu octets", what, kMaxLineOctets);
    return false;
}

// What the body of a single-part message needs from the builder's own
// header fields: nothing (ASCII lines that fit), a charset for 8-bit text,
// or quoted-printable for lines too long to send as they are.
enum class BodyForm { AsGiven, EightBit, QuotedPrintable };

BodyForm FormOf(std::string_view body) {
    if (LongestLine(body) > kMaxLineOctets) return BodyForm::QuotedPrintable;
    return IsAscii(body) ? BodyForm::AsGiven : BodyForm::EightBit;
}

class Builder {
public:
    Builder(const KIVOSMTP &request, BccHeader bcc, std::string_view extraHeaders,
            const FixedHeaderValues &fixed = {})
        : request_(request), bcc_(bcc), extraHeaders_(extraHeaders), fixed_(fixed) {}

    bool Build() {
        if (!AppendIdentityHeaders()) return false;
        return IsMultipartRequest(&request_) ? AppendMultipart() : AppendSinglePart();
    }

    // The fields the MIME builder shares: everything up to the Subject,
    // with no Content-Type of the record's.
    bool BuildHeaders() {
        return AppendIdentityHeaders() && Append("MIME-Version: 1.0\r\n") && AppendSubject();
    }

    char *Release() { return text_.Release(); }

    // Leaves the attachment's lines out and remembers where they belong and
    // how long they are, for a sender that streams them from the file.
    void DeferAttachment() { deferAttachment_ = true; }
    int64_t attachmentAt() const { return attachmentAt_; }
    int64_t attachmentLength() const { return attachmentLength_; }
    // The deferred attachment, open, and its size as measured.
    FilePtr TakeAttachment() { return std::move(attachment_); }
    int64_t attachmentFileSize() const { return attachmentFileSize_; }
    int64_t length() const { return text_.length(); }

private:
    bool AppendIdentityHeaders() {
        if (!AppendDate() || !AppendFrom() || !AppendListHeaders() || !AppendMessageId()) return false;
        if (!extraHeaders_.empty() && LongestLine(extraHeaders_) > kMaxLineOctets)
            return RefuseLongLine("Extra header");
        return extraHeaders_.empty() || Append(std::string(extraHeaders_).c_str());
    }

    bool Append(const char *piece) { return text_.Append(piece) || ReportAppendFailure(); }

    // Caller text goes through AppendTextCRLF, so that no bare LF or CR
    // reaches the message.
    bool AppendCallerText(const char *value) {
        const std::size_t length = std::strlen(value);
        if (length > static_cast<std::size_t>(kMaxMessageLength)) return ReportAppendFailure();
        return AppendTextCRLF(text_.text(), text_.size(), value, static_cast<int32_t>(length)) >= 0 ||
               ReportAppendFailure();
    }

    // A header block of the caller's, closed with a line end when it lacks
    // one. The test looks at what the message now ends in: a block ending in
    // a lone CR got its LF from AppendTextCRLF already.
    bool AppendHeaderBlock(const char *block, const char *what) {
        if (LongestLine(block) > kMaxLineOctets) return RefuseLongLine(what);
        if (!AppendCallerText(block)) return false;
        return text_.EndsWithLineFeed() || Append("\r\n");
    }

    bool AppendDate() {
        if (!fixed_.date.empty()) return Append(("Date: " + std::string(fixed_.date) + "\r\n").c_str());
        std::memcpy(line_, "Date: ", 6);
        RFC2822DateGet(line_ + 6, kDateRoom);
        return Append(line_) && Append("\r\n");
    }

    // A named sender is the whole From list, as KIVOSMTPConcateEmail
    // formats it; without a name only the first address is written.
    bool AppendFrom() {
        const EMAIL_ACCOUNT &sender = *request_.pFrom;
        HeaderFolder value(6);
        if (sender.szName != nullptr) {
            FormatAddressList(request_.pFrom, value);
        } else {
            value.Add(std::string("<") + sender.szAddress + ">");
        }
        // A cut address would be a different sender, and an address cannot
        // be folded: refused like a list that does not fit.
        if (!value.Fits()) {
            LogErrorAt({"smtp", 603}, "From line too long, message refused.");
            SetLastError("From line too long: no line of a message may pass %zu octets", kMaxLineOctets);
            return false;
        }
        return Append("From: ") && Append(value.text().c_str()) && Append("\r\n");
    }

    bool AppendListHeader(const char *field, const EMAIL_ACCOUNT *list, int logLine) {
        if (list == nullptr) return true;
        if (!Append(field) || !Append(": ")) return false;
        const int32_t result = AppendAddressHeader(list, text_.text(), text_.size(), std::strlen(field) + 2);
        if (result == kLineTooLong) {
            LogErrorAt({"smtp", logLine}, "Header [%s] line too long, message refused.", field);
            SetLastError("Header [%s] line too long: no line of a message may pass %zu octets", field,
                         kMaxLineOctets);
            return false;
        }
        if (result != 0) {
            LogErrorAt({"smtp", logLine}, "Failed to write header [%s].", field);
            SetLastError("Failed to write header [%s]", field);
            return false;
        }
        return true;
    }

    bool AppendListHeaders() {
        return AppendListHeader("To", request_.pTo, 617) && AppendListHeader("Cc", request_.pCc, 627) &&
               (bcc_ == BccHeader::Omit || AppendListHeader("Bcc", request_.pBcc, 637));
    }

    // Message-Id: the time, then a digest of the time, the sender and the
    // body, then the sender's domain. A Message-Id is optional (RFC 5322
    // section 3.6.4), so a failed digest or an overlong domain only leaves
    // it out.
    bool AppendMessageId() {
        if (!fixed_.messageId.empty())
            return Append(("Message-Id: " + std::string(fixed_.messageId) + "\r\n").c_str());
        timeval now{};
        gettimeofday(&now, nullptr);
        const char *address = request_.pFrom->szAddress;
        const char *at = std::strchr(address, '@');
        const char *domain = at != nullptr ? at : "";
        const auto micros = static_cast<unsigned long>(now.tv_usec);
        // The hashed text is cut at the line buffer; the precision only
        // spares formatting a long body that would be cut anyway.
        [[maybe_unused]] const int hashedLength =
            std::snprintf(line_, sizeof line_, "%lx%s%.*s", micros, address, static_cast<int>(sizeof line_),
                          request_.szBody != nullptr ? request_.szBody : "");
        char digest[kDigestSize];
        if (GetSha256String(line_, digest, sizeof digest) != 0) {
            LogError("%s:%d Failed to get sha256 string", "smtp", 649);
            return true;
        }
        if (!FormatWhole(line_, sizeof line_, "Message-Id: <%x%lx.%s%s>\r\n",
                         static_cast<unsigned>(now.tv_sec), micros, digest, domain)) {
            LogError("Message-Id line too long, left out.");
            return true;
        }
        return Append(line_);
    }

    bool AppendSubject() {
        if (!HasText(request_.szSubject)) return Append("Subject: \r\n");
        HeaderFolder value(9);
        AddUnstructured(value, request_.szSubject);
        if (!value.Fits()) return RefuseLongLine("Subject");
        return Append("Subject: ") && Append(value.text().c_str()) && Append("\r\n");
    }

    bool AppendDelimiter(const char *format) {
        if (!FormatWhole(line_, sizeof line_, format, request_.szBoundary)) return RefuseLongLine("Boundary");
        return Append(line_);
    }

    // A caller's body header fixes the body's encoding: a line too long
    // for it cannot be sent. Without one the builder says what the body is.
    bool AppendSinglePart() {
        if (!Append("MIME-Version: 1.0\r\n") || !AppendSubject()) return false;
        const std::string_view body = request_.szBody != nullptr ? request_.szBody : "";
        const BodyForm form = FormOf(body);
        if (HasText(request_.szBodyHeader)) {
            if (form == BodyForm::QuotedPrintable) return RefuseLongBodyLine();
            if (!AppendHeaderBlock(request_.szBodyHeader, "Body header")) return false;
        } else if (form == BodyForm::EightBit) {
            if (!Append("Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"))
                return false;
        } else if (form == BodyForm::QuotedPrintable) {
            if (!Append("Content-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"))
                return false;
            return Append(QuotedPrintable(body).c_str());
        }
        if (!Append("\r\n")) return false;
        return request_.szBody == nullptr || AppendCallerText(request_.szBody);
    }

    static bool RefuseLongBodyLine() {
        LogError("Body line too long for the body header's encoding, message refused.");
        SetLastError(
            "Body line too long: no line may pass %zu octets, and the body header fixes an "
            "encoding that keeps lines as they are (leave the body header out, or encode the body)",
            kMaxLineOctets);
        return false;
    }

    bool AppendMultipart() {
        char mime[kMimeHeaderSize];
        // A cut here would lose the boundary the delimiter lines use, and
        // no reader could find the parts: refused instead.
        if (!FormatWhole(mime, sizeof mime, "MIME-Version: 1.0\r\nContent-type: %s; boundary=\"%s\"\r\n",
                         request_.szContentType, request_.szBoundary)) {
            return RefuseLongLine("Content-type");
        }
        if (!AppendHeaderBlock(mime, "Content-type") || !AppendSubject()) return false;
        if (request_.szBody != nullptr && LongestLine(request_.szBody) > kMaxLineOctets)
            return RefuseLongBodyLine();
        if (!AppendDelimiter("\r\n--%s\r\n")) return false;
        if (!AppendHeaderBlock(request_.szBodyHeader, "Body header") || !Append("\r\n")) return false;
        if (request_.szBody != nullptr && !AppendCallerText(request_.szBody)) return false;
        // A delimiter is only seen at the start of a line (RFC 2046 5.1.1):
        // after a body without a final line break, readers would take it
        // for text and lose the attachment part.
        if (!text_.EndsWithLineFeed() && !Append("\r\n")) return false;
        if (!AppendDelimiter("--%s\r\n")) return false;
        // The caller's attachment header ends with the empty line that
        // closes the part's header block.
        if (!AppendHeaderBlock(request_.szAttachHeader, "Attachment header")) return false;
        const int64_t lengthAfter = 2 + 2 + static_cast<int64_t>(std::strlen(request_.szBoundary)) + 6;
        if (deferAttachment_) {
            // Opened and measured now, so that a file that cannot be sent
            // fails the build as it always did; the sender reads it from
            // this same handle.
            attachmentLength_ = OpenAttachment(request_, &attachment_, &attachmentFileSize_);
            if (attachmentLength_ < 0) return false;
            attachmentAt_ = text_.length();
        } else if (!AppendAttachment(request_, text_, lengthAfter)) {
            return false;
        }
        return Append("\r\n") && AppendDelimiter("--%s--\r\n\r\n");
    }

    const KIVOSMTP &request_;
    const BccHeader bcc_;
    const std::string_view extraHeaders_;
    const FixedHeaderValues fixed_;
    bool deferAttachment_ = false;
    int64_t attachmentAt_ = -1;
    int64_t attachmentLength_ = 0;
    FilePtr attachment_;
    int64_t attachmentFileSize_ = 0;
    MessageText text_;
    char line_[kLineBufferSize] = {};
};

}  // namespace

bool ReportAppendFailure() {
    LogError("Failed to append to the mail message.");
    SetLastError("Message too large or out of memory");
    return false;
}

namespace {

// The refusals every build makes before composing anything; the record's
// multipart fields matter only to the builds that lay out its parts.
bool RefuseRequest(const KIVOSMTP *request, bool recordParts = true) {
    if (!IsCompleteRequest(request)) {
        LogErrorAt({"smtp", 590}, "Bad parameter.");
        return true;
    }
    if (const char *field = FindHeaderInjection(request)) {
        LogError("Header field [%s] holds a line break, message refused.", field);
        SetLastError("Line break in header field [%s]", field);
        return true;
    }
    if (recordParts && IsMultipartRequest(request) &&
        (request->szContentType == nullptr || request->szBoundary == nullptr)) {
        const char *missing = request->szContentType == nullptr ? "content type" : "boundary";
        LogError("Multipart message without a %s, message refused.", missing);
        SetLastError("Multipart message without a %s", missing);
        return true;
    }
    return false;
}

}  // namespace

bool BuildStreamedMessage(const KIVOSMTP *request, BccHeader bcc, std::string_view extraHeaders,
                          StreamedMessage *out) {
    *out = StreamedMessage();
    if (RefuseRequest(request)) return false;
    try {
        Builder builder(*request, bcc, extraHeaders);
        builder.DeferAttachment();
        if (!builder.Build()) return false;
        out->length = static_cast<std::size_t>(builder.length());
        out->attachmentAt = builder.attachmentAt();
        out->attachmentLength = builder.attachmentLength();
        out->attachment = builder.TakeAttachment();
        out->attachmentFileSize = builder.attachmentFileSize();
        out->text.reset(builder.Release());
        return true;
    } catch (const std::bad_alloc &) {
        ReportAppendFailure();
        return false;
    }
}

char *BuildMailMessage(const KIVOSMTP *request, BccHeader bcc, std::string_view extraHeaders) {
    if (RefuseRequest(request)) return nullptr;
    // The header folding works on std::string: running out of memory there
    // is a failed append like any other, and never leaves the library.
    try {
        Builder builder(*request, bcc, extraHeaders);
        if (!builder.Build()) return nullptr;
        return builder.Release();
    } catch (const std::bad_alloc &) {
        ReportAppendFailure();
        return nullptr;
    }
}

char *BuildHeaderBlock(const KIVOSMTP *request, BccHeader bcc, std::string_view extraHeaders,
                       const FixedHeaderValues &fixed) {
    if (RefuseRequest(request, false)) return nullptr;
    try {
        Builder builder(*request, bcc, extraHeaders, fixed);
        if (!builder.BuildHeaders()) return nullptr;
        return builder.Release();
    } catch (const std::bad_alloc &) {
        ReportAppendFailure();
        return nullptr;
    }
}

int32_t AppendTextCRLF(char **text, int32_t *size, const char *bytes, int32_t length) {
    if (length <= 0) return 0;
    if (bytes == nullptr) return -1;
    // Output is gathered in a block and appended whole: one append per byte
    // would cost a call and a length scan for every byte of a long body.
    constexpr std::size_t kBlock = 4096;
    char out[kBlock + 3];
    std::size_t used = 0;
    int32_t taken = 0;
    for (int32_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == '\0') continue;  // appends nothing and counts for nothing
        if (c == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') out[used++] = '\r';
            out[used++] = '\n';
        } else if (c == '\r') {
            // A CR without its LF becomes a line end too: a bare CR on the
            // wire is forbidden (RFC 5321 section 2.3.8) and a tool of SMTP
            // smuggling.
            out[used++] = '\r';
            if (i + 1 == length || bytes[i + 1] != '\n') out[used++] = '\n';
        } else {
            out[used++] = c;
        }
        ++taken;
        if (used >= kBlock) {
            out[used] = '\0';
            if (KORELIBStrCat(text, size, out) < 0) return -1;
            used = 0;
        }
    }
    if (used > 0) {
        out[used] = '\0';
        if (KORELIBStrCat(text, size, out) < 0) return -1;
    }
    return taken;
}

}  // namespace kivosmtp::detail
