// Lines of a message that arrives whole (the sendmail command line) kept
// within what SMTP carries: RFC 5322 2.1.1 allows 998 octets before a
// line's CRLF, and a server may refuse or cut a longer line (RFC 5321
// 4.5.3.1.6). A cron job or a script printing one long log line must not
// lose its mail over it, so a plain text body is re-encoded instead.
#pragma once

#include <string>

#include "mail_header.h"

namespace kivosmtp::tool {

// When a body line is over the limit and the body is plain text (no
// Content-Type, or a text/* one, in 7bit, 8bit or binary), the body goes out
// quoted-printable: `header`'s Content-Transfer-Encoding and MIME-Version
// fields are dropped, the fields to write instead are appended to `added`,
// and `header.body` then views `storage`. A header line over the limit, or a
// long line in a body that cannot be re-encoded (multipart, already
// encoded), throws a CommandError (EX_DATAERR) that says which line.
void KeepLinesWithinLimit(MailHeader &header, std::string &storage, std::string &added);

}  // namespace kivosmtp::tool
