/*
 * Performs single HTTPS requests over a reusable libcurl handle and turns the result into an
 * answer, an error kind and a text for the user. PerformHttpCall works out the time left, takes
 * the handle from HttpHandle::Next, sets its options and runs the transfer. While it runs, libcurl
 * calls back into ReadBody and RewindBody for a streamed request body and into CollectHeader for
 * the response headers. Next clears the options of the previous call, so it must run before they
 * are set. Ordinary calls are held to the handle's deadline; clean-up calls are not.
 */
#include "detail/http_client.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "detail/log.h"
#include "detail/raii.h"

namespace kivosmtp::detail {
namespace {

// The list can hold the authorization line, so each string is overwritten before its memory goes
// back to the allocator. explicit_bzero is used because a plain memset just before a free may be
// optimized away.
void WipeAndFreeList(curl_slist *list) {
    for (curl_slist *node = list; node != nullptr; node = node->next)
        if (node->data != nullptr) explicit_bzero(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
}

// Larger than libcurl's 64 KiB default: a large body then takes fewer
// callbacks and TLS writes, for 512 KiB of memory per transfer.
constexpr long kUploadBufferBytes = 512 * 1024;

using HeaderListPtr = std::unique_ptr<curl_slist, CallRelease<WipeAndFreeList>>;

// libcurl opens its connections without close-on-exec; a host process that
// forks and execs during a request would hand the connection to its child.
curl_socket_t OpenCloseOnExecSocket(void *, curlsocktype, curl_sockaddr *address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_easy_setopt is variadic and converts nothing, so the argument must already have the type
// the option expects. That is why callers write 0L or cast to curl_off_t: a plain int would be
// read with the wrong width.
template <typename Value>
bool Set(CURL *curl, CURLoption option, Value value) {
    return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

// The header lines in order, the authorization last, or none when the list
// cannot be built: a request without its token must not go out.
HeaderListPtr BuildHeaders(const HttpCall &call) {
    HeaderListPtr list;
    const auto add = [&list](const char *line) {
        // On failure curl_slist_append returns null and leaves the old list intact, still owned by
        // `list`. On success it returns the head, which for a non-empty list is the pointer
        // already held; ownership is released first because reset() would otherwise free the list
        // it has just been given.
        curl_slist *grown = curl_slist_append(list.get(), line);
        if (grown == nullptr) return false;
        (void)list.release();
        list.reset(grown);
        return true;
    };
    for (const std::string &line : call.headers)
        if (!add(line.c_str())) return {};
    if (call.authorization != nullptr && !add(call.authorization)) return {};
    return list;
}

// The value of one response header line, when it is `name`.
bool HeaderValue(std::string_view line, std::string_view name, std::string *value) {
    // The size test comes first so that line[name.size()] is in range. Requiring the colon right
    // there keeps "Range" from matching a longer name that starts the same way.
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return false;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    // A value over 4096 bytes is cut, not refused.
    value->assign(line.substr(0, 4096));
    return true;
}

// libcurl calls this once per header line, and the line is not NUL-terminated, hence the view with
// a length. Returning anything but the full byte count would abort the transfer. If Location or
// Range is repeated, the last one wins; of Retry-After only the presence is kept.
std::size_t CollectHeader(char *data, std::size_t size, std::size_t count, void *context) {
    auto *answer = static_cast<HttpAnswer *>(context);
    const std::string_view line(data, size * count);
    std::string ignored;
    HeaderValue(line, "Location", &answer->location);
    HeaderValue(line, "Range", &answer->range);
    if (HeaderValue(line, "Retry-After", &ignored)) answer->retryAfter = true;
    return size * count;
}

std::size_t ReadBody(char *buffer, std::size_t size, std::size_t count, void *source) {
    const int64_t n = static_cast<BodySource *>(source)->Read(buffer, size * count);
    // Zero tells libcurl the body has ended, so a read error must be turned into an abort and not
    // into a short count.
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

// libcurl asks for this when it has to send the body again, for example after a reused connection
// turned out to be dead. Only a return to the start is supported.
int RewindBody(void *source, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<BodySource *>(source)->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// libcurl's form of the pinned keys: "sha256//<base64>;sha256//<base64>".
std::string PinList(const std::vector<PinnedKey> &pins) {
    std::string list;
    for (const PinnedKey &pin : pins) {
        // A 32-byte SHA-256 digest becomes 44 base64 characters, and EVP_EncodeBlock adds a NUL,
        // which makes 45. A longer key type would need a larger buffer.
        unsigned char encoded[45] = {};
        EVP_EncodeBlock(encoded, pin.data(), static_cast<int>(pin.size()));
        if (!list.empty()) list += ';';
        list += "sha256//";
        list += reinterpret_cast<const char *>(encoded);
    }
    return list;
}

}  // namespace

// Rounds up to whole seconds, so 1500 ms gives 2 and 1 ms gives 1. Rounding down could give 0,
// which switches off libcurl's low-speed check. A reply timeout of zero or less selects the
// default.
long StallSeconds(const SendSettings &settings) {
    const auto reply = settings.replyTimeout.count();
    if (reply <= 0) return HttpApiTestSettings().stallTimeoutS;
    return static_cast<long>(std::min<std::int64_t>((reply + 999) / 1000, INT32_MAX));
}

std::chrono::milliseconds SendBudget(const SendSettings &settings, uint64_t messageBytes) {
    const std::int64_t connectMs = settings.connectTimeout.count() > 0
                                       ? settings.connectTimeout.count()
                                       : HttpApiTestSettings().connectTimeoutMs;
    // Messages stay far below 2^40 bytes (the services take 150 MB at most),
    // so none of this wraps.
    const uint64_t bytes = std::min<uint64_t>(messageBytes, uint64_t{1} << 40);
    // Multiplying by 1000 before the division keeps millisecond precision. The fixed 64 KiB gives
    // even an empty message some transfer time.
    const auto transferMs =
        static_cast<std::int64_t>((2 * bytes + 64 * 1024) * 1000 / kMinimumBytesPerSecond);
    return std::chrono::milliseconds(connectMs + StallSeconds(settings) * 1000 + transferMs);
}

// Returns null when curl_easy_init fails; curl_ then stays null and the next call tries again.
CURL *HttpHandle::Next() {
    if (curl_ == nullptr) {
        curl_ = curl_easy_init();
    } else {
        // Options of the last call go; its connections stay for the next.
        curl_easy_reset(curl_);
    }
    return curl_;
}

// False means the request was never started: no handle, no header list or an option refused. True
// only means `answer` is filled in, so the caller still has to check its result and status.
bool PerformHttpCall(const HttpCall &call, const SendSettings &settings, HttpAnswer *answer,
                     HttpHandle &httpHandle) {
    *answer = HttpAnswer();
    const HttpApiSettings &limits = HttpApiTestSettings();
    const long connectMs =
        settings.connectTimeout.count() > 0
            ? static_cast<long>(std::min<std::int64_t>(settings.connectTimeout.count(), LONG_MAX))
            : limits.connectTimeoutMs;
    // What is left of the send's time; a clean-up step gets the connect wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(httpHandle.deadline() -
                                                                   std::chrono::steady_clock::now());
    const long timeoutMs =
        call.cleanup ? connectMs : static_cast<long>(std::min<std::int64_t>(left.count(), LONG_MAX));
    // This test must come before the option is set, since libcurl takes a timeout of 0 as no limit
    // at all. The time left is rounded up, so a remaining 0.4 ms counts as 1 and still gets its
    // try.
    if (timeoutMs <= 0) {
        answer->result = CURLE_OPERATION_TIMEDOUT;
        answer->deadlinePassed = true;
        return true;
    }
    CURL *const handle = httpHandle.Next();
    if (handle == nullptr) return false;
    const HeaderListPtr headers = BuildHeaders(call);
    // BuildHeaders returns an empty pointer both on failure and when there was nothing to add;
    // only the first is an error.
    if (!headers && (!call.headers.empty() || call.authorization != nullptr)) return false;

    const TlsSettings &tls = settings.tls;
    const std::string pins = PinList(tls.pins);
    const bool post = std::strcmp(call.method, "POST") == 0;
    // The chain stops at the first option that fails. Redirects are not followed, so a 3xx status
    // reaches the caller as an answer. libcurl does not copy the header list, which therefore has
    // to outlive curl_easy_perform.
    bool configured =
        Set(handle, CURLOPT_URL, call.url.c_str()) && Set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
        Set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") && Set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
        Set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && Set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
        Set(handle, CURLOPT_NOSIGNAL, 1L) && Set(handle, CURLOPT_WRITEFUNCTION, &CollectResponseBody) &&
        Set(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket) &&
        Set(handle, CURLOPT_WRITEDATA, static_cast<void *>(static_cast<RESPONSE_BUFFER *>(&answer->body))) &&
        Set(handle, CURLOPT_HEADERFUNCTION, &CollectHeader) &&
        Set(handle, CURLOPT_HEADERDATA, static_cast<void *>(answer)) &&
        Set(handle, CURLOPT_HTTPHEADER, headers.get()) && Set(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs) &&
        Set(handle, CURLOPT_TIMEOUT_MS, timeoutMs) &&
        Set(handle, CURLOPT_LOW_SPEED_LIMIT, kMinimumBytesPerSecond) &&
        Set(handle, CURLOPT_LOW_SPEED_TIME, StallSeconds(settings)) &&
        Set(handle, CURLOPT_SSLVERSION,
            tls.minVersion >= 13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
    // A source takes precedence over a body when both are set. CURLOPT_POST switches on sending a
    // body here even for a PUT; the method name is put right further down.
    if (configured && call.source != nullptr) {
        // The body is pulled as the request goes out, a buffer at a time.
        configured = Set(handle, CURLOPT_POST, 1L) && Set(handle, CURLOPT_READFUNCTION, &ReadBody) &&
                     Set(handle, CURLOPT_READDATA, static_cast<void *>(call.source)) &&
                     Set(handle, CURLOPT_SEEKFUNCTION, &RewindBody) &&
                     Set(handle, CURLOPT_SEEKDATA, static_cast<void *>(call.source)) &&
                     Set(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes) &&
                     Set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.source->length()));
    } else if (configured && call.body != nullptr) {
        // libcurl keeps this pointer without copying, so the caller's buffer must last until the
        // transfer ends.
        configured = Set(handle, CURLOPT_POSTFIELDS, call.body) &&
                     Set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.bodyLength));
    }
    // CURLOPT_CUSTOMREQUEST replaces only the method word and leaves the body handling chosen
    // above as it is.
    if (configured)
        configured = post ? Set(handle, CURLOPT_POST, 1L) : Set(handle, CURLOPT_CUSTOMREQUEST, call.method);
    // Clearing CURLOPT_CAPATH stops a built-in directory from adding further authorities. The
    // caller's own settings come after this and replace both values.
    if (configured && limits.caFile != nullptr)
        configured = Set(handle, CURLOPT_CAINFO, limits.caFile) &&
                     Set(handle, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    // The caller's trust settings, as on the SMTP route.
    if (configured && (!tls.caFile.empty() || !tls.caPath.empty()))
        configured = Set(handle, CURLOPT_CAINFO, tls.caFile.empty() ? nullptr : tls.caFile.c_str()) &&
                     Set(handle, CURLOPT_CAPATH, tls.caPath.empty() ? nullptr : tls.caPath.c_str());
    // Pins are checked in addition to the certificate chain and host name, not instead of them.
    if (configured && !pins.empty()) configured = Set(handle, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
    // Never send with a half-configured handle (for example one that would
    // accept another protocol than HTTPS).
    if (!configured) return false;

    answer->result = curl_easy_perform(handle);
    // The status stays 0 when no response arrived, and it can be set even though the transfer
    // failed later.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer->status);
    // libcurl's clock and ours tick apart by a little.
    answer->deadlinePassed =
        answer->result == CURLE_OPERATION_TIMEDOUT && !call.cleanup &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= httpHandle.deadline();
    return true;
}

// The text starts with a colon so that it can be appended to a step's message; failures other than
// timeouts add nothing.
const char *TransferFailureDetail(const HttpAnswer &answer) {
    if (answer.result != CURLE_OPERATION_TIMEDOUT) return "";
    if (answer.deadlinePassed) return ": the send did not finish within its time limit";
    return ": the server did not answer in time (no connection, or under 1 KiB/s for the reply wait)";
}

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
        // Whatever has no case of its own, such as a connection lost while sending, counts as a
        // connection failure.
        default:
            return ErrorKind::Connect;
    }
}

// Stars replace the secret one for one, so the text keeps its length. `cut` says the text may have
// been shortened in the middle of a secret, so a partial one at the end is masked too.
void MaskSecret(std::string &text, const char *secret, bool cut) {
    const std::size_t length = std::strlen(secret);
    if (length == 0) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + length))
        text.replace(at, length, length, '*');
    if (!cut) return;
    // Tries the longest possible remnant first, so that all of it is covered. With the secret
    // "abcdef" and the text "x abc", lengths 5 and 4 do not match, 3 does, and the text becomes "x
    // ***".
    for (std::size_t part = std::min(length - 1, text.size()); part > 0; --part) {
        if (text.compare(text.size() - part, part, secret, part) == 0) {
            text.replace(text.size() - part, part, part, '*');
            return;
        }
    }
}

}  // namespace kivosmtp::detail
