// Test helpers around processes, files and descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kivotest {

// Absolute path of a file in the source tree ("tests/peers/x.py").
std::string SourcePath(const std::string &relative);

// A peer started for a test, usually `/usr/bin/python3 script args...`.
// The peer announces itself by printing one line "READY <port>" on stdout;
// the constructor waits for it. The destructor stops the peer (SIGTERM, then
// SIGKILL) and reaps it.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds startTimeout = std::chrono::seconds(20));
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Waits for the peer to exit on its own; returns its exit status, or -1
    // when it has not exited within the timeout.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The rest of what the peer wrote on stdout after its READY line, read
    // until it closes stdout (call after it has exited or closed).
    std::string ReadRest();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = -1;
    bool reaped_ = false;
};

// Runs a command to completion; returns its exit status (or -1) and fills
// `output` with its stdout and stderr.
int RunCommand(const std::vector<std::string> &argv, std::string *output = nullptr);

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);

// Number of descriptors open in this process.
int OpenFdCount();

// An ephemeral loopback TCP port that was free a moment ago.
int FreePort();

}  // namespace kivotest
