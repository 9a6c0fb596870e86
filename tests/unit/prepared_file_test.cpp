// A prepared message given as a file descriptor (KIVOSMTP_OPTIONS.messageFd)
// goes out byte for byte as the same message given in memory: through
// KIVOSMTPWriteMessage, over SMTP to a real server, and through the message
// stream the HTTPS routes read at any offset. It is refused for the same
// reasons with the same texts, and for a descriptor that cannot be measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "detail/http_api.h"
#include "detail/last_error.h"
#include "detail/message_stream.h"
#include "detail/prepared_message.h"
#include "detail/raii.h"
#include "detail/send_settings.h"
#include "driver_fixture.h"
#include "kivosmtp.h"
#include "support/https_api_peer.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using drivertest::Request;
using drivertest::SmtpServer;
using kivosmtp::detail::UniqueFd;
using namespace std::string_literals;

// Owns what a call leaves in the result and frees it at the end of the scope, also when an ASSERT
// returns early. The size field is set before the struct reaches the library.
struct Result {
    KIVOSMTP_RESULT r{};
    Result() { r.size = sizeof r; }
    ~Result() { KIVOSMTPFreeResult(&r); }
};

// The output callback for KIVOSMTPWriteMessage, with a std::string as its context. It appends by
// length, so a NUL would not end the text, and returns the full length to report that all bytes
// were taken.
std::size_t Append(void *context, const void *bytes, std::size_t length) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(bytes), length);
    return length;
}

// `message` in a file after `offset` bytes of other text, open for reading.
UniqueFd MessageFile(const kivotest::TempDir &dir, const std::string &message, std::size_t offset) {
    // Each call writes the same name, so a second call in one directory replaces the file. The
    // tests that loop let the earlier descriptor close before they make the next.
    const std::string path = dir.File("message.eml");
    kivotest::WriteFile(path, std::string(offset, 'x') + message);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The options only point into the string, so the string must outlive them. The length is passed
// apart from the text, which lets a message with a NUL inside arrive whole.
KIVOSMTP_OPTIONS InMemory(const std::string &message) {
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.message = message.data();
    options.messageLength = message.size();
    return options;
}

// The descriptor is lent: the caller's UniqueFd still owns it and must stay open during the call.
// Because 0 is a valid descriptor, messageFdSet says whether messageFd counts.
KIVOSMTP_OPTIONS InFile(int fd, std::size_t offset) {
    KIVOSMTP_OPTIONS options{};
    options.size = sizeof options;
    options.messageFdSet = 1;
    options.messageFd = fd;
    options.messageFdOffset = static_cast<int64_t>(offset);
    return options;
}

// A body of `lines` lines with every kind of line end, a line starting with
// "." every so often, and 8-bit bytes.
std::string MixedBody(std::size_t lines) {
    // The line number picks the end in turn. The cycles of 4, 7 and 11 share no factor, so each
    // mix of line end, leading dot and 8-bit text occurs within 308 lines.
    static const char *const kEnds[] = {"\r\n", "\n", "\r", "\n\r"};
    std::string body;
    for (std::size_t i = 0; i < lines; ++i) {
        body += (i % 7 == 0) ? ".dot " : "line ";
        // The run of up to 89 letters varies the line length, so line ends fall at many different
        // places in a read block. The longest line stays near 100 bytes, far below the limit that
        // the refusal test uses.
        body += std::to_string(i) + (i % 11 == 0 ? " \xc3\xa9" : "") + std::string(i % 90, 'a');
        body += kEnds[i % 4];
    }
    return body;
}

struct Message {
    const char *label;
    std::string text;
};

std::vector<Message> Messages() {
    // Ends after a header line, without the empty line, so that each row decides how the header
    // section ends, or whether it does.
    const std::string head =
        "From: Robot <robot@example.test>\r\nTo: ops@example.test\r\nMessage-ID: <file.1@example.test>\r\n"
        "Subject: from a file\r\n";
    // A CR at the end of one read block and its LF at the start of the next.
    // The body is read in blocks of 64 KiB from its start.
    std::string body;
    while (body.size() + 80 < 65535) body += std::string(78, 'b') + "\n";
    // The loop stops after 829 lines of 79 bytes, which is 65491. 44 more letters make 65535, so
    // the CR is the last byte of the first 64 KiB and the LF opens the second.
    body += std::string(65535 - body.size(), 'c') + "\r\nafter the split\n";
    const std::string split = head + "\r\n" + body;
    return {
        {"bare CR and LF mixed",
         "From: a@example.test\nTo: b@example.test\rSubject: mixed\r\n\n" + MixedBody(40)},
        {"a Bcc folded over lines",
         head + "Bcc: one@example.test,\r\n two@example.test,\n\tthree@example.test\nResent-Bcc: "
                "r@example.test\r\n"
                "X-After: kept\r\n\r\nBcc: in the body stays\r\n"},
        {"a body line starting with a dot", head + "\r\n.\r\n..two\r\n.\nend"},
        {"no final line break", head + "\nlast line without a break"},
        {"an empty body", head + "\r\n"},
        {"no body at all", head + "X-Last: no empty line"},
        {"an empty line ending in a bare CR", head + "\r\r\n"},
        {"a CR LF pair across read blocks", split},
        {"a body of many blocks", head + "\n" + MixedBody(30000)},
    };
}

TEST(PreparedFile, WritesTheBytesOfTheSameMessageInMemory) {
    kivotest::TempDir dir;
    for (const Message &m : Messages()) {
        // The second offset puts 4097 filler bytes before the message: a reader that ignored the
        // offset, or counted it wrongly, would put some of them into the output or lose the start
        // of the header.
        for (const std::size_t offset : {std::size_t{0}, std::size_t{4097}}) {
            SCOPED_TRACE(std::string(m.label) + ", offset " + std::to_string(offset));
            Request request;
            drivertest::FillSimple(request, 25);
            const KIVOSMTP_OPTIONS memory = InMemory(m.text);
            // The output of the message in memory is the reference; the test compares the two
            // forms and spells out no expected bytes.
            std::string fromMemory;
            Result a;
            ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &memory, Append, &fromMemory, &a.r), 0) << a.r.text;

            const UniqueFd fd = MessageFile(dir, m.text, offset);
            ASSERT_TRUE(fd);
            ::lseek(fd.get(), 3, SEEK_SET);
            const KIVOSMTP_OPTIONS file = InFile(fd.get(), offset);
            std::string fromFile;
            Result b;
            ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &file, Append, &fromFile, &b.r), 0) << b.r.text;
            EXPECT_EQ(fromFile, fromMemory);
            EXPECT_EQ(std::string(b.r.messageId), std::string(a.r.messageId));
            // Position 3 was set before the call and is neither the start, the message's offset
            // nor the end of the file, so a read that moved it would show.
            EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3) << "the caller's file offset was moved";
            // Only the row with the folded Bcc holds this address. It proves that the field was
            // removed, which the comparison alone could not show if both forms kept it.
            EXPECT_EQ(fromFile.find("one@example.test"), std::string::npos);
        }
    }
}

// Each message is sent twice in a row, first from memory and then from the file, so the two copies
// of message i are received as numbers 2i and 2i + 1.
TEST(PreparedFile, ServerReceivesTheBytesOfTheSameMessageInMemory) {
    kivotest::TempDir dir;
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    const std::vector<Message> messages = Messages();
    for (const Message &m : messages) {
        SCOPED_TRACE(m.label);
        Request request;
        drivertest::FillSimple(request, server.port());
        const KIVOSMTP_OPTIONS memory = InMemory(m.text);
        Result a;
        ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &memory, &a.r, nullptr), 0) << a.r.text;
        const UniqueFd fd = MessageFile(dir, m.text, 100);
        ASSERT_TRUE(fd);
        const KIVOSMTP_OPTIONS file = InFile(fd.get(), 100);
        Result b;
        ASSERT_EQ(KIVOSMTPSendEmailEx(request.get(), &file, &b.r, nullptr), 0) << b.r.text;
    }
    const auto received = server.Messages();
    // Nine messages sent twice make 18. This is an ASSERT because the loop below indexes by that
    // count.
    ASSERT_EQ(received.size(), 2 * messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].label);
        EXPECT_EQ(received[2 * i + 1].data, received[2 * i].data);
        // Two empty texts would also be equal, so the comparison needs this to mean anything.
        EXPECT_FALSE(received[2 * i].data.empty());
    }
}

// The HTTPS routes keep the Bcc fields and read the stream in pieces, and
// seek back for a resumed upload.
TEST(PreparedFile, StreamReadsAnywhereAsTheMessageInMemory) {
    kivotest::TempDir dir;
    for (const Message &m : Messages()) {
        SCOPED_TRACE(m.label);
        kivosmtp::detail::PreparedMessage whole;
        std::string error;
        // The false keeps the Bcc fields, as the Gmail test below confirms in what the server
        // receives.
        ASSERT_TRUE(kivosmtp::detail::PrepareMessage(m.text, false, &whole, &error)) << error;

        const UniqueFd fd = MessageFile(dir, m.text, 0);
        ASSERT_TRUE(fd);
        kivosmtp::detail::PreparedFile file;
        // Measuring splits the file: the header section comes back as text in file.header, while
        // the body stays in the file and is read through the descriptor, which must stay open as
        // long as the stream is used.
        ASSERT_TRUE(kivosmtp::detail::MeasurePreparedFile(fd.get(), 0, &file, &error)) << error;
        kivosmtp::detail::PreparedMessage header;
        ASSERT_TRUE(kivosmtp::detail::PrepareMessage(file.header, false, &header, &error)) << error;
        kivosmtp::detail::MessageStream stream;
        // Parts are read in the order they are added, so the header has to go in before the body.
        stream.AddText(header.text);
        stream.AddPreparedBody(file, "the body");
        // The stream knows its size before anything is read, and it must count line ends as they
        // will be sent, not as the file has them. The reads below rely on this size.
        ASSERT_EQ(stream.size(), whole.text.size());
        EXPECT_EQ(stream.HasEightBitText(), std::any_of(whole.text.begin(), whole.text.end(), [](char c) {
                      // Where char is signed, bytes from 0x80 up are negative and would never pass
                      // the comparison without the cast.
                      return static_cast<unsigned char>(c) >= 0x80;
                  }));

        // Pieces of one byte stop between every CR and LF, 777 drifts against the block borders,
        // and 100000 is larger than a 64 KiB block, so one read has to cross a border.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, std::size_t{100000}}) {
            std::string read(whole.text.size(), '\0');
            // The round before left the stream at its end.
            ASSERT_TRUE(stream.Seek(0));
            std::size_t done = 0;
            while (done < read.size()) {
                const int64_t n = stream.Read(read.data() + done, std::min(chunk, read.size() - done));
                // A 0 here would keep the loop from ever ending, and -1 is a failed read.
                ASSERT_GT(n, 0);
                done += static_cast<std::size_t>(n);
            }
            // Compared inside EXPECT_TRUE so that a failure does not print two whole messages,
            // some of them very long.
            EXPECT_TRUE(read == whole.text) << "in pieces of " << chunk;
        }
        // Back and forth, as a resumed upload seeks.
        for (const uint64_t at :
             {whole.text.size() / 2, std::size_t{0}, whole.text.size() - 1, std::size_t{5}}) {
            // The positions go from the middle back to the start, on to the last byte and back to
            // 5, so seeks run in both directions and start from the end of the stream.
            ASSERT_TRUE(stream.Seek(at));
            std::string rest(whole.text.size() - at, '\0');
            // One call has to deliver all that remains, across the border between header and body
            // where the position lies before it.
            ASSERT_EQ(stream.Read(rest.data(), rest.size()), static_cast<int64_t>(rest.size()));
            EXPECT_TRUE(rest == whole.text.substr(at)) << "from " << at;
        }
    }
}

TEST(PreparedFile, RefusedWithTheTextsOfTheMessageInMemory) {
    kivotest::TempDir dir;
    const std::string head = "From: a@example.test\r\nTo: b@example.test\r\n";
    // The texts with a NUL need the s suffix, since a std::string made from a plain literal would
    // end at the NUL. The second row has two faults, so both forms must also agree on which one
    // they report.
    const std::vector<Message> refused = {
        {"a NUL in the body", head + "\r\nbody\r\nnul \0 here\r\n"s},
        {"a NUL in the body and a long header line",
         head + "X-Long: " + std::string(1000, 'h') + "\r\n\r\n\0"s},
        {"a long body line", head + "\r\nshort\n" + std::string(999, 'l') + "\r\n"},
        {"a long last body line without a break", head + "\r\n" + std::string(1200, 'l')},
        {"a long header line", head + "X-Long: " + std::string(1000, 'h') + "\r\n\r\nbody\r\n"},
        {"nothing but Bcc", "Bcc: a@example.test\r\n b@example.test"},
        {"empty", ""},
    };
    for (const Message &m : refused) {
        SCOPED_TRACE(m.label);
        Request request;
        drivertest::FillSimple(request, 25);
        const KIVOSMTP_OPTIONS memory = InMemory(m.text);
        std::string ignored;
        Result a;
        ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &memory, Append, &ignored, &a.r), -1);
        const UniqueFd fd = MessageFile(dir, m.text, 10);
        const KIVOSMTP_OPTIONS file = InFile(fd.get(), 10);
        Result b;
        ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &file, Append, &ignored, &b.r), -1);
        EXPECT_EQ(b.r.error, KIVOSMTP_ERR_INPUT);
        EXPECT_STREQ(b.r.text, a.r.text);
        // Both calls share this string. It stays empty although some faults lie in the body, so
        // the whole message is checked before the first byte is written.
        EXPECT_TRUE(ignored.empty());
    }
}

TEST(PreparedFile, DescriptorsThatCannotBeReadTwiceAreRefused) {
    kivotest::TempDir dir;
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The write end is held open too, so the pipe is refused for what it is and not because its
    // other end is gone.
    const UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const std::string message = "From: a@example.test\r\nTo: b@example.test\r\n\r\nbody\r\n";
    const UniqueFd fd = MessageFile(dir, message, 0);
    // Each line has 909 bytes, short enough to be accepted by itself, so only the size of the
    // whole section can be the reason for the refusal.
    const std::string bigHeader = "X-Big: " + std::string(900, 'h') + "\r\n";
    std::string big;
    while (big.size() <= kivosmtp::detail::kMaxPreparedHeaderBytes) big += bigHeader;
    // A name of its own, because message.eml is still open and used by other cases.
    const std::string bigPath = dir.File("big.eml");
    kivotest::WriteFile(bigPath, big + "\r\nbody\r\n");
    const UniqueFd bigFd(::open(bigPath.c_str(), O_RDONLY | O_CLOEXEC));

    struct Case {
        const char *label;
        KIVOSMTP_OPTIONS options;
        const char *text;
    };
    // Each form would be accepted alone; only giving the two together is refused.
    KIVOSMTP_OPTIONS both = InFile(fd.get(), 0);
    both.message = message.data();
    both.messageLength = message.size();
    // The message has 50 bytes, so offset 1000 lies well outside. Descriptor 999 has to be one
    // that the test process does not have open.
    const std::vector<Case> cases = {
        {"a pipe", InFile(readEnd.get(), 0), "is not open on a regular file"},
        {"a closed descriptor", InFile(999, 0), "descriptor 999 cannot be read"},
        {"an offset past the end", InFile(fd.get(), 1000), "lies outside its file of"},
        {"a header section over the limit", InFile(bigFd.get(), 0),
         "header section of the prepared message is over"},
        {"both forms", both, "both in memory and as messageFd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Request request;
        drivertest::FillSimple(request, 25);
        std::string written;
        Result result;
        ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &c.options, Append, &written, &result.r), -1);
        EXPECT_EQ(result.r.error, KIVOSMTP_ERR_INPUT);
        // Only a part of the text is compared, as the rest may hold values such as sizes.
        EXPECT_NE(std::string(result.r.text).find(c.text), std::string::npos) << result.r.text;
    }
    // An older caller's struct ends before the descriptor: its zeroed
    // tail is never read, and the record's own message goes out.
    KIVOSMTP_OPTIONS older = InFile(readEnd.get(), 0);
    // The size ends the struct just before messageFdSet, although that field is set and names the
    // pipe refused above. The call can succeed only if the fields past the size are ignored.
    older.size = offsetof(KIVOSMTP_OPTIONS, messageFdSet);
    Request request;
    drivertest::FillSimple(request, 25);
    std::string written;
    Result result;
    ASSERT_EQ(KIVOSMTPWriteMessage(request.get(), &older, Append, &written, &result.r), 0) << result.r.text;
    EXPECT_NE(written.find("Hello."), std::string::npos);
}

// The Gmail route keeps the Bcc fields; a message over its simple limit goes
// through the upload URI, and one whose upload is cut is resumed: the
// stream is read again from where the server says it stopped.
TEST(PreparedFile, GmailReceivesTheMessageInMemoryWhetherPostedOrUploaded) {
    // These settings are shared by the whole process, so they are saved here and put back at the
    // end for the tests that follow.
    kivosmtp::detail::HttpApiSettings saved = kivosmtp::detail::HttpApiTestSettings();
    kivosmtp::detail::HttpApiTestSettings().caFile = kivotest::TestCa::Get().caCert.c_str();
    // A proxy named in the environment could otherwise be asked to reach the local server.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    kivotest::TempDir dir;
    const std::string head =
        "From: a@example.test\nTo: b@example.test\nBcc: c@example.test\nSubject: api\n\n";
    struct Case {
        const char *label;
        std::string message;
        std::vector<std::string> serverArgs;
    };
    // In the second case the letter runs alone come to more than 8.8 million bytes, so an
    // interruption after 3000000 falls well inside the upload.
    const std::vector<Case> cases = {
        {"one request", head + MixedBody(50), {}},
        {"a resumed upload", head + MixedBody(200000), {"--interrupt-after", "3000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        kivosmtp::detail::PreparedMessage expected;
        std::string error;
        // What the server must receive: the line ends are made uniform and the Bcc field is kept.
        ASSERT_TRUE(kivosmtp::detail::PrepareMessage(c.message, false, &expected, &error)) << error;
        // A new directory for each case, so that the PUT requests and the delivered file of one
        // case are not counted in the next.
        kivotest::TempDir records;
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         kivotest::SourcePath("tests/peers/mail_api_server.py"),
                                         "--cert",
                                         kivotest::TestCa::Get().serverCert,
                                         "--key",
                                         kivotest::TestCa::Get().serverKey,
                                         "--record-dir",
                                         records.path()};
        argv.insert(argv.end(), c.serverArgs.begin(), c.serverArgs.end());
        kivotest::PeerProcess server(argv);
        ASSERT_TRUE(server.ready());

        const UniqueFd fd = MessageFile(dir, c.message, 0);
        const KIVOSMTP_OPTIONS options = InFile(fd.get(), 0);
        kivosmtp::detail::SendSettings settings;
        // Called directly because the delivery function below takes settings, not options. That
        // function also takes the URL, which is how the request reaches the local server.
        ASSERT_TRUE(kivosmtp::detail::ReadOptions(&options, &settings)) << kivosmtp::detail::gszLastError;
        kivotest::MailRequest request(AUTH_GMAIL_OAUTH, "ya29.file-token");
        const std::string url =
            "https://127.0.0.1:" + std::to_string(server.port()) + "/gmail/v1/users/me/messages/send";
        ASSERT_EQ(
            kivosmtp::detail::DeliverOverHttpApi(request.get(), url.c_str(), "application/json", settings), 0)
            << kivosmtp::detail::gszLastError;
        std::string delivered;
        for (const auto &entry : std::filesystem::directory_iterator(records.path()))
            if (entry.path().filename().string().rfind("gmail-", 0) == 0)
                delivered = kivotest::ReadFile(entry.path().string());
        EXPECT_TRUE(delivered == expected.text)
            << "sizes " << delivered.size() << " and " << expected.text.size();
        // The message was written with bare LF, so finding CR LF on both sides shows that the line
        // ends were changed as well as the field kept.
        EXPECT_NE(delivered.find("\r\nBcc: c@example.test\r\n"), std::string::npos);
        std::size_t puts = 0;
        for (const auto &record : kivotest::ReadRecords(records.path()))
            puts += record.method == "PUT" ? 1 : 0;
        // A cut upload: the cut PUT, the query of what arrived, the rest.
        EXPECT_EQ(puts, c.serverArgs.empty() ? 0u : 3u) << "the upload was not cut and resumed";
    }
    kivosmtp::detail::HttpApiTestSettings() = saved;
}

// The file cut after it was measured fails the read; nothing is sent cut.
TEST(PreparedFile, FileCutAfterMeasuringFailsTheRead) {
    kivotest::TempDir dir;
    const std::string message = "From: a@example.test\r\n\r\n" + MixedBody(5000);
    const std::string path = dir.File("cut.eml");
    kivotest::WriteFile(path, message);
    // Opened here for writing too, because ftruncate needs that and MessageFile opens for reading
    // only.
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    kivosmtp::detail::PreparedFile file;
    std::string error;
    ASSERT_TRUE(kivosmtp::detail::MeasurePreparedFile(fd.get(), 0, &file, &error)) << error;
    // The order matters: the measured sizes now describe a file twice as long as the one left.
    // Cutting first would only give a smaller message that reads without error.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(message.size() / 2)), 0);
    kivosmtp::detail::MessageStream stream;
    stream.AddPreparedBody(file, "the body");
    // Still the full measured size, so the read asks for bytes that the file no longer has.
    std::string out(stream.size(), '\0');
    // The result is -1 and not the count of bytes still there, so a caller cannot take the first
    // half for a complete message.
    EXPECT_EQ(stream.Read(out.data(), out.size()), -1);
    EXPECT_TRUE(stream.readFailed());
    // The label given to AddPreparedBody comes back here, so an error text can name the part that
    // failed.
    EXPECT_EQ(stream.failedFile(), "the body");
}

}  // namespace
