// The name the client announces in EHLO/HELO (RFC 5321 section 4.1.1.1):
// the system's host name when it is a plausible dotted name, otherwise a
// fixed fallback, so that a misconfigured host never sends an empty or
// garbled greeting argument.
#include <arpa/inet.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "detail/driver.h"
#include "detail/log.h"

namespace kivosmtp::detail {
namespace {

// Dot-separated labels that begin with a letter and end with a letter or a
// digit. Inside the brackets the backslash is an ordinary member under POSIX
// rules, so a backslash passes wherever a hyphen does.
constexpr char kHostNamePattern[] =
    "^(([a-zA-Z]|[a-zA-Z][a-zA-Z0-9\\-]*[a-zA-Z0-9])\\.)*([A-Za-z]|[A-Za-z][A-Za-z0-9\\-]*[A-Za-z0-9])$";
static_assert(sizeof(kHostNamePattern) - 1 == 95);

constexpr std::size_t kHostNameBufferSize = 1024;
constexpr std::size_t kMaxHostNameLength = kFqdnSize - 1;

bool gUseTestHostName = false;
std::string gTestHostName;

// The pattern, compiled once for the process (every send checks the host
// name, and compiling it cost a few hundred allocations a time). glibc's
// regexec takes the compiled pattern's own lock, so threads may share it.
struct CompiledPattern {
    regex_t regex{};
    int result = 0;  // regcomp's; 0 when compiled
    CompiledPattern() : result(regcomp(&regex, kHostNamePattern, REG_EXTENDED)) {}
    CompiledPattern(const CompiledPattern &) = delete;
    CompiledPattern &operator=(const CompiledPattern &) = delete;
    ~CompiledPattern() {
        if (result == 0) regfree(&regex);
    }
};

const CompiledPattern &HostNamePattern() {
    static const CompiledPattern pattern;
    return pattern;
}

// Reads the host name into the cleared buffer; false when there is none.
bool ReadHostName(char (&name)[kHostNameBufferSize]) {
    std::memset(name, 0, sizeof name);
    if (gUseTestHostName) {
        gTestHostName.copy(name, sizeof name - 1);
    } else if (gethostname(name, sizeof name - 1) != 0) {
        // The last byte stays NUL even when the name was cut.
        return false;
    }
    return name[0] != '\0';
}

bool IsValidHostName(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length > kMaxHostNameLength) {
        LogDebug("Hostname [%s] has invalid length %zu", name, length);
        return false;
    }
    const CompiledPattern &pattern = HostNamePattern();
    if (pattern.result != 0) {
        char reason[100] = {};
        regerror(pattern.result, &pattern.regex, reason, sizeof reason);
        LogError("Failed to compile regex [%s]\nError:[%s]", kHostNamePattern, reason);
        return false;
    }
    regmatch_t match[1] = {};
    if (regexec(&pattern.regex, name, 1, match, 0) != 0) {
        LogDebug("Hostname [%s] is invalid format", name);
        return false;
    }
    LogDebug("Match hostname \"%.*s\" is found at position %d to %d.\n",
             static_cast<int>(match[0].rm_eo - match[0].rm_so), name + match[0].rm_so,
             static_cast<int>(match[0].rm_so), static_cast<int>(match[0].rm_eo - 1));
    return true;
}

}  // namespace

void ChooseAnnouncedName(char (&fqdn)[kFqdnSize]) {
    char name[kHostNameBufferSize];
    const char *chosen = kFallbackHostName;
    if (ReadHostName(name) && IsValidHostName(name)) chosen = name;
    // A chosen name has at most 64 characters; the bound only keeps the copy
    // inside the buffer whatever happens.
    const std::size_t length = std::min(std::strlen(chosen), sizeof fqdn - 1);
    std::memset(fqdn, 0, sizeof fqdn);
    std::memcpy(fqdn, chosen, length);
}

bool IsAnnounceableName(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    const std::size_t length = std::strlen(name);
    // RFC 5321 4.1.3: "[192.0.2.1]" or "[IPv6:2001:db8::1]".
    if (name[0] == '[') {
        if (length < 3 || name[length - 1] != ']') return false;
        std::string inner(name + 1, length - 2);
        unsigned char address[16];
        if (inner.rfind("IPv6:", 0) == 0) return ::inet_pton(AF_INET6, inner.c_str() + 5, address) == 1;
        return ::inet_pton(AF_INET, inner.c_str(), address) == 1;
    }
    return IsValidHostName(name);
}

void SetHostNameForTesting(const char *name) {
    gUseTestHostName = name != nullptr;
    gTestHostName = name != nullptr ? name : "";
}

}  // namespace kivosmtp::detail
