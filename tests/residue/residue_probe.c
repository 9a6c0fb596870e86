/* Sends through the installed shape of the library (a C program and
 * libkivosmtp.so) with a login the server refuses, each send on a thread
 * whose stack is a zeroed mapping of the probe's own, and then searches that
 * mapping for any 8 bytes of the texts it is given.
 *
 * Usage: residue_probe PORT MECHANISM USER SECRET RUNS NEEDLE...
 * MECHANISM is login, plain or xoauth2. Prints "sent N" per run and
 * "found RUN TEXT" for every needle window left on the stack.
 *
 * A new thread starts with the vector registers of the thread that made it,
 * so the probe never lets a secret into its own: it copies and compares the
 * secret one byte at a time through volatile accesses, which the compiler
 * cannot turn into vector code. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "kivosmtp.h"

#define STACK_SIZE (1u << 20)
#define WINDOW 8

static char *Dup(const char *text) { return strdup(text); }

/* A copy made one byte at a time (see above). */
static char *CopySecret(const char *text) {
    size_t length = 0;
    while (((const volatile char *)text)[length] != '\0') ++length;
    volatile char *copy = malloc(length + 1);
    if (copy == NULL) return NULL;
    for (size_t i = 0; i <= length; ++i) copy[i] = ((const volatile char *)text)[i];
    return (char *)copy;
}

/* Whether the `WINDOW` bytes at `needle` occur in the mapping. */
static int Contains(const unsigned char *haystack, size_t size, const char *needle) {
    const volatile unsigned char *h = haystack;
    const volatile char *n = needle;
    for (size_t at = 0; at + WINDOW <= size; ++at) {
        size_t i = 0;
        while (i < WINDOW && h[at + i] == (unsigned char)n[i]) ++i;
        if (i == WINDOW) return 1;
    }
    return 0;
}

static EMAIL_ACCOUNT *One(const char *address) {
    EMAIL_ACCOUNT *node = calloc(1, sizeof *node);
    if (node != NULL) node->szAddress = Dup(address);
    return node;
}

struct Job {
    KIVOSMTP *request;
    int sent;
};

static void *Send(void *argument) {
    struct Job *job = argument;
    job->sent = KIVOSMTPSendEmail(job->request, NULL);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: residue_probe PORT MECHANISM USER SECRET RUNS NEEDLE...\n");
        return 2;
    }
    const int authType = strcmp(argv[2], "login") == 0   ? AUTH_LOGIN
                         : strcmp(argv[2], "plain") == 0 ? AUTH_PLAIN
                                                         : AUTH_XOAUTH2;
    const int runs = atoi(argv[5]);
    unsigned char *stack = mmap(NULL, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return 2;
    for (int run = 1; run <= runs; ++run) {
        memset(stack, 0, STACK_SIZE);
        KIVOSMTP request;
        memset(&request, 0, sizeof request);
        request.szServer = Dup("127.0.0.1");
        request.port = atoi(argv[1]);
        request.pFrom = One("sender@example.test");
        request.pTo = One("to@example.test");
        request.szSubject = Dup("residue");
        request.szBody = Dup("Hello.\n");
        request.authType = authType;
        request.szUser = Dup(argv[3]);
        request.szPassword = CopySecret(argv[4]);
        struct Job job = {&request, 0};
        pthread_attr_t attributes;
        pthread_t thread;
        if (pthread_attr_init(&attributes) != 0 ||
            pthread_attr_setstack(&attributes, stack, STACK_SIZE) != 0 ||
            pthread_create(&thread, &attributes, Send, &job) != 0 || pthread_join(thread, NULL) != 0)
            return 2;
        pthread_attr_destroy(&attributes);
        KIVOSMTPFreeKIVOSMTP(&request);
        printf("sent %d\n", job.sent);
        for (int i = 6; i < argc; ++i) {
            size_t length = 0;
            while (((const volatile char *)argv[i])[length] != '\0') ++length;
            for (size_t at = 0; at + WINDOW <= length; ++at) {
                if (Contains(stack, STACK_SIZE, argv[i] + at)) {
                    printf("found %d %.*s\n", run, WINDOW, argv[i] + at);
                    break;
                }
            }
        }
    }
    munmap(stack, STACK_SIZE);
    return 0;
}
