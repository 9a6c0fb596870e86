// One HTTPS request of the mail APIs through libcurl, configured the one way
// every request of this library is: HTTPS only, the peer's chain and name
// verified, redirects never followed, bounded connect and stall times, the
// caller's trust settings, no verbose trace. The bearer token travels only
// in `authorization`, whose copies are wiped.
#pragma once

#include <curl/curl.h>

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
    std::string location;     // the Location header, or empty
    std::string range;        // the Range header (a resumable upload's progress), or empty
    bool retryAfter = false;  // a Retry-After header came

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

// The libcurl handle that the requests of one send share: its connection
// cache lets the steps of an upload go over one TLS connection instead of
// a handshake each. Every call sets the handle up afresh.
class HttpHandle {
public:
    HttpHandle() = default;
    ~HttpHandle() { curl_easy_cleanup(curl_); }
    HttpHandle(const HttpHandle &) = delete;
    HttpHandle &operator=(const HttpHandle &) = delete;
    // Ready for the next call, or NULL when libcurl has no memory for one.
    CURL *Next();

private:
    CURL *curl_ = nullptr;
};

// Performs the call on `handle`. False only when the handle could not be
// set up (out of memory, an option libcurl refuses): nothing was sent then.
bool PerformHttpCall(const HttpCall &call, const SendSettings &settings, HttpAnswer *answer,
                     HttpHandle &handle);

// The kind of a transfer that ended without a status.
ErrorKind TransferFailureKind(CURLcode result);

// Overwrites every copy of `secret` in `text` with '*'; when the text was cut
// (`cut`), the longest beginning of the secret that ends it too.
void MaskSecret(std::string &text, const char *secret, bool cut);

}  // namespace kivosmtp::detail
