// Internal pieces of the send driver: the announced host name, the checks
// that refuse a request before it connects, the SASL login and the DATA
// writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "detail/connection.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

// Room for the announced name: a valid host name of 64 characters is sent
// whole, so the buffer holds 64 characters and the NUL.
inline constexpr std::size_t kFqdnSize = 65;
inline constexpr char kFallbackHostName[] = "LanternNode";

// Fills `fqdn` with the name to announce in EHLO/HELO: the system's host
// name when it is a valid dotted name of at most 64 characters, else the
// fallback name.
void ChooseAnnouncedName(char (&fqdn)[kFqdnSize]);

// Whether `name` may be announced as given by the caller: a host name of the
// form ChooseAnnouncedName accepts, or an address literal ("[192.0.2.1]",
// "[IPv6:2001:db8::1]").
bool IsAnnounceableName(const char *name);

// Test setting: announce as if the system's host name were `name` (copied);
// nullptr goes back to the system's host name.
void SetHostNameForTesting(const char *name);

// Why an envelope address (MAIL FROM / RCPT TO) cannot be sent as it is.
enum class EnvelopeFault {
    None,
    ControlByte,    // could turn the rest of the text into further commands
    PathDelimiter,  // "<", ">" or a space: could end the path and add parameters
    TooLong,        // the command would not fit the command buffer
};
struct EnvelopeCheck {
    const char *field = nullptr;  // "From address", "To address", ...; nullptr when all are sound
    EnvelopeFault fault = EnvelopeFault::None;
};

// The first envelope address that cannot be sent as it is, and why.
EnvelopeCheck FindEnvelopeFault(const KIVOSMTP &request);

// The field name of the first credential that holds a byte the requested
// SASL mechanism uses as a separator (or a line break), nullptr when the
// credentials can be framed as they are.
const char *FindCredentialFramingFault(const KIVOSMTP &request);

struct SendSettings;

// One send of `request` with `settings`, over SMTP or an HTTPS API: 0 sent,
// -1 failed with the last-error text and the outcome set, 1 an incomplete
// request (logged; no text, no callback). Calls no callback.
int32_t SendEmail(KIVOSMTP *request, const SendSettings &settings);

// The SASL mechanism a send of `request` logs in with ("LOGIN", "PLAIN",
// "XOAUTH2"), or nullptr when it does not log in.
const char *AuthMechanismOf(const KIVOSMTP &request);

// Logs in as the request asks (AUTH LOGIN, PLAIN or XOAUTH2, or nothing).
// 0 when logged in or no login is wanted; -1 on failure, logged, with the
// last-error text set by the exchange or here.
int32_t Authenticate(const KIVOSMTP &request, Connection &connection);

// Writes `length` bytes of message text on the connection, dot-stuffed: a
// line beginning with "." goes out with one more "." in front. Short writes
// are resumed; only a write that makes no progress fails. Never copies the
// whole text: unstuffed runs go out from the text itself, and stuffed pieces
// through a small fixed buffer. 0 on success; -1 with *failedResult set to
// the result of the write that failed.
int32_t WriteDotStuffed(Connection &connection, const char *text, std::size_t length, int32_t *failedResult);
// The same on a bare descriptor, through the process-wide channel.
int32_t WriteDotStuffed(int fd, const char *text, std::size_t length, int32_t *failedResult);

}  // namespace kivosmtp::detail
