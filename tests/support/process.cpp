/*
 * Runs helper programs for the tests and supplies temporary files, descriptor counts and port
 * numbers. Spawn is the shared fork and exec step: PeerProcess keeps the child's stdout on a pipe
 * and reads its first line to learn the port, while RunCommand sends both output streams to a
 * temporary file and waits for the exit. A peer is reaped once, by a Wait call that sees it end or
 * by the destructor.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivotest {

std::string SourcePath(const std::string &relative) {
    return std::string(KIVOSMTP_SOURCE_DIR) + "/" + relative;
}

namespace {

pid_t Spawn(const std::vector<std::string> &argv, int stdoutFd, int stderrFd) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so the child can tell whether its parent died before the death signal
    // was armed; no signal would come for that.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A peer dies with the test: a test process that ends abruptly (a
        // sanitizer's halt_on_error, a crash) would otherwise leave its peers
        // running, holding the stderr that CTest reads to its time-out.
        // Peers are started from the test's main thread, whose end this
        // follows.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        // dup2 leaves close-on-exec off on the copies, so these survive the exec although the
        // originals don't.
        dup2(stdoutFd, 1);
        dup2(stderrFd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Peers must not inherit the test's descriptors (they would keep
        // sockets alive and spoil descriptor counts).
        closefrom(3);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds startTimeout) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = Spawn(argv, pipeFds[1], 2);
    // With the parent's write end closed, reads reach end of file once the child side has closed
    // its own.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (pid_ < 0) return;

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms, since a negative timeout would make poll wait forever once the deadline
        // has passed. A timeout or interrupted poll goes back to the deadline check.
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c;
        // One byte at a time, so nothing past the first line is consumed and ReadRest can still
        // return it.
        if (read(out_, &c, 1) != 1) break;
        if (c == '\n') {
            // "READY 2525" gives 2525, the text after the six-character prefix. Any other first
            // line leaves the port as it was.
            if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
            break;
        }
        line += c;
    }
}

int PeerProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0 || reaped_) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Blocks until every write end of the pipe is closed, so call it when the peer has ended or is
// about to.
std::string PeerProcess::ReadRest() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        if (Wait(std::chrono::seconds(3)) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

int RunCommand(const std::vector<std::string> &argv, std::string *output) {
    TempDir dir;
    // A file can't fill up like a pipe, so the command never stalls on output while this function
    // waits for it.
    const std::string outPath = dir.File("out");
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const pid_t pid = Spawn(argv, fd, fd);
    close(fd);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (output != nullptr) *output = ReadFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivotest.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real path only
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int OpenFdCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// Port 0 lets the kernel choose. The number isn't reserved after the close, so bind it soon.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace kivotest
