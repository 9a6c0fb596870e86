// Sends while the host process takes signals: a timer storm (SIGALRM every
// millisecond, with and without SA_RESTART), a SIGCHLD storm, and a single
// alarm while the connect waits on a server whose backlog is full. Every
// blocking step (connect, handshake, reads, writes) goes on after an
// interruption, so each send delivers to the real peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "detail/raii.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/test_ca.h"

namespace {

using kivosmtp::detail::UniqueFd;
using namespace std::chrono_literals;

// Shared by the handler and the test body. The handler does just one atomic add, because it can
// run in the middle of any library call, where locking or allocating could deadlock. Relaxed order
// is enough, as no other data is published through the count.
std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals.fetch_add(1, std::memory_order_relaxed); }

enum class Storm { Alarm, AlarmRestart, Child, AlarmOnceDuringConnect };
enum class Route { ImplicitTls, StartTls };

struct SignalCase {
    const char *label;
    Storm storm;
    Route route;
    std::size_t bodyBytes;  // a large body keeps the data writes busy
    int sends;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.label; }

// The signal source of a case, running from construction to destruction.
// SIGALRM comes from setitimer; SIGCHLD from a POSIX timer (nothing else
// can send it every millisecond without children to reap).
class SignalStorm {
public:
    // The handler goes in before the timer is armed: the default action of SIGALRM ends the
    // process, and SIGCHLD is ignored by default and so would interrupt nothing.
    SignalStorm(Storm storm) : signal_(storm == Storm::Child ? SIGCHLD : SIGALRM) {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        // Without SA_RESTART an interrupted blocking call fails with EINTR. With it the kernel
        // resumes calls such as read by itself, yet poll still returns EINTR, so the two settings
        // exercise different paths.
        action.sa_flags = storm == Storm::AlarmRestart ? SA_RESTART : 0;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &previous_);
        if (storm == Storm::Child) {
            sigevent event{};
            // The signal is directed at the process, not at one thread, so any thread that doesn't
            // block it may run the handler.
            event.sigev_notify = SIGEV_SIGNAL;
            event.sigev_signo = SIGCHLD;
            ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
            // The interval comes first, then the first expiry, both 1,000,000 ns or 1 ms. A zero
            // first expiry would leave the timer disarmed.
            const itimerspec every{{0, 1000000}, {0, 1000000}};
            ok_ = ok_ && timer_settime(timer_, 0, &every, nullptr) == 0;
            posix_ = true;
        } else {
            itimerval every{};
            // The interval stays zero here, which makes the timer fire a single time.
            if (storm == Storm::AlarmOnceDuringConnect) {
                every.it_value.tv_usec = 300000;  // once, 0.3 s into the connect
            } else {
                every.it_interval.tv_usec = 1000;
                every.it_value.tv_usec = 1000;
            }
            ok_ = setitimer(ITIMER_REAL, &every, nullptr) == 0;
        }
    }
    // The source is stopped before the old action is restored; in the other order a late SIGALRM
    // could meet the default action and kill the test run.
    ~SignalStorm() {
        if (posix_) {
            timer_delete(timer_);
        } else {
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
        }
        sigaction(signal_, &previous_, nullptr);
    }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;
    bool ok() const { return ok_; }

private:
    int signal_;
    struct sigaction previous_ {};
    timer_t timer_{};
    bool posix_ = false;
    bool ok_ = false;
};

// A listener whose accept queue is full: a connect to it waits for the
// SYN to be retried. After `delay` a relay thread (with every signal
// blocked, so the storm hits the sending thread) empties the queue, takes
// the client's connection and relays it to `target`.
class FullBacklogRelay {
public:
    // Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. A
    // failed setup returns early with port() still 0 and no thread started.
    FullBacklogRelay(int target, std::chrono::milliseconds delay) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Fill the queue: with backlog 0 the kernel queues one connection.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, since a connect that finds the queue full would otherwise hold up the
            // constructor.
            UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
            // The fillers stay open for the relay's lifetime, so their connections keep their
            // place ahead of the client, and Run uses their number to tell them from it.
            fillers_.push_back(std::move(filler));
        }
        // Gives the fillers' connects a head start on the client's.
        std::this_thread::sleep_for(100ms);
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits its creator's signal mask, so the block has to be in place before
        // the thread starts. Blocking inside Run would leave a short gap in which the relay could
        // take the signal. The caller's mask is put back right after.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        relay_ = std::thread([this, target, delay] { Run(target, delay); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // The join must come before the members go away, because Run uses them through this;
    // destroying a joinable std::thread would also terminate the process.
    ~FullBacklogRelay() {
        stop_ = true;
        if (relay_.joinable()) relay_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void Run(int target, std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        // One deadline covers both loops, counted from the end of the delay, so a send that never
        // arrives cannot keep the thread alive for good.
        const auto until = std::chrono::steady_clock::now() + 30s;
        UniqueFd client;
        // The fillers come first; the connection that talks is the client.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            // Waits in 100 ms slices instead of blocking in accept, so that stop_ and the deadline
            // are looked at regularly.
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            UniqueFd next(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!next) continue;
            ++accepted_;
            // With two fillers, connections 1 and 2 are dropped at the end of their pass and
            // number 3 becomes the client.
            if (accepted_ > static_cast<int>(fillers_.size())) {
                client = std::move(next);
                break;
            }
        }
        if (!client) return;
        UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(target));
        if (::connect(server.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return;
        char buffer[65536];
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors also lead to the read, which then returns 0 or less and ends
                // the relay.
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0) return;
                const int other = i == 0 ? server.get() : client.get();
                // These sockets are blocking, so send normally takes the whole chunk; a short
                // count is treated as a failure. MSG_NOSIGNAL turns a closed peer into an error
                // return instead of SIGPIPE.
                if (::send(other, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    UniqueFd listener_;
    std::vector<UniqueFd> fillers_;
    std::thread relay_;
    // Atomic because the test thread and the relay thread both touch it, as they do accepted_.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    int port_ = 0;
};

class SignalDuringSend : public drivertest::SendTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringSend, Delivers) {
    const SignalCase &c = GetParam();
    const kivotest::TestCa &ca = kivotest::TestCa::Get();
    drivertest::ServerOptions serverOptions;
    serverOptions.implicitTls = c.route == Route::ImplicitTls;
    serverOptions.starttls = c.route == Route::StartTls;
    drivertest::SmtpServer server(serverOptions);
    ASSERT_TRUE(server.ready());
    // A size of 0 selects the short text. Otherwise 71-byte lines are added until the size is
    // reached: 8 << 20 (8,388,608) gives 118,150 lines, or 8,388,650 bytes.
    const std::string body = c.bodyBytes == 0 ? std::string("Hello.\n") : [&] {
        std::string text;
        while (text.size() < c.bodyBytes) text += std::string(70, 'x') + "\n";
        return text;
    }();

    for (int i = 0; i < c.sends; ++i) {
        SCOPED_TRACE("send " + std::to_string(i + 1));
        std::unique_ptr<FullBacklogRelay> relay;
        if (c.storm == Storm::AlarmOnceDuringConnect) {
            // The 600 ms delay outlasts the 300 ms alarm, so the signal lands while the connect is
            // still waiting.
            relay = std::make_unique<FullBacklogRelay>(server.port(), 600ms);
            ASSERT_GT(relay->port(), 0);
        }
        drivertest::Request request;
        drivertest::FillSimple(request, relay != nullptr ? relay->port() : server.port());
        request.Set(request->szServer, "localhost");
        request.Set(request->szBody, body.c_str());
        KIVOSMTP_OPTIONS options{};
        options.size = sizeof options;
        options.tlsMode = c.route == Route::ImplicitTls ? KIVOSMTP_TLS_IMPLICIT : KIVOSMTP_TLS_STARTTLS;
        options.caFile = ca.caCert.c_str();
        options.connectTimeoutMs = 20000;
        options.replyTimeoutMs = 20000;
        KIVOSMTP_RESULT result{};
        result.size = sizeof result;
        gSignals = 0;
        int32_t sent = -1;
        {
            // The inner block ends the storm as soon as the send returns, so the count is final
            // and the checks below run undisturbed.
            SignalStorm storm(c.storm);
            ASSERT_TRUE(storm.ok());
            sent = KIVOSMTPSendEmailEx(request.get(), &options, &result, nullptr);
        }
        EXPECT_EQ(sent, 0) << result.text;
        EXPECT_GT(gSignals.load(), 0);  // the storm did hit the send
        // Freed only after the expectation above has read result.text.
        KIVOSMTPFreeResult(&result);
        if (relay != nullptr) {
            // Two fillers plus the client; a lower count means the send did not come through the
            // relay.
            EXPECT_EQ(relay->accepted(), 3);
        }
    }
    const auto messages = server.Messages();
    // An exact match, so a message delivered twice after an interruption fails as surely as a lost
    // one.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.sends));
    for (const auto &message : messages) {
        EXPECT_TRUE(message.tls);
        EXPECT_GE(message.data.size(), body.size());
    }
}

// The labels become part of the test names, so each must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Storms, SignalDuringSend,
    testing::Values(SignalCase{"AlarmEveryMillisecondImplicitTls", Storm::Alarm, Route::ImplicitTls, 0, 5},
                    SignalCase{"AlarmWithRestartImplicitTls", Storm::AlarmRestart, Route::ImplicitTls, 0, 5},
                    SignalCase{"AlarmEveryMillisecondStartTls", Storm::Alarm, Route::StartTls, 0, 5},
                    SignalCase{"ChildEveryMillisecondStartTls", Storm::Child, Route::StartTls, 0, 5},
                    SignalCase{"AlarmDuringLargeData", Storm::Alarm, Route::ImplicitTls, 8 << 20, 1},
                    SignalCase{"AlarmDuringConnect", Storm::AlarmOnceDuringConnect, Route::ImplicitTls, 0,
                               1}),
    [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.label); });

}  // namespace
