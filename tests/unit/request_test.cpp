// Release of the request records, and the last-error text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "detail/last_error.h"
#include "kivosmtp.h"

namespace {

using kivosmtp::detail::gszLastError;

// Builds one heap node the way a C caller would, with calloc and strdup, so that it can be
// released with free. A null name or address stays null in the node. Nested calls build a list
// from its tail: the outermost call becomes the head and links the node passed as next.
EMAIL_ACCOUNT *Node(const char *name, const char *address, EMAIL_ACCOUNT *next = nullptr) {
    auto *node = static_cast<EMAIL_ACCOUNT *>(std::calloc(1, sizeof(EMAIL_ACCOUNT)));
    node->szName = name ? strdup(name) : nullptr;
    node->szAddress = address ? strdup(address) : nullptr;
    node->pNext = next;
    return node;
}

// Leaks and double frees are reported by the sanitizer build; these tests
// give it every shape of record to release.
TEST(KIVOSMTPFreeEmailAccount, ReleasesEveryNodeAndText) {
    KIVOSMTPFreeEmailAccount(nullptr);
    KIVOSMTPFreeEmailAccount(Node(nullptr, "only@example.com"));
    // Three linked nodes cover both texts, a missing name and a missing address.
    KIVOSMTPFreeEmailAccount(Node("A", "a@example.com", Node(nullptr, "b@example.com", Node("C", nullptr))));
}

// The record itself lives on the stack and is read again after the call, so the release may only
// touch what its fields point to.
TEST(KIVOSMTPFreeKIVOSMTP, ReleasesEveryFieldAndLeavesTheNumbers) {
    KIVOSMTPFreeKIVOSMTP(nullptr);
    // With all pointers null there is nothing to release, and the call still has to accept the
    // record.
    KIVOSMTP empty{};
    KIVOSMTPFreeKIVOSMTP(&empty);

    KIVOSMTP request{};
    request.szServer = strdup("mail.example.com");
    request.port = 587;
    request.authType = AUTH_LOGIN;
    request.szUser = strdup("user");
    request.szPassword = strdup("secret");
    request.useSSL = 1;
    request.pTo = Node("To", "to@example.com", Node(nullptr, "to2@example.com"));
    request.pFrom = Node("From", "from@example.com");
    request.pCc = Node(nullptr, "cc@example.com");
    request.pBcc = Node(nullptr, "bcc@example.com");
    request.szSubject = strdup("subject");
    request.szBody = strdup("body");
    request.szBodyHeader = strdup("Content-Type: text/plain\r\n");
    request.szAttachHeader = strdup("Content-Type: application/octet-stream\r\n\r\n");
    request.szContentType = strdup("multipart/mixed");
    request.szBoundary = strdup("b");
    request.szAttachPath = strdup("/tmp/x");
    request.isAttachBinary = 1;
    KIVOSMTPFreeKIVOSMTP(&request);
    EXPECT_EQ(request.port, 587);
    EXPECT_EQ(request.authType, AUTH_LOGIN);
    EXPECT_EQ(request.useSSL, 1);
    EXPECT_EQ(request.isAttachBinary, 1);
}

// The return value is the length of the full text, even when less of it is stored: 300 characters
// return 300, while the stored text keeps the first 255.
TEST(KIVOSMTPErrorSet, FormatsAndCutsAt255Characters) {
    EXPECT_EQ(KIVOSMTPErrorSet("Failed to connect to %s:%s", "mail.example.com", "25"), 40);
    EXPECT_STREQ(gszLastError, "Failed to connect to mail.example.com:25");

    const std::string longText(300, 'e');
    EXPECT_EQ(KIVOSMTPErrorSet("%s", longText.c_str()), 300);
    EXPECT_EQ(std::string(gszLastError), longText.substr(0, 255));

    EXPECT_EQ(KIVOSMTPErrorSet("%s", "short"), 5);
    EXPECT_STREQ(gszLastError, "short") << "a new text replaces the earlier one whole";

    // A failed call returns a negative number and leaves the earlier text in place.
    EXPECT_LT(KIVOSMTPErrorSet(nullptr), 0) << "no format is a formatting error, not a crash";
    EXPECT_STREQ(gszLastError, "short");
}

}  // namespace
