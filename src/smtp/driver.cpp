// KIVOSMTPSendEmail: checks a request and delivers it, over SMTP (RFC 5321,
// with STARTTLS from RFC 3207 and AUTH from RFC 4954) or, for the two OAuth
// types, through an HTTPS mail API.
//
// The SMTP dialogue is one table of rows walked by one loop; each row says
// when it applies, what it sends, which reply it wants and which line number
// its failure log carries. The message itself comes from the builder; this
// file composes nothing.
#include "detail/driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "detail/boundary.h"
#include "detail/compose.h"
#include "detail/conn.h"
#include "detail/exchange.h"
#include "detail/http_api.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";
constexpr int32_t kDefaultPort = 25;
constexpr int32_t kImplicitTlsPort = 465;
// The failure log of the message write shows the start of the message only:
// a whole message of many megabytes would be copied twice more to be logged.
constexpr int kLoggedMessageBytes = 4096;

enum class Step { Command, StartTlsHandshake, Authenticate };
enum class When { EhloGreeting, HeloGreeting, StartTls, Always };
enum class Value { None, Fqdn, Sender, EachTo, EachCc, EachBcc };

struct DialogueRow {
    Step step;
    When when;
    const char *format;  // at most one %s, filled with the row's value
    Value value;
    int32_t expected;  // 0: any 2xx reply
    int line;          // the line number of the row's failure log
};

constexpr DialogueRow kDialogue[] = {
    {Step::Command, When::EhloGreeting, "EHLO %s\r\n", Value::Fqdn, 0, 1066},
    {Step::Command, When::HeloGreeting, "HELO %s\r\n", Value::Fqdn, 0, 1084},
    // No reading of the EHLO capabilities: STARTTLS and AUTH are sent
    // whenever the request asks for them, and a server that refuses STARTTLS
    // fails the send rather than letting it go on in plain text.
    {Step::Command, When::StartTls, "STARTTLS\r\n", Value::None, 0, 1070},
    {Step::StartTlsHandshake, When::StartTls, nullptr, Value::None, 0, 0},
    {Step::Command, When::StartTls, "EHLO %s\r\n", Value::Fqdn, 0, 1080},
    {Step::Authenticate, When::Always, nullptr, Value::None, 0, 0},
    {Step::Command, When::Always, "MAIL FROM:<%s>\r\n", Value::Sender, 250, 1107},
    {Step::Command, When::Always, "RCPT TO:<%s>\r\n", Value::EachTo, 250, 1115},
    {Step::Command, When::Always, "RCPT TO:<%s>\r\n", Value::EachCc, 250, 1124},
    {Step::Command, When::Always, "RCPT TO:<%s>\r\n", Value::EachBcc, 250, 1133},
    {Step::Command, When::Always, "DATA\r\n", Value::None, 354, 1138},
};

struct SmtpSession {
    KIVOSMTP &request;
    int fd;
    char fqdn[kFqdnSize];
};

// KIVOSSLEnd runs at the end of every SMTP send, after the socket is closed,
// whether or not TLS was started.
struct TlsChannelEnd {
    TlsChannelEnd() = default;
    TlsChannelEnd(const TlsChannelEnd &) = delete;
    TlsChannelEnd &operator=(const TlsChannelEnd &) = delete;
    ~TlsChannelEnd() { KIVOSSLEnd(); }
};

bool IsPresent(const KIVOSMTP *request) {
    return request != nullptr && request->szServer != nullptr && request->pFrom != nullptr &&
           (request->pTo != nullptr || request->pCc != nullptr || request->pBcc != nullptr) &&
           request->pFrom->szAddress != nullptr;
}

bool Applies(When when, const KIVOSMTP &request) {
    const bool ehlo = request.useSSL != 0 || request.authType != AUTH_NONE;
    switch (when) {
        case When::EhloGreeting:
            return ehlo;
        case When::HeloGreeting:
            return !ehlo;
        case When::StartTls:
            return request.useSSL != 0 && request.port != kImplicitTlsPort;
        case When::Always:
            return true;
    }
    return false;
}

const EMAIL_ACCOUNT *RecipientsOf(Value value, const KIVOSMTP &request) {
    switch (value) {
        case Value::EachTo:
            return request.pTo;
        case Value::EachCc:
            return request.pCc;
        case Value::EachBcc:
            return request.pBcc;
        default:
            return nullptr;
    }
}

bool SendRow(const DialogueRow &row, int fd, const char *value) {
    // The formats are the fixed texts of the table above.
    const int32_t result = value == nullptr ? SMTPCommand(row.expected, fd, "%s", row.format)
                                            : SMTPCommand(row.expected, fd, row.format, value);
    if (result == 0) return true;
    LogError("%s (%d) Failed to write smtp command.", kSource, row.line);
    return false;
}

bool StartTls(const SmtpSession &session) {
    if (KIVOSSLStart(session.fd, session.request.szServer) != 0) {
        KIVOSMTPErrorSet("Failed to start SSL connection.");
        return false;
    }
    gTLSActive = 1;
    return true;
}

bool RunRow(const DialogueRow &row, const SmtpSession &session) {
    switch (row.step) {
        case Step::StartTlsHandshake:
            return StartTls(session);
        case Step::Authenticate:
            return Authenticate(session.request, session.fd) == 0;
        case Step::Command:
            break;
    }
    switch (row.value) {
        case Value::None:
            return SendRow(row, session.fd, nullptr);
        case Value::Fqdn:
            return SendRow(row, session.fd, session.fqdn);
        case Value::Sender:
            return SendRow(row, session.fd, session.request.pFrom->szAddress);
        case Value::EachTo:
        case Value::EachCc:
        case Value::EachBcc:
            // A node without an address has nothing to send; it is skipped.
            for (const EMAIL_ACCOUNT *node = RecipientsOf(row.value, session.request); node != nullptr;
                 node = node->pNext) {
                if (node->szAddress != nullptr && !SendRow(row, session.fd, node->szAddress)) return false;
            }
            return true;
    }
    return false;
}

bool RefuseEnvelope(const EnvelopeCheck &check) {
    switch (check.fault) {
        case EnvelopeFault::None:
            return false;
        case EnvelopeFault::ControlByte:
            LogError("%s (%d) Refused to send: the %s holds a control character.", kSource, 1014,
                     check.field);
            KIVOSMTPErrorSet("Refused: the %s holds a control character", check.field);
            return true;
        case EnvelopeFault::PathDelimiter:
            LogError("%s (%d) Refused to send: the %s holds '<', '>' or a space.", kSource, 1014,
                     check.field);
            KIVOSMTPErrorSet("Refused: the %s holds '<', '>' or a space; give the bare address", check.field);
            return true;
        case EnvelopeFault::TooLong:
            LogError("%s (%d) Refused to send: the %s is too long for an SMTP command.", kSource, 1014,
                     check.field);
            KIVOSMTPErrorSet("Refused: the %s is too long for an SMTP command (at most %zu characters)",
                             check.field, kMaxCommandLength);
            return true;
    }
    return false;
}

// A request that would smuggle commands or headers into the dialogue is
// refused before anything is sent.
bool Refuse(const KIVOSMTP &request) {
    if (RefuseEnvelope(FindEnvelopeFault(request))) return true;
    if (const char *field = FindHeaderInjection(&request)) {
        LogError("%s (%d) Refused to send: the %s holds a line break.", kSource, 1015, field);
        KIVOSMTPErrorSet("Refused: the %s holds a line break", field);
        return true;
    }
    if (const char *field = FindCredentialFramingFault(request)) {
        LogError("%s (%d) Refused to send: the %s holds a line break or a 0x01 byte.", kSource, 1016, field);
        KIVOSMTPErrorSet("Refused: the %s holds a line break or a 0x01 byte", field);
        return true;
    }
    return false;
}

// Without TCP_NODELAY the end-of-data line, a small write right after the
// message's last bytes, waits for the server's delayed acknowledgement.
void DisableNagle(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool TransferMessage(const KIVOSMTP &request, int fd) {
    // Over SMTP the Bcc copies travel in the envelope; a Bcc header would
    // show every Bcc address to every recipient (RFC 5322 section 3.6.3).
    const MallocPtr<char> message(BuildMailMessage(&request, BccHeader::Omit));
    if (message == nullptr) {
        KIVOSMTPErrorSet("Failed to create mail message.");
        return false;
    }
    const std::size_t length = std::strlen(message.get());
    int32_t failedResult = 0;
    errno = 0;
    if (WriteDotStuffed(fd, message.get(), length, &failedResult) != 0) {
        KIVOSMTPErrorSet("Failed to write message: %s", WriteFailureReason(failedResult, errno));
        LogError("%s (%d) Failed to write [%.*s] got ret: %d", kSource, 1146,
                 static_cast<int>(std::min<std::size_t>(length, kLoggedMessageBytes)), message.get(),
                 failedResult);
        return false;
    }
    // Its own CRLF first: it ends a last line without one, and after a last
    // line break it gives one empty line before the final ".".
    if (SMTPCommand(250, fd, "\r\n.\r\n") != 0) {
        LogError("%s (%d) Failed to write smtp command.", kSource, 1149);
        return false;
    }
    return true;
}

// Steps 3 to 11 of an SMTP send; 0 on success, -1 with the last-error text
// set. The socket and the TLS channel are released before it returns.
int32_t DeliverOverSmtp(KIVOSMTP &request) {
    const TlsChannelEnd tlsEnd;  // declared first: runs after the socket is closed
    gTLSActive = 0;
    if (request.port == 0) request.port = kDefaultPort;
    if (Refuse(request)) return -1;

    SmtpSession session{request, -1, {}};
    ChooseAnnouncedName(session.fqdn);

    const UniqueFd socket(KIVOSMTPConnect(request.szServer, request.port));
    if (!socket) {
        LogError("%s (%d) Failed to connect to %s:%d", kSource, 1041, request.szServer, request.port);
        return -1;
    }
    session.fd = socket.get();
    DisableNagle(session.fd);

    if (request.useSSL != 0) {
        if (KIVOSSLInit() != 0) {
            KIVOSMTPErrorSet("Failed to initial SSL connection.");
            return -1;
        }
        if (request.port == kImplicitTlsPort && !StartTls(session)) return -1;
    }

    // A missing or unexpected greeting is logged and recorded by the reply
    // reader; the dialogue goes on, and the server's answer to EHLO decides.
    SMTPReadReply(220, session.fd);

    for (const DialogueRow &row : kDialogue) {
        if (Applies(row.when, request) && !RunRow(row, session)) return -1;
    }
    if (!TransferMessage(request, session.fd)) return -1;
    // QUIT's reply is not awaited: the mail is accepted once the end of the
    // data has been answered with 250 (RFC 5321 6.1: from then on delivery is
    // the server's duty). A QUIT that cannot be written is logged, but the
    // send stays a success: reported as failed, it would be sent again.
    if (SMTPCommand(0, session.fd, "QUIT\r\n") != 0) {
        LogError("%s (%d) Failed to write smtp command.", kSource, 1151);
    }
    return 0;
}

}  // namespace
}  // namespace kivosmtp::detail

using namespace kivosmtp::detail;

namespace {

// 0 sent, -1 failed with the last-error text set, 1 a bad request (no text,
// no callback).
int32_t SendEmail(KIVOSMTP *request) {
    if (!IsPresent(request)) {
        LogError("%s (%d) Bad parameter.", kSource, 1012);
        return 1;
    }
    switch (request->authType) {
        case AUTH_GMAIL_OAUTH:
            return DeliverOverHttpApi(request, kGmailSendUrl, "application/json");
        case AUTH_GRAPH_OAUTH:
            return DeliverOverHttpApi(request, kGraphSendUrl, "text/plain");
        default:
            return DeliverOverSmtp(*request);
    }
}

}  // namespace

extern "C" KIVOSMTP_API int32_t KIVOSMTPSendEmail(KIVOSMTP *request, ErrorCallback callback) {
    // Each send reports its own failure, never an earlier one's.
    gszLastError[0] = '\0';
    const int32_t result = NoThrow(Where{kSource, 1013}, -1, [request] { return SendEmail(request); });
    if (result == 0) return 0;
    // The one place where both routes hand their failure to the caller.
    if (result < 0 && callback != nullptr) callback(gszLastError);
    return -1;
}
