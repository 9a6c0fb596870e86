// The growing message text of the builder: the core service's text pointer
// and size slot, owned until the finished text is handed to the caller.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "kivocore.h"

namespace kivosmtp::detail {

// The most a growing text can hold: its size slot is a signed 32-bit number.
inline constexpr int64_t kMaxMessageLength = INT32_MAX;

// Logs and records a failed append; returns false for the caller to pass on.
bool ReportAppendFailure();

class MessageText {
public:
    MessageText() = default;
    MessageText(const MessageText &) = delete;
    MessageText &operator=(const MessageText &) = delete;
    ~MessageText() { std::free(text_); }

    // Appends a NUL-terminated piece; false when the core service refuses
    // (out of memory, or the text would outgrow its size slot).
    bool Append(const char *piece) { return KORELIBStrCat(&text_, &size_, piece) >= 0; }

    // The core service keeps the text's length in the size slot, so the
    // length and the last byte are known without rescanning the text.
    int64_t length() const { return text_ == nullptr ? 0 : size_; }
    bool EndsWithLineFeed() const { return length() > 0 && text_[size_ - 1] == '\n'; }

    char **text() { return &text_; }
    int32_t *size() { return &size_; }

    // Hands the text to the caller, who releases it with free.
    char *Release() { return std::exchange(text_, nullptr); }

private:
    char *text_ = nullptr;
    int32_t size_ = 0;
};

}  // namespace kivosmtp::detail
