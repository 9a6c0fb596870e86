// Secrets for kivosmtp-send. They never come from argv, which every user of
// the machine can read, and are never echoed or logged by the command.
#include "secret.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "handles.h"

namespace kivosmtp::tool {
namespace {

// Files and terminals end the secret with a line break that is not part of it.
void DropLineEnd(std::string &secret) {
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
}

// A secret is one line; a source that gives more than this is not giving
// one (a link to /dev/zero, `yes`), and what it gives is not held.
constexpr std::size_t kMaxSecretText = 64 * 1024;

std::string ReadAll(int fd, const std::string &what) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0 && out.size() + static_cast<std::size_t>(n) > kMaxSecretText) {
            explicit_bzero(buffer, sizeof buffer);
            explicit_bzero(out.data(), out.size());
            throw InputError(what + " holds more than 64 KiB; it must hold the secret alone, on one line");
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            explicit_bzero(buffer, sizeof buffer);
            throw InputError("cannot read " + what + ": " + std::strerror(errno));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    explicit_bzero(buffer, sizeof buffer);
    return out;
}

// The terminal state to put back should a signal end the command at the
// prompt; a destructor does not run then.
int gPromptFd = -1;
termios gPromptSaved{};
// Not SIGTSTP: a stopped prompt resumes reading, and must do so without echo.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

extern "C" void RestoreEchoAndRaise(int signal) {
    tcsetattr(gPromptFd, TCSAFLUSH, &gPromptSaved);  // async-signal-safe
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Restores the terminal's echo however the prompt ends, Ctrl-C included.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) throw UsageError("cannot switch off the terminal's echo");
        gPromptFd = fd_;
        gPromptSaved = saved_;
        struct sigaction restore {};
        restore.sa_handler = RestoreEchoAndRaise;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            sigaction(kPromptSignals[i], &restore, &previous_[i]);
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
            RestoreHandlers();
            throw UsageError("cannot switch off the terminal's echo");
        }
    }
    ~EchoOff() {
        tcsetattr(fd_, TCSAFLUSH, &saved_);
        RestoreHandlers();
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    void RestoreHandlers() {
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }

    int fd_;
    termios saved_{};
    struct sigaction previous_[std::size(kPromptSignals)]{};
};

std::string Prompt(const std::string &prompt) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
        throw UsageError(prompt +
                         " needed: no terminal to ask on, so give it with a -file or -env flag (see --help)");
    }
    // The echo goes off before the question appears: switching it discards
    // typed-ahead input, which must never be an answer already given.
    EchoOff quiet(tty.get());
    const std::string question = prompt + ": ";
    if (::write(tty.get(), question.data(), question.size()) < 0)
        throw UsageError("cannot write to the terminal");
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(tty.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

// The command's process group, killed (SIGKILL) however the reading ends
// unless the command was reaped after it. The group outlives the shell as
// long as a child of it does, so the kill also ends a background child that
// still holds the pipe; the shell is reaped only after the kill, so that its
// pid (the group's id) cannot be reused in between.
class CommandGroup {
public:
    explicit CommandGroup(pid_t child) : child_(child) {}
    ~CommandGroup() {
        if (child_ > 0) {
            ::kill(-child_, SIGKILL);
            Reap();
        }
    }
    CommandGroup(const CommandGroup &) = delete;
    CommandGroup &operator=(const CommandGroup &) = delete;

    // Whether the shell has ended (it is left a zombie, not reaped).
    bool Ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child_;
    }

    // Kills what is left of the group and reaps the shell; its wait status.
    int KillRestAndReap() {
        ::kill(-child_, SIGKILL);
        const int status = Reap();
        child_ = -1;
        return status;
    }

private:
    int Reap() const {
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    pid_t child_;
};

int MillisecondsLeft(const timespec &deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Runs an accounts file's password-command through the shell and keeps the
// first line it prints. The secret travels through a pipe only: never on an
// argument list or in the environment, where other users could read it. The
// command runs in a process group of its own and gets commandTimeout
// seconds; when the shell ends, whatever it left running is killed, so a
// background child holding the pipe open cannot keep the send waiting.
std::string RunSecretCommand(const SecretSource &source) {
    const std::string where = source.origin.empty() ? std::string() : source.origin + ": ";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CommandError(EX_OSERR, "cannot make a pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0)
        throw CommandError(EX_OSERR, std::string("cannot start a process: ") + std::strerror(errno));
    if (child == 0) {
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", source.where.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);  // as the child does: whichever runs first, the group exists before any kill
    CommandGroup group(child);
    writeEnd.reset();

    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += source.commandTimeout;
    std::string output;
    const auto fail = [&](const std::string &what) {
        explicit_bzero(output.data(), output.size());
        throw CommandError(EX_CONFIG, where + "the command '" + source.where + "' " + what);
    };
    char buffer[4096];
    bool shellEnded = false;
    int status = 0;
    for (;;) {
        if (!shellEnded && group.Ended()) {
            // The rest of the group goes; what the shell printed is in the pipe.
            shellEnded = true;
            status = group.KillRestAndReap();
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0) {
            explicit_bzero(buffer, sizeof buffer);
            fail("did not finish within " + std::to_string(source.commandTimeout) +
                 " s; it was killed (raise command-timeout, or mend the command)");
        }
        // Short waits until the shell is seen to end; then the pipe alone.
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, shellEnded ? left : std::min(left, 20));
        if (polled < 0 && errno != EINTR) fail(std::string("could not be read: ") + std::strerror(errno));
        if (polled <= 0) continue;
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            explicit_bzero(buffer, sizeof buffer);
            fail(std::string("could not be read: ") + std::strerror(errno));
        }
        if (output.size() + static_cast<std::size_t>(n) > kMaxSecretText) {
            explicit_bzero(buffer, sizeof buffer);
            fail("printed more than 64 KiB; it must print the secret alone, on one line");
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    explicit_bzero(buffer, sizeof buffer);
    if (!shellEnded) status = group.KillRestAndReap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("failed (" +
             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : std::string("killed by a signal")) +
             ")");
    }
    const auto newline = output.find('\n');
    std::string line = output.substr(0, newline);
    explicit_bzero(output.data(), output.size());
    DropLineEnd(line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty())
        throw CommandError(EX_CONFIG, where + "the command '" + source.where + "' printed no secret");
    return line;
}

}  // namespace

std::string ReadSecret(const std::optional<SecretSource> &source, const std::string &prompt) {
    std::string secret;
    if (!source || source->from == SecretSource::From::Prompt) {
        secret = Prompt(prompt);
    } else if (source->from == SecretSource::From::Env) {
        const char *value = std::getenv(source->where.c_str());
        if (value == nullptr) throw UsageError("environment variable " + source->where + " is not set");
        secret = value;
    } else if (source->from == SecretSource::From::Value) {
        secret = source->where;
    } else if (source->from == SecretSource::From::Command) {
        secret = RunSecretCommand(*source);
    } else {
        UniqueFd file(::open(source->where.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) throw InputError("cannot open " + source->where + ": " + std::strerror(errno));
        secret = ReadAll(file.get(), source->where);
        DropLineEnd(secret);
    }
    if (secret.empty()) throw UsageError(prompt + " is empty");
    return secret;
}

}  // namespace kivosmtp::tool
