// The TCP connector against loopback listeners: resolution failures, refused
// and silent addresses, the time-outs left on the socket, high descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "detail/last_error.h"
#include "detail/raii.h"
#include "kivosmtp.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/transport_settings.h"

namespace {

using namespace std::chrono_literals;
using kivosmtp::detail::gszLastError;
using kivosmtp::detail::UniqueFd;

// A loopback listener on `address` ("127.0.0.1" or "::1"), port 0 = any.
UniqueFd Listen(const std::string &address, int port = 0, int backlog = 16) {
    // Only an IPv6 literal contains a colon, so this picks the family for the socket and for the
    // address structure filled below.
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Large enough for either family and zeroed, so fields not set below, such as the IPv6 scope,
    // stay 0.
    sockaddr_storage storage{};
    socklen_t size;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    // With port 0 the kernel picks a free port during bind, and PortOf reads it back later. On
    // failure the socket closes as `fd` goes out of scope and the caller gets an empty UniqueFd to
    // test.
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), size) != 0 || listen(fd.get(), backlog) != 0)
        return UniqueFd();
    return fd;
}

// Returns the port in host byte order. The family is read from the filled-in structure, so one
// helper serves both IPv4 and IPv6 listeners.
int PortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

// Reads SO_SNDTIMEO or SO_RCVTIMEO in milliseconds: 30 s and 0 µs give 30 * 1000 + 0 = 30000. A
// failed query gives -1, which no expected value equals.
long TimeoutMs(int fd, int option) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &size) != 0) return -1;
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

// If fcntl fails it returns -1, which has every bit set, so a bad descriptor is reported as not
// blocking.
bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A listener whose accept queue is full: further connection attempts get no
// answer and stay pending, as with a host that drops packets.
struct SilentListener {
    // Backlog 0 keeps the accept queue as short as possible, so a few connections fill it. Nothing
    // here ever accepts, so it stays full. Declared before `fillers` because the constructor needs
    // its port.
    UniqueFd listener = Listen("127.0.0.1", 0, 0);
    std::vector<UniqueFd> fillers;
    SilentListener() {
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since a connect that finds the queue full would otherwise hang the
            // constructor. The result of connect is ignored for the same reason: these attempts
            // are expected to be still in progress.
            UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(PortOf(listener.get())));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
            // Keeps the sockets open as long as the struct lives, so the attempts are not
            // abandoned while a test runs.
            fillers.push_back(std::move(c));
        }
        usleep(100000);  // let the queue fill
    }
    int port() const { return PortOf(listener.get()); }
};

TEST(Connect, LoopbackConnectionIsBlockingWithTheFirstTimeouts) {
    UniqueFd listener = Listen("127.0.0.1");
    ASSERT_TRUE(listener);
    kivotest::LogCapture log;
    const UniqueFd fd(KIVOSMTPConnect("127.0.0.1", PortOf(listener.get())));
    ASSERT_TRUE(fd) << gszLastError;
    EXPECT_TRUE(IsBlocking(fd.get()));
    // 30000 ms is the value when the first address tried accepts; TwoAddresses covers the shorter
    // one left after a failed try.
    EXPECT_EQ(TimeoutMs(fd.get(), SO_SNDTIMEO), 30000);
    EXPECT_EQ(TimeoutMs(fd.get(), SO_RCVTIMEO), 30000);
    EXPECT_TRUE(log.lines().empty()) << log.Dump();
    // The descriptor is a live connection to the listener.
    const UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(write(fd.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(accepted.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

// Runs `body` in a child process that sees `hosts` as /etc/hosts and looks
// names up in that file alone, never in DNS (a private mount namespace).
// Returns what the child wrote on its pipe, or "SKIP ..." when namespaces
// cannot be made here.
std::string WithPrivateHosts(const std::string &hosts, const std::function<std::string()> &body) {
    kivotest::TempDir dir;
    const std::string hostsFile = dir.File("hosts");
    kivotest::WriteFile(hostsFile, hosts);
    const std::string nsswitchFile = dir.File("nsswitch.conf");
    kivotest::WriteFile(nsswitchFile, "hosts: files\n");
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "FAIL pipe";
    // The fork comes before unshare, so the new mounts belong to the child alone and the test
    // process keeps its own view of /etc.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string out;
        // A mount namespace alone needs privilege. Without it, the second call adds a user
        // namespace, in which the process gains the right to mount.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            // Making the whole tree private has to come first: on a shared root, the bind mounts
            // after it could propagate back to the parent's namespace.
            out = std::string("SKIP no mount namespace: ") + strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                   mount(nsswitchFile.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
            out = std::string("SKIP no private /etc/hosts: ") + strerror(errno);
        } else {
            // Results travel as text because a gtest assertion failing in the child would mark
            // only the child's copy of the test state.
            out = body();
        }
        (void)!write(pipeFds[1], out.data(), out.size());
        // Skips destructors and exit handlers, so the child does not clean up objects it shares
        // with the parent by copy, such as `dir`.
        _exit(0);
    }
    // The read loop ends only when every write end is closed; with this one left open it would
    // wait forever after the child exits.
    close(pipeFds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Waiting after the pipe is drained avoids a deadlock: a child blocked on a full pipe could
    // not exit. It also keeps `dir` alive until the child is done with the mounted files.
    waitpid(pid, &status, 0);
    return out;
}

TEST(Connect, UnresolvableHostSetsTheTextAndLogsNothing) {
    // RFC 6761: names under .invalid never resolve. Inside the private
    // namespace the lookup stays off the network; without one it may ask DNS.
    const auto attempt = [] {
        kivotest::LogCapture log;
        // Counted after the log capture is set up, so descriptors it may hold do not enter the
        // difference.
        const int fdsBefore = kivotest::OpenFdCount();
        const int32_t fd = KIVOSMTPConnect("no-such-host.invalid", 25);
        return std::to_string(fd) + " [" + gszLastError + "] logged " + std::to_string(log.lines().size()) +
               " fds " + std::to_string(kivotest::OpenFdCount() - fdsBefore);
    };
    std::string result = WithPrivateHosts("127.0.0.1 localhost\n", attempt);
    // rfind with position 0 is a starts-with test. The same lambda then runs directly in this
    // process.
    if (result.rfind("SKIP", 0) == 0) result = attempt();
    EXPECT_EQ(result, "-1 [Failed to resolve host address.] logged 0 fds 0");
}

TEST(Connect, MissingHostOrPortOutOfRangeIsABadParameter) {
    // A listener that a port taken modulo 65536 would reach.
    const UniqueFd listener = Listen("127.0.0.1");
    ASSERT_TRUE(listener);
    // If the listener has port 40000, this is 105536, which cut to 16 bits is 40000 again. A
    // connector that only casts would therefore connect instead of refusing.
    const int wrapped = PortOf(listener.get()) + 65536;
    const struct {
        const char *label;
        const char *host;
        int32_t port;
    } rows[] = {{"no host", nullptr, 25},
                {"port beyond 16 bits", "127.0.0.1", wrapped},
                {"negative port", "127.0.0.1", -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        kivotest::LogCapture log;
        const int fdsBefore = kivotest::OpenFdCount();
        EXPECT_EQ(KIVOSMTPConnect(row.host, row.port), -1);
        EXPECT_STREQ(gszLastError, "Failed to resolve host address.");
        // Comparing the whole vector demands exactly one error line, not just the presence of this
        // text.
        EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"socket (112) Bad parameter."});
        EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
    }
    // Nothing reached the listener.
    pollfd p{listener.get(), POLLIN, 0};
    // A zero time-out only looks at the current state; a connection made through the truncated
    // port would already be queued and make this 1.
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(Connect, RefusedPortNamesTheCallAndTheSystemReason) {
    const int port = kivotest::FreePort();
    kivotest::LogCapture log;
    const int fdsBefore = kivotest::OpenFdCount();
    EXPECT_EQ(KIVOSMTPConnect("127.0.0.1", port), -1);
    // The two channels differ: the last-error text carries host and port, while the log line
    // carries the system's reason. strerror supplies that reason so the check follows the C
    // library's wording.
    EXPECT_EQ(std::string(gszLastError), "Failed to connect to 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"socket (137) Failed to create socket. (" +
                                                        std::string(strerror(ECONNREFUSED)) + ")"});
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
}

TEST(Connect, SilentAddressTimesOut) {
    SilentListener silent;
    ASSERT_TRUE(silent.listener);
    kivotest::ScopedTransportSettings limits;
    // With a single address the first value applies: the wait must reach about 300 ms, not 100.
    limits.SetConnectTimeouts(300ms, 100ms);
    kivotest::LogCapture log;
    const int fdsBefore = kivotest::OpenFdCount();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KIVOSMTPConnect("127.0.0.1", silent.port()), -1);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 10 ms of slack for timer rounding. The upper one is generous for slow
    // machines, yet far below the 30 s default.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(log.At(LOG_ERR), std::vector<std::string>{"socket (137) Failed to create socket. (" +
                                                        std::string(strerror(ETIMEDOUT)) + ")"});
    EXPECT_EQ(kivotest::OpenFdCount(), fdsBefore);
}

// A descriptor number beyond what a select set holds must connect (and time
// out) like any other.
TEST(Connect, DescriptorAbove1024Works) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200";
    rlimit raised = saved;
    // Raises only the soft limit, and never lowers it: 1024 becomes 1200, while 4096 stays.
    raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    // Both listeners are made before the numbers are used up, so only the connector's sockets need
    // high ones.
    UniqueFd listener = Listen("127.0.0.1");
    SilentListener silent;
    // Take every free number below 1100, so the connector's socket gets a
    // higher one.
    std::vector<UniqueFd> fillers;
    // open returns the lowest free number, so once one reaches 1100 everything below is taken. The
    // limit of at least 1200 leaves room above for the connector.
    while (true) {
        UniqueFd filler(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(filler);
        // Read before the move, after which `filler` no longer owns the descriptor.
        const bool enough = filler.get() >= 1100;
        fillers.push_back(std::move(filler));
        if (enough) break;
    }

    const UniqueFd fd(KIVOSMTPConnect("127.0.0.1", PortOf(listener.get())));
    EXPECT_GT(fd.get(), 1024) << gszLastError;
    EXPECT_TRUE(IsBlocking(fd.get()));

    // Set only now, so the successful connection above ran with the default limits and only the
    // silent one is cut short.
    kivotest::ScopedTransportSettings limits;
    limits.SetConnectTimeouts(200ms, 100ms);
    kivotest::LogCapture log;
    EXPECT_EQ(KIVOSMTPConnect("127.0.0.1", silent.port()), -1);
    EXPECT_TRUE(log.AnyContains(strerror(ETIMEDOUT))) << log.Dump();

    fillers.clear();
    // The limit is process-wide, so a raised value would otherwise carry over to later tests in
    // the same run.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The families a name resolves to, in the resolver's order.
std::vector<std::string> ResolvedAddresses(const char *name) {
    addrinfo hints{};
    // Without a socket type the resolver may list each address once per type, and the count of two
    // expected below would not hold. The family stays unspecified, so both IPv4 and IPv6 are
    // returned.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(name, "25", &hints, &found) != 0) return out;
    // Only the family is looked at, and the loopback literal is put in its place. That holds
    // because the private hosts file maps the name to just these two addresses.
    for (addrinfo *a = found; a != nullptr; a = a->ai_next)
        out.push_back(a->ai_family == AF_INET6 ? "::1" : "127.0.0.1");
    freeaddrinfo(found);
    return out;
}

// `listening` indexes the resolver's order, not a fixed family: 0 means the first try succeeds, 1
// means it is refused and the second succeeds.
struct TwoAddressCase {
    const char *label;
    int listening;  // which resolved address (0 or 1) has a listener
    long timeoutMs;
};

// gtest finds this overload by argument lookup and prints the label instead of the raw bytes of
// the struct.
void PrintTo(const TwoAddressCase &c, std::ostream *out) { *out << c.label; }

class TwoAddresses : public testing::TestWithParam<TwoAddressCase> {};

// "two.test" resolves to ::1 and 127.0.0.1; only one of them listens.
TEST_P(TwoAddresses, TimeoutsFollowTheFailedTries) {
    const TwoAddressCase &c = GetParam();
    const std::string result = WithPrivateHosts("::1 two.test\n127.0.0.1 two.test\n", [&] {
        const std::vector<std::string> order = ResolvedAddresses("two.test");
        if (order.size() != 2)
            return std::string("FAIL two.test resolved to ") + std::to_string(order.size());
        // Binding one specific address leaves the same port on the other without a listener, so a
        // try there is refused at once.
        const UniqueFd listener = Listen(order[c.listening]);
        if (!listener) return std::string("SKIP cannot listen on ") + order[c.listening];
        const int fdsBefore = kivotest::OpenFdCount();
        const UniqueFd fd(KIVOSMTPConnect("two.test", PortOf(listener.get())));
        if (!fd) return std::string("FAIL connect: ") + gszLastError;
        // The socket of a failed try is closed; only the returned one is new.
        return "OK " + std::to_string(TimeoutMs(fd.get(), SO_SNDTIMEO)) + " " +
               std::to_string(TimeoutMs(fd.get(), SO_RCVTIMEO)) + " " +
               (IsBlocking(fd.get()) ? "blocking" : "non-blocking") + " new fds " +
               std::to_string(kivotest::OpenFdCount() - fdsBefore);
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    const std::string t = std::to_string(c.timeoutMs);
    // For the refused-first row this reads "OK 10000 10000 blocking new fds 1", so one string
    // checks both time-outs, the mode and the descriptor count.
    EXPECT_EQ(result, "OK " + t + " " + t + " blocking new fds 1");
}

INSTANTIATE_TEST_SUITE_P(Connect, TwoAddresses,
                         testing::Values(TwoAddressCase{"FirstRefusesSecondAccepts", 1, 10000},
                                         TwoAddressCase{"FirstAccepts", 0, 30000}),
                         [](const testing::TestParamInfo<TwoAddressCase> &info) {
                             // The label becomes the end of the test's name, so labels must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

}  // namespace
