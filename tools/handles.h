// Owning handles for the C resources the command takes. The command is built
// on the installed public header alone, so it keeps its own small set rather
// than borrowing the library's internal ones.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "kivosmtp.h"

namespace kivosmtp::tool {

template <auto Release>
struct CallRelease {
    template <typename T>
    void operator()(T *p) const noexcept {
        if (p != nullptr) Release(p);
    }
};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

using AccountList = std::unique_ptr<EMAIL_ACCOUNT, CallRelease<KIVOSMTPFreeEmailAccount>>;

// A malloc'ed NUL-terminated copy, as the request record wants its texts.
inline char *HeapText(std::string_view text) {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The request record and everything it owns. The secret is wiped before the
// library frees it, so it does not linger in freed heap memory.
struct RequestRelease {
    void operator()(KIVOSMTP *request) const noexcept {
        if (request->szPassword != nullptr) {
            explicit_bzero(request->szPassword, std::strlen(request->szPassword));
        }
        KIVOSMTPFreeKIVOSMTP(request);
        delete request;
    }
};
using RequestPtr = std::unique_ptr<KIVOSMTP, RequestRelease>;

inline RequestPtr NewRequest() { return RequestPtr(new KIVOSMTP{}); }

}  // namespace kivosmtp::tool
