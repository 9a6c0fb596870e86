// Peak memory of one API send with a 10 MB attachment, per route, against
// the loopback test server. Not a test: it prints figures.
//
// Each route is measured in a forked child after a small warm-up send (so
// libcurl, OpenSSL and the resolver are loaded), with the peak resident set
// reset through /proc/self/clear_refs just before the measured step.
//
// Run from the build directory: ./bench/http_api_peak_memory
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "detail/compose.h"
#include "detail/http_api.h"
#include "support/https_api_peer.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using namespace kivosmtp::detail;
using namespace kivotest;

long StatusKb(const char *field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
    long baselineKb, buildPeakKb, sendPeakKb;
    std::size_t messageBytes;
    int result;
};

Figures Measure(const char *url, const char *contentType, int32_t authType, const std::string &attachment) {
    MailRequest warmup(authType);
    SendViaHttpApi(warmup.get(), nullptr, url, contentType);

    MailRequest request(authType);
    request.Attach(attachment);
    Figures f{};
    ResetPeak();
    f.baselineKb = StatusKb("VmRSS:");
    {
        MallocPtr<char> message(BuildMailMessage(request.get()));
        f.messageBytes = message ? std::strlen(message.get()) : 0;
        f.buildPeakKb = StatusKb("VmHWM:");
    }
    ResetPeak();
    f.result = SendViaHttpApi(request.get(), nullptr, url, contentType);
    f.sendPeakKb = StatusKb("VmHWM:");
    return f;
}

}  // namespace

int main() {
    const TestCa &ca = TestCa::Get();
    HttpApiTestSettings().caFile = ca.caCert.c_str();
    TempDir dir;
    const std::string attachment = dir.File("attachment.bin");
    std::string bytes(10 * 1000 * 1000, '\0');
    std::mt19937 gen(1);
    for (char &c : bytes) c = static_cast<char>(gen());
    WriteFile(attachment, bytes);
    bytes.clear();
    bytes.shrink_to_fit();

    struct Route {
        const char *label, *path, *contentType;
        int32_t authType;
    };
    const Route routes[] = {
        {"gmail (JSON, URL-safe)", "/gmail/v1/users/me/messages/send", "application/json", AUTH_GMAIL_OAUTH},
        {"graph (text/plain, standard)", "/v1.0/me/sendMail", "text/plain", AUTH_GRAPH_OAUTH},
    };
    for (const Route &route : routes) {
        TempDir records;
        PeerProcess server(ApiServerArgs(records.path()));
        if (!server.ready()) return 1;
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + route.path;
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const Figures f = Measure(url.c_str(), route.contentType, route.authType, attachment);
            const double mb = 1000.0 * 1000.0;
            std::printf(
                "%s: result %d, message %.1f MB; above the %ld kB baseline: building the message "
                "%.1f MB peak, whole send %.1f MB peak\n",
                route.label, f.result, f.messageBytes / mb, f.baselineKb,
                (f.buildPeakKb - f.baselineKb) * 1024 / mb, (f.sendPeakKb - f.baselineKb) * 1024 / mb);
            std::fflush(stdout);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
    }
    return 0;
}
