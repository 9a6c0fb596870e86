/*
 * Runs a shell script on the first request to make the test certificates, then serves their paths
 * from a function-local static.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/process.h"

namespace kivotest {
namespace {

class CaHolder {
public:
    CaHolder() {
        std::string out;
        const int rc =
            RunCommand({"/bin/bash", SourcePath("tests/peers/make_test_ca.sh"), dir_.path()}, &out);
        // Throwing leaves the static in Get uninitialized, so the next call to Get runs the script
        // again in a new directory.
        if (rc != 0) throw std::runtime_error("make_test_ca.sh failed: " + out);
        const std::string d = dir_.path() + "/";
        ca_ = {dir_.path(),         d + "ca.pem",        d + "server.pem",    d + "server.key",
               d + "wrongname.pem", d + "wrongname.key", d + "untrusted.pem", d + "untrusted.key"};
        setenv("SSL_CERT_FILE", ca_.caCert.c_str(), 1);
    }
    const TestCa &ca() const { return ca_; }

private:
    TempDir dir_;
    TestCa ca_;
};

}  // namespace

const TestCa &TestCa::Get() {
    static CaHolder holder;
    return holder.ca();
}

}  // namespace kivotest
