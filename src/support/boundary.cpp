#include "detail/boundary.h"

#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/send_settings.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Neither the formatter of the last-error text nor the log allocates from the
// C++ heap, so reporting an exhausted heap cannot throw in turn.
void ReportOutOfMemory(Where where) noexcept {
    SetLastError("Out of memory");
    LogErrorAt(where, "Out of memory.");
    // The kind goes with the text, so that no caller has to read it back.
    NoteFailure(ErrorKind::Memory);
}

void ReportInternalError(Where where) noexcept {
    SetLastError("Internal error");
    LogErrorAt(where, "Internal error.");
}

}  // namespace kivosmtp::detail
