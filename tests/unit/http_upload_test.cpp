// Large messages on the HTTPS routes, against a local server that implements
// the services' upload endpoints as they document them
// (tests/peers/mail_api_server.py): Gmail's resumable upload and Graph's
// draft, upload session and send, at and around each size switch.
#include "detail/http_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "detail/http_api.h"
#include "detail/last_error.h"
#include "detail/send_settings.h"
#include "detail/smtp_message.h"
#include "kivosmtp.h"
#include "support/https_api_peer.h"
#include "support/log_capture.h"
#include "support/message_bytes.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using kivosmtp::detail::CurrentOutcome;
using kivosmtp::detail::DeliverOverHttpApi;
using kivosmtp::detail::ErrorKind;
using kivosmtp::detail::gszLastError;
using kivosmtp::detail::HttpApiSettings;
using kivosmtp::detail::HttpApiTestSettings;
using kivosmtp::detail::kGmailSimpleLimit;
using kivosmtp::detail::kGraphUploadRange;
using kivosmtp::detail::Outcome;
using kivosmtp::detail::SendSettings;
using kivotest::MailRequest;
using kivotest::PeerProcess;
using kivotest::RandomBytes;
using kivotest::ReadFile;
using kivotest::ReadRecords;
using kivotest::RecordedRequest;
using kivotest::TempDir;
using kivotest::TestCa;

// The value itself is what the leak checks in TearDown search for, so it has to be text that could
// not turn up in a log or an error message by chance.
constexpr char kToken[] = "ya29.upload-token-Kq3";

// Points the library's process-wide test settings at local Python servers and puts them back
// afterwards. A test normally calls Attach, Start and SendGmail or SendGraph, then reads back what
// the server wrote into records_: the requests in order (Records, Paths) and the messages it
// accepted (Delivered). The leak checks in TearDown run for every test of the fixture, so a new
// test gets them without asking.
class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy, taken before the reference below is written through. HttpApiTestSettings() hands
        // out the shared object itself, so without the copy the values set here would carry over
        // into whatever test runs next.
        saved_ = HttpApiTestSettings();
        HttpApiSettings &settings = HttpApiTestSettings();
        // The local servers present the test CA's server certificate, which the system's trust
        // store does not know, so the client has to be given that CA for the TLS handshake to
        // succeed.
        settings.caFile = TestCa::Get().caCert.c_str();
        settings.connectTimeoutMs = 5000;
        settings.stallTimeoutS = 20;
        // A proxy set in the developer's or build machine's environment would otherwise stand
        // between the client and the loopback servers. The variables are removed for the whole
        // process and are not put back by TearDown.
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        // The outcome and the error text outlive a single send. Clearing both keeps a test from
        // passing on what an earlier one left behind, and gives the strstr checks in TearDown a
        // terminated string even if the test sets no error.
        CurrentOutcome() = Outcome();
        gszLastError[0] = '\0';
    }
    void TearDown() override {
        HttpApiTestSettings() = saved_;
        // Neither the token nor the upload URL's own credential is ever shown.
        EXPECT_FALSE(log_.AnyContains(kToken)) << log_.Dump();
        EXPECT_FALSE(log_.AnyContains("SECRET-UPLOAD-CREDENTIAL")) << log_.Dump();
        EXPECT_FALSE(log_.AnyContains("upload_id=")) << log_.Dump();
        // The caller gets to see this buffer as well as the log, so it is searched separately.
        // strstr returns null when the text is absent, which is the passing case.
        EXPECT_EQ(std::strstr(gszLastError, kToken), nullptr);
        EXPECT_EQ(std::strstr(gszLastError, "SECRET-UPLOAD-CREDENTIAL"), nullptr);
    }

    // Runs the API server with its records going to the directory records_ names at this moment,
    // so FreshRecords has to come before Start, not after. The options in `extra` follow the
    // common ones and switch on the faults a test needs. The returned pointer owns the process: a
    // test keeps it in a local for as long as it sends.
    std::unique_ptr<PeerProcess> Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         kivotest::SourcePath("tests/peers/mail_api_server.py"),
                                         "--cert",
                                         TestCa::Get().serverCert,
                                         "--key",
                                         TestCa::Get().serverKey,
                                         "--record-dir",
                                         records_->path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<PeerProcess>(argv);
        // EXPECT and not ASSERT, because the fatal form needs a function that returns void. A
        // server that failed to start is therefore still returned, and the test goes on to fail at
        // its first send.
        EXPECT_TRUE(peer->ready()) << "mail_api_server.py did not start";
        return peer;
    }

    // The host is always the literal 127.0.0.1. A test that needs the name localhost in the send
    // URL builds the URL itself, because origin checks compare the host as written.
    std::string Url(int port, const char *path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
    int32_t SendGmail(MailRequest &request, int port) {
        return DeliverOverHttpApi(request.get(), Url(port, "/gmail/v1/users/me/messages/send").c_str(),
                                  "application/json", SendSettings());
    }
    // Several Graph tests pass a request made with AUTH_GMAIL_OAUTH and still see Graph's paths on
    // the server. The route thus follows from the arguments given here, not from the auth type in
    // the request.
    int32_t SendGraph(MailRequest &request, int port) {
        return DeliverOverHttpApi(request.get(), Url(port, "/v1.0/me/sendMail").c_str(), "text/plain",
                                  SendSettings());
    }
    std::vector<RecordedRequest> Records() const { return ReadRecords(records_->path()); }
    // Reduces each request to "METHOD path" so that a whole exchange can be compared with a fixed
    // list. The query and the ids the server makes up are taken out; tests that care about them
    // look at Records() instead.
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const RecordedRequest &r : Records()) {
            // With no '?' in the path, find gives npos and substr keeps the whole string.
            std::string path = r.path.substr(0, r.path.find('?'));
            if (path.rfind("/upload-session/", 0) == 0) path = "/upload-session";
            // A draft's id varies: "/v1.0/me/messages/<id>/rest" reads ".../ID/rest".
            if (path.rfind("/v1.0/me/messages/", 0) == 0) {
                // 18 is the length of "/v1.0/me/messages/", so the search starts at the id and
                // finds the slash after it. "/v1.0/me/messages/abc/send" becomes
                // "/v1.0/me/messages/ID/send", and with nothing after the id, as in the DELETE of
                // a draft, just ".../ID" is left. The creating POST to "/v1.0/me/messages" has no
                // trailing slash and passes through unchanged.
                const std::size_t rest = path.find('/', 18);
                path = "/v1.0/me/messages/ID" + (rest == std::string::npos ? "" : path.substr(rest));
            }
            out.push_back(r.method + " " + path);
        }
        return out;
    }
    // Returns the first file whose name starts with the prefix, and directory order is
    // unspecified. The content is thus only dependable when a single file matches, as with
    // "gmail-" here; for "graph-", where a draft leaves several files, the tests only ask whether
    // it is empty. An empty result also stands for no such file.
    std::string Delivered(const std::string &prefix) const {
        for (const auto &entry : std::filesystem::directory_iterator(records_->path()))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                return ReadFile(entry.path().string());
        return {};
    }

    // Attaches random bytes of that size to `request`.
    void Attach(MailRequest &request, std::size_t attachmentBytes) {
        // The path is the same on every call, so a second Attach in one test overwrites the file
        // that an earlier request still names. The bytes stay in attachment_ for comparison with
        // what the server received.
        const std::string path = files_.File("report.bin");
        attachment_ = RandomBytes(attachmentBytes, 7);
        kivotest::WriteFile(path, attachment_);
        request.Attach(path);
    }
    // Each server of a test records into a directory of its own.
    void FreshRecords() { records_ = std::make_unique<TempDir>(); }

    // Held by pointer so that FreshRecords can swap the directory in the middle of a test.
    // Records, Paths and Delivered look only at the current one, which is how a second server's
    // requests are kept apart from the first's.
    std::unique_ptr<TempDir> records_ = std::make_unique<TempDir>();
    TempDir files_;
    std::string attachment_;
    kivotest::LogCapture log_;
    HttpApiSettings saved_;
};

// Up to 5 MB the request is today's JSON one; above it the raw message goes
// through a resumable upload session.
TEST_F(HttpUploadTest, GmailSwitchesToTheUploadUriAboveFiveMegabytes) {
    auto server = Start();
    // A base64 line carries 57 bytes as 76 characters plus CRLF, 78 bytes in all. Dividing the
    // room by 78 gives whole lines, and times 57 gives the file size that fills them. The 4096
    // bytes held back leave space for the headers, the text and the delimiters, which also count
    // towards the limit.
    const std::size_t below = (kGmailSimpleLimit - 4096) / 78 * 57;  // message just under 5 MB
    {
        MailRequest request(AUTH_GMAIL_OAUTH, kToken);
        Attach(request, below);
        ASSERT_EQ(SendGmail(request, server->port()), 0) << gszLastError;
        EXPECT_EQ(Paths(), std::vector<std::string>{"POST /gmail/v1/users/me/messages/send"});
    }
    FreshRecords();
    auto second = Start();
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    // 8192 more bytes of file are about 11,200 bytes of message (8192 / 57 * 78), well over the
    // 4096 held back in `below`, so the message is certain to cross the limit.
    Attach(request, below + 8192);
    ASSERT_EQ(SendGmail(request, second->port()), 0) << gszLastError;
    // The opening POST only announces the message; the PUT carries it. Both show the same path
    // because Paths drops the query, where the upload type and session id are.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /upload/gmail/v1/users/me/messages/send",
                                                 "PUT /upload/gmail/v1/users/me/messages/send"}));
    const auto records = Records();
    EXPECT_EQ(records[0].path, "/upload/gmail/v1/users/me/messages/send?uploadType=resumable");
    EXPECT_EQ(records[0].Header("X-Upload-Content-Type"), "message/rfc822");
    EXPECT_EQ(records[1].Header("Content-Type"), "message/rfc822");
    const std::string message = Delivered("gmail-");
    // The length is announced before any of the body is produced, so it comes from measuring.
    // Comparing it with the bytes that arrived shows that the measured and the streamed message
    // agree exactly.
    EXPECT_EQ(std::to_string(message.size()), records[0].Header("X-Upload-Content-Length"));
    EXPECT_NE(message.find("Subject: Disk usage above 90%\r\n"), std::string::npos);
    const std::size_t bcc = message.find("\r\nBcc: ");
    ASSERT_NE(bcc, std::string::npos) << "the API takes Bcc from the header";
    // The search for the end of the line starts at bcc + 2 to step over the CRLF that the match
    // itself begins with; from bcc it would find that one and give an empty line.
    EXPECT_NE(message.substr(bcc, message.find("\r\n", bcc + 2) - bcc).find("hidden@example.net"),
              std::string::npos);
}

TEST_F(HttpUploadTest, GmailTwentyMegabytesAndAnInterruptedUploadThatResumes) {
    // The server breaks off the first PUT after 3,000,000 bytes of the body, which leaves the
    // client not knowing how much was kept.
    auto server = Start({"--interrupt-after", "3000000"});
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    Attach(request, 20 * 1024 * 1024);
    ASSERT_EQ(SendGmail(request, server->port()), 0) << gszLastError;
    // In order: open the session, the PUT that is cut off, an empty-range PUT asking how far the
    // upload got, and a PUT with the rest.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /upload/gmail/v1/users/me/messages/send",
                                                 "PUT /upload/gmail/v1/users/me/messages/send",
                                                 "PUT /upload/gmail/v1/users/me/messages/send",
                                                 "PUT /upload/gmail/v1/users/me/messages/send"}));
    const auto records = Records();
    EXPECT_EQ(records[2].Header("Content-Range"), "bytes */" + records[0].Header("X-Upload-Content-Length"));
    // Offsets count from zero: 3,000,000 bytes held are 0 to 2,999,999, so the next one to send is
    // 3,000,000. Starting anywhere else would leave a gap or repeat bytes, and the size check
    // below would catch it.
    EXPECT_EQ(records[3].Header("Content-Range").rfind("bytes 3000000-", 0), 0u)
        << records[3].Header("Content-Range");
    const std::string message = Delivered("gmail-");
    EXPECT_EQ(std::to_string(message.size()), records[0].Header("X-Upload-Content-Length"));
    // 20 MB of file is 27,962,026 characters of base64 before line ends and headers, so a message
    // that lost the part before or after the interruption could not pass.
    EXPECT_GT(message.size(), 20u * 1024 * 1024 * 4 / 3);
}

// The attachment is read as the body goes out: a file that shrinks after
// the message was measured aborts the transfer, so the service never takes
// a cut message, and the send fails naming the file. One row per body form.
TEST_F(HttpUploadTest, AttachmentThatShrinksMidSendAbortsEveryRoute) {
    struct Row {
        const char *label;
        int32_t authType;
        std::size_t attachmentBytes;
        const char *cutOn;  // the request at whose arrival the file is cut
    };
    // The sizes choose the route. 3 MB becomes a message of about 4.3 million bytes, under Gmail's
    // switch, and 8 MB about 11.5 million, over it. For Graph the message is encoded once more: 2
    // MB ends as a request of about 3.8 million bytes and still goes whole, 6 MB does not.
    const Row rows[] = {
        {"gmail JSON body", AUTH_GMAIL_OAUTH, 3 * 1024 * 1024, "/gmail/v1/users/me/messages/send"},
        {"gmail upload URI", AUTH_GMAIL_OAUTH, 8 * 1024 * 1024, "/upload/gmail/"},
        {"graph base64 body", AUTH_GRAPH_OAUTH, 2 * 1024 * 1024, "/v1.0/me/sendMail"},
        {"graph upload session", AUTH_GRAPH_OAUTH, 6 * 1024 * 1024, "/upload-session/"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FreshRecords();
        MailRequest request(row.authType, kToken);
        Attach(request, row.attachmentBytes);
        // Started after Attach because the option needs the attachment's path, and after
        // FreshRecords so that this row's records are its own. The option reads "request path=file
        // to cut".
        auto server = Start({"--cut-file", std::string(row.cutOn) + "=" + request.get()->szAttachPath});
        // Each row must set its own outcome; otherwise the kind left by the row before would
        // satisfy the check below.
        CurrentOutcome() = Outcome();
        const int32_t result = row.authType == AUTH_GMAIL_OAUTH ? SendGmail(request, server->port())
                                                                : SendGraph(request, server->port());
        EXPECT_EQ(result, -1);
        EXPECT_NE(std::string(gszLastError).find("Failed to read the attachment"), std::string::npos)
            << gszLastError;
        EXPECT_NE(std::string(gszLastError).find("the message was not sent"), std::string::npos);
        // The connection is broken off too, but the cause is the local file, so the failure has to
        // be reported as one of the message and not as a network error that would invite a retry.
        EXPECT_EQ(CurrentOutcome().kind, ErrorKind::Message);
        EXPECT_TRUE(Delivered("gmail-").empty()) << "a cut message was delivered";
        // On the session route the draft exists before the upload fails. Its files share this
        // prefix, so the check also requires that no draft is left behind.
        EXPECT_TRUE(Delivered("graph-").empty()) << "a cut message was delivered";
        EXPECT_TRUE(log_.AnyContains("could not be read while the request was sent")) << log_.Dump();
        // The cut took effect: the file is half as long as measured.
        struct stat info {};
        // Guards the test itself: had the server not cut the file, the checks above would be
        // judging some other failure.
        ASSERT_EQ(::stat(request.get()->szAttachPath, &info), 0);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), row.attachmentBytes / 2);
    }
}

// 35 MB counts the message as sent, base64 lines of the attachment included.
TEST_F(HttpUploadTest, GmailRefusesOverThirtyFiveMegabytesBeforeAnyRequest) {
    auto server = Start();
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    // 28,311,552 bytes fill 496,694 lines of at most 78 bytes, about 38.7 million bytes. The file
    // alone is under 35 MB, so a check of the file's size instead of the message's would let it
    // through.
    Attach(request, 27 * 1024 * 1024);  // 36.9 MB encoded
    EXPECT_EQ(SendGmail(request, server->port()), -1);
    EXPECT_NE(std::string(gszLastError).find("larger than the Gmail API takes (35 MB)"), std::string::npos)
        << gszLastError;
    EXPECT_EQ(CurrentOutcome().kind, ErrorKind::TooLarge);
    EXPECT_TRUE(Records().empty());
}

TEST_F(HttpUploadTest, GraphSendsWholeBelowFourMegabytesAndThroughAnUploadSessionAbove) {
    auto server = Start();
    // Graph's request is the base64 of the message: 4 MB of request is 3 MB
    // of message.
    const std::size_t below = (3 * 1024 * 1024 - 8192) / 78 * 57;
    {
        // `below` is 2,292,768 bytes: 3,137,536 / 78 gives 40,224 whole lines of 57 bytes. The
        // 8192 bytes taken off first are the room for headers and text, counted in the message
        // before its second encoding.
        MailRequest request(AUTH_GMAIL_OAUTH, kToken);
        Attach(request, below);
        ASSERT_EQ(SendGraph(request, server->port()), 0) << gszLastError;
        EXPECT_EQ(Paths(), std::vector<std::string>{"POST /v1.0/me/sendMail"});
    }
    FreshRecords();
    auto second = Start();
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    // 65,536 more bytes of file add about 89,700 bytes to the message, far more than the 8192 held
    // back, so the request passes 4 MB.
    Attach(request, below + 65536);
    ASSERT_EQ(SendGraph(request, second->port()), 0) << gszLastError;
    // The record's own attachment takes an upload session even at this size, about 2.36 million
    // bytes. Part files under 3 MB are instead posted in one request each, as the test of the
    // small part files shows.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /v1.0/me/messages",
                                                 "POST /v1.0/me/messages/ID/attachments/createUploadSession",
                                                 "PUT /upload-session", "POST /v1.0/me/messages/ID/send"}));
    EXPECT_EQ(Delivered("graph-").empty(), false);
    // The result names the Message-ID of the draft the service keeps.
    const auto records = Records();
    ASSERT_FALSE(records.empty());
    std::string draft;
    // The draft is created from base64 text, so the body has to be decoded before its headers can
    // be searched.
    ASSERT_TRUE(kivotest::Base64Decode(records[0].body, kivotest::kStandardAlphabet, &draft));
    EXPECT_FALSE(kivosmtp::detail::FindMessageId(draft).empty());
    EXPECT_EQ(kivosmtp::detail::CurrentOutcome().messageId, kivosmtp::detail::FindMessageId(draft));
}

TEST_F(HttpUploadTest, GraphThirtyMegabytesInRangesWithoutTheToken) {
    auto server = Start();
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    Attach(request, 30 * 1024 * 1024);
    ASSERT_EQ(SendGraph(request, server->port()), 0) << gszLastError;
    const auto records = Records();
    // Division rounded up: an attachment one byte longer than a whole number of ranges needs one
    // more PUT, and one that fits exactly needs none extra.
    const std::size_t ranges = (attachment_.size() + kGraphUploadRange - 1) / kGraphUploadRange;
    // Three requests surround the ranges: the draft at index 0, the opening of the session at 1
    // and the send at the end. The PUTs are therefore at 2 up to 2 + ranges - 1, which the loop
    // below relies on.
    ASSERT_EQ(records.size(), 3 + ranges);
    for (std::size_t i = 2; i < 2 + ranges; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].method, "PUT");
        EXPECT_EQ(records[i].IndexOf("Authorization"), -1) << "the upload URL carries its own credential";
        EXPECT_LE(records[i].body.size(), 4u * 1024 * 1024);
    }
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, records.size() - 1})
        EXPECT_EQ(records[i].Header("Authorization"), std::string("Bearer ") + kToken);
    // The draft: the message without its attachment part; the attachment
    // arrives byte for byte through the session.
    std::string draft, attachment;
    for (const auto &entry : std::filesystem::directory_iterator(records_->path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("graph-", 0) == 0 && entry.path().extension() == ".eml")
            draft = ReadFile(entry.path());
        if (name.rfind("graph-", 0) == 0 && entry.path().extension() == ".bin")
            attachment = ReadFile(entry.path());
    }
    // Compared inside EXPECT_TRUE so that a mismatch reports a size; EXPECT_EQ would print both 30
    // MB strings.
    EXPECT_TRUE(attachment == attachment_) << "attachment of " << attachment.size() << " bytes differs";
    EXPECT_NE(draft.find("Subject: Disk usage above 90%\r\n"), std::string::npos);
    EXPECT_EQ(draft.find("kivo-boundary-42"), std::string::npos) << "the draft carries no attachment part";
    const std::string session = records[1].body;
    // The checks match the JSON as text with no spaces after the colons, so they depend on the
    // compact form in which the request is written.
    EXPECT_NE(session.find("\"name\":\"report.bin\""), std::string::npos) << session;
    EXPECT_NE(session.find("\"size\":" + std::to_string(attachment_.size())), std::string::npos) << session;
    EXPECT_NE(session.find("\"contentType\":\"application/octet-stream\""), std::string::npos) << session;
}

// Graph's upload URL lives on another host by the service's design and
// carries its own credential: the bearer token never goes there.
TEST_F(HttpUploadTest, GraphUploadUrlOnAnotherHostGetsNoToken) {
    // Declared before the listener so that it is destroyed after it; the process writes into this
    // directory for as long as it runs.
    TempDir uploadRecords;
    PeerProcess uploads({"/usr/bin/python3", kivotest::SourcePath("tests/peers/recording_listener.py"),
                         "--cert", TestCa::Get().serverCert, "--key", TestCa::Get().serverKey, "--record-dir",
                         uploadRecords.path(), "--host", "127.0.0.1"});
    ASSERT_TRUE(uploads.ready()) << "recording_listener.py did not start";
    auto server = Start({"--upload-base", "https://localhost:" + std::to_string(uploads.port())});
    MailRequest request(AUTH_GRAPH_OAUTH, kToken);
    Attach(request, 3200 * 1024);              // one range through an upload session
    (void)SendGraph(request, server->port());  // the listener's answer fits no draft

    const auto received = ReadRecords(uploadRecords.path());
    // 3,276,800 bytes fit in a single range, so exactly one PUT is due whatever the client makes
    // of the listener's answer.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "PUT");
    EXPECT_EQ(received[0].path.rfind("/upload-session/", 0), 0u) << received[0].path;
    EXPECT_EQ(received[0].Header("Host"), "localhost:" + std::to_string(uploads.port()));
    EXPECT_EQ(received[0].IndexOf("Authorization"), -1);
    // Looks through every header value, so the token would also be found under a name other than
    // Authorization.
    for (const auto &header : received[0].headers)
        EXPECT_EQ(header.second.find(kToken), std::string::npos) << header.first;
    // The service's own requests carried the token.
    const auto records = Records();
    // Only the draft and the opening of the session are certain. What follows depends on how the
    // client takes the listener's answer, which this test leaves open.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

// The delivered files of the one Graph draft the server took, by suffix
// (".eml", ".bin", ".2.part", ".items.json").
std::string GraphDelivered(const std::string &dir, const std::string &suffix) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Besides prefix and ending, the suffix must begin at the first dot of the name. For
        // "graph-a1.2.part" the first dot is at 8: ".2.part" starts at 15 - 7 = 8 and matches,
        // while ".part" would start at 10 and does not. The size test comes first because the
        // subtractions are unsigned and would wrap for a name shorter than the suffix.
        if (name.rfind("graph-", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            name.find('.') == name.size() - suffix.size())
            return ReadFile(entry.path().string());
    }
    // Empty when nothing matches. Where the result goes to json::parse, a missing file thus shows
    // up as a parse exception that fails the test.
    return {};
}

// Files under 3 MB that together pass 4 MB: the largest go apart, each in
// a request of its own, until the draft fits; the rest stay in it.
TEST_F(HttpUploadTest, GraphSmallPartFilesGoApartLargestFirstUntilTheDraftFits) {
    auto server = Start();
    std::vector<std::string> paths, contents;
    std::vector<KIVOSMTP_PART> parts;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(files_.File("log" + std::to_string(i) + ".bin"));
        // Sizes apart, so that "largest first" decides which go.
        contents.push_back(RandomBytes(1024 * 1024 + static_cast<std::size_t>(i) * 1000, 10 + i));
        kivotest::WriteFile(paths.back(), contents.back());
    }
    // A loop of its own, run once `paths` has stopped growing. push_back may move the strings, and
    // a c_str() taken during the first loop could then point at freed or moved text.
    for (const std::string &path : paths) {
        KIVOSMTP_PART part{};
        part.path = path.c_str();
        parts.push_back(part);
    }
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    // Points into the vector, so `parts` must not grow from here until the send is over.
    options.parts = parts.data();
    options.partCount = static_cast<int32_t>(parts.size());
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
    MailRequest request(AUTH_GRAPH_OAUTH, kToken);
    ASSERT_EQ(DeliverOverHttpApi(request.get(), Url(server->port(), "/v1.0/me/sendMail").c_str(),
                                 "text/plain", settings),
              0)
        << gszLastError;
    // Each file is about 1.9 million bytes of request after both encodings. Five make some 9.6
    // million, three still 5.7 million, two 3.8 million, so three have to leave the draft. Being
    // under 3 MB, each is posted in one request without an upload session.
    EXPECT_EQ(Paths(), (std::vector<std::string>{
                           "POST /v1.0/me/messages", "POST /v1.0/me/messages/ID/attachments",
                           "POST /v1.0/me/messages/ID/attachments", "POST /v1.0/me/messages/ID/attachments",
                           "POST /v1.0/me/messages/ID/send"}));
    for (const RecordedRequest &r : Records())
        EXPECT_LE(r.body.size(), 4u * 1024 * 1024) << r.method << " " << r.path;
    const nlohmann::json items = nlohmann::json::parse(GraphDelivered(records_->path(), ".items.json"));
    ASSERT_EQ(items.size(), 3u) << items.dump();
    // In the order of the parts.
    EXPECT_EQ(items[0]["name"], "log2.bin");
    EXPECT_EQ(items[1]["name"], "log3.bin");
    EXPECT_EQ(items[2]["name"], "log4.bin");
    // The server stores the first attachment of a draft as ".bin" and the later ones as ".2.part",
    // ".3.part". The largest files were chosen, yet they arrive in part order, so log2 comes first
    // although it is the smallest of the three.
    EXPECT_TRUE(GraphDelivered(records_->path(), ".bin") == contents[2]);
    EXPECT_TRUE(GraphDelivered(records_->path(), ".2.part") == contents[3]);
    EXPECT_TRUE(GraphDelivered(records_->path(), ".3.part") == contents[4]);
    const std::string draft = GraphDelivered(records_->path(), ".eml");
    // A file name with a dot can only match in a part's header, because base64 has no '.' in its
    // alphabet; the encoded contents cannot cause a false hit.
    EXPECT_NE(draft.find("log0.bin"), std::string::npos);
    EXPECT_NE(draft.find("log1.bin"), std::string::npos);
    EXPECT_EQ(draft.find("log4.bin"), std::string::npos);
}

// Parts laid out by the library go through Gmail's upload URI the same
// way: the file's lines are read as the PUT goes out.
TEST_F(HttpUploadTest, GmailMimePartsOverFiveMegabytesStreamThroughTheUploadUri) {
    auto server = Start();
    const std::string path = files_.File("big.bin");
    // The 5 extra bytes make the length no multiple of 3 (remainder 2), so the encoding ends in
    // padding and the end of the stream is tested along with the whole groups.
    const std::string bytes = RandomBytes(6 * 1024 * 1024 + 5, 4);
    kivotest::WriteFile(path, bytes);
    KIVOSMTP_PART part{};
    part.path = path.c_str();
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.htmlBody = "<p>See the attachment.</p>";
    options.parts = &part;
    options.partCount = 1;
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    ASSERT_EQ(
        DeliverOverHttpApi(request.get(), Url(server->port(), "/gmail/v1/users/me/messages/send").c_str(),
                           "application/json", settings),
        0)
        << gszLastError;
    EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /upload/gmail/v1/users/me/messages/send",
                                                 "PUT /upload/gmail/v1/users/me/messages/send"}));
    const std::string message = Delivered("gmail-");
    EXPECT_EQ(std::to_string(message.size()), Records()[0].Header("X-Upload-Content-Length"));
    // The part's base64 lines, from the empty line after its header to the
    // next delimiter, decode to the file.
    const std::size_t header = message.find("filename=\"big.bin\"");
    ASSERT_NE(header, std::string::npos);
    const std::size_t start = message.find("\r\n\r\n", header) + 4;
    // The first CRLF followed by "--" must be the delimiter: the standard base64 alphabet has no
    // '-', so no line of the content can begin that way.
    const std::size_t end = message.find("\r\n--", start);
    ASSERT_NE(end, std::string::npos);
    std::string lines = message.substr(start, end - start), joined, decoded;
    for (const char c : lines)
        if (c != '\r' && c != '\n') joined += c;
    ASSERT_TRUE(kivotest::Base64Decode(joined, kivotest::kStandardAlphabet, &decoded));
    EXPECT_TRUE(decoded == bytes) << "the attachment of " << decoded.size() << " bytes differs";
}

// A message the library lays out from parts, over 4 MB: each part's file of
// 3 MB or more goes through an upload session of its own (an inline image
// with its Content-ID), the smaller parts stay in the draft.
TEST_F(HttpUploadTest, GraphMimePartsOfThreeMegabytesOrMoreGoApartFileByFile) {
    auto server = Start();
    const std::string big = files_.File("big.bin"), photo = files_.File("photo.png"),
                      small = files_.File("small.bin");
    const std::string bigBytes = RandomBytes(3500 * 1024, 1), photoBytes = RandomBytes(4 * 1024 * 1024, 2);
    kivotest::WriteFile(big, bigBytes);
    kivotest::WriteFile(photo, photoBytes);
    kivotest::WriteFile(small, RandomBytes(200 * 1024, 3));
    KIVOSMTP_PART parts[3] = {};
    // The three parts cover the three cases: a plain file of 3,584,000 bytes and an inline image
    // of 4,194,304, both over 3 MB, and a file of 204,800 bytes that is small enough to stay.
    parts[0].path = big.c_str();
    parts[1].path = photo.c_str();
    parts[1].contentType = "image/png";
    parts[1].isInline = 1;
    parts[1].contentId = "photo@example.test";
    parts[2].path = small.c_str();
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.htmlBody = "<p><img src=\"cid:photo@example.test\"></p>";
    options.parts = parts;
    options.partCount = 3;
    SendSettings settings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
    MailRequest request(AUTH_GRAPH_OAUTH, kToken);
    ASSERT_EQ(DeliverOverHttpApi(request.get(), Url(server->port(), "/v1.0/me/sendMail").c_str(),
                                 "text/plain", settings),
              0)
        << gszLastError;
    // The files go one after the other, each with its own session. The 3,584,000 bytes of the
    // first fit in one range, while the 4,194,304 of the image need a second PUT.
    EXPECT_EQ(Paths(),
              (std::vector<std::string>{
                  "POST /v1.0/me/messages", "POST /v1.0/me/messages/ID/attachments/createUploadSession",
                  "PUT /upload-session", "POST /v1.0/me/messages/ID/attachments/createUploadSession",
                  "PUT /upload-session", "PUT /upload-session", "POST /v1.0/me/messages/ID/send"}));
    EXPECT_TRUE(GraphDelivered(records_->path(), ".bin") == bigBytes);
    EXPECT_TRUE(GraphDelivered(records_->path(), ".2.part") == photoBytes);
    const nlohmann::json items = nlohmann::json::parse(GraphDelivered(records_->path(), ".items.json"));
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items[0]["name"], "big.bin");
    EXPECT_EQ(items[0]["contentType"], "application/octet-stream");
    EXPECT_EQ(items[0]["size"], bigBytes.size());
    // For an ordinary attachment the field is left out altogether, not sent as false.
    EXPECT_FALSE(items[0].contains("isInline"));
    EXPECT_EQ(items[1]["name"], "photo.png");
    EXPECT_EQ(items[1]["contentType"], "image/png");
    EXPECT_EQ(items[1]["isInline"], true);
    EXPECT_EQ(items[1]["contentId"], "photo@example.test");
    // The draft keeps the HTML body and the small part only.
    const std::string draft = GraphDelivered(records_->path(), ".eml");
    EXPECT_NE(draft.find("text/html"), std::string::npos);
    EXPECT_NE(draft.find("small.bin"), std::string::npos);
    EXPECT_EQ(draft.find("big.bin"), std::string::npos);
    EXPECT_EQ(draft.find("photo.png"), std::string::npos);

    // Parts in memory only, together over 4 MB: nothing can go apart.
    FreshRecords();
    auto second = Start();
    // 3,657,728 bytes become 4,876,972 characters in the request's base64 alone, so the message is
    // over 4 MB however the part itself is encoded.
    const std::string memory(3 * 1024 * 1024 + 500 * 1024, 'm');
    KIVOSMTP_PART inMemory{};
    inMemory.data = memory.data();
    inMemory.length = memory.size();
    inMemory.fileName = "memo.txt";
    // The options struct is used a second time, so the HTML body and the file parts of the first
    // send have to be replaced before it is read again.
    options.htmlBody = nullptr;
    options.parts = &inMemory;
    options.partCount = 1;
    SendSettings memorySettings;
    ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &memorySettings));
    EXPECT_EQ(DeliverOverHttpApi(request.get(), Url(second->port(), "/v1.0/me/sendMail").c_str(),
                                 "text/plain", memorySettings),
              -1);
    EXPECT_NE(std::string(gszLastError).find("no attachment file to upload apart"), std::string::npos)
        << gszLastError;
    EXPECT_EQ(CurrentOutcome().kind, ErrorKind::TooLarge);
    // The refusal comes before a draft is created, so there is nothing on the service to clean up.
    EXPECT_TRUE(Records().empty());
}

// A file that goes apart is opened and measured once, before the first
// request: replacing its path while the draft is created changes nothing of
// what is uploaded. One row per way a file goes apart.
TEST_F(HttpUploadTest, GraphUploadsTheFileItMeasuredWhenThePathIsReplaced) {
    struct Row {
        const char *label;
        bool part;  // a part's file of the MIME builder, or the record's attachment
    };
    const Row rows[] = {{"record attachment", false}, {"part file", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FreshRecords();
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);
        SendSettings settings;
        // `part` and `path` are declared outside the branch because the send happens after it;
        // `options` is needed only while ReadOptions runs and ends with the branch.
        KIVOSMTP_PART part{};
        std::string path;
        if (row.part) {
            path = files_.File("part.bin");
            attachment_ = RandomBytes(3500 * 1024, 5);
            kivotest::WriteFile(path, attachment_);
            part.path = path.c_str();
            KIVOSMTP_OPTIONS options{};
            options.size = sizeof options;
            options.parts = &part;
            options.partCount = 1;
            ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings));
        } else {
            Attach(request, 6 * 1024 * 1024);
            path = request.get()->szAttachPath;
        }
        // Another file, of another size, takes the path as the draft is created.
        const std::string other = files_.File("other.bin");
        // Half the size plus 1000 differs from the original length in both rows: 1,793,000 against
        // 3,584,000 and 3,146,728 against 6,291,456. Reading the new file would therefore show in
        // the size as well as in the bytes.
        const std::string otherBytes = RandomBytes(attachment_.size() / 2 + 1000, 9);
        kivotest::WriteFile(other, otherBytes);
        // The swap is tied to the request that creates the draft, which comes after the client has
        // measured the file and before it uploads any of it.
        auto server = Start({"--replace-file", "/v1.0/me/messages=" + path + "," + other});
        ASSERT_EQ(DeliverOverHttpApi(request.get(), Url(server->port(), "/v1.0/me/sendMail").c_str(),
                                     "text/plain", settings),
                  0)
            << gszLastError;
        // Shows that the swap really took place; without it, matching bytes below would prove
        // nothing.
        EXPECT_EQ(ReadFile(path), otherBytes) << "the path was not replaced";
        const std::string uploaded = GraphDelivered(records_->path(), ".bin");
        EXPECT_TRUE(uploaded == attachment_)
            << "uploaded " << uploaded.size() << " bytes, not the " << attachment_.size() << " measured";
        const nlohmann::json items = nlohmann::json::parse(GraphDelivered(records_->path(), ".items.json"));
        ASSERT_EQ(items.size(), 1u) << items.dump();
        EXPECT_EQ(items[0]["size"], attachment_.size());
    }
}

TEST_F(HttpUploadTest, GraphFailingRangeDeletesTheDraftAndNamesTheStep) {
    auto server = Start({"--fail-range", "2"});
    MailRequest request(AUTH_GMAIL_OAUTH, kToken);
    Attach(request, 10 * 1024 * 1024);
    EXPECT_EQ(SendGraph(request, server->port()), -1);
    // Ranges are inclusive and count from zero: the first is 0 to R - 1, the second R to 2R - 1.
    // 10 MB takes three ranges, so the second is a full one and its end does not depend on the
    // file's size.
    const std::string range2 =
        std::to_string(kGraphUploadRange) + "-" + std::to_string(2 * kGraphUploadRange - 1);
    EXPECT_STREQ(gszLastError, ("Error: Server Response Code: 500 while uploading bytes " + range2 +
                                " (range store failed)")
                                   .c_str());
    EXPECT_EQ(CurrentOutcome().kind, ErrorKind::Http);
    // A 500 counts as a fault that may pass, so the caller is told that trying again makes sense.
    EXPECT_TRUE(CurrentOutcome().Transient());
    const auto paths = Paths();
    ASSERT_FALSE(paths.empty());
    // The draft already exists when the range fails. Removing it must be the last request, or an
    // unfinished message would stay in the mailbox.
    EXPECT_EQ(paths.back(), "DELETE /v1.0/me/messages/ID");
    for (const std::string &path : paths) EXPECT_NE(path, "POST /v1.0/me/messages/ID/send");
}

TEST_F(HttpUploadTest, GraphRefusalsBeforeAnyRequest) {
    auto server = Start();
    {
        // Over 150 MB: a sparse file, so the test writes nothing of it.
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);
        const std::string path = files_.File("huge.bin");
        kivotest::WriteFile(path, "");
        // truncate lengthens the empty file to 151 MB without writing data; the added part reads
        // as zeros.
        ASSERT_EQ(truncate(path.c_str(), 151 * 1024 * 1024), 0);
        request.Attach(path);
        // The message would be built first: make the refusal come from the
        // size check by keeping the build cheap is not possible, so only the
        // upload size matters here.
        EXPECT_EQ(SendGraph(request, server->port()), -1);
        EXPECT_NE(std::string(gszLastError).find("larger than Graph takes (150 MB)"), std::string::npos)
            << gszLastError;
    }
    {
        // A body over 4 MB without an attachment to take apart.
        MailRequest request(AUTH_GRAPH_OAUTH, kToken);
        // 3,584,000 characters of text become 4,778,668 in base64, over the limit, and there is no
        // attachment that could be taken out to shrink the draft.
        MailRequest::Set(&request.get()->szBody, std::string(3500 * 1024, 'x').c_str());
        EXPECT_EQ(SendGraph(request, server->port()), -1);
        EXPECT_NE(std::string(gszLastError).find("4 MB"), std::string::npos) << gszLastError;
        EXPECT_EQ(CurrentOutcome().kind, ErrorKind::TooLarge);
    }
    // One server serves both blocks, so this covers both refusals.
    EXPECT_TRUE(Records().empty());
}

// The bearer token goes with every request to Gmail's session URI, so the
// URI the service names must be the send URL's own origin. Every other form
// fails the send before a byte goes there: neither the hostile listener
// (which would answer 200 and so make the send look delivered) nor the API
// server gets anything after the session's opening.
TEST_F(HttpUploadTest, GmailSessionUriOnlyOnTheSendUrlsOrigin) {
    TempDir hostileRecords;
    PeerProcess hostile({"/usr/bin/python3", kivotest::SourcePath("tests/peers/recording_listener.py"),
                         "--cert", TestCa::Get().serverCert, "--key", TestCa::Get().serverKey, "--record-dir",
                         hostileRecords.path(), "--host", "127.0.0.1", "--host", "127.0.0.2"});
    ASSERT_TRUE(hostile.ready()) << "recording_listener.py did not start";
    const std::string h = std::to_string(hostile.port());
    // The braces are filled in later, not here: the API server's port is unknown until it starts,
    // which happens per row. The hostile listener already runs, so its port goes into the rows
    // directly as `h`.
    const std::string path =
        "/upload/gmail/v1/users/me/messages/send?uploadType=resumable&upload_id={session}";
    struct Row {
        const char *label;
        const char *sendHost;
        std::string location;
        std::string refusal;  // part of the error text; empty: accepted
    };
    const Row rows[] = {
        {"another host on the same port", "localhost", "https://127.0.0.1:{port}" + path,
         "names the host 127.0.0.1"},
        {"another host by name", "127.0.0.1", "https://localhost:" + h + path, "names the host localhost"},
        {"an IP literal", "localhost", "https://127.0.0.2:" + h + path, "names the host 127.0.0.2"},
        {"userinfo naming the API host", "localhost", "https://localhost@127.0.0.1:" + h + path,
         "carries user credentials"},
        {"userinfo on the right host", "localhost", "https://user:pw@localhost:{port}" + path,
         "carries user credentials"},
        {"a fragment hiding the real host", "localhost",
         "https://127.0.0.1:" + h + "#@localhost:{port}" + path, "carries a fragment"},
        {"an '@' in the query", "localhost", "https://localhost:{port}" + path + "&x=@127.0.0.1",
         "holds an '@'"},
        {"plain http", "localhost", "http://localhost:" + h + path, "is not an https URL"},
        {"another port", "localhost", "https://localhost:" + h + path, "names the port " + h},
        {"the default port", "localhost", "https://localhost" + path, "names the port 443"},
        {"a relative URI", "localhost", path, "is not a valid absolute URL"},
        {"control bytes", "localhost", "https://local\x1b[2Jhost:{port}" + path,
         "is not a valid absolute URL"},
        {"no host", "localhost", "https://:{port}" + path, "is not a valid absolute URL"},
        {"the same origin in capitals", "localhost", "https://LOCALHOST:{port}" + path, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        FreshRecords();
        // The log check at the end of the loop must be met by this row's own send, not by a line
        // from an earlier one.
        log_.Clear();
        CurrentOutcome() = Outcome();
        // The listener keeps running across the rows with this directory, so its files are removed
        // instead of the directory being replaced.
        for (const auto &entry : std::filesystem::directory_iterator(hostileRecords.path()))
            std::filesystem::remove(entry.path());  // each row's own findings
        auto server = Start({"--session-location", row.location});
        ASSERT_TRUE(server->ready());
        MailRequest request(AUTH_GMAIL_OAUTH, kToken);
        // The attachment's lines alone come to about the limit before the 8192 bytes are added, so
        // every row takes the upload session, whose answer is what is being tested.
        Attach(request, kGmailSimpleLimit / 78 * 57 + 8192);
        const std::string url = std::string("https://") + row.sendHost + ":" +
                                std::to_string(server->port()) + "/gmail/v1/users/me/messages/send";
        const int32_t result =
            DeliverOverHttpApi(request.get(), url.c_str(), "application/json", SendSettings());

        EXPECT_TRUE(kivotest::ReadRecords(hostileRecords.path()).empty());
        // Stricter than the line above: any file at all in the directory counts, whether or not it
        // reads as a recorded request.
        EXPECT_TRUE(std::filesystem::is_empty(hostileRecords.path())) << "the hostile listener was reached";
        if (row.refusal.empty()) {
            EXPECT_EQ(result, 0) << gszLastError;
            EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /upload/gmail/v1/users/me/messages/send",
                                                         "PUT /upload/gmail/v1/users/me/messages/send"}));
            EXPECT_FALSE(Delivered("gmail-").empty());
            continue;
        }
        EXPECT_EQ(result, -1);
        // Also covers the rows whose URI leads back to the API server itself: a PUT that followed
        // it would appear here as a second entry.
        EXPECT_EQ(Paths(), std::vector<std::string>{"POST /upload/gmail/v1/users/me/messages/send"});
        const std::string text = gszLastError;
        EXPECT_EQ(text.rfind("The upload session URI the service returned ", 0), 0u) << text;
        EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
        EXPECT_NE(text.find("the message was not sent"), std::string::npos) << text;
        // The service's text ends up in the error message, and the row with control bytes would
        // bring an escape character (0x1b) along. Printable ASCII is 0x20 to 0x7e; a byte from
        // 0x80 up fails as well, being negative where char is signed and over the bound where it
        // is not.
        for (const char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
        EXPECT_EQ(CurrentOutcome().kind, ErrorKind::Protocol);
        EXPECT_TRUE(log_.AnyContains("The upload session URI")) << log_.Dump();
    }
}

// Upload URLs are derived from the send URL, keeping its scheme, host and port. That is what lets
// the tests above steer every request to a local server by changing the send URL alone. Gmail's
// path gets "/upload" in front and the type as a query; Graph's last segment changes from sendMail
// to messages.
TEST(HttpUploadUrls, DeriveFromTheSendUrls) {
    EXPECT_EQ(kivosmtp::detail::GmailUploadUrl(kivosmtp::detail::kGmailSendUrl, "resumable"),
              "https://gmail.googleapis.com/upload/gmail/v1/users/me/messages/send?uploadType=resumable");
    EXPECT_EQ(kivosmtp::detail::GraphMessagesUrl(kivosmtp::detail::kGraphSendUrl),
              "https://graph.microsoft.com/v1.0/me/messages");
    EXPECT_EQ(
        kivosmtp::detail::GmailUploadUrl("https://127.0.0.1:8443/gmail/v1/users/me/messages/send", "media"),
        "https://127.0.0.1:8443/upload/gmail/v1/users/me/messages/send?uploadType=media");
}

}  // namespace
