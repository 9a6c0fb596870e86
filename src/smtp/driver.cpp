// KIVOSMTPSendEmail: checks a request and delivers it, over SMTP (RFC 5321,
// with STARTTLS from RFC 3207 and AUTH from RFC 4954) or, for the two OAuth
// types, through an HTTPS mail API.
//
// The SMTP dialogue is one table of rows walked by one loop, from the
// greeting to QUIT; each row says when it applies, what it sends, which reply
// it wants and which line number its failure log carries. Every send has its
// own connection (socket and TLS session), so sends on several threads never
// share a byte of state. The message itself comes from the builder; this
// file composes nothing.
#include "detail/driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "detail/attachment.h"
#include "detail/boundary.h"
#include "detail/capabilities.h"
#include "detail/compose.h"
#include "detail/conn.h"
#include "detail/connection.h"
#include "detail/connector.h"
#include "detail/exchange.h"
#include "detail/http_api.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/message_stream.h"
#include "detail/mime_message.h"
#include "detail/prepared_message.h"
#include "detail/raii.h"
#include "detail/request.h"
#include "detail/send_settings.h"
#include "detail/smtp_message.h"
#include "detail/tls.h"
#include "detail/tunables.h"
#include "detail/vector_scrub.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";
constexpr int32_t kDefaultPort = 25;
constexpr int32_t kSubmissionPort = 587;   // RFC 6409
constexpr int32_t kImplicitTlsPort = 465;  // RFC 8314
// The failure log of the message write shows the start of the message only:
// a whole message of many megabytes would be copied twice more to be logged.
constexpr int kLoggedMessageBytes = 4096;

enum class Step { Greeting, Command, StartTlsHandshake, Authenticate, Compose, Message, Quit };
enum class When { EhloGreeting, HeloGreeting, StartTls, Always };
enum class Value { None, Fqdn, Sender, EachTo, EachCc, EachBcc };

struct DialogueRow {
    Step step;
    When when;
    const char *format;  // %s for the row's value, then %s for its ESMTP parameters
    Value value;
    int32_t expected;                // 0: any 2xx reply
    int line;                        // the line number of the row's failure log
    ErrorKind kind;                  // what a refusal at this row is
    bool readsCapabilities = false;  // an EHLO: its reply says what the server offers
};

constexpr DialogueRow kDialogue[] = {
    {Step::Greeting, When::Always, nullptr, Value::None, 220, 0, ErrorKind::Protocol},
    {Step::Command, When::EhloGreeting, "EHLO %s\r\n", Value::Fqdn, 0, 1066, ErrorKind::Protocol, true},
    {Step::Command, When::HeloGreeting, "HELO %s\r\n", Value::Fqdn, 0, 1084, ErrorKind::Protocol},
    // STARTTLS is sent whenever TLS is asked for, offered or not: a server
    // that refuses it fails the send rather than letting it go on in plain
    // text.
    {Step::Command, When::StartTls, "STARTTLS\r\n", Value::None, 0, 1070, ErrorKind::Tls},
    {Step::StartTlsHandshake, When::StartTls, nullptr, Value::None, 0, 0, ErrorKind::Tls},
    // RFC 3207 4.2: what the server offered before TLS no longer holds.
    {Step::Command, When::StartTls, "EHLO %s\r\n", Value::Fqdn, 0, 1080, ErrorKind::Protocol, true},
    {Step::Authenticate, When::Always, nullptr, Value::None, 0, 0, ErrorKind::Auth},
    {Step::Compose, When::Always, nullptr, Value::None, 0, 0, ErrorKind::Message},
    {Step::Command, When::Always, "MAIL FROM:<%s>%s\r\n", Value::Sender, 250, 1107, ErrorKind::Sender},
    {Step::Command, When::Always, "RCPT TO:<%s>%s\r\n", Value::EachTo, 250, 1115, ErrorKind::Recipient},
    {Step::Command, When::Always, "RCPT TO:<%s>%s\r\n", Value::EachCc, 250, 1124, ErrorKind::Recipient},
    {Step::Command, When::Always, "RCPT TO:<%s>%s\r\n", Value::EachBcc, 250, 1133, ErrorKind::Recipient},
    {Step::Command, When::Always, "DATA\r\n", Value::None, 354, 1138, ErrorKind::Message},
    {Step::Message, When::Always, nullptr, Value::None, 250, 1149, ErrorKind::Message},
    {Step::Quit, When::Always, "QUIT\r\n", Value::None, 0, 1151, ErrorKind::None},
};

// The state of one SMTP send.
struct SmtpSession {
    SmtpSession(KIVOSMTP &r, const SendSettings &s) : request(r), settings(s) {}

    KIVOSMTP &request;
    const SendSettings &settings;
    Connection connection{UniqueFd()};
    bool implicitTls = false;  // TLS from the first byte
    bool startTls = false;     // TLS through STARTTLS
    char fqdn[kFqdnSize] = {};
    SslCtxPtr tlsContext;
    Capabilities capabilities;
    // The message: the caller's prepared text, or the builders', whose
    // attached files are read as the message goes out.
    MessageStream message;
    int acceptedRecipients = 0;
    // Whether a QUIT may still close the dialogue politely: the server has
    // answered every command so far, if only with a refusal.
    bool talking = false;
};

bool RefuseEnvelope(const EnvelopeCheck &check) {
    switch (check.fault) {
        case EnvelopeFault::None:
            return false;
        case EnvelopeFault::ControlByte:
            LogErrorAt({kSource, 1014}, "Refused to send: the %s holds a control character.", check.field);
            SetLastError("Refused: the %s holds a control character", check.field);
            return true;
        case EnvelopeFault::PathDelimiter:
            LogErrorAt({kSource, 1014}, "Refused to send: the %s holds '<', '>' or a space.", check.field);
            SetLastError("Refused: the %s holds '<', '>' or a space; give the bare address", check.field);
            return true;
        case EnvelopeFault::TooLong:
            LogErrorAt({kSource, 1014}, "Refused to send: the %s is too long for an SMTP command.",
                       check.field);
            SetLastError("Refused: the %s is too long for an SMTP command (at most %zu characters)",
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
        LogErrorAt({kSource, 1015}, "Refused to send: the %s holds a line break.", field);
        SetLastError("Refused: the %s holds a line break", field);
        return true;
    }
    if (const char *field = FindCredentialFramingFault(request)) {
        LogErrorAt({kSource, 1016}, "Refused to send: the %s holds a line break or a 0x01 byte.", field);
        SetLastError("Refused: the %s holds a line break or a 0x01 byte", field);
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

// RFC 5321 4.1.3 and 4.1.4: a client without a fully qualified name
// announces the address literal of its end of the connection. A single-label
// name, or the fallback, draws "504 5.5.2 need fully-qualified hostname" from
// servers that check.
void AnnounceAddressLiteralIfUnqualified(SmtpSession &session) {
    if (std::strchr(session.fqdn, '.') != nullptr) return;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(session.connection.fd(), reinterpret_cast<sockaddr *>(&local), &size) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(local);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return;
        std::snprintf(session.fqdn, sizeof session.fqdn, "[%s]", text);
    } else if (local.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(local);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
            if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return;
            std::snprintf(session.fqdn, sizeof session.fqdn, "[%s]", text);
        } else {
            if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return;
            std::snprintf(session.fqdn, sizeof session.fqdn, "[IPv6:%s]", text);
        }
    }
}

// After a failure the dialogue is closed with QUIT (RFC 5321 4.1.1.10) when
// the server is still answering; the wait for the write is short, and the
// failure's own text stays the last-error text.
void QuitAfterFailure(SmtpSession &session) {
    if (!session.talking) return;
    const timeval bound{2, 0};
    ::setsockopt(session.connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    char saved[kLastErrorSize];
    std::memcpy(saved, gszLastError, sizeof saved);
    SMTPSendQuit(session.connection);
    std::memcpy(gszLastError, saved, sizeof saved);
}

// A refusal before the greeting (a key that matches no pin on TLS from the
// first byte): the server gets its QUIT after its greeting, as RFC 5321 3.1
// has a client wait for it, within a short bound. What the greeting says
// changes nothing of the failure's outcome or text.
void QuitBeforeGreeting(SmtpSession &session) {
    if (!session.talking) return;
    const Outcome saved = CurrentOutcome();
    char text[kLastErrorSize];
    std::memcpy(text, gszLastError, sizeof text);
    session.connection.SetReplyWait(std::chrono::seconds(2));
    Reply greeting;
    SMTPReadReply(220, session.connection, &greeting);
    session.talking = !greeting.empty();
    CurrentOutcome() = saved;
    std::memcpy(gszLastError, text, sizeof text);
    QuitAfterFailure(session);
}

// A step's refusal has the step's kind; a step that ended because the
// connection timed out or broke has that kind instead.
void NoteStepFailure(ErrorKind kind) {
    const Outcome &outcome = CurrentOutcome();
    NoteFailure(outcome.timedOut ? ErrorKind::Timeout : outcome.connectionLost ? ErrorKind::Connect : kind);
}

bool Applies(When when, const SmtpSession &session) {
    // EHLO whenever the dialogue needs to know what the server offers.
    const bool ehlo = session.implicitTls || session.startTls || session.request.authType != AUTH_NONE ||
                      !session.settings.dsnNotify.empty() || !session.settings.dsnRet.empty();
    switch (when) {
        case When::EhloGreeting:
            return ehlo;
        case When::HeloGreeting:
            return !ehlo;
        case When::StartTls:
            return session.startTls;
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

// The ESMTP parameters of a MAIL or RCPT row: RFC 3461 DSN, only to a server
// that offers it.
std::string RowParameters(const DialogueRow &row, const SmtpSession &session) {
    // RFC 6152: a message with 8-bit bytes says so where the server takes
    // them; elsewhere it goes as before.
    std::string sender;
    if (row.value == Value::Sender && session.capabilities.eightBitMime &&
        session.message.HasEightBitText()) {
        sender = " BODY=8BITMIME";
    }
    if (!session.capabilities.dsn) return sender;
    if (row.value == Value::Sender && !session.settings.dsnRet.empty())
        return sender + " RET=" + session.settings.dsnRet;
    if (row.value == Value::Sender) return sender;
    if (row.kind == ErrorKind::Recipient && !session.settings.dsnNotify.empty())
        return " NOTIFY=" + session.settings.dsnNotify;
    return {};
}

// A refusal is noted as the send's outcome unless the caller tolerates it
// (`noteFailure` false) and decides itself.
bool SendRow(const DialogueRow &row, SmtpSession &session, const char *value, Reply *replyOut = nullptr,
             bool noteFailure = true) {
    Reply local;
    Reply &reply = replyOut != nullptr ? *replyOut : local;
    // The formats are the fixed texts of the table above.
    const int32_t result = value == nullptr
                               ? SMTPCommandReply(row.expected, session.connection, &reply, "%s", row.format)
                               : SMTPCommandReply(row.expected, session.connection, &reply, row.format, value,
                                                  RowParameters(row, session).c_str());
    session.talking = !reply.empty();
    if (result == 0) {
        if (row.readsCapabilities) session.capabilities = ParseEhloReply(reply.lines);
        return true;
    }
    LogErrorAt({kSource, row.line}, "Failed to write smtp command.");
    // RFC 3207 4: 454 is a temporary reason on the server's side, but a
    // server whose EHLO reply never offered STARTTLS will not offer it on a
    // retry either; TLS was required, so the failure is for good.
    if (row.kind == ErrorKind::Tls && !reply.empty() && !session.capabilities.startTls)
        CurrentOutcome().permanent = true;
    if (noteFailure) NoteStepFailure(row.kind);
    return false;
}

// Every recipient of the row's list, each outcome recorded. A refusal fails
// the send at once, unless the caller allows recipient failures: then the
// send goes on, and fails only when no recipient at all was accepted.
bool SendRecipients(const DialogueRow &row, SmtpSession &session) {
    Outcome &outcome = CurrentOutcome();
    for (const EMAIL_ACCOUNT *node = RecipientsOf(row.value, session.request); node != nullptr;
         node = node->pNext) {
        // A node without an address has nothing to send; it is skipped.
        if (node->szAddress == nullptr) continue;
        Reply reply;
        const bool tolerated = session.settings.allowRecipientFailures;
        const bool accepted = SendRow(row, session, node->szAddress, &reply, !tolerated);
        outcome.recipients.push_back({node->szAddress, accepted, reply.code, reply.last()});
        if (accepted) {
            ++session.acceptedRecipients;
            continue;
        }
        if (!tolerated) return false;
        // No answer at all ends the dialogue, allowed failures or not.
        if (reply.empty()) {
            NoteStepFailure(row.kind);
            return false;
        }
    }
    if (row.value == Value::EachBcc && session.acceptedRecipients == 0) {
        // Only with allowed failures does the dialogue get here without one.
        SetLastError("Every recipient was refused");
        LogErrorAt({kSource, row.line}, "Every recipient was refused.");
        NoteFailure(ErrorKind::Recipient);
        return false;
    }
    return true;
}

// 554 instead of 220 (RFC 5321 3.1): the server will not talk to us, and
// says why. Any other unexpected greeting is logged and recorded by the
// reply reader, and the server's answer to EHLO decides.
bool ReadGreeting(SmtpSession &session) {
    Reply reply;
    SMTPReadReply(220, session.connection, &reply);
    session.talking = !reply.empty();
    if (reply.code != 554) {
        // The dialogue goes on: an earlier reader's failure is no outcome.
        CurrentOutcome() = Outcome();
        return true;
    }
    NoteFailure(ErrorKind::Protocol);
    return false;
}

bool StartTls(SmtpSession &session) {
    session.talking = false;  // after a failed handshake no plain text may follow
    TlsFailure failure;
    if (!session.connection.StartTls(session.tlsContext.get(), session.request.szServer, &failure,
                                     &session.settings.tls.pins)) {
        SetLastError("Failed to start SSL connection.");
        Outcome &outcome = CurrentOutcome();
        if (failure.verification) outcome.tlsVerify = failure.reason;
        // A certificate that was not accepted stays so, as does a protocol
        // the two ends do not share; a broken connection may do better later.
        NoteFailure(failure.verification ? ErrorKind::TlsVerify : ErrorKind::Tls, failure.transient);
        // A refused pin leaves the handshake complete: the server is still
        // listening, over TLS, and is told QUIT as after any refusal.
        session.talking = session.connection.IsTls();
        return false;
    }
    session.talking = true;
    return true;
}

// Credentials go out only to a server that offered their mechanism on this
// connection: without TLS many servers offer AUTH only after STARTTLS, and
// a line sent anyway would carry decodable credentials in plain text.
bool MechanismOffered(SmtpSession &session) {
    const char *mechanism = AuthMechanismOf(session.request);
    if (mechanism == nullptr || session.capabilities.OffersAuth(mechanism)) return true;
    const std::string offered = session.capabilities.AuthList();
    LogErrorAt({kSource, 1092}, "Server offers no AUTH %s on this connection (offered: %s).", mechanism,
               offered.empty() ? "none" : offered.c_str());
    if (!session.connection.IsTls()) {
        SetLastError("Server offers no AUTH %s on this connection; use TLS", mechanism);
    } else if (offered.empty()) {
        SetLastError("Server offers no AUTH %s on this connection", mechanism);
    } else {
        SetLastError("Server offers no AUTH %s on this connection (it offers %s)", mechanism,
                     offered.c_str());
    }
    NoteFailure(ErrorKind::Auth);
    return false;
}

bool Compose(SmtpSession &session) {
    if (!ComposeSmtpMessage(session.request, session.settings, &session.message)) return false;
    CurrentOutcome().messageId = FindMessageId(session.message.leadingText());
    // RFC 1870: a message over the announced limit would be refused after
    // the whole upload; refuse it before the envelope.
    const uint64_t limit = session.capabilities.maxSize;
    const auto length = static_cast<unsigned long long>(session.message.size());
    if (limit != 0 && length > limit) {
        LogErrorAt({kSource, 1104}, "Message of %llu bytes exceeds the server's SIZE limit of %llu bytes.",
                   length, static_cast<unsigned long long>(limit));
        SetLastError("The message (%llu bytes) exceeds the server's size limit of %llu bytes", length,
                     static_cast<unsigned long long>(limit));
        NoteFailure(ErrorKind::TooLarge);
        return false;
    }
    return true;
}

// The whole message: the texts dot-stuffed, the files' lines as they are
// read (base64 lines never begin with ".", so they need no dot-stuffing). A
// failure stops before the end of data, so the server never takes a cut
// message.
bool WriteMessage(SmtpSession &session, int32_t *failedResult, bool *readFailed) {
    Connection &connection = session.connection;
    const bool written = session.message.WriteTo(
        [&](std::string_view text) {
            return WriteDotStuffed(connection, text.data(), text.size(), failedResult) == 0;
        },
        [&](std::string_view lines) {
            return connection.WriteAll(lines.data(), lines.size(), failedResult);
        });
    *readFailed = session.message.readFailed();
    return written;
}

bool TransferMessage(const DialogueRow &row, SmtpSession &session) {
    int32_t failedResult = 0;
    bool readFailed = false;
    errno = 0;
    if (!WriteMessage(session, &failedResult, &readFailed)) {
        session.talking = false;  // in the middle of the data: no command may follow
        if (readFailed) {
            SetLastError("Failed to read the attachment %s while sending; the message was not sent",
                         session.message.failedFile().c_str());
            NoteFailure(ErrorKind::Message);
        } else {
            SetLastError("Failed to write message: %s", WriteFailureReason(failedResult, errno));
            CurrentOutcome().connectionLost = true;
        }
        const std::string_view shown = session.message.leadingText();
        LogErrorAt({kSource, 1146}, "Failed to write [%.*s] got ret: %d",
                   static_cast<int>(std::min<std::size_t>(shown.size(), kLoggedMessageBytes)), shown.data(),
                   failedResult);
        return false;
    }
    // A composed message's end of data begins with its own CRLF: it ends a
    // last line without one, and after a last line break it gives one empty
    // line before the final ".", as this library always sent. A prepared
    // message ends in a line break already and arrives byte for byte.
    const char *end = session.settings.prepared ? ".\r\n" : "\r\n.\r\n";
    Reply reply;
    const bool accepted = SMTPCommandReply(row.expected, session.connection, &reply, "%s", end) == 0;
    session.talking = !reply.empty();
    if (!accepted) {
        LogErrorAt({kSource, row.line}, "Failed to write smtp command.");
        // RFC 3463 5.3.4 and 5.2.3: the message is too big.
        const std::string &status = CurrentOutcome().enhanced;
        NoteStepFailure(reply.code == 552 || status == "5.3.4" || status == "5.2.3" ? ErrorKind::TooLarge
                                                                                    : ErrorKind::Message);
    }
    return accepted;
}

bool RunRow(const DialogueRow &row, SmtpSession &session) {
    switch (row.step) {
        case Step::Greeting:
            return ReadGreeting(session);
        case Step::StartTlsHandshake:
            return StartTls(session);
        case Step::Authenticate:
            if (!MechanismOffered(session)) return false;
            if (Authenticate(session.request, session.connection) == 0) return true;
            NoteStepFailure(ErrorKind::Auth);
            return false;
        case Step::Compose:
            return Compose(session);
        case Step::Message:
            return TransferMessage(row, session);
        case Step::Quit:
            // QUIT's reply is not awaited: the mail is accepted once the end
            // of the data has been answered with 250 (RFC 5321 6.1: from then
            // on delivery is the server's duty). A QUIT that cannot be
            // written is logged, but the send stays a success: reported as
            // failed, it would be sent again.
            if (SMTPSendQuit(session.connection) != 0)
                LogErrorAt({kSource, row.line}, "Failed to write smtp command.");
            return true;
        case Step::Command:
            break;
    }
    switch (row.value) {
        case Value::None:
            return SendRow(row, session, nullptr);
        case Value::Fqdn:
            return SendRow(row, session, session.fqdn);
        case Value::Sender:
            return SendRow(row, session, session.request.pFrom->szAddress);
        case Value::EachTo:
        case Value::EachCc:
        case Value::EachBcc:
            return SendRecipients(row, session);
    }
    return false;
}

// The port and the TLS of the connection, from the caller's mode or the
// record's rule (TLS from the first byte on 465, STARTTLS elsewhere).
void ChooseTransport(SmtpSession &session) {
    KIVOSMTP &request = session.request;
    switch (session.settings.tlsMode) {
        case TlsMode::Record:
            if (request.port == 0) request.port = kDefaultPort;
            session.implicitTls = request.useSSL != 0 && request.port == kImplicitTlsPort;
            session.startTls = request.useSSL != 0 && !session.implicitTls;
            break;
        case TlsMode::None:
            if (request.port == 0) request.port = kDefaultPort;
            break;
        case TlsMode::StartTls:
            if (request.port == 0) request.port = kSubmissionPort;
            session.startTls = true;
            break;
        case TlsMode::Implicit:
            if (request.port == 0) request.port = kImplicitTlsPort;
            session.implicitTls = true;
            break;
    }
}

// Steps 3 to 11 of an SMTP send; 0 on success, -1 with the last-error text
// set. The connection (socket and TLS session) is released before it returns.
int32_t DeliverOverSmtp(KIVOSMTP &request, const SendSettings &settings) {
    SmtpSession session(request, settings);
    ChooseTransport(session);
    const bool refused = Refuse(request);
    // The checks scanned the password or token (see vector_scrub.h).
    ScrubVectorRegisters();
    if (refused) {
        NoteFailure(ErrorKind::Input);
        return -1;
    }
    char fqdn[kFqdnSize];
    if (settings.heloName.empty()) ChooseAnnouncedName(fqdn);

    const auto first = settings.connectTimeout.count() > 0 ? settings.connectTimeout : gConnectFirstTimeout;
    const auto retry = settings.connectTimeout.count() > 0 ? settings.connectTimeout : gConnectRetryTimeout;
    UniqueFd socket(ConnectTcp(request.szServer, request.port, first, retry));
    if (!socket) {
        LogErrorAt({kSource, 1041}, "Failed to connect to %s:%d", request.szServer, request.port);
        return -1;
    }
    DisableNagle(socket.get());
    session.connection = Connection(std::move(socket));
    if (settings.replyTimeout.count() > 0) session.connection.SetReplyWait(settings.replyTimeout);
    if (settings.heloName.empty()) {
        std::memcpy(session.fqdn, fqdn, sizeof fqdn);
        AnnounceAddressLiteralIfUnqualified(session);
    } else {
        std::snprintf(session.fqdn, sizeof session.fqdn, "%s", settings.heloName.c_str());
    }

    if (session.implicitTls || session.startTls) {
        session.tlsContext = SharedClientContext(settings.tls);
        if (!session.tlsContext) {
            SetLastError("Failed to initial SSL connection.");
            NoteFailure(ErrorKind::Tls);
            return -1;
        }
        if (session.implicitTls && !StartTls(session)) {
            QuitBeforeGreeting(session);
            return -1;
        }
    }

    for (const DialogueRow &row : kDialogue) {
        if (Applies(row.when, session) && !RunRow(row, session)) {
            QuitAfterFailure(session);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int32_t SendEmail(KIVOSMTP *request, const SendSettings &settings) {
    if (!IsCompleteRequest(request)) {
        LogErrorAt({kSource, 1012}, "Bad parameter.");
        NoteFailure(ErrorKind::Input);
        return 1;
    }
    switch (request->authType) {
        case AUTH_GMAIL_OAUTH:
            return DeliverOverHttpApi(request, kGmailSendUrl, "application/json", settings);
        case AUTH_GRAPH_OAUTH:
            return DeliverOverHttpApi(request, kGraphSendUrl, "text/plain", settings);
        default:
            return DeliverOverSmtp(*request, settings);
    }
}

}  // namespace kivosmtp::detail
