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
// A stalled server cannot hold the caller forever: connecting (TCP and TLS)
// is bounded like the SMTP route's connect, and a transfer that makes no
// progress at all for a long while is ended. There is deliberately no
// overall time limit, which would cut a large upload that is still moving.
#include "detail/http_api.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detail/compose.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/prepared_message.h"
#include "detail/printable.h"
#include "detail/secret.h"
#include "detail/send_settings.h"
#include "kivocore.h"

namespace kivosmtp::detail {

const char kGmailSendUrl[] = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";
const char kGraphSendUrl[] = "https://graph.microsoft.com/v1.0/me/sendMail";

HttpApiSettings &HttpApiTestSettings() {
    static HttpApiSettings settings;
    return settings;
}

namespace {

constexpr char kSource[] = "smtp";

void WipeAndFreeList(curl_slist *list) {
    for (curl_slist *node = list; node != nullptr; node = node->next)
        if (node->data != nullptr) explicit_bzero(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
}

using CurlPtr = std::unique_ptr<CURL, CallRelease<curl_easy_cleanup>>;
using HeaderListPtr = std::unique_ptr<curl_slist, CallRelease<WipeAndFreeList>>;

// The response text of one call, released with the call.
struct ResponseText : RESPONSE_BUFFER {
    ResponseText() : RESPONSE_BUFFER{nullptr, 0, false} {}
    ~ResponseText() { std::free(szData); }
    ResponseText(const ResponseText &) = delete;
    ResponseText &operator=(const ResponseText &) = delete;
    const char *text() const { return szData != nullptr ? szData : ""; }
};

int32_t Fail(const char *text) {
    SetLastError("%s", text);
    return -1;
}

// "Authorization: Bearer <token>", built in room reserved whole (see
// SecretText).
void BuildAuthorization(const char *token, SecretText &line) {
    constexpr std::string_view kField = "Authorization: Bearer ";
    std::string &text = line.text();
    text.reserve(kField.size() + std::strlen(token));
    text = kField;
    text += token;
}

// The two extra headers, Content-type first, or none when the list cannot
// be built: a request without its token must not go out.
HeaderListPtr BuildHeaders(const char *contentTypeLine, const char *authorizationLine) {
    HeaderListPtr list(curl_slist_append(nullptr, contentTypeLine));
    if (!list) return list;
    curl_slist *grown = curl_slist_append(list.get(), authorizationLine);
    if (grown == nullptr) return {};
    (void)list.release();
    return HeaderListPtr(grown);
}

// Overwrites every copy of the token in a server's response text, in case
// the server echoes the request's headers back in an error body. When the
// text was cut at the collection bound, a copy may have been cut too: the
// longest beginning of the token that ends the text is masked as well.
void MaskToken(char *text, std::size_t textLength, const char *token, bool cut) {
    const std::size_t length = std::strlen(token);
    for (char *hit = std::strstr(text, token); hit != nullptr; hit = std::strstr(hit + length, token))
        std::memset(hit, '*', length);
    if (!cut) return;
    for (std::size_t part = length - 1 < textLength ? length - 1 : textLength; part > 0; --part) {
        char *tail = text + textLength - part;
        if (std::memcmp(tail, token, part) == 0) {
            std::memset(tail, '*', part);
            return;
        }
    }
}

template <typename Value>
bool Set(CURL *curl, CURLoption option, Value value) {
    return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

}  // namespace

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

// libcurl's form of the pinned keys: "sha256//<base64>;sha256//<base64>".
std::string PinList(const std::vector<PinnedKey> &pins) {
    std::string list;
    for (const PinnedKey &pin : pins) {
        unsigned char encoded[45] = {};
        EVP_EncodeBlock(encoded, pin.data(), static_cast<int>(pin.size()));
        if (!list.empty()) list += ';';
        list += "sha256//";
        list += reinterpret_cast<const char *>(encoded);
    }
    return list;
}

// The kind of a transfer that ended without a status.
ErrorKind TransferFailureKind(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return ErrorKind::Resolve;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return ErrorKind::TlsVerify;
        case CURLE_SSL_CONNECT_ERROR:
            return ErrorKind::Tls;
        case CURLE_OUT_OF_MEMORY:
            return ErrorKind::Memory;
        default:
            return ErrorKind::Connect;
    }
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

    // The APIs take the recipients from the message's own headers, Bcc
    // included; a prepared message goes as the caller made it, line ends
    // aside.
    MallocPtr<char> message;
    PreparedMessage prepared;
    const char *messageText = nullptr;
    std::size_t messageLength = 0;
    if (settings.prepared) {
        std::string error;
        if (!PrepareMessage(settings.message, false, &prepared, &error)) return Fail(error.c_str());
        messageText = prepared.text.c_str();
        messageLength = prepared.text.size();
    } else {
        message.reset(BuildMailMessage(request, BccHeader::Include, settings.extraHeaders));
        if (!message) {
            CurrentOutcome().kind = ErrorKind::Message;
            return Fail("Error: Message create failed");
        }
        messageText = message.get();
        messageLength = std::strlen(messageText);
    }
    CurrentOutcome().kind = ErrorKind::Memory;  // the kind of the failures up to the transfer

    CurlPtr curl(curl_easy_init());
    if (!curl) return Fail("Error: Curl init failed");

    char contentTypeLine[2048];
    std::snprintf(contentTypeLine, sizeof contentTypeLine, "Content-type: %s", contentType);
    SecretText authorization;
    BuildAuthorization(request->szPassword, authorization);
    const HeaderListPtr headers = BuildHeaders(contentTypeLine, authorization.c_str());
    if (!headers) return Fail("Error: Request headers create failed");

    ApiBody body;
    const bool json = strcasecmp(contentType, "application/json") == 0;
    if (const char *error = BuildApiBody(messageText, messageLength, json, &body)) {
        if (Base64BlockSize(messageLength) == 0) CurrentOutcome().kind = ErrorKind::TooLarge;
        return Fail(error);
    }
    message.reset();  // everything that goes out is in the body now
    prepared = PreparedMessage();

    const HttpApiSettings &limits = HttpApiTestSettings();
    ResponseText response;
    CURL *handle = curl.get();
    bool configured =
        Set(handle, CURLOPT_URL, url) && Set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
        Set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") && Set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
        Set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && Set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
        Set(handle, CURLOPT_POSTFIELDS, static_cast<const char *>(body.text.get())) &&
        Set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length)) &&
        Set(handle, CURLOPT_NOSIGNAL, 1L) && Set(handle, CURLOPT_WRITEFUNCTION, &CollectResponseBody) &&
        Set(handle, CURLOPT_WRITEDATA, static_cast<void *>(&response)) && Set(handle, CURLOPT_POST, 1L) &&
        Set(handle, CURLOPT_HTTPHEADER, headers.get()) &&
        Set(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs) &&
        Set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) && Set(handle, CURLOPT_LOW_SPEED_TIME, limits.stallTimeoutS);
    if (configured && limits.caFile != nullptr)
        configured = Set(handle, CURLOPT_CAINFO, limits.caFile) &&
                     Set(handle, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    // The caller's trust and time settings, as on the SMTP route.
    const TlsSettings &tls = settings.tls;
    const std::string pins = PinList(tls.pins);
    if (configured && (!tls.caFile.empty() || !tls.caPath.empty()))
        configured = Set(handle, CURLOPT_CAINFO, tls.caFile.empty() ? nullptr : tls.caFile.c_str()) &&
                     Set(handle, CURLOPT_CAPATH, tls.caPath.empty() ? nullptr : tls.caPath.c_str());
    if (configured && !pins.empty()) configured = Set(handle, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
    if (configured)
        configured = Set(handle, CURLOPT_SSLVERSION,
                         tls.minVersion >= 13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
    if (configured && settings.connectTimeout.count() > 0)
        configured =
            Set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    // Never send with a half-configured handle (for example one that would
    // accept another protocol than HTTPS).
    if (!configured) return Fail("Error: Curl init failed");

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const bool accepted = status >= 200 && status <= 299;
    // A server that has answered with a refusal is reported by its status even
    // when the transfer then broke off (libcurl takes a 1xx status as interim
    // and fails when no final one follows; a server may refuse a large upload
    // early and close). "100 Continue" only invites the upload, so a transfer
    // broken after it stays a transfer failure. A body cut at the collection
    // bound is no failure either.
    const bool refused = status != 0 && status != 100 && !accepted;
    Outcome &outcome = CurrentOutcome();
    outcome.kind = ErrorKind::None;
    if (result != CURLE_OK && !refused && !(result == CURLE_WRITE_ERROR && response.truncated)) {
        NoteFailure(TransferFailureKind(result));
        return Fail("Failed to execute request");
    }
    outcome.code = static_cast<int32_t>(status);
    if (accepted) return 0;

    // 429 and 5xx ask to come back later; other refusals stay refusals.
    NoteFailure(ErrorKind::Http, status == 429 || status >= 500);
    SetLastError("Error: Server Response Code: %ld", status);
    if (response.szData != nullptr)
        MaskToken(response.szData, response.length, request->szPassword, response.truncated);
    if (response.szData != nullptr) MakePrintable(response.szData, response.length);
    LogError("%s:%d Error Message: %s", kSource, 921, response.text());
    return -1;
}

int32_t SendViaHttpApi(KIVOSMTP *request, ErrorCallback callback, const char *url, const char *contentType) {
    const int32_t result = DeliverOverHttpApi(request, url, contentType, SendSettings());
    if (result != 0 && callback != nullptr) callback(gszLastError);
    return result;
}

}  // namespace kivosmtp::detail
