// Delivery of the two OAuth request types over HTTPS mail APIs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivosmtp.h"

namespace kivosmtp::detail {

int32_t SendViaHttpApi(KIVOSMTP *request, ErrorCallback callback, const char *url,
                       const char *contentType);

}  // namespace kivosmtp::detail

namespace kivosmtp::detail {

// The two built-in API endpoints (HTTPS only).
extern const char kGmailSendUrl[];  // https://gmail.googleapis.com/gmail/v1/users/me/messages/send
extern const char kGraphSendUrl[];  // https://graph.microsoft.com/v1.0/me/sendMail

}  // namespace kivosmtp::detail
