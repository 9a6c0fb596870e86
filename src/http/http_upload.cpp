// Large messages on the HTTPS routes, as the services document them.
//
// Gmail (messages.send with media upload): a resumable upload session is
// opened with the message's type and length, and the raw message is PUT to
// the session URI the service returns. An upload that breaks off is asked
// for its progress ("Content-Range: bytes */N", answered 308 with a Range)
// and resumed from there, a few times at most. The bearer token goes to the
// session URI too, so the send fails when the service names one outside the
// send URL's own origin.
//
// Graph: a request body over 4 MB is refused, so the message is created as
// a draft without its attachment (the same MIME form as sendMail), the file
// goes to an upload session in ranges (no bearer token there: the upload URL
// carries its own credential, and is never logged), and the draft is sent.
// A failed step deletes the draft, best effort, and is reported by name with
// the service's status and error text.
#include "detail/http_upload.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detail/attachment.h"
#include "detail/base64_encoder.h"
#include "detail/compose.h"
#include "detail/http_api.h"
#include "detail/http_body.h"
#include "detail/http_client.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/message_stream.h"
#include "detail/mime_message.h"
#include "detail/printable.h"
#include "detail/raii.h"
#include "detail/smtp_message.h"

namespace kivosmtp::detail {
namespace {

constexpr char kSource[] = "smtp";
constexpr int kMaxResumes = 3;

using Json = nlohmann::json;

int32_t Fail(ErrorKind kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t Fail(ErrorKind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetLastError("%s", text);
    LogErrorAt({kSource, 930}, "%s.", text);
    CurrentOutcome().kind = ErrorKind::None;
    NoteFailure(kind);
    return -1;
}

// The service's own words for a refusal: Graph's and Google's error bodies
// both carry {"error": {"message": ...}}. Cut short and printable.
std::string ServiceError(const HttpAnswer &answer, const char *token) {
    const Json body = Json::parse(answer.body.text(), nullptr, false);
    std::string message;
    if (body.is_object() && body.contains("error")) {
        const Json &error = body["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            message = error["message"].get<std::string>();
        else if (error.is_string())
            message = error.get<std::string>();
    }
    if (message.size() > 120) message.resize(120);
    MaskSecret(message, token, false);
    MakePrintable(message.data(), message.size());
    return message;
}

// A step that did not end as the service promises: its name, the status and
// the service's text in the last-error text; the kind in the outcome.
int32_t StepFailed(const UploadContext &context, const char *step, const HttpAnswer &answer) {
    if (ReportHttpAnswer(answer, context.token, "%s:%d Error Message: %s") == 0) {
        // Accepted, but not in the form the step needs (no id, no URL).
        return Fail(ErrorKind::Protocol, "Unexpected answer (status %ld) while %s", answer.status, step);
    }
    if (answer.status == 0) {
        SetLastError("Failed to execute request while %s%s", step, TransferFailureDetail(answer));
        return -1;
    }
    const std::string message = ServiceError(answer, context.token);
    if (message.empty()) {
        SetLastError("Error: Server Response Code: %ld while %s", answer.status, step);
    } else {
        SetLastError("Error: Server Response Code: %ld while %s (%s)", answer.status, step, message.c_str());
    }
    return -1;
}

std::string JsonString(const HttpAnswer &answer, const char *key) {
    const Json body = Json::parse(answer.body.text(), nullptr, false);
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
    return body[key].get<std::string>();
}

bool Perform(const HttpCall &call, const UploadContext &context, HttpAnswer *answer) {
    if (PerformHttpCall(call, context.settings, answer, context.http)) return true;
    Fail(ErrorKind::Memory, "Error: Curl init failed");
    return false;
}

// ---- Gmail ----

using UrlPtr = std::unique_ptr<CURLU, CallRelease<curl_url_cleanup>>;

// One part of a parsed URL, or empty when it has none.
std::string UrlPart(CURLU *url, CURLUPart part, unsigned flags = 0) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

// A value of the service's URL fit for the error text and the log: cut
// short, control bytes and the like as '?'.
std::string Shown(std::string text) {
    if (text.size() > 64) text.resize(64);
    MakePrintable(text.data(), text.size());
    return text;
}

// The session URI the service named, as libcurl will read it, when it is
// the send URL's own origin: https, the same host (names compare without
// case) and port (443 when none is written), no user credentials, no
// fragment. The bearer token goes with every request to it, so any other
// origin (or a form that parsers read differently) fails the send before a
// byte goes there. -1 with the text, the log line and the outcome set.
int32_t CheckSessionUri(const char *sendUrl, const std::string &location, std::string *session) {
    constexpr const char *kRefused =
        "The upload session URI the service returned %s; the message was not sent";
    const UrlPtr send(curl_url());
    const UrlPtr given(curl_url());
    if (!send || !given) return Fail(ErrorKind::Memory, "Error: Curl init failed");
    if (curl_url_set(send.get(), CURLUPART_URL, sendUrl, 0) != CURLUE_OK)
        return Fail(ErrorKind::Input, "The send URL is not a valid URL; the message was not sent");
    // No scheme guessing and no other schemes: a relative or unusual form
    // is no session URI.
    if (curl_url_set(given.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return Fail(ErrorKind::Protocol, kRefused, "is not a valid absolute URL");
    if (UrlPart(given.get(), CURLUPART_SCHEME) != "https")
        return Fail(ErrorKind::Protocol, kRefused, "is not an https URL");
    if (!UrlPart(given.get(), CURLUPART_USER).empty() || !UrlPart(given.get(), CURLUPART_PASSWORD).empty() ||
        !UrlPart(given.get(), CURLUPART_OPTIONS).empty())
        return Fail(ErrorKind::Protocol, kRefused, "carries user credentials");
    // Parsers disagree on where an authority ends around these two (RFC
    // 3986, 3.2); the service's session URIs hold neither.
    if (location.find('#') != std::string::npos)
        return Fail(ErrorKind::Protocol, kRefused, "carries a fragment");
    if (location.find('@') != std::string::npos)
        return Fail(ErrorKind::Protocol, kRefused,
                    "holds an '@', which parsers may read as user credentials");
    const std::string host = UrlPart(given.get(), CURLUPART_HOST);
    const std::string sendHost = UrlPart(send.get(), CURLUPART_HOST);
    if (host.empty() || strcasecmp(host.c_str(), sendHost.c_str()) != 0) {
        const std::string what = "names the host " + Shown(host) + ", not the send URL's " + Shown(sendHost);
        return Fail(ErrorKind::Protocol, kRefused, what.c_str());
    }
    const std::string port = UrlPart(given.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::string sendPort = UrlPart(send.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port != sendPort) {
        const std::string what = "names the port " + Shown(port) + ", not the send URL's " + Shown(sendPort);
        return Fail(ErrorKind::Protocol, kRefused, what.c_str());
    }
    *session = UrlPart(given.get(), CURLUPART_URL);
    if (session->empty()) return Fail(ErrorKind::Memory, "Error: Curl init failed");
    return 0;
}

// The first byte the service has not stored, from a 308's "Range: bytes=0-M".
uint64_t ResumeOffset(const std::string &range) {
    const std::size_t dash = range.rfind('-');
    if (range.rfind("bytes=0-", 0) != 0 || dash == std::string::npos) return 0;
    return static_cast<uint64_t>(std::strtoull(range.c_str() + dash + 1, nullptr, 10)) + 1;
}

HttpCall SessionPut(const UploadContext &context, const std::string &session) {
    HttpCall call;
    call.method = "PUT";
    call.url = session;
    call.authorization = context.authorization;
    return call;
}

}  // namespace

std::string GmailUploadUrl(std::string_view sendUrl, std::string_view uploadType) {
    const std::size_t scheme = sendUrl.find("://");
    const std::size_t path = sendUrl.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    std::string url(sendUrl.substr(0, path));
    url += "/upload";
    if (path != std::string_view::npos) url += sendUrl.substr(path);
    url += "?uploadType=";
    url += uploadType;
    return url;
}

std::string GraphMessagesUrl(std::string_view sendMailUrl) {
    constexpr std::string_view kSendMail = "/sendMail";
    std::string url(sendMailUrl);
    if (url.size() >= kSendMail.size() &&
        url.compare(url.size() - kSendMail.size(), kSendMail.size(), kSendMail) == 0)
        url.resize(url.size() - kSendMail.size());
    return url + "/messages";
}

int32_t RefuseOversizedAttachment(const KIVOSMTP &request, bool gmail) {
    if (!IsMultipartRequest(&request) || request.szAttachPath == nullptr) return 0;
    struct stat info {};
    if (::stat(request.szAttachPath, &info) != 0) return 0;  // the builder reports a missing file
    const auto size = static_cast<std::size_t>(info.st_size);
    if (gmail) {
        const int64_t lines = AttachmentLinesLength(info.st_size);
        if (lines > static_cast<int64_t>(kGmailUploadLimit))
            return Fail(ErrorKind::TooLarge,
                        "The message (over %lld bytes) is larger than the Gmail API takes (35 MB)",
                        static_cast<long long>(lines));
    } else if (size > kGraphAttachmentLimit) {
        return Fail(ErrorKind::TooLarge, "The attachment (%zu bytes) is larger than Graph takes (150 MB)",
                    size);
    }
    return 0;
}

int32_t SendViaGmailUpload(const UploadContext &context, MessageStream &message) {
    const uint64_t size = message.size();
    if (size > kGmailUploadLimit)
        return Fail(ErrorKind::TooLarge,
                    "The message (%llu bytes) is larger than the Gmail API takes (35 MB)",
                    static_cast<unsigned long long>(size));
    const std::string length = std::to_string(size);

    HttpCall open;
    open.url = GmailUploadUrl(context.sendUrl, "resumable");
    open.headers = {"Content-Type: application/json; charset=UTF-8", "X-Upload-Content-Type: message/rfc822",
                    "X-Upload-Content-Length: " + length};
    open.authorization = context.authorization;
    open.body = "";
    HttpAnswer answer;
    if (!Perform(open, context, &answer)) return -1;
    if (!answer.Accepted() || answer.location.empty())
        return StepFailed(context, "opening the upload session", answer);
    std::string session;
    if (CheckSessionUri(context.sendUrl, answer.location, &session) != 0) return -1;

    uint64_t offset = 0;
    for (int attempt = 0; attempt <= kMaxResumes; ++attempt) {
        HttpCall put = SessionPut(context, session);
        put.headers = {"Content-Type: message/rfc822"};
        if (offset > 0) {
            put.headers.push_back("Content-Range: bytes " + std::to_string(offset) + "-" +
                                  std::to_string(size - 1) + "/" + length);
        }
        // The message is read from where the service stands, as it is sent.
        RawBody body(message, offset);
        put.source = &body;
        if (!Perform(put, context, &answer)) return -1;
        if (message.readFailed()) return ReportReadFailure(message.failedFile());
        if (answer.Accepted()) return ReportHttpAnswer(answer, context.token, "%s:%d Error Message: %s");
        // A refusal other than a broken transfer or a server error is final.
        if (!answer.TransferFailed() && answer.status < 500) break;
        LogErrorAt({kSource, 931}, "The upload broke off at attempt %d; asking the service where it stands.",
                   attempt + 1);
        HttpCall query = SessionPut(context, session);
        query.headers = {"Content-Range: bytes */" + length};
        query.body = "";
        if (!Perform(query, context, &answer)) return -1;
        if (answer.Accepted()) return ReportHttpAnswer(answer, context.token, "%s:%d Error Message: %s");
        if (answer.status != 308) break;
        offset = answer.range.empty() ? 0 : ResumeOffset(answer.range);
        if (offset >= size) offset = 0;
    }
    return StepFailed(context, "uploading the message", answer);
}

// ---- Graph ----

namespace {

// The attachment's type from the caller's part header, "application/octet-
// stream" when it names none.
std::string AttachmentType(const char *header) {
    if (header != nullptr) {
        for (const char *line = header; *line != '\0';) {
            const char *end = std::strpbrk(line, "\r\n");
            const std::size_t length =
                end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
            if (length > 13 && strncasecmp(line, "Content-Type:", 13) == 0) {
                std::string value(line + 13, length - 13);
                value.erase(0, value.find_first_not_of(" \t"));
                value = value.substr(0, value.find(';'));
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                if (!value.empty()) return value;
            }
            if (end == nullptr) break;
            line = end + 1;
        }
    }
    return "application/octet-stream";
}

std::string BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Deletes a draft that will not be sent; its failure changes nothing.
void DeleteDraft(const UploadContext &context, const std::string &draftUrl) {
    HttpCall call;
    call.method = "DELETE";
    call.url = draftUrl;
    call.authorization = context.authorization;
    call.cleanup = true;  // also when the send ran out of time
    HttpAnswer answer;
    if (!PerformHttpCall(call, context.settings, &answer, context.http) || !answer.Accepted())
        LogErrorAt({kSource, 932}, "Could not delete the unsent draft (status %ld).", answer.status);
}

struct DraftGuard {
    const UploadContext &context;
    std::string url;
    bool sent = false;
    ~DraftGuard() {
        if (!url.empty() && !sent) DeleteDraft(context, url);
    }
};

// Puts the file in ranges, each read from the file as it is sent; the
// failed step's text is set on failure.
int32_t UploadRanges(const UploadContext &context, const std::string &uploadUrl, FILE *file, std::size_t size,
                     const std::string &path) {
    const std::string total = std::to_string(size);
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t length = std::min(kGraphUploadRange, size - offset);
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        FileRangeBody body(file, offset, length);
        HttpCall put;
        put.method = "PUT";
        put.url = uploadUrl;  // its own credential: no bearer token here
        put.headers = {"Content-Type: application/octet-stream",
                       std::string("Content-Range: bytes ").append(range).append("/").append(total)};
        put.source = &body;
        HttpAnswer answer;
        if (!Perform(put, context, &answer)) return -1;
        if (body.failed()) return ReportReadFailure(path);
        offset += length;
        const bool last = offset == size;
        if (!answer.Accepted() || (last && answer.status != 201 && answer.status != 200)) {
            const std::string step = "uploading bytes " + range;
            return StepFailed(context, step.c_str(), answer);
        }
    }
    return 0;
}

}  // namespace

namespace {

// A file that goes to the draft through an upload session of its own,
// opened once: what was measured is what the requests read, even when the
// path is replaced meanwhile.
struct UploadItem {
    std::string path, name, contentType, contentId;
    bool isInline = false;
    // Under 3 MB, in a request of its own rather than an upload session
    // (the parts' files; the record's attachment keeps its upload session).
    bool postSmall = false;
    FilePtr owned;         // a part's file, opened here
    FILE *file = nullptr;  // that, or the record's attachment as the message opened it
    std::size_t size = 0;
};

// The size of an open regular file; false when it is none.
bool Measure(FILE *file, std::size_t *size) {
    struct stat info {};
    if (file == nullptr || fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *size = static_cast<std::size_t>(info.st_size);
    return true;
}

// A regular file opened for reading (not inherited by children) and its
// size from that descriptor; null when it cannot be.
FilePtr OpenMeasured(const std::string &path, std::size_t *size) {
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    return Measure(file.get(), size) ? std::move(file) : nullptr;
}

// A file to go apart must be there and within what Graph takes, before the
// first request.
int32_t CheckUploadFile(const UploadItem &item) {
    if (!item.file) return Fail(ErrorKind::Message, "Cannot open the attachment %s", item.path.c_str());
    if (item.size > kGraphAttachmentLimit)
        return Fail(ErrorKind::TooLarge, "The attachment (%zu bytes) is larger than Graph takes (150 MB)",
                    item.size);
    return 0;
}

// The draft's MIME text (the message without the files that go apart) and
// those files. The record's attachment goes apart whole; of the MIME
// builder's parts, the files of 3 MB or more (what Graph's upload sessions
// are for), the rest staying in the draft. Fails when nothing can go
// apart.
int32_t PlanUpload(const UploadContext &context, const MessageStream &message, std::string *draft,
                   std::vector<UploadItem> *items) {
    const KIVOSMTP &request = context.request;
    const SendSettings &settings = context.settings;
    bool composed = false;
    if (!settings.prepared && UsesMimeBuilder(settings)) {
        // The parts' regular files, largest first: those of 3 MB or more go
        // apart, then the largest of the rest until the draft fits.
        const std::size_t count = settings.mime.parts.size();
        std::vector<FilePtr> opened(count);
        std::vector<std::size_t> sizes(count, 0);
        std::vector<std::pair<std::size_t, std::size_t>> files;  // size, index
        for (std::size_t i = 0; i < count; ++i) {
            const MimePartSetting &part = settings.mime.parts[i];
            if (!part.path.empty() && (opened[i] = OpenMeasured(part.path, &sizes[i])))
                files.emplace_back(sizes[i], i);
        }
        std::sort(files.rbegin(), files.rend());
        std::vector<bool> apart(count, false);
        std::size_t moved = 0;
        for (; moved < files.size() && files[moved].first >= kGraphUploadSessionMinimum; ++moved)
            apart[files[moved].second] = true;
        SendSettings kept = settings;
        // The draft that fits is the one sent: measured as a stream, then
        // written out once.
        std::unique_ptr<MessageStream> draftStream;
        for (;; ++moved) {
            kept.mime.parts.clear();
            for (std::size_t i = 0; i < count; ++i)
                if (!apart[i]) kept.mime.parts.push_back(settings.mime.parts[i]);
            draftStream = std::make_unique<MessageStream>();
            if (!BuildMimeStream(&request, BccHeader::Include, kept, draftStream.get()))
                return Fail(ErrorKind::Message, "Error: Message create failed");
            if (Base64Length(draftStream->size(), Base64Alphabet::Standard) <= kGraphRequestLimit ||
                moved == files.size())
                break;
            apart[files[moved].second] = true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!apart[i]) continue;
            const MimePartSetting &part = settings.mime.parts[i];
            // Without an HTML body an inline part goes as an attachment, as
            // in the message the builder lays out. Graph takes the bare
            // type; the parameters stay with the file.
            items->push_back({part.path, part.fileName.empty() ? BaseName(part.path.c_str()) : part.fileName,
                              part.contentType.substr(0, part.contentType.find(';')), part.contentId,
                              part.isInline && settings.mime.hasHtml, true, std::move(opened[i]), nullptr,
                              sizes[i]});
            items->back().file = items->back().owned.get();
        }
        if (!items->empty()) {
            draft->reserve(static_cast<std::size_t>(draftStream->size()));
            const MessageStream::Sink append = [draft](std::string_view text) {
                draft->append(text);
                return true;
            };
            if (!draftStream->WriteTo(append, append)) return ReportReadFailure(draftStream->failedFile());
            composed = true;
        }
    } else if (!settings.prepared && IsMultipartRequest(&request) && request.szAttachPath != nullptr) {
        KIVOSMTP withoutAttachment = request;
        withoutAttachment.szAttachHeader = nullptr;
        withoutAttachment.szAttachPath = nullptr;
        withoutAttachment.szContentType = nullptr;
        withoutAttachment.szBoundary = nullptr;
        UploadItem item{request.szAttachPath,
                        BaseName(request.szAttachPath),
                        AttachmentType(request.szAttachHeader),
                        {},
                        false,
                        false,
                        nullptr,
                        nullptr,
                        0};
        // Nothing has read the message yet: the file stands at its start.
        item.file = message.firstFile();
        if (!Measure(item.file, &item.size)) item.file = nullptr;
        items->push_back(std::move(item));
        const MallocPtr<char> text(
            BuildMailMessage(&withoutAttachment, BccHeader::Include, settings.extraHeaders));
        if (text) draft->assign(text.get());
        composed = static_cast<bool>(text);
    }
    if (items->empty())
        return Fail(ErrorKind::TooLarge,
                    "The message is larger than Graph takes in one request (4 MB) and has no attachment file "
                    "to upload apart");
    for (const UploadItem &item : *items)
        if (CheckUploadFile(item) != 0) return -1;
    if (!composed) return Fail(ErrorKind::Message, "Error: Message create failed");
    // The draft is what the service keeps: the result names its Message-ID,
    // not the first composition's.
    CurrentOutcome().messageId = FindMessageId(*draft);
    return 0;
}

// An authorized POST of `value` to `url`; false when nothing was sent.
bool PostJson(const UploadContext &context, const std::string &url, const Json &value, HttpAnswer *answer) {
    const std::string body = value.dump();
    HttpCall call;
    call.url = url;
    call.headers = {"Content-type: application/json"};
    call.authorization = context.authorization;
    call.body = body.data();
    call.bodyLength = body.size();
    return Perform(call, context, answer);
}

// What both ways of adding a file say of it, with `fields` of their own.
Json DescribeItem(const UploadItem &item, Json fields) {
    fields["name"] = item.name;
    fields["contentType"] = item.contentType;
    if (item.isInline) fields["isInline"] = true;
    if (!item.contentId.empty()) fields["contentId"] = item.contentId;
    return fields;
}

// A file under 3 MB in one request of its own, its bytes in base64 inside
// a fileAttachment (the service's way for small files).
int32_t PostSmallFile(const UploadContext &context, const std::string &draftUrl, const UploadItem &item,
                      FILE *file, std::size_t size) {
    std::string bytes(size, '\0');
    if (std::fread(bytes.data(), 1, size, file) != size) return ReportReadFailure(item.path);
    std::string encoded(static_cast<std::size_t>(Base64Length(size, Base64Alphabet::Standard)), '\0');
    EncodeBase64(reinterpret_cast<const unsigned char *>(bytes.data()), size, encoded.data(),
                 Base64Alphabet::Standard);
    std::string().swap(bytes);
    HttpAnswer answer;
    if (!PostJson(context, draftUrl + "/attachments",
                  DescribeItem(item, {{"@odata.type", "#microsoft.graph.fileAttachment"},
                                      {"contentBytes", std::move(encoded)}}),
                  &answer))
        return -1;
    if (!answer.Accepted()) return StepFailed(context, "adding an attachment", answer);
    return 0;
}

// One file to the draft at `draftUrl`: through an upload session, or under
// 3 MB in a request of its own.
int32_t UploadItemFile(const UploadContext &context, const std::string &draftUrl, const UploadItem &item) {
    // The file the plan opened and measured: what is announced is what is
    // read.
    FILE *file = item.file;
    const std::size_t size = item.size;
    if (item.postSmall && size < kGraphUploadSessionMinimum)
        return PostSmallFile(context, draftUrl, item, file, size);

    HttpAnswer answer;
    const Json description = DescribeItem(item, {{"attachmentType", "file"}, {"size", size}});
    if (!PostJson(context, draftUrl + "/attachments/createUploadSession",
                  Json{{"AttachmentItem", description}}, &answer))
        return -1;
    const std::string uploadUrl = answer.Accepted() ? JsonString(answer, "uploadUrl") : std::string();
    if (uploadUrl.rfind("https://", 0) != 0)
        return StepFailed(context, "creating the upload session", answer);
    return UploadRanges(context, uploadUrl, file, size, item.path);
}

}  // namespace

int32_t SendViaGraphUploadSession(const UploadContext &context, const MessageStream &message) {
    std::string draft;
    std::vector<UploadItem> items;
    if (PlanUpload(context, message, &draft, &items) != 0) return -1;
    ApiBody draftBody;
    if ((draft.size() + 2) / 3 * 4 > kGraphRequestLimit)
        return Fail(ErrorKind::TooLarge,
                    "The message without its large attachments is larger than Graph takes (4 MB)");
    if (const char *error = BuildApiBody(draft.data(), draft.size(), false, &draftBody))
        return Fail(ErrorKind::Memory, "%s", error);
    std::string().swap(draft);

    const std::string messages = GraphMessagesUrl(context.sendUrl);
    HttpCall create;
    create.url = messages;
    create.headers = {"Content-type: text/plain"};
    create.authorization = context.authorization;
    create.body = draftBody.text.get();
    create.bodyLength = draftBody.length;
    HttpAnswer answer;
    if (!Perform(create, context, &answer)) return -1;
    const std::string id = answer.Accepted() ? JsonString(answer, "id") : std::string();
    if (id.empty() || id.find_first_of("/?#") != std::string::npos)
        return StepFailed(context, "creating the draft", answer);
    DraftGuard guard{context, messages + "/" + id};

    for (const UploadItem &item : items)
        if (UploadItemFile(context, guard.url, item) != 0) return -1;

    HttpCall send;
    send.url = guard.url + "/send";
    send.authorization = context.authorization;
    send.body = "";
    if (!Perform(send, context, &answer)) return -1;
    if (!answer.Accepted()) return StepFailed(context, "sending the draft", answer);
    guard.sent = true;
    return ReportHttpAnswer(answer, context.token, "%s:%d Error Message: %s");
}

}  // namespace kivosmtp::detail
