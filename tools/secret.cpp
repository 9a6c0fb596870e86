// Secrets for kivosmtp-send. They never come from argv, which every user of
// the machine can read, and are never echoed or logged by the command.
#include "secret.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "handles.h"

namespace kivosmtp::tool {
namespace {

// Files and terminals end the secret with a line break that is not part of it.
void DropLineEnd(std::string &secret) {
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
}

std::string ReadAll(int fd, const std::string &what) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            explicit_bzero(buffer, sizeof buffer);
            throw UsageError("cannot read " + what + ": " + std::strerror(errno));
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

}  // namespace

std::string ReadSecret(const std::optional<SecretSource> &source, const std::string &prompt) {
    std::string secret;
    if (!source || source->from == SecretSource::From::Prompt) {
        secret = Prompt(prompt);
    } else if (source->from == SecretSource::From::Env) {
        const char *value = std::getenv(source->where.c_str());
        if (value == nullptr) throw UsageError("environment variable " + source->where + " is not set");
        secret = value;
    } else {
        UniqueFd file(::open(source->where.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) throw UsageError("cannot open " + source->where + ": " + std::strerror(errno));
        secret = ReadAll(file.get(), source->where);
        DropLineEnd(secret);
    }
    if (secret.empty()) throw UsageError(prompt + " is empty");
    return secret;
}

}  // namespace kivosmtp::tool
