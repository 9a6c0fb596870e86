// SMTP login (RFC 4954). AUTH LOGIN sends the base64 user name and password
// as answers to the server's two 334 challenges.
//
// Credential lines go through SMTPCredentialCommand so that the command log
// shows them masked, and every copy of a secret made here is wiped before
// its memory is given back.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "detail/base64.h"
#include "detail/driver.h"
#include "detail/exchange.h"
#include "detail/log.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";

// The command buffer holds 1023 characters; a credential line must keep its
// CRLF, so its base64 text may take at most 1020 of them (a multiple of 4).
constexpr std::size_t kMaxCommandBase64 = 1020;

// A secret held for the length of one login, wiped when it goes away.
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { Wipe(); }
    void Assign(const char *text) {
        Wipe();
        text_.assign(text);
    }
    const char *c_str() const { return text_.c_str(); }

private:
    void Wipe() {
        if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
    }
    std::string text_;
};

// The base64 of `text` for one command line, or false with the failure
// logged and the last-error text set (`what` names the field for the user).
bool EncodeForCommand(const char *text, const char *what, int line, SecretText *out) {
    const std::size_t length = std::strlen(text);
    const std::size_t encoded = (length + 2) / 3 * 4;
    const char *base64 =
        encoded <= kMaxCommandBase64 ? SzBase64Encode(text, static_cast<int32_t>(length)) : nullptr;
    if (base64 == nullptr) {
        LogError("%s (%d) The %s is too long for AUTH LOGIN.", kSource, line, what);
        KIVOSMTPErrorSet("The %s is too long for AUTH LOGIN", what);
        return false;
    }
    out->Assign(base64);
    // The shared result buffer would otherwise keep the secret's encoding.
    OPENSSL_cleanse(gszBase64Out, sizeof gszBase64Out);
    return true;
}

bool CommandFailed(int32_t result, int line) {
    if (result == 0) return false;
    LogError("%s (%d) Failed to write smtp command.", kSource, line);
    return true;
}

int32_t AuthLogin(const KIVOSMTP &request, int fd) {
    // Both texts are encoded before anything is sent, so that a credential
    // the command line cannot carry fails the send before AUTH LOGIN.
    SecretText user;
    SecretText password;
    if (!EncodeForCommand(request.szUser, "user name", 1093, &user) ||
        !EncodeForCommand(request.szPassword, "password", 1094, &password)) {
        return -1;
    }
    if (CommandFailed(SMTPCommand(334, fd, "AUTH LOGIN\r\n"), 1095) ||
        CommandFailed(SMTPCredentialCommand(334, fd, "%s\r\n", user.c_str()), 1099) ||
        CommandFailed(SMTPCredentialCommand(235, fd, "%s\r\n", password.c_str()), 1103)) {
        return -1;
    }
    return 0;
}

}  // namespace

int32_t Authenticate(const KIVOSMTP &request, int fd) {
    // Without both texts no login is attempted and the dialogue goes on.
    if (request.szUser == nullptr || request.szPassword == nullptr) return 0;
    switch (request.authType) {
        case AUTH_LOGIN:
            return AuthLogin(request, fd);
        default:
            return 0;
    }
}

}  // namespace kivosmtp::detail
