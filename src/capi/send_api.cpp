// The two exported send functions. KIVOSMTPSendEmail is the extended send
// with no options and no result. Both routes come back here, and this is the
// one place where a failure reaches the caller: the callback, and the
// structured result flattened from the send's outcome.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "detail/boundary.h"
#include "detail/driver.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/printable.h"
#include "detail/send_settings.h"
#include "detail/smtp_message.h"
#include "detail/tls.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";
// The first version of the result: every field up to recipients.
constexpr std::size_t kResultFirstSize = offsetof(KIVOSMTP_RESULT, recipients) + sizeof(KIVOSMTP_RECIPIENT *);

void Copy(char *to, std::size_t size, const std::string &from) {
    std::snprintf(to, size, "%s", from.c_str());
    MakePrintable(to, std::strlen(to));
}

void FreeRecipients(KIVOSMTP_RECIPIENT *recipients, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        std::free(recipients[i].address);
        std::free(recipients[i].text);
    }
    std::free(recipients);
}

// The recipients' outcomes as heap records the caller releases with
// KIVOSMTPFreeResult; none when memory runs out (the send's own result
// stands).
void FillRecipients(const Outcome &outcome, KIVOSMTP_RESULT *result) {
    const std::size_t count = outcome.recipients.size();
    if (count == 0) return;
    auto *records = static_cast<KIVOSMTP_RECIPIENT *>(std::calloc(count, sizeof(KIVOSMTP_RECIPIENT)));
    if (records == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
        const RecipientOutcome &from = outcome.recipients[i];
        records[i].address = strdup(from.address.c_str());
        records[i].text = strdup(from.text.c_str());
        records[i].accepted = from.accepted ? 1 : 0;
        records[i].code = from.code;
        if (records[i].address == nullptr || records[i].text == nullptr) {
            FreeRecipients(records, static_cast<int32_t>(i + 1));
            return;
        }
    }
    result->recipients = records;
    result->recipientCount = static_cast<int32_t>(count);
}

// Whether the caller's struct, of `size` bytes, holds the field that ends
// at `end`: a caller built against an older header has a shorter one.
constexpr bool Holds(uint32_t size, std::size_t end) { return size >= end; }

void FillResult(int32_t sent, KIVOSMTP_RESULT *result) {
    const uint32_t size = result->size;
    std::memset(result, 0, std::min<std::size_t>(size, sizeof *result));
    result->size = size;
    const Outcome &outcome = CurrentOutcome();
    result->error = sent == 0 ? KIVOSMTP_OK : static_cast<int32_t>(outcome.kind);
    if (sent != 0 && outcome.kind == ErrorKind::None) {
        // A failure whose step named no kind: what the connection says.
        result->error = outcome.timedOut         ? KIVOSMTP_ERR_TIMEOUT
                        : outcome.connectionLost ? KIVOSMTP_ERR_CONNECT
                                                 : KIVOSMTP_ERR_PROTOCOL;
    }
    if (sent != 0) {
        result->transient = outcome.TransientAs(static_cast<ErrorKind>(result->error)) ? 1 : 0;
        // An incomplete request sets no last-error text (the record's send
        // never did); the result still says what is missing.
        Copy(result->text, sizeof result->text,
             sent == 1 ? "Bad parameter: the request needs a server, a sender address and a recipient"
                       : gszLastError);
    }
    // A failed SMTP send names the reply that failed it; when the step that
    // failed got no refusal (a certificate, a size check, a lost connection)
    // there is none, and the last reply, a success, would mislead.
    const bool noFailedReply = sent != 0 && outcome.smtpReply && !outcome.replyRefused;
    result->smtpCode = noFailedReply ? 0 : outcome.code;
    if (!noFailedReply) Copy(result->enhancedCode, sizeof result->enhancedCode, outcome.enhanced);
    Copy(result->tlsVerify, sizeof result->tlsVerify, outcome.tlsVerify);
    FillRecipients(outcome, result);
    if (Holds(size, offsetof(KIVOSMTP_RESULT, messageId) + sizeof result->messageId))
        Copy(result->messageId, sizeof result->messageId, outcome.messageId);
}

// The one frame around every exported call that sends or composes: a fresh
// outcome and last-error text, the result's size checked, `step` run with
// the options read and no exception let out, and the outcome flattened once
// into the result and the callback.
template <typename Step>
int32_t RunReported(const KIVOSMTP_OPTIONS *options, KIVOSMTP_RESULT *result, ErrorCallback callback,
                    Step &&step) {
    // Each send reports its own failure, never an earlier one's.
    gszLastError[0] = '\0';
    CurrentOutcome() = Outcome();
    if (result != nullptr && result->size < kResultFirstSize) {
        // Nothing may be written into a struct of unknown size.
        LogErrorAt({kSource, 1019}, "Refused: the result struct is too small (size %u).", result->size);
        SetLastError("The result struct is too small (size %u); set size to sizeof(KIVOSMTP_RESULT)",
                     result->size);
        if (callback != nullptr) callback(gszLastError);
        return -1;
    }
    int32_t sent = NoThrow(Where{kSource, 1013}, -1, [&] {
        SendSettings settings;
        if (!ReadOptions(options, &settings)) return -1;
        return step(settings);
    });
    if (result != nullptr) NoThrow(Where{kSource, 1020}, [&] { FillResult(sent, result); });
    if (sent == 0) return 0;
    // The one place where both routes hand their failure to the caller; an
    // incomplete request is only logged, as it always was.
    if (sent < 0 && callback != nullptr) callback(gszLastError);
    return -1;
}

int32_t SendEmailEx(KIVOSMTP *request, const KIVOSMTP_OPTIONS *options, KIVOSMTP_RESULT *result,
                    ErrorCallback callback) {
    return RunReported(options, result, callback,
                       [request](const SendSettings &settings) { return SendEmail(request, settings); });
}

}  // namespace
}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

extern "C" KIVOSMTP_API int32_t KIVOSMTPSendEmail(KIVOSMTP *request, ErrorCallback callback) {
    return SendEmailEx(request, nullptr, nullptr, callback);
}

extern "C" KIVOSMTP_API int32_t KIVOSMTPWriteMessage(KIVOSMTP *request, const KIVOSMTP_OPTIONS *options,
                                                     KIVOSMTP_WRITE write, void *context,
                                                     KIVOSMTP_RESULT *result) {
    return RunReported(options, result, nullptr, [&](const SendSettings &settings) {
        return WriteComposedMessage(request, settings, write, context);
    });
}

extern "C" KIVOSMTP_API int32_t KIVOSMTPSendEmailEx(KIVOSMTP *request, const KIVOSMTP_OPTIONS *options,
                                                    KIVOSMTP_RESULT *result, ErrorCallback callback) {
    return SendEmailEx(request, options, result, callback);
}

extern "C" KIVOSMTP_API void KIVOSMTPFreeResult(KIVOSMTP_RESULT *result) {
    if (result == nullptr || result->size < kResultFirstSize) return;
    FreeRecipients(result->recipients, result->recipientCount);
    result->recipients = nullptr;
    result->recipientCount = 0;
}
