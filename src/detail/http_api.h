// Delivery of the two OAuth request types over HTTPS mail APIs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "detail/raii.h"
#include "detail/send_settings.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// One POST of the composed message to `url`; 0 when the service accepted
// it, -1 with the last-error text set. Calls no callback.
// The send's extra header lines and prepared message apply; the outcome
// records the kind of a failure and the service's status.
int32_t DeliverOverHttpApi(KIVOSMTP *request, const char *url, const char *contentType,
                           const SendSettings &settings);
// The same, handing the last-error text of a failure to `callback`.
int32_t SendViaHttpApi(KIVOSMTP *request, ErrorCallback callback, const char *url, const char *contentType);

}  // namespace kivosmtp::detail

namespace kivosmtp::detail {

// The two built-in API endpoints (HTTPS only).
extern const char kGmailSendUrl[];  // https://gmail.googleapis.com/gmail/v1/users/me/messages/send
extern const char kGraphSendUrl[];  // https://graph.microsoft.com/v1.0/me/sendMail

// The server's response text, kept for the failure log. Collection stops at
// kMaxResponseText bytes: the transfer is then ended (truncated set) so that
// a server answering with an endless body cannot exhaust memory.
struct RESPONSE_BUFFER {
    char *szData;        // always NUL-terminated once set up
    std::size_t length;  // bytes in szData, the NUL not counted
    bool truncated;      // the body was longer than kMaxResponseText
};
inline constexpr std::size_t kMaxResponseText = 16 * 1024;

struct HttpAnswer;
class SecretText;

// "Authorization: Bearer <token>", built in room reserved whole (see
// SecretText).
void BuildAuthorization(const char *token, SecretText &line);

// The outcome of one API call: 0 when accepted, else -1 with the last-error
// text ("Failed to execute request", saying why for a time-out, or the
// status), the outcome's kind and a failure log line (a time-out's, or
// `failureLog`: a format of tag, line and the masked, printable response
// text).
int32_t ReportHttpAnswer(const HttpAnswer &answer, const char *token, const char *failureLog);

// A body that could not be read whole while it was sent (the attachment
// shrank or failed to read): -1 with the text, log line and outcome set.
int32_t ReportReadFailure(const std::string &file);

// libcurl's write callback: appends to the RESPONSE_BUFFER at `buffer`.
// Returns size * count, or 0 to end the transfer (out of memory or full).
std::size_t CollectResponseBody(char *data, std::size_t size, std::size_t count, void *buffer);

// Bytes of the base64 block for a message of `messageLength` bytes:
// 4 * L / 3 + 5, computed without overflow. 0 for a message past 2 GiB,
// whose body is never built.
std::size_t Base64BlockSize(std::size_t messageLength);

// The body of one API request: the standard base64 text of the message, or
// (json) the JSON object { "raw": "<URL-safe base64 without padding>" }.
// Built in one heap block, the encoder writing straight into its place in
// the body. Returns NULL with *body set, or the last-error text of the
// failure.
struct ApiBody {
    MallocPtr<char> text;
    std::size_t length = 0;
};
const char *BuildApiBody(const char *message, std::size_t messageLength, bool json, ApiBody *body);

// Settings for the test suite only; never reachable through the exported
// interface. Defaults are the production values.
struct HttpApiSettings {
    const char *caFile = nullptr;   // trust only this CA file instead of the system store
    long connectTimeoutMs = 30000;  // TCP connect and TLS handshake, as on the SMTP route
    long stallTimeoutS = 300;       // the stall time when the options give no reply wait
};
HttpApiSettings &HttpApiTestSettings();

}  // namespace kivosmtp::detail
