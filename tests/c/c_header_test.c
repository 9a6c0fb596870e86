/* Compiled as strict C99: the public header must be plain C, and a C program
 * must be able to use the library through it alone. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivosmtp.h"

/* Failed checks from main and CheckFieldOrder add up here, and only main's return reads the sum,
   so one failure doesn't hide the checks after it. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement, so it can be the unbraced body of a loop.
   Unlike assert it stays in with NDEBUG, which matters because many conditions make the library
   call under test. It doesn't leave the function, so a NULL test guards a dereference only within
   the same && condition. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Lets main prove a negative: it must still be 0 after the refused sends that were given OnError. */
static int callbackCalls = 0;

static void OnError(const char *szError) {
    (void)szError;
    callbackCalls++;
}

/* Callers built against the header lay the records out as the library does;
 * a reordered field would silently break every compiled caller. */
static void CheckFieldOrder(void) {
    /* The entries stand in the order the fields must have in memory; a new field needs its entry
       at the matching place. */
    const size_t request[] = {offsetof(KIVOSMTP, szServer),      offsetof(KIVOSMTP, port),
                              offsetof(KIVOSMTP, authType),      offsetof(KIVOSMTP, szUser),
                              offsetof(KIVOSMTP, szPassword),    offsetof(KIVOSMTP, useSSL),
                              offsetof(KIVOSMTP, pTo),           offsetof(KIVOSMTP, pFrom),
                              offsetof(KIVOSMTP, pCc),           offsetof(KIVOSMTP, pBcc),
                              offsetof(KIVOSMTP, szSubject),     offsetof(KIVOSMTP, szBody),
                              offsetof(KIVOSMTP, szBodyHeader),  offsetof(KIVOSMTP, szAttachHeader),
                              offsetof(KIVOSMTP, szContentType), offsetof(KIVOSMTP, szBoundary),
                              offsetof(KIVOSMTP, szAttachPath),  offsetof(KIVOSMTP, isAttachBinary)};
    size_t i;
    /* Each entry is compared with the one before it, hence the start at 1: 18 offsets give 17
       comparisons. Only the order is checked, not exact offsets or padding. */
    for (i = 1; i < sizeof request / sizeof request[0]; i++) CHECK(request[i - 1] < request[i]);
    CHECK(offsetof(EMAIL_ACCOUNT, szName) < offsetof(EMAIL_ACCOUNT, szAddress));
    CHECK(offsetof(EMAIL_ACCOUNT, szAddress) < offsetof(EMAIL_ACCOUNT, pNext));
}

int main(void) {
    KIVOSMTP request;
    ErrorCallback callback = OnError;
    EMAIL_ACCOUNT *list;
    char buffer[128];
    char digest[33];
    const char *b64;

    /* Fields left unset stay zero, so the release at the end meets no stray pointers. */
    memset(&request, 0, sizeof request);
    /* Nine characters and the NUL. The text is on the heap because the request owns it and
       KIVOSMTPFreeKIVOSMTP releases it. */
    request.szServer = malloc(10);
    strcpy(request.szServer, "localhost");
    request.authType = AUTH_LOGIN;
    /* Both lists now belong to the request and go with it, unlike `list` below, which is freed by
       itself. */
    request.pFrom = KIVOSMTPParseEmail("Ops <ops@example.com>");
    request.pTo = KIVOSMTPParseEmail("a@example.com, b@example.com");
    CHECK(request.pFrom != NULL && strcmp(request.pFrom->szAddress, "ops@example.com") == 0);
    CHECK(request.pTo != NULL && request.pTo->pNext != NULL);

    list = KIVOSMTPParseEmail("<x@example.com>");
    CHECK(KIVOSMTPConcateEmail(list, buffer, (int32_t)sizeof buffer) == 0);
    CHECK(strcmp(buffer, "<x@example.com>") == 0);
    KIVOSMTPFreeEmailAccount(list);

    /* Six bytes are two groups of three, so eight characters without padding. The result lies in a
       process-wide buffer and must not be freed. */
    b64 = SzBase64Encode("foobar", 6);
    CHECK(b64 != NULL && strcmp(b64, "Zm9vYmFy") == 0);
    CHECK(GetSha256String("", digest, (int32_t)sizeof digest) == 0);
    /* These are 32 hex digits, half of a full SHA-256 in hex; with the NUL they fill the 33 bytes
       of digest. */
    CHECK(strcmp(digest, "e3b0c44298fc1c149afbf4c8996fb924") == 0);
    CHECK(RFC2822DateGet(buffer, (int32_t)sizeof buffer) == 0 && strlen(buffer) > 20);
    /* The expected 6 is the length of "code 7". */
    CHECK(KIVOSMTPErrorSet("%s %d", "code", 7) == 6);
    /* Compiled callers carry the numbers, not the names, so the values must not move. */
    CHECK(AUTH_NONE == 0 && AUTH_LOGIN == 1 && AUTH_GMAIL_OAUTH == 2 && AUTH_GRAPH_OAUTH == 3);
    CHECK(AUTH_XOAUTH2 == 4 && AUTH_PLAIN == 5);
    CheckFieldOrder();

    /* A request refused by the checks fails without calling the callback. */
    CHECK(KIVOSMTPSendEmail(NULL, callback) == -1);
    CHECK(callbackCalls == 0);

    /* The extended send from C: sized structs, an incomplete request named in
       the result, and the result released. */
    {
        KIVOSMTP_OPTIONS options;
        KIVOSMTP_RESULT result;
        memset(&options, 0, sizeof options);
        memset(&result, 0, sizeof result);
        /* Set after the memset, which would otherwise clear it. */
        options.size = (uint32_t)sizeof options;
        options.tlsMode = KIVOSMTP_TLS_IMPLICIT;
        options.messageLength = (size_t)0;
        result.size = (uint32_t)sizeof result;
        CHECK(KIVOSMTPSendEmailEx(NULL, &options, &result, callback) == -1);
        CHECK(result.error == KIVOSMTP_ERR_INPUT && result.recipientCount == 0 && result.recipients == NULL);
        /* Compares only the 13 characters of the prefix, so the text may go on to say more. */
        CHECK(strncmp(result.text, "Bad parameter", 13) == 0);
        CHECK(callbackCalls == 0);
        KIVOSMTPFreeResult(&result);
        KIVOSMTPFreeResult(NULL);
        CHECK(KIVOSMTP_OK == 0 && KIVOSMTP_ERR_HTTP == 14 && KIVOSMTP_TLS_DEFAULT == 0 &&
              KIVOSMTP_TLS_IMPLICIT == 3);
        CHECK(sizeof result.enhancedCode == 16 && sizeof result.text == 512 &&
              sizeof result.tlsVerify == 256);
    }

    /* Parts and an HTML body from C: the new fields follow every older one,
       so a caller built before them passes a smaller size. */
    {
        static const char logo[] = {'\x89', 'P', 'N', 'G'};
        KIVOSMTP_PART parts[2];
        KIVOSMTP_OPTIONS options;
        KIVOSMTP_RESULT result;
        memset(parts, 0, sizeof parts);
        parts[0].data = logo;
        /* The array has no NUL, so its length of 4 comes from sizeof, not strlen. */
        parts[0].length = sizeof logo;
        parts[0].fileName = "logo.png";
        parts[0].contentType = "image/png";
        parts[0].isInline = 1;
        /* The same id as in the "cid:" reference of htmlBody below. */
        parts[0].contentId = "logo@example.com";
        parts[1].path = "/etc/hostname";
        memset(&options, 0, sizeof options);
        memset(&result, 0, sizeof result);
        options.size = (uint32_t)sizeof options;
        options.htmlBody = "<img src=\"cid:logo@example.com\">";
        options.parts = parts;
        options.partCount = 2;
        result.size = (uint32_t)sizeof result;
        CHECK(offsetof(KIVOSMTP_OPTIONS, dsnRet) < offsetof(KIVOSMTP_OPTIONS, htmlBody));
        CHECK(offsetof(KIVOSMTP_OPTIONS, htmlBody) < offsetof(KIVOSMTP_OPTIONS, parts));
        CHECK(offsetof(KIVOSMTP_OPTIONS, parts) < offsetof(KIVOSMTP_OPTIONS, partCount));
        CHECK(offsetof(KIVOSMTP_PART, path) == 0 &&
              offsetof(KIVOSMTP_PART, data) < offsetof(KIVOSMTP_PART, length));
        CHECK(offsetof(KIVOSMTP_PART, contentType) < offsetof(KIVOSMTP_PART, isInline));
        CHECK(offsetof(KIVOSMTP_PART, isInline) < offsetof(KIVOSMTP_PART, contentId));
        CHECK(KIVOSMTPSendEmailEx(NULL, &options, &result, NULL) == -1);
        CHECK(result.error == KIVOSMTP_ERR_INPUT);
        KIVOSMTPFreeResult(&result);
    }

    /* The struct itself is on the stack; only what its members point to is released. */
    KIVOSMTPFreeKIVOSMTP(&request);
    KIVOSMTPFreeKIVOSMTP(NULL);
    /* Returns 1, not the count: an exit status commonly keeps eight bits, so 256 failures would
       read as 0. */
    return failures == 0 ? 0 : 1;
}
