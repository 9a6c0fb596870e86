// SMTP login (RFC 4954) with three mechanisms:
// - LOGIN: the base64 user name and password as answers to the server's two
//   334 challenges;
// - PLAIN (RFC 4616): one initial response, the base64 of NUL, user, NUL,
//   password;
// - XOAUTH2 (the OAuth 2.0 bearer-token mechanism of the large mail
//   providers): one initial response, the base64 of "user=" user, 0x01,
//   "auth=Bearer " token, 0x01, 0x01. A rejected token is answered with a 334
//   challenge carrying a base64 JSON error; the client answers it with an
//   empty line and the server then sends its final reply (usually 535).
//
// Every credential line goes out marked as such, so that the command log
// shows it masked, and every copy of a secret made here (the texts, their
// base64, the lines that carry them) is wiped with OPENSSL_cleanse as soon
// as it has served, on every path, and again before its memory is given
// back. Access tokens are often longer than 1,500 bytes, so
// the PLAIN and XOAUTH2 lines are encoded and written whole, not through the
// command buffer or the short base64 result buffer.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "detail/base64.h"
#include "detail/driver.h"
#include "detail/exchange.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/secret.h"
#include "detail/vector_scrub.h"
#include "kivocore.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";

// The command buffer holds 1023 characters; a LOGIN line must keep its CRLF,
// so its base64 text may take at most 1020 of them (a multiple of 4).
constexpr std::size_t kMaxCommandBase64 = 1020;

bool CommandFailed(int32_t result, int line) {
    if (result == 0) return false;
    LogErrorAt({kSource, line}, "Failed to write smtp command.");
    return true;
}

// The base64 of `text` for one LOGIN line, or false with the failure logged
// and the last-error text set (`what` names the field for the user).
bool EncodeForCommand(const char *text, const char *what, int line, SecretText *out) {
    const std::size_t length = std::strlen(text);
    const std::size_t encoded = (length + 2) / 3 * 4;
    const char *base64 =
        encoded <= kMaxCommandBase64 ? SzBase64Encode(text, static_cast<int32_t>(length)) : nullptr;
    if (base64 == nullptr) {
        OPENSSL_cleanse(gszBase64Out, sizeof gszBase64Out);
        ScrubVectorRegisters();
        LogErrorAt({kSource, line}, "The %s is too long for AUTH LOGIN.", what);
        SetLastError("The %s is too long for AUTH LOGIN", what);
        return false;
    }
    out->text().reserve(encoded + 1);  // one block, wiped whole
    out->text().assign(base64);
    // The shared result buffer would otherwise keep the secret's encoding.
    OPENSSL_cleanse(gszBase64Out, sizeof gszBase64Out);
    ScrubVectorRegisters();
    return true;
}

int32_t AuthLogin(const KIVOSMTP &request, Connection &connection) {
    // Both texts are encoded before anything is sent, so that a credential
    // the command line cannot carry fails the send before AUTH LOGIN.
    SecretText user;
    SecretText password;
    if (!EncodeForCommand(request.szUser, "user name", 1093, &user) ||
        !EncodeForCommand(request.szPassword, "password", 1094, &password)) {
        return -1;
    }
    // The exchange: the command, then one answer to each 334 challenge.
    const struct {
        const SecretText *answer;  // nullptr: the AUTH LOGIN command itself
        int32_t expected;
        int line;  // of the step's failure log
    } steps[] = {{nullptr, 334, 1095}, {&user, 334, 1099}, {&password, 235, 1103}};
    for (const auto &step : steps) {
        const int32_t result =
            step.answer == nullptr
                ? SMTPCommand(step.expected, connection, "AUTH LOGIN\r\n")
                : SMTPCredentialCommand(step.expected, connection, "%s\r\n", step.answer->c_str());
        if (CommandFailed(result, step.line)) {
            // Refused: neither answer is needed any more.
            user.Wipe();
            password.Wipe();
            return -1;
        }
    }
    user.Wipe();
    password.Wipe();
    return 0;
}

// `command` followed by the base64 of `response` and CRLF, built in place.
bool BuildInitialResponseLine(std::string_view command, SecretText &response, const char *mechanism,
                              SecretText *line) {
    const std::size_t length = response.text().size();
    if (length > static_cast<std::size_t>(INT32_MAX) / 4 * 3 - 3) {
        response.Wipe();
        ScrubVectorRegisters();
        LogErrorAt({kSource, 1096}, "The credentials are too long for AUTH %s.", mechanism);
        SetLastError("The credentials are too long for AUTH %s", mechanism);
        return false;
    }
    const std::size_t encoded = (length + 2) / 3 * 4;
    std::string &text = line->text();
    // All the room at once: a growing string would leave the encoded secret
    // behind, unwiped, in the blocks it moves out of.
    text.reserve(command.size() + encoded + 2);
    text.assign(command);
    text.resize(command.size() + encoded + 1);  // room for the encoder's NUL
    KORELIBBase64SzEncodeFull(response.text().data(), static_cast<int32_t>(length),
                              text.data() + command.size(), static_cast<int64_t>(encoded + 1), 0);
    text.resize(command.size() + encoded);
    text += "\r\n";
    response.Wipe();  // the line carries it from here
    ScrubVectorRegisters();
    return true;
}

int32_t AuthPlain(const KIVOSMTP &request, Connection &connection) {
    SecretText response;
    std::string &raw = response.text();
    raw.reserve(2 + std::strlen(request.szUser) + std::strlen(request.szPassword));  // never moved
    raw.push_back('\0');  // no authorization identity: act as the user itself
    raw += request.szUser;
    raw.push_back('\0');
    raw += request.szPassword;
    SecretText line;
    if (!BuildInitialResponseLine("AUTH PLAIN ", response, "PLAIN", &line)) return -1;
    const int32_t result = SMTPSendLine(235, connection, line.c_str(), line.text().size(), true);
    line.Wipe();
    return CommandFailed(result, 1097) ? -1 : 0;
}

// The "status" member of the JSON error that a 334 XOAUTH2 challenge
// carries in base64, or an empty text when there is none to be found.
std::string ChallengeStatus(std::string_view challenge) {
    while (!challenge.empty() && std::isspace(static_cast<unsigned char>(challenge.back())))
        challenge.remove_suffix(1);
    if (challenge.empty() || challenge.size() % 4 != 0 || challenge.size() > 1024) return {};
    unsigned char decoded[768 + 1] = {};
    const int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(challenge.data()),
                                       static_cast<int>(challenge.size()));
    if (length <= 0) return {};
    const std::string_view json(reinterpret_cast<const char *>(decoded), static_cast<std::size_t>(length));
    std::size_t at = json.find("\"status\"");
    if (at == std::string_view::npos) return {};
    at += 8;
    while (at < json.size() && (json[at] == ' ' || json[at] == ':' || json[at] == '"')) ++at;
    std::string status;
    while (at < json.size() && status.size() < 16 &&
           (std::isalnum(static_cast<unsigned char>(json[at])) || json[at] == '.' || json[at] == '-')) {
        status.push_back(json[at++]);
    }
    return status;
}

// After a 334 error challenge: the empty line, then the server's final reply.
int32_t FinishRejectedXoauth2(Connection &connection, const std::string &challenge) {
    const std::string status = ChallengeStatus(challenge);
    Reply reply;
    if (SMTPCommandReply(235, connection, &reply, "\r\n") == 0) return 0;  // the server accepted after all
    LogErrorAt({kSource, 1102}, "Failed to write smtp command.");
    // The reader has set the text: the refusing reply's line, or why no
    // reply came. A refusal also names the challenge's status.
    if (!reply.empty() && !status.empty())
        SetLastError("%s (XOAUTH2 error status %s)", reply.last().c_str(), status.c_str());
    return -1;
}

int32_t AuthXoauth2(const KIVOSMTP &request, Connection &connection) {
    constexpr std::string_view kUserField = "user=";
    constexpr std::string_view kAuthField =
        "\x01"
        "auth=Bearer ";  // split: "\x01a" would be one hex escape
    constexpr std::string_view kEnd = "\x01\x01";
    SecretText response;
    std::string &raw = response.text();
    raw.reserve(kUserField.size() + std::strlen(request.szUser) + kAuthField.size() +
                std::strlen(request.szPassword) + kEnd.size());  // never moved
    raw = kUserField;
    raw += request.szUser;
    raw += kAuthField;
    raw += request.szPassword;
    raw += kEnd;
    SecretText line;
    if (!BuildInitialResponseLine("AUTH XOAUTH2 ", response, "XOAUTH2", &line)) return -1;

    // A rejected token is answered with a 334 error challenge, not a final
    // reply: the exchange must then go on until the server's last word.
    Reply reply;
    const int32_t result = SMTPSendLine(235, connection, line.c_str(), line.text().size(), true, &reply);
    // The exchange may go on (the error challenge), but never with the token.
    line.Wipe();
    if (result == 0) return 0;
    LogErrorAt({kSource, 1101}, "Failed to write smtp command.");
    if (reply.last().rfind("334 ", 0) != 0) return -1;
    return FinishRejectedXoauth2(connection, reply.last().substr(4));
}

}  // namespace

const char *AuthMechanismOf(const KIVOSMTP &request) {
    if (request.szUser == nullptr || request.szPassword == nullptr) return nullptr;
    switch (request.authType) {
        case AUTH_LOGIN:
            return "LOGIN";
        case AUTH_PLAIN:
            return "PLAIN";
        case AUTH_XOAUTH2:
            return "XOAUTH2";
        default:
            return nullptr;
    }
}

int32_t Authenticate(const KIVOSMTP &request, Connection &connection) {
    // Without both texts no login is attempted and the dialogue goes on.
    if (request.szUser == nullptr || request.szPassword == nullptr) return 0;
    switch (request.authType) {
        case AUTH_LOGIN:
            return AuthLogin(request, connection);
        case AUTH_PLAIN:
            return AuthPlain(request, connection);
        case AUTH_XOAUTH2:
            return AuthXoauth2(request, connection);
        default:
            return 0;
    }
}

}  // namespace kivosmtp::detail
