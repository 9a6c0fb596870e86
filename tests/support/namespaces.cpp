/*
 * Moves the test process into fresh Linux namespaces and makes loopback usable there. Entering the
 * private network runs both steps once and keeps the outcome, so later callers get the same answer
 * without unsharing again.
 */
#include "support/namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivotest {
namespace {

bool WriteProcFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

std::string EnterNamespaces(int flags) {
    if (unshare(flags) == 0) return "";
    // Read before the new user namespace exists: inside it, until the maps are written, both calls
    // return the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied. A map line is
    // inside id, outside id, count: "0 1000 1" makes user 1000 root inside.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("user namespace id maps: ") + std::strerror(errno);
    return "";
}

std::string BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    // Saved because close may overwrite errno.
    const int error = errno;
    close(fd);
    return ok ? "" : std::string("loopback up: ") + std::strerror(error);
}

const std::string &EnterPrivateNetwork() {
    static const std::string failure = [] {
        std::string step = EnterNamespaces(CLONE_NEWNET);
        if (step.empty()) step = BringLoopbackUp();
        return step;
    }();
    return failure;
}

}  // namespace kivotest
