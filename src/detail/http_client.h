// One HTTPS request of the mail APIs through libcurl, configured the one way
// every request of this library is: HTTPS only, the peer's chain and name
// verified, redirects never followed, bounded connect and stall times, the
// send's overall deadline, the caller's trust settings, no verbose trace.
// The bearer token travels only in `authorization`, whose copies are wiped.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detail/http_api.h"
#include "detail/send_settings.h"

namespace kivosmtp::detail {

// A request body that libcurl pulls as it sends, of a length known before
// the first byte goes out (the Content-Length).
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual uint64_t length() const = 0;
    // Up to `n` bytes into `out`; 0 at the end; -1 when the body cannot be
    // produced (the transfer is then aborted, so the server never takes a
    // cut body as whole).
    virtual int64_t Read(char *out, std::size_t n) = 0;
    // Back to the first byte, for libcurl to send the body again.
    virtual bool Rewind() = 0;
};

struct HttpCall {
    const char *method = "POST";  // POST, PUT or DELETE
    std::string url;
    std::vector<std::string> headers;     // header lines without secrets, in this order
    const char *authorization = nullptr;  // "Authorization: Bearer ..." last, or none
    const char *body = nullptr;           // POST and PUT: the whole body
    std::size_t bodyLength = 0;
    BodySource *source = nullptr;  // or a body read as it is sent
    // A clean-up after a failure (deleting a draft): it goes even when the
    // send's deadline has passed, bounded by the connect wait instead.
    bool cleanup = false;
};

// The response body, collected by CollectResponseBody (at most
// kMaxResponseText bytes) and released with the answer.
class ResponseBody : public RESPONSE_BUFFER {
public:
    ResponseBody() : RESPONSE_BUFFER{nullptr, 0, false} {}
    ~ResponseBody() { std::free(szData); }
    ResponseBody(ResponseBody &&other) noexcept : RESPONSE_BUFFER(other) { other.szData = nullptr; }
    ResponseBody &operator=(ResponseBody &&other) noexcept {
        if (this != &other) {
            std::free(szData);
            static_cast<RESPONSE_BUFFER &>(*this) = other;
            other.szData = nullptr;
        }
        return *this;
    }
    std::string_view text() const { return {szData != nullptr ? szData : "", length}; }
};

// What came back.
struct HttpAnswer {
    CURLcode result = CURLE_OK;
    long status = 0;
    ResponseBody body;
    std::string location;         // the Location header, or empty
    std::string range;            // the Range header (a resumable upload's progress), or empty
    bool retryAfter = false;      // a Retry-After header came
    bool deadlinePassed = false;  // the send's time was up (result: CURLE_OPERATION_TIMEDOUT)

    bool Accepted() const { return status >= 200 && status <= 299; }
    // Refused by its status, even when the transfer then broke off (libcurl
    // takes a 1xx status as interim and fails when no final one follows; a
    // server may refuse a large upload early and close). "100 Continue" only
    // invites the upload, so a transfer broken after it stays a transfer
    // failure. A body cut at the collection bound is no failure either.
    bool Refused() const { return status != 0 && status != 100 && !Accepted(); }
    bool TransferFailed() const {
        return result != CURLE_OK && !Refused() && !(result == CURLE_WRITE_ERROR && body.truncated);
    }
};

// Every transfer is ended when it moves fewer than this many bytes a second
// (both ways together) for the stall time: a server that trickles its answer
// holds the send no longer than one that says nothing.
inline constexpr long kMinimumBytesPerSecond = 1024;

// The stall time of every transfer of a send: the options' reply wait
// (replyTimeoutMs, rounded up to whole seconds), else the built-in one (300 s,
// the SMTP route's wait for a reply).
long StallSeconds(const SendSettings &settings);

// The time one send may take over all its requests, from its first: the
// connect wait and the stall time once, and twice the message's bytes (its
// base64 form, resumed uploads) plus room for the answers at the minimum
// rate. A transfer that keeps moving at a usable speed is never cut by it;
// one that crawls just above the minimum, request after request, is.
std::chrono::milliseconds SendBudget(const SendSettings &settings, uint64_t messageBytes);

// The libcurl handle that the requests of one send share: its connection
// cache lets the steps of an upload go over one TLS connection instead of
// a handshake each, and its deadline bounds them all together. Every call
// sets the handle up afresh.
class HttpHandle {
public:
    // The deadline is `budget` from now.
    explicit HttpHandle(std::chrono::milliseconds budget)
        : deadline_(std::chrono::steady_clock::now() + budget) {}
    ~HttpHandle() { curl_easy_cleanup(curl_); }
    HttpHandle(const HttpHandle &) = delete;
    HttpHandle &operator=(const HttpHandle &) = delete;
    // Ready for the next call, or NULL when libcurl has no memory for one.
    CURL *Next();
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    CURL *curl_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};

// Performs the call on `handle`. False only when the handle could not be
// set up (out of memory, an option libcurl refuses): nothing was sent then.
// Past the handle's deadline nothing is sent either: the answer is then a
// time-out (deadlinePassed).
bool PerformHttpCall(const HttpCall &call, const SendSettings &settings, HttpAnswer *answer,
                     HttpHandle &handle);

// The kind of a transfer that ended without a status.
ErrorKind TransferFailureKind(CURLcode result);
// What to add to "Failed to execute request" for such a transfer: "" or,
// for a time-out, ": <why>".
const char *TransferFailureDetail(const HttpAnswer &answer);

// Overwrites every copy of `secret` in `text` with '*'; when the text was cut
// (`cut`), the longest beginning of the secret that ends it too.
void MaskSecret(std::string &text, const char *secret, bool cut);

}  // namespace kivosmtp::detail
