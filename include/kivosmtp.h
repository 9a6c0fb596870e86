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
    char *szName;                 /* display name, may be NULL or empty */
    char *szAddress;              /* the address between angle brackets */
    struct EMAIL_ACCOUNT *pNext;  /* next node, NULL at the end */
} EMAIL_ACCOUNT;

/* One mail request. */
typedef struct KIVOSMTP {
    char *szServer;        /* SMTP server host name or address; always required */
    int32_t port;          /* 0 means 25 (written back by the send) */
    int32_t authType;      /* one of the AUTH_* values below */
    char *szUser;          /* login user name, may be NULL */
    char *szPassword;      /* login password, or the OAuth access token */
    int32_t useSSL;        /* non-zero: TLS (from the first byte on 465, else STARTTLS) */
    EMAIL_ACCOUNT *pTo;    /* To recipients, may be NULL */
    EMAIL_ACCOUNT *pFrom;  /* the sender; the first node needs szAddress */
    EMAIL_ACCOUNT *pCc;    /* Cc recipients, may be NULL */
    EMAIL_ACCOUNT *pBcc;   /* Bcc recipients, may be NULL */
    char *szSubject;       /* subject, inserted as given */
    char *szBody;          /* body text */
    char *szBodyHeader;    /* header lines of the text part */
    char *szAttachHeader;  /* header lines of the attachment part, ending with an empty line */
    char *szContentType;   /* multipart content type of the message */
    char *szBoundary;      /* MIME boundary */
    char *szAttachPath;    /* path of the one file to attach */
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
