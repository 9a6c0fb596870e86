// Peak memory and time of one API send per route and attachment size,
// against the loopback server of the services' endpoints
// (tests/peers/mail_api_server.py): 10 MB on both routes, 20 MB on Gmail and
// 30 MB on Graph (both over the one-request size, so through the upload
// paths). Not a test: it prints figures.
//
// Each route is measured in a forked child after a small warm-up send (so
// libcurl, OpenSSL and the resolver are loaded), with the peak resident set
// reset through /proc/self/clear_refs just before the measured step.
//
// Run from the build directory: ./bench/http_api_peak_memory
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    double sendSeconds;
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
    const auto started = std::chrono::steady_clock::now();
    f.result = SendViaHttpApi(request.get(), nullptr, url, contentType);
    f.sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    f.sendPeakKb = StatusKb("VmHWM:");
    return f;
}

}  // namespace

int main() {
    const TestCa &ca = TestCa::Get();
    HttpApiTestSettings().caFile = ca.caCert.c_str();
    struct Case {
        const char *label, *path, *contentType;
        int32_t authType;
        std::size_t attachmentBytes;
    };
    const Case cases[] = {
        {"gmail, 10 MB", "/gmail/v1/users/me/messages/send", "application/json", AUTH_GMAIL_OAUTH, 10000000},
        {"gmail, 20 MB", "/gmail/v1/users/me/messages/send", "application/json", AUTH_GMAIL_OAUTH, 20000000},
        {"graph, 10 MB", "/v1.0/me/sendMail", "text/plain", AUTH_GRAPH_OAUTH, 10000000},
        {"graph, 30 MB", "/v1.0/me/sendMail", "text/plain", AUTH_GRAPH_OAUTH, 30000000},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string attachment = dir.File("attachment.bin");
        {
            std::string bytes(c.attachmentBytes, '\0');
            std::mt19937 gen(1);
            for (char &b : bytes) b = static_cast<char>(gen());
            WriteFile(attachment, bytes);
        }
        TempDir records;
        PeerProcess server({"/usr/bin/python3", SourcePath("tests/peers/mail_api_server.py"), "--cert",
                            ca.serverCert, "--key", ca.serverKey, "--record-dir", records.path()});
        if (!server.ready()) return 1;
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + c.path;
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const Figures f = Measure(url.c_str(), c.contentType, c.authType, attachment);
            const double mb = 1000.0 * 1000.0;
            std::printf(
                "%s: result %d, message %.1f MB, send %.2f s; above the %ld kB baseline: building the "
                "message "
                "%.1f MB peak, whole send %.1f MB peak\n",
                c.label, f.result, f.messageBytes / mb, f.sendSeconds, f.baselineKb,
                (f.buildPeakKb - f.baselineKb) * 1024 / mb, (f.sendPeakKb - f.baselineKb) * 1024 / mb);
            std::fflush(stdout);
            _exit(f.result == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
