// What one send runs with beyond the request record (the caller's
// KIVOSMTP_OPTIONS, checked and in C++ form), and what it ends with (the
// outcome behind KIVOSMTP_RESULT). KIVOSMTPSendEmail sends with the defaults,
// which are exactly the record's rules.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detail/prepared_message.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

enum class TlsMode { Record, None, StartTls, Implicit };

// The public KIVOSMTP_ERR_* values, in the same order.
enum class ErrorKind : int32_t {
    None = KIVOSMTP_OK,
    Resolve = KIVOSMTP_ERR_RESOLVE,
    Connect = KIVOSMTP_ERR_CONNECT,
    Tls = KIVOSMTP_ERR_TLS,
    TlsVerify = KIVOSMTP_ERR_TLS_VERIFY,
    Auth = KIVOSMTP_ERR_AUTH,
    Sender = KIVOSMTP_ERR_SENDER,
    Recipient = KIVOSMTP_ERR_RECIPIENT,
    Message = KIVOSMTP_ERR_MESSAGE,
    TooLarge = KIVOSMTP_ERR_TOO_LARGE,
    Timeout = KIVOSMTP_ERR_TIMEOUT,
    Protocol = KIVOSMTP_ERR_PROTOCOL,
    Input = KIVOSMTP_ERR_INPUT,
    Memory = KIVOSMTP_ERR_MEMORY,
    Http = KIVOSMTP_ERR_HTTP,
};

using PinnedKey = std::array<unsigned char, 32>;  // SHA-256 of a SubjectPublicKeyInfo

struct TlsSettings {
    std::string caFile, caPath;   // empty: the default trust locations
    int minVersion = 12;          // 12: TLS 1.2 at least; 13: TLS 1.3 only
    std::vector<PinnedKey> pins;  // empty: no pinning

    bool operator==(const TlsSettings &) const = default;
};

// One KIVOSMTP_PART, checked; `data` points into the caller's memory for
// the length of the send.
struct MimePartSetting {
    std::string path;  // empty: the part's bytes are `data`
    const unsigned char *data = nullptr;
    std::size_t length = 0;
    std::string fileName;     // empty: no name
    std::string contentType;  // never empty
    std::string contentId;    // without angle brackets; empty: none
    bool isInline = false;
};

// What the MIME builder lays out (htmlBody and parts of the options).
struct MimeSettings {
    bool wanted = false;  // htmlBody or parts given
    bool hasHtml = false;
    std::string_view html;
    std::vector<MimePartSetting> parts;
    std::string bodyType;  // empty: text/plain; charset=UTF-8
};

struct MimeSeam;  // a test's fixed Date, Message-Id and boundaries

struct SendSettings {
    TlsMode tlsMode = TlsMode::Record;
    TlsSettings tls;
    std::string heloName;  // empty: the host's name, or the connection's address literal
    std::chrono::milliseconds connectTimeout{0};  // 0: the built-in time-outs
    std::chrono::milliseconds replyTimeout{0};    // 0: the built-in reply wait
    bool allowRecipientFailures = false;
    std::string extraHeaders;  // checked, CRLF line ends
    bool prepared = false;     // send `message` instead of composing one
    std::string_view message;
    bool preparedInFile = false;  // `file` instead of `message`
    PreparedFile file;
    std::string dsnNotify, dsnRet;  // empty: none
    MimeSettings mime;
    const MimeSeam *mimeSeam = nullptr;  // set by tests only
};

// Reads the caller's options into `settings`; false with the last-error text
// set and logged when one of them is not usable.
bool ReadOptions(const KIVOSMTP_OPTIONS *options, SendSettings *settings);

struct RecipientOutcome {
    std::string address;
    bool accepted = false;
    int32_t code = 0;
    std::string text;
};

// How the send running on this thread went. The reply reader records every
// reply's code here; the step that fails names the kind.
struct Outcome {
    ErrorKind kind = ErrorKind::None;
    bool transientHint = false;   // set with kinds whose permanence no reply code tells
    bool timedOut = false;        // the last failure was a wait that ran out
    bool connectionLost = false;  // the last failure was a read or write on a dead connection
    int32_t code = 0;             // the last reply code
    std::string enhanced;         // its RFC 3463 status, or empty
    bool smtpReply = false;       // code and enhanced come from an SMTP reply
    bool replyRefused = false;    // that reply was not the one its step wanted
    bool permanent = false;       // no retry can help, whatever the reply code says
    std::string tlsVerify;
    std::vector<RecipientOutcome> recipients;
    std::string messageId;  // the Message-ID the message carries, once composed

    bool Transient() const { return TransientAs(kind); }
    // The same, read as a failure of `failure`.
    bool TransientAs(ErrorKind failure) const;
};
Outcome &CurrentOutcome();

// Records a failure of `kind` unless a step already named a more precise one.
void NoteFailure(ErrorKind kind, bool transient = false);

}  // namespace kivosmtp::detail
