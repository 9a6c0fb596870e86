// A text that holds a secret (a password, a token, a line that carries one)
// for the length of one use, wiped before its memory is given back. Callers
// reserve the whole room first: a string that grows moves its bytes and
// leaves the old block behind unwiped.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace kivosmtp::detail {

class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { Wipe(); }
    // Wipes the whole room at once, as soon as the secret has served.
    void Wipe() {
        OPENSSL_cleanse(text_.data(), text_.capacity());
        text_.clear();
    }

    std::string &text() { return text_; }
    const std::string &text() const { return text_; }
    const char *c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }

private:
    std::string text_;
};

}  // namespace kivosmtp::detail
