/*
 * kivosmtp: a mail-sending client library.
 *
 * Conventions of this interface
 * - Ownership: every text and list inside a KIVOSMTP request belongs to the
 *   request and is a separate heap block (malloc). The caller fills the
 *   request, passes it to KIVOSMTPSendEmail and empties it afterwards with
 *   KIVOSMTPFreeKIVOSMTP; the record's own storage stays the caller's.
 *   Lists returned by KIVOSMTPParseEmail are released with
 *   KIVOSMTPFreeEmailAccount.
 * - Results: functions that can fail return 0 (or a valid pointer) on
 *   success and -1 (or NULL) on failure.
 * - Errors: the reason a user should see is kept as a short last-error text
 *   (at most 255 characters); KIVOSMTPSendEmail hands it to the caller's
 *   ErrorCallback once per failed send. Technical detail goes to the system
 *   log under the host process's identity; the library never opens the log.
 * - Threads: KIVOSMTPSendEmail may run on several threads at once; each send
 *   has its own connection and TLS session and shares nothing with another
 *   but a read-only trust store. The last-error text and the result buffer of
 *   SzBase64Encode are kept per thread: a callback sees its own send's text.
 *   Also safe on any thread: KIVOSMTPConnect, KIVOSMTPParseEmail,
 *   KIVOSMTPConcateEmail, SzBase64Encode, RFC2822DateGet, GetSha256String,
 *   KIVOSMTPErrorSet and the two release functions (each on its own data).
 *   KIVOSSLInit, KIVOSSLStart, KIVOSSLRead, KIVOSSLWrite, KIVOSSLEnd and
 *   KIVOSMTPWriteEmail (which writes through that channel once it is
 *   started) act on one process-wide TLS channel: call them from one thread
 *   at a time. Sends never touch that channel.
 */
#ifndef KIVOSMTP_H
#define KIVOSMTP_H

#include <stddef.h>
#include <stdint.h>

#if defined(KIVOSMTP_BUILDING)
#define KIVOSMTP_API __attribute__((visibility("default")))
#else
#define KIVOSMTP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One node of an address list. */
typedef struct EMAIL_ACCOUNT {
    char *szName;                /* display name, may be NULL or empty */
    char *szAddress;             /* the address between angle brackets */
    struct EMAIL_ACCOUNT *pNext; /* next node, NULL at the end */
} EMAIL_ACCOUNT;

/* One mail request. */
typedef struct KIVOSMTP {
    char *szServer;         /* SMTP server host name or address; always required */
    int32_t port;           /* 0 means 25 (written back by the send) */
    int32_t authType;       /* one of the AUTH_* values below */
    char *szUser;           /* login user name, may be NULL */
    char *szPassword;       /* login password, or the OAuth access token */
    int32_t useSSL;         /* non-zero: TLS (from the first byte on 465, else STARTTLS) */
    EMAIL_ACCOUNT *pTo;     /* To recipients, may be NULL */
    EMAIL_ACCOUNT *pFrom;   /* the sender; the first node needs szAddress */
    EMAIL_ACCOUNT *pCc;     /* Cc recipients, may be NULL */
    EMAIL_ACCOUNT *pBcc;    /* Bcc recipients, may be NULL */
    char *szSubject;        /* subject, inserted as given */
    char *szBody;           /* body text */
    char *szBodyHeader;     /* header lines of the text part */
    char *szAttachHeader;   /* header lines of the attachment part, ending with an empty line */
    char *szContentType;    /* multipart content type of the message */
    char *szBoundary;       /* MIME boundary */
    char *szAttachPath;     /* path of the one file to attach */
    int32_t isAttachBinary; /* non-zero: read the attachment in binary mode */
} KIVOSMTP;

/* authType values. */
enum {
    AUTH_NONE = 0,        /* SMTP, no login; HELO (EHLO when useSSL is set) */
    AUTH_LOGIN = 1,       /* SMTP, EHLO, AUTH LOGIN when user and password are set */
    AUTH_GMAIL_OAUTH = 2, /* HTTPS to the Gmail API, szPassword is the bearer token */
    AUTH_GRAPH_OAUTH = 3, /* HTTPS to Microsoft Graph, szPassword is the bearer token */
    AUTH_XOAUTH2 = 4,     /* SMTP, EHLO, AUTH XOAUTH2 with szPassword as access token */
    AUTH_PLAIN = 5        /* SMTP, EHLO, AUTH PLAIN with user and password */
};

/* Receives the last-error text of a failed send. */
typedef void (*ErrorCallback)(const char *szError);

/* send */
KIVOSMTP_API int32_t KIVOSMTPSendEmail(KIVOSMTP *request, ErrorCallback callback);

/*
 * The extended send: the same request, with per-call options and a
 * structured result.
 *
 * KIVOSMTPSendEmailEx(request, options, result, callback) sends like
 * KIVOSMTPSendEmail (0 sent, -1 not; the callback gets the last-error text
 * of a failure once), with the settings of `options` (NULL: none, which is
 * exactly KIVOSMTPSendEmail) and, when `result` is given, fills it on
 * success and on failure. Both structs begin with `size`, the caller's
 * sizeof: the library reads and writes no field beyond it, so a caller built
 * against an older header keeps working. A size smaller than the first
 * version of a struct is refused (-1, KIVOSMTP_ERR_INPUT when the result can
 * hold it). A result must be released with KIVOSMTPFreeResult, on success
 * and on failure; it may be reused for another send after that.
 */

/* KIVOSMTP_OPTIONS.tlsMode */
enum {
    KIVOSMTP_TLS_DEFAULT = 0,  /* the record's rule: useSSL, and port 465 for TLS from the first byte */
    KIVOSMTP_TLS_NONE = 1,     /* plain text, whatever useSSL says */
    KIVOSMTP_TLS_STARTTLS = 2, /* STARTTLS, required (a refusal fails the send) */
    KIVOSMTP_TLS_IMPLICIT = 3  /* TLS from the first byte, on any port */
};

/* One attachment or inline part of a message the library lays out itself
 * (KIVOSMTP_OPTIONS.parts). The library picks each part's transfer encoding
 * from its bytes and writes every MIME header field. */
typedef struct KIVOSMTP_PART {
    const char *path;        /* a file to attach, or NULL when data is given */
    const void *data;        /* the part's bytes when path is NULL (non-NULL even when length is 0) */
    size_t length;           /* bytes of data */
    const char *fileName;    /* the name the recipient sees (UTF-8); NULL: the path's last component,
                                or no name for data */
    const char *contentType; /* "type/subtype", optionally with RFC 2045 parameters other than name
                                ("text/plain; charset=utf-8"); NULL: application/octet-stream */
    int32_t isInline;        /* non-zero: Content-Disposition inline, with contentId */
    const char *contentId;   /* the Content-ID ("logo@example.test", without or with the angle
                                brackets), which the HTML body names as "cid:logo@example.test";
                                NULL: none */
} KIVOSMTP_PART;

typedef struct KIVOSMTP_OPTIONS {
    uint32_t size;            /* sizeof(KIVOSMTP_OPTIONS) as the caller was built */
    int32_t tlsMode;          /* KIVOSMTP_TLS_*; with the record's port 0 the port follows the mode:
                                 25 (DEFAULT, NONE), 587 (STARTTLS), 465 (IMPLICIT) */
    const char *caFile;       /* PEM file of the authorities to trust instead of the system store, or NULL */
    const char *caPath;       /* directory of hashed authority certificates (c_rehash), or NULL */
    const char *pinSha256;    /* the base64 SHA-256 of the server's SubjectPublicKeyInfo, optionally
                                 prefixed "sha256//"; several separated by ';'. The certificate must
                                 still verify; a key matching none of them fails the send */
    int32_t tlsMinVersion;    /* 0 or 12: TLS 1.2 at least; 13: TLS 1.3 only */
    const char *heloName;     /* the name announced in EHLO/HELO (a host name or an address literal
                                 "[192.0.2.1]"); NULL: the host's name, or the connection's address */
    int32_t connectTimeoutMs; /* connect, and every later socket read and write; 0: 30 s (10 s for
                                 every further address) */
    int32_t replyTimeoutMs;   /* wait for each server reply; 0: 300 s */
    int32_t allowRecipientFailures; /* non-zero: deliver to the accepted recipients when others are
                                       refused (the result names each refused one); at least one
                                       must be accepted */
    const char *extraHeaders;       /* header lines for a composed message ("Reply-To: ..."), each ending
                                       in CRLF or LF; fields the library writes itself, and Resent-Bcc,
                                       are refused; not with `message` */
    const char *message;            /* a whole prepared RFC 5322 message, sent as it is (line ends made
                                       CRLF, Bcc and Resent-Bcc header fields removed) with the request's
                                       envelope and transport; the record's composition fields are then
                                       not used. Refused before connecting when empty, when it holds a
                                       NUL byte or a line over 998 octets, or nothing but Bcc fields */
    size_t messageLength;           /* bytes of `message` */
    const char *dsnNotify;          /* RFC 3461 NOTIFY for every recipient ("NEVER", or a list of SUCCESS,
                                       FAILURE, DELAY), sent only when the server offers DSN; NULL: none */
    const char *dsnRet;             /* RFC 3461 RET: "FULL" or "HDRS"; NULL: none */
    const char *htmlBody;           /* an HTML alternative of szBody (UTF-8), or NULL. With htmlBody or parts
                                       the library builds the whole MIME structure from the record's sender,
                                       recipients, Subject and szBody (the text part); szBodyHeader,
                                       szAttachHeader, szContentType, szBoundary and szAttachPath are then
                                       not used */
    const struct KIVOSMTP_PART *parts; /* partCount attachments and inline parts, in order; inline
                                          parts go with the HTML body (multipart/related) */
    int32_t partCount;                 /* entries of parts; 0 with parts NULL: none */
    /* later fields: read only when `size` covers them */
    /* the library's MIME layout, widened */
    const char *bodyType;     /* the Content-Type of szBody ("text/plain; charset=iso-8859-1",
                                 "text/html; charset=utf-8"): "type/subtype", not multipart or
                                 message, with RFC 2045 parameters other than name (a quoted value
                                 is written as given). The body's bytes go unchanged but for bare
                                 LFs made CRLF: as 7bit, quoted-printable, or base64 when a bare CR
                                 must be kept. Set, the library lays out the message as with
                                 htmlBody or parts, even with neither; a body alone then ends with
                                 its own last line break, without an empty line after it. NULL:
                                 text/plain; charset=UTF-8. A control character, or a value that is
                                 no such type, is refused */
    int32_t fileNameControls; /* non-zero: a part's fileName may hold control characters (a tab, a
                                 line break); they go out encoded (RFC 2231 and RFC 2047), never as
                                 they are. 0: such a name is refused */
    /* a prepared message read from an open file instead of `message` */
    int32_t messageFdSet;    /* non-zero: the prepared message is the file open as messageFd, from
                                messageFdOffset to its end, with the rules of `message`; 0 (a zeroed
                                struct): messageFd is not read. Not with `message` */
    int32_t messageFd;       /* a descriptor open for reading on a regular file (it is measured, and
                                read again for a resumed upload; a pipe or a socket is refused). Read
                                with pread: its file offset is left alone, and it is not closed. The
                                header section is held in memory (at most 2 MiB), the body is read
                                a block at a time as it goes out */
    int64_t messageFdOffset; /* where in that file the message starts; 0: at its start */
} KIVOSMTP_OPTIONS;

/* KIVOSMTP_RESULT.error */
enum {
    KIVOSMTP_OK = 0,
    KIVOSMTP_ERR_RESOLVE,    /* the server's name did not resolve */
    KIVOSMTP_ERR_CONNECT,    /* no connection, or the connection broke */
    KIVOSMTP_ERR_TLS,        /* TLS could not be started (refused STARTTLS, a failed handshake) */
    KIVOSMTP_ERR_TLS_VERIFY, /* the server's certificate or key was not accepted (tlsVerify says why) */
    KIVOSMTP_ERR_AUTH,       /* the login was refused or is not offered */
    KIVOSMTP_ERR_SENDER,     /* MAIL FROM was refused */
    KIVOSMTP_ERR_RECIPIENT,  /* a recipient was refused (or all, with allowRecipientFailures) */
    KIVOSMTP_ERR_MESSAGE,    /* the message was refused, or could not be composed */
    KIVOSMTP_ERR_TOO_LARGE,  /* over the server's size limit */
    KIVOSMTP_ERR_TIMEOUT,    /* the server did not answer in time */
    KIVOSMTP_ERR_PROTOCOL,   /* the server refused the dialogue or answered out of turn */
    KIVOSMTP_ERR_INPUT,      /* the request or the options are not usable */
    KIVOSMTP_ERR_MEMORY,     /* out of memory */
    KIVOSMTP_ERR_HTTP        /* an HTTPS API answered with a failure status (smtpCode holds it) */
};

/* The outcome for one envelope recipient, in the order they were sent. */
typedef struct KIVOSMTP_RECIPIENT {
    char *address;    /* the envelope address */
    int32_t accepted; /* 1: the server took it */
    int32_t code;     /* the RCPT reply code, 0 when none came */
    char *text;       /* the reply line (sanitised), "" when none came */
} KIVOSMTP_RECIPIENT;

typedef struct KIVOSMTP_RESULT {
    uint32_t size;                  /* set by the caller: sizeof(KIVOSMTP_RESULT) */
    int32_t error;                  /* KIVOSMTP_OK or KIVOSMTP_ERR_* */
    int32_t transient;              /* 1: retrying later may succeed (4xx replies, time-outs, lost
                                       connections, a name service failure); 0: permanent */
    int32_t smtpCode;               /* the last reply code (the HTTP status on the API routes), 0 if none */
    char enhancedCode[16];          /* the RFC 3463 status of that reply ("5.1.1"), or "" */
    char text[512];                 /* the reason, as the callback gets it ("" on success) */
    char tlsVerify[256];            /* why the certificate or key was not accepted, or "" */
    int32_t recipientCount;         /* entries of `recipients` */
    KIVOSMTP_RECIPIENT *recipients; /* owned by the result: KIVOSMTPFreeResult */
    /* later fields: written only when `size` covers them */
    char messageId[256]; /* the Message-ID field's value ("<...@example.com>") of the message as
                            composed (a prepared message's own), "" when it has none or was
                            not composed */
} KIVOSMTP_RESULT;

KIVOSMTP_API int32_t KIVOSMTPSendEmailEx(KIVOSMTP *request, const KIVOSMTP_OPTIONS *options,
                                         KIVOSMTP_RESULT *result, ErrorCallback callback);
KIVOSMTP_API void KIVOSMTPFreeResult(KIVOSMTP_RESULT *result);

/*
 * The message without a send: KIVOSMTPWriteMessage composes the message the
 * SMTP route would carry for the same request and options (its exact bytes
 * before dot-stuffing, line ends CRLF, Bcc fields left out) and hands it to
 * `write` in order, in pieces of any size; attached files are read a block
 * at a time, so a large message is never held whole. `write` returns how
 * many bytes it took: fewer than `length` stops the message there (-1,
 * KIVOSMTP_ERR_INPUT). The request needs a sender address and a recipient;
 * no server is contacted and its fields are not read. 0 when the whole
 * message was
 * written; -1 otherwise, with the reason in `result` (optional, as for the
 * extended send: its messageId holds the Message-ID written).
 */
typedef size_t (*KIVOSMTP_WRITE)(void *context, const void *bytes, size_t length);
KIVOSMTP_API int32_t KIVOSMTPWriteMessage(KIVOSMTP *request, const KIVOSMTP_OPTIONS *options,
                                          KIVOSMTP_WRITE write, void *context, KIVOSMTP_RESULT *result);

/* records and errors */
KIVOSMTP_API void KIVOSMTPFreeKIVOSMTP(KIVOSMTP *request);
KIVOSMTP_API void KIVOSMTPFreeEmailAccount(EMAIL_ACCOUNT *list);
KIVOSMTP_API int32_t KIVOSMTPErrorSet(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* transport */
KIVOSMTP_API int32_t KIVOSMTPConnect(const char *host, int32_t port);
KIVOSMTP_API int32_t KIVOSSLInit(void);
KIVOSMTP_API int32_t KIVOSSLStart(int32_t fd, const char *serverName);
KIVOSMTP_API int32_t KIVOSSLRead(void *buffer, int32_t length);
KIVOSMTP_API int32_t KIVOSSLWrite(const void *buffer, int32_t length);
KIVOSMTP_API void KIVOSSLEnd(void);

/* addresses */
KIVOSMTP_API EMAIL_ACCOUNT *KIVOSMTPParseEmail(const char *text);
/* KIVOSMTPConcateEmail formats the list as the value of a From header: the
 * entries with an address, separated by ", ". A display name goes out as an
 * RFC 5322 phrase when it is ASCII (in double quotes, with '"' and '\'
 * escaped, only when it holds specials: "Bob" gives Bob <b@example.com>),
 * and as RFC 2047 encoded words of UTF-8, without quotes, when it is not
 * (each word at most 75 characters, cut between characters). Names a caller
 * already encoded (encoded words) or quoted (one ASCII quoted string) stay as
 * given. The value is folded for a "From: " line: a CRLF and a space go
 * between encoded words, so a long name spans several lines. Earlier
 * versions wrote every name as one base64 encoded word inside double quotes.
 * 0 on success; -1 on bad parameters or when the text does not fit the
 * buffer with one byte to spare (the buffer then holds as much as fits). */
KIVOSMTP_API int32_t KIVOSMTPConcateEmail(EMAIL_ACCOUNT *list, char *buffer, int32_t size);
KIVOSMTP_API int32_t KIVOSMTPWriteEmail(EMAIL_ACCOUNT *list, int32_t fd, int32_t perLine);

/* encoders */
KIVOSMTP_API char *SzBase64Encode(const void *data, int32_t length);
KIVOSMTP_API int32_t RFC2822DateGet(char *buffer, int32_t size);
KIVOSMTP_API int32_t GetSha256String(const char *text, char *out, int32_t outSize);

#ifdef __cplusplus
}
#endif

#endif /* KIVOSMTP_H */
