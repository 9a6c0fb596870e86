// What the command tells about a failed send: the one-line reason, with
// what to do about it where the cause is clear, and the sysexits.h status
// that lets a script (or a mail program calling us as sendmail) tell a
// failure worth retrying from one that is not.
#pragma once

#include <string>

#include "kivosmtp.h"

namespace kivosmtp::tool {

struct SendContext {
    std::string server;
    int port = 0;
    int tlsMode = KIVOSMTP_TLS_DEFAULT;  // as the command asked for it
    int tlsMin = 0;
    int allowRcptFailures = 0;  // as Options has it
};

struct Verdict {
    int status = 0;      // sysexits.h
    std::string reason;  // one line, without the program's name
};

// The status for a result's kind and transient flag.
int StatusOf(KIVOSMTP_RESULT result);

// The status and the reason for a failed send. For a name that did not
// resolve or a connection that failed it asks the resolver and the network
// once more itself, since the library's text does not carry the cause.
Verdict Explain(const KIVOSMTP_RESULT &result, const SendContext &context);

}  // namespace kivosmtp::tool
