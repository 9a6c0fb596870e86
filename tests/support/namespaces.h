// Private Linux namespaces for tests that need what a shared machine cannot
// give them safely: a fixed port (465, 25, 443) that another suite or program
// may hold, or a changed /etc/hosts. Root enters them directly; another user
// through a user namespace of its own, where available.
#pragma once

#include <string>

namespace kivotest {

// Moves the calling process into new namespaces (`flags`: CLONE_NEWNET,
// CLONE_NEWNS, ...), mapping the caller to root in a new user namespace when
// it is not privileged. Call while the process has a single thread. Returns
// "" on success, else the step that failed.
std::string EnterNamespaces(int flags);

// Sets the loopback interface of the current network namespace up. Returns
// "" on success, else the step that failed.
std::string BringLoopbackUp();

// Enters a network namespace of its own once per process, with loopback up,
// so that fixed ports are free and nothing bound there reaches the host.
// Children started afterwards (the test peers) share it. Returns "" when the
// process is in its private network, else why it could not enter one.
const std::string &EnterPrivateNetwork();

}  // namespace kivotest

#include <gtest/gtest.h>

namespace kivotest {

// Registered by suites that bind fixed ports: enters the private network
// before the first test runs, while the process has a single thread.
class PrivateNetworkEnvironment : public testing::Environment {
public:
    void SetUp() override { EnterPrivateNetwork(); }
};

// Skips the calling test when the process is not in its private network: a
// fixed port of the host may be held by another program, and binding it
// there would make the outcome depend on what else runs.
#define KIVOTEST_REQUIRE_PRIVATE_NETWORK()                                                          \
    do {                                                                                            \
        if (const std::string &why = ::kivotest::EnterPrivateNetwork(); !why.empty())               \
            GTEST_SKIP() << "needs a private network namespace for its fixed port (" << why << ")"; \
    } while (false)

}  // namespace kivotest
