// Delivery of the two OAuth request types over HTTPS mail APIs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivosmtp.h"

namespace kivosmtp::detail {

int32_t SendViaHttpApi(KIVOSMTP *request, ErrorCallback callback, const char *url,
                       const char *contentType);

}  // namespace kivosmtp::detail
