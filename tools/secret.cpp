// Secrets for kivosmtp-send. They never come from argv, which every user of
// the machine can read, and are never echoed or logged by the command.
#include "secret.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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

// Runs an accounts file's password-command through the shell and keeps the
// first line it prints. The secret travels through a pipe only: never on an
// argument list or in the environment, where other users could read it.
std::string RunSecretCommand(const SecretSource &source) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CommandError(EX_OSERR, "cannot make a pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) throw CommandError(EX_OSERR, std::string("cannot start a process: ") + std::strerror(errno));
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", source.where.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    writeEnd.reset();
    std::string output = ReadAll(readEnd.get(), "the output of the password command");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string where = source.origin.empty() ? std::string() : source.origin + ": ";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        explicit_bzero(output.data(), output.size());
        throw CommandError(EX_CONFIG, where + "the command '" + source.where + "' failed (" +
                                          (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                             : std::string("killed by a signal")) +
                                          ")");
    }
    const auto newline = output.find('\n');
    std::string line = output.substr(0, newline);
    explicit_bzero(output.data(), output.size());
    DropLineEnd(line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw CommandError(EX_CONFIG, where + "the command '" + source.where + "' printed no secret");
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
