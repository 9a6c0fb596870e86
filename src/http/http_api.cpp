// Delivery of the two OAuth request types: one HTTPS POST of the composed
// message to the Gmail API's messages.send call or to Graph's sendMail call,
// with the request's szPassword as OAuth bearer token (RFC 6750, 2.1).
//
// The transfer is HTTPS only, to the built-in hosts, with the peer's chain
// and name verified and redirects never followed, so the token goes to no
// one else. The token is never logged, never put into the last-error text,
// and libcurl's verbose trace is never switched on; the heap copies of the
// Authorization line that this file owns are wiped before they are freed.
//
// A stalled or trickling server cannot hold the caller forever: connecting
// (TCP and TLS) is bounded like the SMTP route's connect, a transfer that
// moves under 1 KiB/s for the reply wait is ended, and all requests of one
// send together have a deadline that grows with the message's size, so a
// large upload that keeps moving is not cut (http_client.h).
//
// Messages too large for one request of this kind go through the services'
// upload paths (http_upload.cpp): Gmail's upload URI, Graph's upload
// sessions.
#include "detail/http_api.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "detail/base64_encoder.h"
#include "detail/compose.h"
#include "detail/http_body.h"
#include "detail/http_client.h"
#include "detail/http_upload.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/message_stream.h"
#include "detail/mime_message.h"
#include "detail/prepared_message.h"
#include "detail/printable.h"
#include "detail/secret.h"
#include "detail/send_settings.h"
#include "detail/smtp_message.h"

namespace kivosmtp::detail {

const char kGmailSendUrl[] = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";
const char kGraphSendUrl[] = "https://graph.microsoft.com/v1.0/me/sendMail";

HttpApiSettings &HttpApiTestSettings() {
    static HttpApiSettings settings;
    return settings;
}

namespace {

constexpr char kSource[] = "smtp";

int32_t Fail(const char *text) {
    SetLastError("%s", text);
    return -1;
}

// The message as the request says: the caller's prepared text (line ends
// aside), the library's MIME layout for an HTML body or parts, or the
// record's own, whose attachment is read only as the body goes out. The
// APIs take the recipients from the message's headers, Bcc included.
bool ComposeForApi(const KIVOSMTP &request, const SendSettings &settings, MessageStream *message) {
    if (settings.prepared) {
        PreparedMessage prepared;
        std::string error;
        const std::string_view text = settings.preparedInFile ? settings.file.header : settings.message;
        if (!PrepareMessage(text, false, &prepared, &error)) {
            Fail(error.c_str());
            return false;
        }
        message->AddText(std::move(prepared.text));
        if (settings.preparedInFile) message->AddPreparedBody(settings.file, PreparedFileName(settings.file));
        CurrentOutcome().messageId = FindMessageId(message->leadingText());
        return true;
    }
    const bool built = UsesMimeBuilder(settings)
                           ? BuildMimeStream(&request, BccHeader::Include, settings, message)
                           : message->Compose(request, BccHeader::Include, settings.extraHeaders);
    if (!built) {
        CurrentOutcome().kind = ErrorKind::Message;
        Fail("Error: Message create failed");
        return false;
    }
    CurrentOutcome().messageId = FindMessageId(message->leadingText());
    return true;
}

}  // namespace

int32_t ReportReadFailure(const std::string &file) {
    CurrentOutcome().kind = ErrorKind::None;
    NoteFailure(ErrorKind::Message);
    LogErrorAt({kSource, 933}, "The attachment could not be read while the request was sent.");
    SetLastError("Failed to read the attachment %s while sending; the message was not sent", file.c_str());
    return -1;
}

std::size_t CollectResponseBody(char *data, std::size_t size, std::size_t count, void *buffer) {
    auto *response = static_cast<RESPONSE_BUFFER *>(buffer);
    const std::size_t n = size * count;  // libcurl hands at most CURL_MAX_WRITE_SIZE at a time
    const std::size_t room = kMaxResponseText - response->length;
    const std::size_t take = n < room ? n : room;
    if (take > 0) {
        char *grown = static_cast<char *>(std::realloc(response->szData, response->length + take + 1));
        if (grown == nullptr) {
            LogError("%s:%d not enough memory", kSource, 802);
            return 0;
        }
        response->szData = grown;
        std::memcpy(grown + response->length, data, take);
        response->length += take;
        grown[response->length] = '\0';
    }
    if (take < n) response->truncated = true;
    // Ending the transfer once the text is full keeps an endless body from
    // being read at all.
    return response->truncated ? 0 : n;
}

void BuildAuthorization(const char *token, SecretText &line) {
    constexpr std::string_view kField = "Authorization: Bearer ";
    std::string &text = line.text();
    text.reserve(kField.size() + std::strlen(token));
    text = kField;
    text += token;
}

int32_t ReportHttpAnswer(const HttpAnswer &answer, const char *token, const char *failureLog) {
    Outcome &outcome = CurrentOutcome();
    outcome.kind = ErrorKind::None;
    if (answer.TransferFailed()) {
        NoteFailure(TransferFailureKind(answer.result));
        const char *detail = TransferFailureDetail(answer);
        if (*detail == '\0') return Fail("Failed to execute request");
        LogError("%s:%d HTTPS request timed out%s.", kSource, 922, detail);
        SetLastError("Failed to execute request%s", detail);
        return -1;
    }
    outcome.code = static_cast<int32_t>(answer.status);
    if (answer.Accepted()) return 0;

    // 429 and 5xx ask to come back later (with or without Retry-After);
    // other refusals stay refusals.
    NoteFailure(ErrorKind::Http, answer.status == 429 || answer.status >= 500 || answer.retryAfter);
    SetLastError("Error: Server Response Code: %ld", answer.status);
    std::string text(answer.body.text());
    // The server may echo the request's headers back in an error body.
    MaskSecret(text, token, answer.body.truncated);
    MakePrintable(text.data(), text.size());
    LogError(failureLog, kSource, 921, text.c_str());
    return -1;
}

int32_t DeliverOverHttpApi(KIVOSMTP *request, const char *url, const char *contentType,
                           const SendSettings &settings) {
    NoteFailure(ErrorKind::Input);  // the kind of the refusals up to the transfer
    if (url == nullptr || contentType == nullptr) return Fail("Failed to execute request");
    if (request != nullptr) {
        const char *token = request->szPassword;
        if (token == nullptr || *token == '\0') {
            LogError("No OAuth access token given, request not sent.");
            return Fail("Error: Missing access token");
        }
        // A line break would end the Authorization header and start another.
        if (std::strpbrk(token, "\r\n") != nullptr) {
            LogError("OAuth access token holds a line break, request not sent.");
            return Fail("Error: Invalid access token");
        }
    }

    const bool json = strcasecmp(contentType, "application/json") == 0;
    // The record's attachment is only read when the record composes.
    const bool recordAttachment = !settings.prepared && !UsesMimeBuilder(settings);
    if (recordAttachment && RefuseOversizedAttachment(*request, json) != 0) return -1;
    SecretText authorization;
    BuildAuthorization(request->szPassword, authorization);
    MessageStream message;
    if (!ComposeForApi(*request, settings, &message)) return -1;
    // The send's deadline runs from here, over every request it makes.
    HttpHandle http(SendBudget(settings, message.size()));
    const UploadContext upload{*request, url, authorization.c_str(), request->szPassword, settings, http};
    CurrentOutcome().kind = ErrorKind::Memory;  // the kind of the failures up to the transfer

    // Over the size one request takes (known without reading the
    // attachment), the service's upload path; it refuses what the service
    // takes in no form.
    if (json && message.size() > kGmailSimpleLimit) return SendViaGmailUpload(upload, message);
    if (!json && Base64Length(message.size(), Base64Alphabet::Standard) > kGraphRequestLimit) {
        return SendViaGraphUploadSession(upload, message);
    }

    // The body is encoded as libcurl sends it.
    EncodedBody body(message, json);
    HttpCall call;
    call.url = url;
    call.headers = {std::string("Content-type: ") + contentType};
    call.authorization = authorization.c_str();
    call.source = &body;
    HttpAnswer answer;
    if (!PerformHttpCall(call, settings, &answer, http)) return Fail("Error: Curl init failed");
    if (message.readFailed()) return ReportReadFailure(message.failedFile());
    return ReportHttpAnswer(answer, request->szPassword, "%s:%d Error Message: %s");
}

int32_t SendViaHttpApi(KIVOSMTP *request, ErrorCallback callback, const char *url, const char *contentType) {
    const int32_t result = DeliverOverHttpApi(request, url, contentType, SendSettings());
    if (result != 0 && callback != nullptr) callback(gszLastError);
    return result;
}

}  // namespace kivosmtp::detail
