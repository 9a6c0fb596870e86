// The message the SMTP route carries for a request: composed once, by the
// record's layout, the MIME layout or from the caller's prepared text, as a
// stream that every consumer reads (the dialogue's DATA, the compose-only
// export).
#pragma once

#include <string>
#include <string_view>

#include "detail/message_stream.h"
#include "detail/send_settings.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Composes the message with its Bcc fields left out (over SMTP the envelope
// carries those copies; RFC 5322 3.6.3). False with the last-error text and
// the outcome's kind set, and the reason logged.
bool ComposeSmtpMessage(const KIVOSMTP &request, const SendSettings &settings, MessageStream *stream);

// What a failure to read a prepared message's body calls it.
std::string PreparedFileName(const PreparedFile &file);

// KIVOSMTPWriteMessage below the boundary: composes the message for
// `request` and hands its bytes to `write` in order. 0 when all of it was
// taken; -1 with the last-error text and the outcome set otherwise.
int32_t WriteComposedMessage(const KIVOSMTP *request, const SendSettings &settings, KIVOSMTP_WRITE write,
                             void *context);

// The value of the header section's Message-ID field (RFC 5322 3.6.4),
// unfolded and without surrounding white space; "" when there is none.
std::string FindMessageId(std::string_view message);

}  // namespace kivosmtp::detail
