// Owning handles for every C resource the library takes: one alias per type,
// with its release function as deleter, so no function needs cleanup code.
#pragma once

#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace kivosmtp::detail {

template <auto Release>
struct CallRelease {
    template <typename T>
    void operator()(T *p) const noexcept {
        if (p != nullptr) Release(p);
    }
};

// A heap block from malloc/realloc, released with free.
template <typename T = char>
using MallocPtr = std::unique_ptr<T, CallRelease<std::free>>;

using FilePtr = std::unique_ptr<FILE, CallRelease<std::fclose>>;
using AddrInfoPtr = std::unique_ptr<addrinfo, CallRelease<freeaddrinfo>>;

// OpenSSL objects, in the manner of folly's OpenSSLPtrTypes.h.
using SslCtxPtr = std::unique_ptr<SSL_CTX, CallRelease<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, CallRelease<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, CallRelease<BIO_free_all>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, CallRelease<BIO_meth_free>>;

// A file descriptor, closed when the owner goes away.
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

}  // namespace kivosmtp::detail
