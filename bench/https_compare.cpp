// The two HTTPS mail routes (Gmail, Graph) side by side with the curl
// command uploading the same bodies to the same loopback server of the
// services' endpoints (tests/peers/mail_api_server.py), and the library's
// peak memory above where the process stood before the send. Not a test: it
// prints figures, and exits non-zero when a send fails in a way the service
// limits do not explain.
//
//   ./bench/https_compare [--sizes "1 100 1024"] [--rounds 3]    sizes in MiB
//
// Per size, one random attachment file; per round and route, first the
// library, then curl:
//
// The library: one send in a forked child, after a small warm-up send in the
// same child (so libcurl, OpenSSL, the CA file and the resolver are loaded)
// to a separate server, so the measured server starts as fresh as curl's.
// Just before the send the peak resident set is reset (/proc/self/clear_refs
// "5") and VmRSS read; the figure is VmHWM after the send minus that. The
// time is the wall time of SendViaHttpApi alone, building the message
// included. A size the service takes in no form (a Gmail message over 35 MB,
// a Graph attachment over 150 MB) is refused before anything is read; that
// is an outcome and is shown as such, with its time and memory.
//
// curl: the requests the server recorded from the library's send (method,
// path, the header lines but Host and Content-Length, the body file) are
// sent again by /usr/bin/curl to a fresh server, with --cacert the test CA.
// The bodies go with -T from the recorded files (streamed, as one uploads a
// file with curl), an empty one with --data-binary ''; curl's default
// header lines the library did not send (User-Agent, Accept, Expect,
// Content-Type) are switched off, so both sides send the same header set,
// 100-continue handshakes included.
// The server names its upload sessions and drafts with random ids (uuid4),
// so no URL after the first such answer is known before it comes: the
// replay is cut after every request that hands one out (Gmail's session
// Location, Graph's draft id and uploadUrl); each piece is one curl process,
// its requests joined with --next so that curl keeps its connection, and the
// answer is read between pieces, untimed, to put the new ids into the later
// paths. A Graph upload is therefore three curl runs (draft; upload session;
// every range and the send on one connection), a Gmail upload two, a single
// POST one. That is as close as the command gets to one process: it cannot
// carry a value from an answer into a later request. curl's time is the sum
// of the wall times of its runs, each around /usr/bin/time (about a
// millisecond of its own), and includes curl's start, which the library's
// warm-up keeps out of its figure; its peak is /usr/bin/time's %M, the
// largest of its runs, absolute rather than above a start.
//
// Whatever the server costs per connection (its TLS handshake, a thread)
// weighs on both sides, the more on the side that opens more connections;
// the table shows how many curl opened.
//
// Both servers must end up with the delivery (the message, or the draft and
// its whole attachment), and curl's requests must match the library's in
// number and body bytes, or the run fails.
//
// Run from the build directory (needs the test peers: -DKIVOSMTP_TESTS=ON).
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "detail/http_api.h"
#include "detail/last_error.h"
#include "detail/send_settings.h"
#include "support/https_api_peer.h"
#include "support/process.h"
#include "support/test_ca.h"

extern char **environ;

namespace {

using namespace kivosmtp::detail;
using namespace kivotest;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

struct Route {
    const char *name, *path, *contentType;
    int32_t authType;
};
const Route kRoutes[] = {
    {"gmail", "/gmail/v1/users/me/messages/send", "application/json", AUTH_GMAIL_OAUTH},
    {"graph", "/v1.0/me/sendMail", "text/plain", AUTH_GRAPH_OAUTH},
};

[[noreturn]] void Fail(const std::string &text) { throw std::runtime_error(text); }

long StatusKb(const char *field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void MakeAttachment(const std::string &path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(bytes);
    std::vector<uint64_t> block(128 * 1024);  // 1 MiB
    for (std::size_t left = bytes; left > 0;) {
        for (uint64_t &word : block) word = gen();
        const std::size_t n = std::min(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out.flush()) Fail("cannot write " + path);
}

// ---- the server's records, bodies left on disk ----

struct Record {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bodyPath;
    std::uintmax_t bodyBytes = 0;

    std::string Header(const char *name) const {
        for (const auto &[key, value] : headers)
            if (strcasecmp(key.c_str(), name) == 0) return value;
        return {};
    }
    bool Has(const char *name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [name](const auto &h) { return strcasecmp(h.first.c_str(), name) == 0; });
    }
};

std::vector<Record> ReadHeads(const std::string &dir) {
    std::vector<std::string> heads;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".head") heads.push_back(entry.path().string());
    std::sort(heads.begin(), heads.end());
    std::vector<Record> records;
    for (const std::string &head : heads) {
        Record r;
        std::ifstream in(head, std::ios::binary);
        std::string line;
        std::getline(in, line);
        const std::size_t space = line.find(' ');
        r.method = line.substr(0, space);
        r.path = space == std::string::npos ? "" : line.substr(space + 1);
        while (std::getline(in, line))
            if (const std::size_t colon = line.find(": "); colon != std::string::npos)
                r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        r.bodyPath = head.substr(0, head.size() - 5) + ".body";
        r.bodyBytes = fs::file_size(r.bodyPath);
        records.push_back(std::move(r));
    }
    return records;
}

std::uintmax_t BodyBytes(const std::vector<Record> &records) {
    std::uintmax_t total = 0;
    for (const Record &r : records) total += r.bodyBytes;
    return total;
}

// Whether the server holds the delivery of a message with that attachment.
void CheckDelivered(const std::string &dir, const Route &route, std::uintmax_t attachmentBytes,
                    const char *who) {
    const std::vector<Record> records = ReadHeads(dir);
    bool delivered = false;
    if (std::strcmp(route.name, "gmail") == 0) {
        const fs::path eml = fs::path(dir) / "gmail-1.eml";
        delivered = fs::exists(eml) && fs::file_size(eml) > attachmentBytes;
    } else if (std::any_of(records.begin(), records.end(),
                           [](const Record &r) { return r.path.rfind("/upload-session/", 0) == 0; })) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("graph-", 0) == 0 && entry.path().extension() == ".bin")
                delivered = fs::file_size(entry.path()) == attachmentBytes;
        }
    } else {
        delivered = !records.empty() && records.back().method == "POST" &&
                    records.back().path == route.path && records.back().bodyBytes > attachmentBytes;
    }
    if (!delivered)
        Fail(std::string(who) + ": the server holds no complete delivery on the " + route.name + " route");
}

// ---- the library ----

struct LibraryFigures {
    int32_t warmup = -1, result = -1, kind = 0;
    double seconds = 0;
    long baselineKb = 0, peakKb = 0;
    char error[256] = {};
};

LibraryFigures RunLibrary(const Route &route, const std::string &url, const std::string &warmupUrl,
                          const std::string &attachment) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) Fail("fork failed");
    if (child == 0) {
        close(fds[0]);
        LibraryFigures f;
        {
            MailRequest warmup(route.authType);
            f.warmup = SendViaHttpApi(warmup.get(), nullptr, warmupUrl.c_str(), route.contentType);
        }
        if (f.warmup == 0) {
            MailRequest request(route.authType);
            request.Attach(attachment);
            CurrentOutcome() = Outcome();
            ResetPeak();
            f.baselineKb = StatusKb("VmRSS:");
            const auto started = std::chrono::steady_clock::now();
            f.result = SendViaHttpApi(request.get(), nullptr, url.c_str(), route.contentType);
            f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            f.peakKb = StatusKb("VmHWM:");
            f.kind = static_cast<int32_t>(CurrentOutcome().kind);
        }
        std::snprintf(f.error, sizeof f.error, "%s", gszLastError);
        const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        _exit(written ? 0 : 1);  // no destructors: the servers belong to the parent
    }
    close(fds[1]);
    LibraryFigures f;
    const ssize_t got = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(std::string("the library's child on the ") + route.name + " route died");
    if (f.warmup != 0) Fail(std::string("the warm-up send failed: ") + f.error);
    return f;
}

// ---- curl ----

struct Timed {
    double seconds;
    long peakKb;
    int status;
};

// Runs `argv` under /usr/bin/time -f %M, stdout to `outPath`.
Timed RunTimed(std::vector<std::string> argv, const std::string &outPath, const std::string &errPath,
               const std::string &timePath) {
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", timePath});
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Fail("cannot start /usr/bin/time");
    // %M is the last line; a failed command puts a line of its own before it.
    std::ifstream in(timePath);
    long peak = -1;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            peak = std::atol(line.c_str());
    return {seconds, peak, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

// What an answer hands out for the requests after it.
enum class HandsOut { Nothing, SessionLocation, DraftId, UploadUrl };

HandsOut WhatItHandsOut(const Record &r) {
    if (r.method != "POST") return HandsOut::Nothing;
    if (r.path.find("uploadType=resumable") != std::string::npos) return HandsOut::SessionLocation;
    if (r.path == "/v1.0/me/messages") return HandsOut::DraftId;
    const std::string tail = "/attachments/createUploadSession";
    if (r.path.size() > tail.size() && r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0)
        return HandsOut::UploadUrl;
    return HandsOut::Nothing;
}

std::string PathOf(const std::string &url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) Fail("the server handed out a URL without a path: " + url);
    return url.substr(slash);
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path prefix of the library's run that the fresh server's answer
// replaces: (old, new).
std::pair<std::string, std::string> Substitution(HandsOut kind, const Record &next, const std::string &body,
                                                 const std::string &head) {
    if (kind == HandsOut::SessionLocation) {
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (strncasecmp(line.c_str(), "Location:", 9) != 0) continue;
            std::string value = line.substr(9);
            value.erase(0, value.find_first_not_of(' '));
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return {next.path, PathOf(value)};
        }
        Fail("the fresh server opened no session (no Location)");
    }
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    const char *key = kind == HandsOut::DraftId ? "id" : "uploadUrl";
    if (!answer.is_object() || !answer.contains(key) || !answer[key].is_string())
        Fail(std::string("the fresh server's answer has no ") + key + ": " + body);
    const std::string value = answer[key].get<std::string>();
    if (kind == HandsOut::UploadUrl) return {next.path, PathOf(value)};
    const std::string messages = "/v1.0/me/messages/";
    if (next.path.rfind(messages, 0) != 0) Fail("after the draft came " + next.path);
    const std::size_t end = next.path.find_first_of("/?", messages.size());
    return {next.path.substr(0, end), messages + value};
}

struct CurlFigures {
    double seconds = 0;
    long peakKb = 0;
    int runs = 0, connections = 0;
};

// Sends `records` again with curl to `base` (scheme, host and port).
CurlFigures ReplayWithCurl(const std::vector<Record> &records, const std::string &base, const std::string &ca,
                           const std::string &work) {
    CurlFigures figures;
    std::vector<std::pair<std::string, std::string>> substitutions;
    const auto pathNow = [&substitutions](std::string path) {
        for (const auto &[from, to] : substitutions)
            if (path.rfind(from, 0) == 0) path = to + path.substr(from.size());
        return path;
    };
    const std::string answerBody = work + "/answer.body", answerHead = work + "/answer.head";
    for (std::size_t first = 0; first < records.size();) {
        std::size_t last = first;
        while (last + 1 < records.size() && WhatItHandsOut(records[last]) == HandsOut::Nothing) ++last;
        const HandsOut handsOut = WhatItHandsOut(records[last]);

        std::vector<std::string> argv = {"/usr/bin/curl"};
        for (std::size_t i = first; i <= last; ++i) {
            const Record &r = records[i];
            if (i > first) argv.push_back("--next");
            argv.insert(argv.end(), {"-sS", "--cacert", ca, "-X", r.method, base + pathNow(r.path), "-w",
                                     "%{http_code} %{num_connects}\\n"});
            for (const auto &[name, value] : r.headers) {
                if (strcasecmp(name.c_str(), "Host") == 0 || strcasecmp(name.c_str(), "Content-Length") == 0)
                    continue;
                argv.insert(argv.end(), {"-H", name + ": " + value});
            }
            for (const char *name : {"User-Agent", "Expect", "Content-Type", "Accept"})
                if (!r.Has(name)) argv.insert(argv.end(), {"-H", std::string(name) + ":"});
            if (r.bodyBytes > 0)
                argv.insert(argv.end(), {"-T", r.bodyPath});
            else
                argv.insert(argv.end(), {"--data-binary", ""});
            if (i == last && handsOut != HandsOut::Nothing)
                argv.insert(argv.end(), {"-o", answerBody, "-D", answerHead});
            else
                argv.insert(argv.end(), {"-o", "/dev/null"});
        }
        const std::string out = work + "/curl.out", err = work + "/curl.err";
        const Timed run = RunTimed(argv, out, err, work + "/curl.time");
        figures.seconds += run.seconds;
        figures.peakKb = std::max(figures.peakKb, run.peakKb);
        ++figures.runs;

        std::istringstream lines(ReadText(out));
        std::size_t answered = 0;
        for (std::string line; std::getline(lines, line); ++answered) {
            const int status = std::atoi(line.c_str());
            const std::size_t space = line.find(' ');
            if (status < 200 || status > 299 || space == std::string::npos)
                Fail("curl's request " + std::to_string(first + answered) + " (" +
                     records[first + answered].method + " " + records[first + answered].path + ") got " +
                     line + ": " + ReadText(err));
            figures.connections += std::atoi(line.c_str() + space + 1);
        }
        if (run.status != 0 || answered != last - first + 1)
            Fail("curl exited " + std::to_string(run.status) + " after " + std::to_string(answered) + " of " +
                 std::to_string(last - first + 1) + " requests: " + ReadText(err));
        if (handsOut != HandsOut::Nothing && last + 1 < records.size())
            substitutions.push_back(
                Substitution(handsOut, records[last + 1], ReadText(answerBody), ReadText(answerHead)));
        first = last + 1;
    }
    return figures;
}

// ---- one route at one size ----

struct Row {
    std::string route;
    std::size_t mib;
    std::string outcome;
    std::size_t requests = 0;
    std::vector<double> librarySeconds, libraryPeakMiB, curlSeconds, curlPeakMiB;
    int curlRuns = 0, curlConnections = 0;
};

PeerProcess StartServer(const TestCa &ca, const std::string &recordDir) {
    return PeerProcess({"/usr/bin/python3", SourcePath("tests/peers/mail_api_server.py"), "--cert",
                        ca.serverCert, "--key", ca.serverKey, "--record-dir", recordDir});
}

std::string Base(const PeerProcess &server) { return "https://127.0.0.1:" + std::to_string(server.port()); }

Row Measure(const Route &route, std::size_t mib, int rounds, const std::string &attachment,
            const std::string &warmupUrl, const TestCa &ca) {
    Row row;
    row.route = route.name;
    row.mib = mib;
    row.outcome = "sent";
    const std::uintmax_t attachmentBytes = fs::file_size(attachment);
    for (int round = 0; round < rounds; ++round) {
        TempDir libraryRecords;
        std::vector<Record> sent;
        {
            PeerProcess server = StartServer(ca, libraryRecords.path());
            if (!server.ready()) Fail("mail_api_server.py did not start");
            const LibraryFigures f = RunLibrary(route, Base(server) + route.path, warmupUrl, attachment);
            row.librarySeconds.push_back(f.seconds);
            row.libraryPeakMiB.push_back((f.peakKb - f.baselineKb) / 1024.0);
            sent = ReadHeads(libraryRecords.path());
            std::string outcome;
            if (f.result == 0) {
                CheckDelivered(libraryRecords.path(), route, attachmentBytes, "library");
                outcome = "sent";
            } else if (f.kind == static_cast<int32_t>(ErrorKind::TooLarge)) {
                outcome = "refused (service limit)";
            } else {
                Fail(std::string("the library's send on the ") + route.name + " route with " +
                     std::to_string(mib) + " MiB failed (kind " + std::to_string(f.kind) + "): " + f.error);
            }
            if (round > 0 && outcome != row.outcome) Fail("the outcome changed between rounds: " + outcome);
            row.outcome = outcome;
            row.requests = sent.size();
            std::printf(
                "  %s %zu MiB round %d: library %s, %zu requests, %.3f s, peak %.1f MiB above %.1f MiB\n",
                route.name, mib, round + 1, outcome.c_str(), sent.size(), f.seconds,
                (f.peakKb - f.baselineKb) / 1024.0, f.baselineKb / 1024.0);
        }
        if (row.outcome != "sent") continue;  // nothing went out, nothing to replay

        TempDir curlRecords, work;
        PeerProcess server = StartServer(ca, curlRecords.path());
        if (!server.ready()) Fail("mail_api_server.py did not start");
        const CurlFigures c = ReplayWithCurl(sent, Base(server), ca.caCert, work.path());
        const std::vector<Record> replayed = ReadHeads(curlRecords.path());
        if (replayed.size() != sent.size() || BodyBytes(replayed) != BodyBytes(sent))
            Fail("curl's replay differs from the library's requests: " + std::to_string(replayed.size()) +
                 " requests, " + std::to_string(BodyBytes(replayed)) + " body bytes against " +
                 std::to_string(sent.size()) + ", " + std::to_string(BodyBytes(sent)));
        CheckDelivered(curlRecords.path(), route, attachmentBytes, "curl");
        row.curlSeconds.push_back(c.seconds);
        row.curlPeakMiB.push_back(c.peakKb / 1024.0);
        row.curlRuns = c.runs;
        row.curlConnections = c.connections;
        std::printf("  %s %zu MiB round %d: curl, %d runs, %d connections, %.3f s, peak %.1f MiB\n",
                    route.name, mib, round + 1, c.runs, c.connections, c.seconds, c.peakKb / 1024.0);
    }
    return row;
}

void PrintTable(const std::vector<Row> &rows, int rounds) {
    std::printf("\n== HTTPS routes against curl, median of %d rounds\n", rounds);
    std::printf("%-6s %8s  %-24s %5s %10s %10s %9s %13s %14s %11s\n", "route", "size MiB", "library outcome",
                "reqs", "library s", "curl s", "lib/curl", "lib peak MiB", "curl peak MiB",
                "curl runs/conns");
    for (const Row &r : rows) {
        const double library = Median(r.librarySeconds);
        const double peak = Median(r.libraryPeakMiB);
        if (r.curlSeconds.empty()) {
            std::printf("%-6s %8zu  %-24s %5zu %10.4f %10s %9s %13.1f %14s %11s\n", r.route.c_str(), r.mib,
                        r.outcome.c_str(), r.requests, library, "-", "-", peak, "-", "-");
            continue;
        }
        const double curl = Median(r.curlSeconds);
        const std::string conns = std::to_string(r.curlRuns) + "/" + std::to_string(r.curlConnections);
        std::printf("%-6s %8zu  %-24s %5zu %10.4f %10.4f %9.2f %13.1f %14.1f %11s\n", r.route.c_str(), r.mib,
                    r.outcome.c_str(), r.requests, library, curl, curl > 0 ? library / curl : 0.0, peak,
                    Median(r.curlPeakMiB), conns.c_str());
    }
}

int Usage() {
    std::fprintf(stderr, "usage: https_compare [--sizes \"1 100 1024\"] [--rounds 3]   (sizes in MiB)\n");
    return 64;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes = {1, 100, 1024};
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--sizes") {
            sizes.clear();
            std::string list = argv[++i];
            std::replace(list.begin(), list.end(), ',', ' ');
            std::istringstream in(list);
            for (std::string word; in >> word;) {
                char *end = nullptr;
                const unsigned long long mib = std::strtoull(word.c_str(), &end, 10);
                if (*end != '\0' || mib == 0) return Usage();
                sizes.push_back(static_cast<std::size_t>(mib));
            }
            if (sizes.empty()) return Usage();
        } else if (arg == "--rounds") {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) return Usage();
        } else {
            return Usage();
        }
    }
    try {
        const TestCa &ca = TestCa::Get();
        HttpApiTestSettings().caFile = ca.caCert.c_str();
        TempDir warmupRecords;
        PeerProcess warmupServer = StartServer(ca, warmupRecords.path());
        if (!warmupServer.ready()) Fail("mail_api_server.py did not start");
        std::vector<Row> rows;
        for (const std::size_t mib : sizes) {
            TempDir files;
            const std::string attachment = files.File("attachment.bin");
            MakeAttachment(attachment, mib * 1024 * 1024);
            for (const Route &route : kRoutes) {
                const std::string warmupUrl = Base(warmupServer) + route.path;
                rows.push_back(Measure(route, mib, rounds, attachment, warmupUrl, ca));
            }
        }
        PrintTable(rows, rounds);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "https_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
