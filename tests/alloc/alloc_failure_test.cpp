// Allocation-failure sweeps: a whole send, a whole message build and an
// address parse are run once to count their allocations, then once more for
// every k with the k-th allocation failing. Whatever fails, the call must end
// cleanly: no exception out of the C interface, a result of 0 or -1, on -1
// one error callback with a reason and a log line, and on 0 exactly the
// message an undisturbed send delivers; no descriptor and (under the
// sanitizer) no block left behind.
//
// The library's own allocations are failed at every k. OpenSSL's are failed
// at every k where there are few of them; a TLS handshake makes thousands,
// so there the sweep takes an even stride through them (printed with the
// figures). ALLOC_SWEEP_TRACE=1 in the environment prints every run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "detail/compose.h"
#include "detail/driver.h"
#include "detail/log.h"
#include "detail/raii.h"
#include "failing_alloc.h"
#include "kivosmtp.h"
#include "support/process.h"
#include "support/transport_settings.h"
#include "unit/driver_fixture.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using allocfail::Sequence;
using Clock = std::chrono::steady_clock;

// Neither the callback nor the log sink may allocate: they run while the
// heap is armed, and their own allocations would shift the count.
int gCallbackCalls = 0;
char gCallbackText[512];
void RecordCallback(const char *text) {
    ++gCallbackCalls;
    std::snprintf(gCallbackText, sizeof gCallbackText, "%s", text != nullptr ? text : "(null)");
}
int gErrorLines = 0;
void CountLogLine(int priority, const char *) {
    if (priority == LOG_ERR) ++gErrorLines;
}

// The header fields stamped at the moment of composing: the Date value is
// blanked and the Message-Id line taken out (the builder leaves it out when
// its digest fails, by design).
struct Stamped {
    std::string text;
    bool hasDate = false;
    bool hasMessageId = false;
};
Stamped Unstamped(const std::string &message) {
    Stamped out;
    const std::size_t headerEnd = message.find("\r\n\r\n");
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t end = message.find("\r\n", at);
        const std::size_t next = end == std::string::npos ? message.size() : end + 2;
        const std::string_view line(message.data() + at, next - at);
        const bool inHeader = headerEnd != std::string::npos && at <= headerEnd;
        if (inHeader && line.starts_with("Date: ")) {
            out.hasDate = line.size() > 8;
            out.text += "Date: (stamped)\r\n";
        } else if (inHeader && line.starts_with("Message-Id: <")) {
            out.hasMessageId = true;
        } else {
            out.text += line;
        }
        at = next;
    }
    return out;
}

// Fault reports grouped by what went wrong and where the failed allocation
// was made, so that one fault seen at a hundred k is one report.
class Faults {
public:
    void Add(const std::string &what, const allocfail::FailedCall &call, const std::string &k) {
        std::string key = what;
        for (int i = 1; i < std::min(call.frameCount, 14); ++i)
            key += " " + std::to_string(reinterpret_cast<uintptr_t>(call.frames[i]));
        Group &group = groups_[key];
        if (group.ks.empty()) {
            group.what = what;
            group.call = call;
            order_.push_back(key);
        }
        group.ks.push_back(k);
    }

    // One gtest failure per group, with the stack of its first occurrence.
    void Report(const std::string &scenario) const {
        constexpr std::size_t kMostGroups = 25;
        for (std::size_t i = 0; i < order_.size() && i < kMostGroups; ++i) {
            const Group &g = groups_.at(order_[i]);
            std::string ks;
            for (std::size_t j = 0; j < g.ks.size() && j < 12; ++j) ks += (j ? ", " : "") + g.ks[j];
            if (g.ks.size() > 12) ks += ", ... (" + std::to_string(g.ks.size()) + " in all)";
            std::string where = "  (no allocation failed in this run)\n";
            if (g.call.happened) {
                where = "  the failed allocation: " + std::string(g.call.call) + " of " +
                        std::to_string(g.call.size) + " bytes, at\n" + allocfail::Symbolize(g.call);
            }
            ADD_FAILURE() << scenario << ": " << g.what << "\n  at k = " << ks << "\n" << where;
        }
        if (order_.size() > kMostGroups)
            ADD_FAILURE() << scenario << ": " << order_.size() - kMostGroups << " more kinds of fault";
    }

private:
    struct Group {
        std::string what;
        allocfail::FailedCall call;
        std::vector<std::string> ks;
    };
    std::map<std::string, Group> groups_;
    std::vector<std::string> order_;
};

std::string K(Sequence sequence, uint64_t k) {
    return (sequence == Sequence::Heap ? "heap #" : "OpenSSL #") + std::to_string(k);
}

// The k to fail in a sequence of n allocations: all of them, or an even
// stride through them that keeps the first and the last.
constexpr uint64_t kMostOpenSslRuns = 300;
std::vector<uint64_t> Points(uint64_t n, uint64_t *stride) {
    *stride = n <= kMostOpenSslRuns ? 1 : (n + kMostOpenSslRuns - 1) / kMostOpenSslRuns;
    std::vector<uint64_t> points;
    for (uint64_t k = 1; k <= n; k += *stride) points.push_back(k);
    if (n > 0 && points.back() != n) points.push_back(n);
    return points;
}

// The checks and figures every run of one sweep shares.
//
// A leak check walks the whole heap, which after a TLS handshake costs more
// than the run itself; it follows every run of the library's allocations
// and every fourth run of OpenSSL's. Once a leak is found, later checks
// would report that same block again, so checking stops there and the
// report names the runs since the check before.
class Sweep {
public:
    explicit Sweep(std::string scenario)
        : scenario_(std::move(scenario)), fds_(kivotest::OpenFdCount()), start_(Clock::now()) {}
    Faults &faults() { return faults_; }
    void Delivered(bool withMessageId) {
        ++succeeded_;
        if (!withMessageId) ++withoutMessageId_;
    }

    // After the run that fails nothing: the sizes of the two sequences.
    void Counted(const allocfail::Tally &tally) {
        count_ = tally;
        runs_ = reached_ = succeeded_ = withoutMessageId_ = 0;
    }
    const allocfail::Tally &count() const { return count_; }

    // After one run: descriptors, leaks, and whether its failure was reached.
    void AfterRun(Sequence sequence, const allocfail::Tally &tally, const std::string &k) {
        ++runs_;
        if (tally.failed.happened) ++reached_;
        const int fds = kivotest::OpenFdCount();
        if (fds != fds_) {
            faults_.Add("descriptors open: " + std::to_string(fds_) + " before the run, " +
                            std::to_string(fds) + " after",
                        tally.failed, k);
            fds_ = fds;
        }
        unchecked_.push_back(k);
        lastFailed_ = tally.failed;
        if (sequence == Sequence::Heap || unchecked_.size() >= 4) CheckLeaks();
    }

    // The k of every run of the sweep proper.
    template <typename Run>
    void RunAll(Run run) {
        for (uint64_t k = 1; k <= count_.heap; ++k) run(Sequence::Heap, k);
        for (const uint64_t k : Points(count_.openssl, &stride_)) run(Sequence::OpenSsl, k);
    }

    void Finish() {
        CheckLeaks();
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::ostringstream line;
        line << "[alloc sweep] " << scenario_ << ": heap N=" << count_.heap << " (";
        const char *separator = "";
        for (int i = 0; i < static_cast<int>(allocfail::Origin::kCount); ++i) {
            if (count_.byOrigin[i] == 0) continue;
            line << separator << allocfail::OriginName(static_cast<allocfail::Origin>(i)) << " "
                 << count_.byOrigin[i];
            separator = "; ";
        }
        line << "), OpenSSL N=" << count_.openssl << " ("
             << (stride_ == 1 ? std::string("each failed") : "every " + std::to_string(stride_) + "th failed")
             << "); " << runs_ << " runs, " << reached_ << " reached their failure, " << succeeded_
             << " succeeded anyway";
        if (withoutMessageId_ > 0) line << " (" << withoutMessageId_ << " without Message-Id)";
        line << "; " << seconds << " s";
        if (__lsan_do_recoverable_leak_check != nullptr)
            line << ", leak checks " << std::chrono::duration<double>(leakTime_).count() << " s of it";
        else
            line << ", no leak checks without the sanitizer";
        std::cout << line.str() << std::endl;
        ::testing::Test::RecordProperty("figures", line.str());
        // A failure planned but never reached tested nothing: the counting
        // run and the sweep must make the same calls, but for the last few
        // (the Message-Id's length varies by a digit or two, and with it
        // the growth steps of the text).
        EXPECT_LE(runs_ - reached_, std::max<uint64_t>(2, runs_ / 100))
            << scenario_ << ": failures planned but never reached";
        faults_.Report(scenario_);
    }

private:
    void CheckLeaks() {
        if (__lsan_do_recoverable_leak_check == nullptr || leaked_ || unchecked_.empty()) return;
        const Clock::time_point began = Clock::now();
        leaked_ = __lsan_do_recoverable_leak_check() != 0;
        leakTime_ += Clock::now() - began;
        if (leaked_) {
            std::string ks;
            for (const std::string &k : unchecked_) ks += (ks.empty() ? "" : ", ") + k;
            faults_.Add("leak (the sanitizer's report above) in the runs " + ks, lastFailed_,
                        unchecked_.back());
        }
        unchecked_.clear();
    }

    std::string scenario_;
    Faults faults_;
    allocfail::Tally count_;
    uint64_t runs_ = 0, reached_ = 0, succeeded_ = 0, withoutMessageId_ = 0, stride_ = 1;
    int fds_;
    bool leaked_ = false;
    std::vector<std::string> unchecked_;
    allocfail::FailedCall lastFailed_;
    Clock::time_point start_;
    Clock::duration leakTime_{};
};

bool Tracing() { return std::getenv("ALLOC_SWEEP_TRACE") != nullptr; }

class AllocSweep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(allocfail::OpenSslHooked())
            << "OpenSSL allocated before the test could take its allocators";
        allocfail::Prepare();
        kivosmtp::detail::SetHostNameForTesting(drivertest::kClientName);
        kivosmtp::detail::SetLogSink(CountLogLine);
        // A client that waits for a reply that cannot come shows as a run
        // that lasts the whole wait.
        limits_.SetReplyWait(kReplyWait);
        limits_.SetConnectTimeouts(std::chrono::seconds(3), std::chrono::seconds(3));
    }
    void TearDown() override {
        kivosmtp::detail::SetLogSink(nullptr);
        kivosmtp::detail::SetHostNameForTesting(nullptr);
    }
    static constexpr std::chrono::milliseconds kReplyWait{3000};
    kivotest::ScopedTransportSettings limits_;
};

// ---------------------------------------------------------------- sends

struct SendCase {
    const char *name;
    int32_t authType;
    bool starttls;               // the server offers STARTTLS and insists on it; the request asks for it
    bool attachment;             // the multipart form with a file attached
    bool tokenRejected = false;  // XOAUTH2 with a token the server refuses: every run fails
    bool mimeParts = false;      // the extended send: an HTML body, a file part and a memory part
};
void PrintTo(const SendCase &c, std::ostream *out) { *out << c.name; }

const SendCase kSendCases[] = {
    {"PlainSmtp", AUTH_NONE, false, false},
    {"StartTls", AUTH_NONE, true, false},
    {"StartTlsAuthPlain", AUTH_PLAIN, true, false},
    {"AuthLogin", AUTH_LOGIN, false, false},
    {"AuthPlain", AUTH_PLAIN, false, false},
    {"AuthXoauth2", AUTH_XOAUTH2, false, false},
    {"AuthXoauth2Rejected", AUTH_XOAUTH2, false, false, true},
    {"Attachment", AUTH_NONE, false, true},
    {"MimeParts", AUTH_NONE, false, false, false, true},
};

// The library's MIME boundaries are drawn at random for every message.
std::string WithoutBoundaries(const std::string &text) {
    static const std::regex boundary("=_[0-9a-f]{32}");
    return std::regex_replace(text, boundary, "=_B");
}

constexpr char kUser[] = "mailer@example.test";
constexpr char kPassword[] = "s3cret-Pa55";
constexpr char kToken[] = "ya29.token-for-the-sweep";

std::string AttachmentBytes() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
    return bytes + "\r\n.\r\n..\n.";
}

void FillMessage(drivertest::Request &request) {
    using drivertest::List;
    KIVOSMTPFreeEmailAccount(request->pTo);
    request->pTo = List({{"To One", "to1@example.test"}, {"", "to2@example.test"}});
    request->pCc = List({{"Cc One", "cc1@example.test"}});
    request->pBcc = List({{"Hidden One", "bcc1@example.test"}});
    request.Set(request->szSubject, "Allocation sweep");
    request.Set(request->szBody, ".leading dot\n.\nsecond line\nlast line\n");
}

void FillAttachment(drivertest::Request &request, const std::string &path) {
    request.Set(request->szBodyHeader, "Content-Type: text/plain; charset=utf-8\n");
    request.Set(request->szAttachHeader,
                "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                "Content-Disposition: attachment; filename=\"blob.bin\"\n\n");
    request.Set(request->szContentType, "multipart/mixed");
    request.Set(request->szBoundary, "=-=boundary-alloc-sweep=-=");
    request.Set(request->szAttachPath, path.c_str());
    request->isAttachBinary = 1;
}

// The messages the server has stored, by their numbered files.
class Store {
public:
    explicit Store(const std::string &dir) : dir_(dir) {}
    std::string File(int index, const char *extension) const {
        char stem[32];
        std::snprintf(stem, sizeof stem, "%04d%s", index, extension);
        return dir_ + "/" + stem;
    }
    // Whether the next message has arrived; if so it is taken as counted.
    bool TakeNew() {
        struct stat st {};
        if (::stat(File(count_ + 1, ".env").c_str(), &st) != 0) return false;
        ++count_;
        return true;
    }
    int count() const { return count_; }

private:
    std::string dir_;
    int count_ = 0;
};

class SendSweep : public AllocSweep, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendSweep, EveryFailedAllocationEndsTheSendCleanly) {
    const SendCase &c = GetParam();
    kivotest::TempDir files;
    const std::string blob = files.File("blob.bin");
    kivotest::WriteFile(blob, AttachmentBytes());
    kivotest::WriteFile(files.File("token"), kToken);

    drivertest::ServerOptions options;
    if (c.starttls) options.starttls = options.requireStarttls = options.authRequireTls = true;
    if (c.authType != AUTH_NONE) {
        options.user = kUser;
        options.password = kPassword;
    }
    if (c.authType == AUTH_XOAUTH2) options.tokenFile = files.File("token");
    drivertest::SmtpServer server(options);
    ASSERT_TRUE(server.ready());
    Store store(server.dir());

    drivertest::Request request;
    drivertest::FillSimple(request, server.port());
    FillMessage(request);
    if (c.starttls) {
        request->useSSL = 1;
        request.Set(request->szServer, "localhost");  // the name in the test certificate
    }
    request->authType = c.authType;
    if (c.authType != AUTH_NONE) {
        request.Set(request->szUser, kUser);
        request.Set(request->szPassword,
                    c.authType == AUTH_XOAUTH2 ? (c.tokenRejected ? "ya29.revoked" : kToken) : kPassword);
    }
    if (c.attachment) FillAttachment(request, blob);
    const bool delivers = !c.tokenRejected;
    // The file part streams from its file like the record's attachment.
    const std::string memo = "a part from memory\n";
    KIVOSMTP_PART parts[2] = {};
    parts[0].path = blob.c_str();
    parts[1].data = memo.data();
    parts[1].length = memo.size();
    parts[1].fileName = "memo.txt";
    parts[1].contentType = "text/plain; charset=utf-8";
    KIVOSMTP_OPTIONS sendOptions{};
    sendOptions.size = sizeof sendOptions;
    sendOptions.htmlBody = "<p>Allocation <b>sweep</b></p>\n";
    sendOptions.parts = parts;
    sendOptions.partCount = 2;
    const auto send = [&] {
        return c.mimeParts ? KIVOSMTPSendEmailEx(request.get(), &sendOptions, nullptr, RecordCallback)
                           : KIVOSMTPSendEmail(request.get(), RecordCallback);
    };

    // The first send makes the process-wide set-up (OpenSSL, the resolver,
    // the time zone) that later sends find done; the count starts with the
    // second. What it delivers is what the builder composes.
    ASSERT_EQ(send(), delivers ? 0 : -1) << gCallbackText;
    ASSERT_EQ(store.TakeNew(), delivers);
    std::string envelope, message;
    if (delivers && c.mimeParts) {
        envelope = kivotest::ReadFile(store.File(1, ".env"));
        const Stamped first = Unstamped(kivotest::ReadFile(store.File(1, ".eml")));
        ASSERT_TRUE(first.hasDate && first.hasMessageId);
        message = WithoutBoundaries(first.text);
        ASSERT_NE(message.find("multipart/alternative"), std::string::npos) << message;
        ASSERT_NE(message.find("filename=\"blob.bin\""), std::string::npos) << message;
    } else if (delivers) {
        envelope = kivotest::ReadFile(store.File(1, ".env"));
        const Stamped first = Unstamped(kivotest::ReadFile(store.File(1, ".eml")));
        ASSERT_TRUE(first.hasDate && first.hasMessageId);
        message = first.text;
        const kivosmtp::detail::MallocPtr<char> composed(
            kivosmtp::detail::BuildMailMessage(request.get(), kivosmtp::detail::BccHeader::Omit));
        ASSERT_NE(composed, nullptr);
        ASSERT_EQ(Unstamped(std::string(composed.get()) + "\r\n").text, message);
    }

    Sweep sweep(c.name);
    std::string previous = "the first send";
    const auto run = [&](Sequence sequence, uint64_t k) {
        const std::string at = K(sequence, k);
        Faults &faults = sweep.faults();
        // A message that arrived after its send had returned shows up here.
        if (store.TakeNew()) faults.Add("a message stored after its send returned", {}, previous);
        previous = at;

        gCallbackCalls = gErrorLines = 0;
        gCallbackText[0] = '\0';
        KIVOSMTPErrorSet("%s", "");  // a stale reason must not pass for this run's
        std::optional<std::string> escaped;
        int32_t result = 0;
        const Clock::time_point began = Clock::now();
        allocfail::Arm(sequence, k);
        try {
            result = send();
        } catch (const std::exception &e) {
            escaped = e.what();
        } catch (...) {
            escaped = "(not a std::exception)";
        }
        const allocfail::Tally tally = allocfail::Disarm();
        const Clock::duration took = Clock::now() - began;
        const allocfail::FailedCall &failed = tally.failed;

        const bool delivered = store.TakeNew();
        if (store.TakeNew()) faults.Add("the server stored two messages", failed, at);
        if (escaped) {
            faults.Add("exception out of KIVOSMTPSendEmail: " + *escaped, failed, at);
        } else if (result != 0 && result != -1) {
            faults.Add("result " + std::to_string(result) + ", neither 0 nor -1", failed, at);
        } else if (result == -1) {
            if (gCallbackCalls != 1)
                faults.Add("failed send, error callback called " + std::to_string(gCallbackCalls) + " times",
                           failed, at);
            else if (gCallbackText[0] == '\0')
                faults.Add("failed send with an empty reason", failed, at);
            if (gErrorLines == 0) faults.Add("failed send without a line in the log", failed, at);
            if (delivered) faults.Add("failed send, but the server stored the message", failed, at);
        } else if (!delivers) {
            faults.Add("success although the server refuses the login", failed, at);
        } else {
            if (gCallbackCalls != 0) faults.Add("successful send called the error callback", failed, at);
            if (!delivered) {
                faults.Add("success, but no message stored", failed, at);
            } else {
                const Stamped got = Unstamped(kivotest::ReadFile(store.File(store.count(), ".eml")));
                sweep.Delivered(got.hasMessageId);
                if (!got.hasDate || WithoutBoundaries(got.text) != message)
                    faults.Add("success with a message other than the one composed", failed, at);
                if (kivotest::ReadFile(store.File(store.count(), ".env")) != envelope)
                    faults.Add("success with another envelope", failed, at);
            }
        }
        if (took >= kReplyWait) faults.Add("waited out the reply time-out", failed, at);
        if (Tracing())
            std::cout << "  " << at << " " << (failed.happened ? failed.call : "-") << " -> "
                      << (escaped ? "exception" : std::to_string(result)) << " [" << gCallbackText << "]"
                      << std::endl;
        sweep.AfterRun(sequence, tally, at);
        return tally;
    };

    sweep.Counted(run(Sequence::Heap, 0));
    ASSERT_GT(sweep.count().heap, 0u);
    sweep.RunAll(run);

    // Nothing the failures did stays behind: the same send still goes through.
    if (store.TakeNew()) sweep.faults().Add("a message stored after its send returned", {}, previous);
    gCallbackCalls = 0;
    EXPECT_EQ(send(), delivers ? 0 : -1) << "after the sweep: " << gCallbackText;
    EXPECT_EQ(store.TakeNew(), delivers) << "after the sweep";
    sweep.Finish();
}

INSTANTIATE_TEST_SUITE_P(Sends, SendSweep, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- builds

struct BuildCase {
    const char *name;
    bool attachment;
};
void PrintTo(const BuildCase &c, std::ostream *out) { *out << c.name; }

const BuildCase kBuildCases[] = {{"OneBody", false}, {"WithAttachment", true}};

class BuildSweep : public AllocSweep, public ::testing::WithParamInterface<BuildCase> {};

// The builder returns the whole message or NULL, never a text with a piece
// missing. The Bcc header is kept, as for the HTTPS routes.
TEST_P(BuildSweep, EveryFailedAllocationGivesTheWholeMessageOrNull) {
    const BuildCase &c = GetParam();
    kivotest::TempDir files;
    kivotest::WriteFile(files.File("blob.bin"), AttachmentBytes());
    drivertest::Request request;
    drivertest::FillSimple(request, 25);
    FillMessage(request);
    if (c.attachment) FillAttachment(request, files.File("blob.bin"));

    const auto build = [&] {
        return kivosmtp::detail::MallocPtr<char>(
            kivosmtp::detail::BuildMailMessage(request.get(), kivosmtp::detail::BccHeader::Include));
    };
    const auto first = build();
    ASSERT_NE(first, nullptr);
    const Stamped reference = Unstamped(first.get());
    ASSERT_TRUE(reference.hasDate && reference.hasMessageId);
    ASSERT_NE(reference.text.find("\r\nBcc: \"Hidden One\" <bcc1@example.test>\r\n"), std::string::npos);

    Sweep sweep(c.name);
    const auto run = [&](Sequence sequence, uint64_t k) {
        std::optional<std::string> escaped;
        kivosmtp::detail::MallocPtr<char> message;
        allocfail::Arm(sequence, k);
        try {
            message = build();
        } catch (const std::exception &e) {
            escaped = e.what();
        }
        const allocfail::Tally tally = allocfail::Disarm();
        const std::string at = K(sequence, k);
        if (escaped) {
            sweep.faults().Add("exception out of BuildMailMessage: " + *escaped, tally.failed, at);
        } else if (message != nullptr) {
            const Stamped got = Unstamped(message.get());
            sweep.Delivered(got.hasMessageId);
            if (!got.hasDate || got.text != reference.text)
                sweep.faults().Add("a message other than the whole one", tally.failed, at);
        }
        message.reset();
        sweep.AfterRun(sequence, tally, at);
        return tally;
    };
    sweep.Counted(run(Sequence::Heap, 0));
    ASSERT_GT(sweep.count().heap, 0u);
    sweep.RunAll(run);
    sweep.Finish();
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildSweep, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- parse

struct Entry {
    std::string name;  // empty: none
    std::string address;
    bool operator==(const Entry &) const = default;
};

// One failed copy loses only what it was copying (the parser's rule): the
// whole list, one entry, or one display name, never more, and never a
// changed text.
bool LosesAtMostOneCopy(const std::vector<Entry> &got, const std::vector<Entry> &want) {
    if (got == want) return true;
    if (got.size() == want.size()) {
        int changed = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] == want[i]) continue;
            if (!got[i].name.empty() || got[i].address != want[i].address) return false;
            ++changed;
        }
        return changed == 1;
    }
    if (got.size() + 1 != want.size()) return false;
    for (std::size_t skip = 0; skip < want.size(); ++skip) {
        std::vector<Entry> rest = want;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(skip));
        if (rest == got) return true;
    }
    return false;
}

TEST_F(AllocSweep, EveryFailedAllocationOfAParseLosesAtMostOneCopy) {
    const char *text =
        "Alice <alice@example.test>, bob@example.test,, \"Carol C\" <carol@example.test>, "
        "<dave@example.test>";
    const std::vector<Entry> want = {{"Alice", "alice@example.test"},
                                     {"", "bob@example.test"},
                                     {"\"Carol C\"", "carol@example.test"},
                                     {"", "dave@example.test"}};
    const auto entries = [](const EMAIL_ACCOUNT *list) {
        std::vector<Entry> out;
        for (; list != nullptr; list = list->pNext)
            out.push_back({list->szName ? list->szName : "", list->szAddress ? list->szAddress : "(null)"});
        return out;
    };
    {
        const std::unique_ptr<EMAIL_ACCOUNT, kivosmtp::detail::CallRelease<KIVOSMTPFreeEmailAccount>> list(
            KIVOSMTPParseEmail(text));
        ASSERT_EQ(entries(list.get()), want);
    }

    Sweep sweep("Parse");
    const auto run = [&](Sequence sequence, uint64_t k) {
        std::optional<std::string> escaped;
        EMAIL_ACCOUNT *list = nullptr;
        allocfail::Arm(sequence, k);
        try {
            list = KIVOSMTPParseEmail(text);
        } catch (const std::exception &e) {
            escaped = e.what();
        }
        const allocfail::Tally tally = allocfail::Disarm();
        const std::string at = K(sequence, k);
        if (escaped) {
            sweep.faults().Add("exception out of KIVOSMTPParseEmail: " + *escaped, tally.failed, at);
        } else if (list != nullptr) {
            sweep.Delivered(true);
            if (!LosesAtMostOneCopy(entries(list), want))
                sweep.faults().Add("a list that lost more than the failed copy", tally.failed, at);
        }
        KIVOSMTPFreeEmailAccount(list);
        sweep.AfterRun(sequence, tally, at);
        return tally;
    };
    sweep.Counted(run(Sequence::Heap, 0));
    ASSERT_GT(sweep.count().heap, 0u);
    sweep.RunAll(run);
    sweep.Finish();
}

}  // namespace
