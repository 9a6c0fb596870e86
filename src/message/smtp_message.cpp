#include "detail/smtp_message.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/mail_text.h"
#include "detail/mime_message.h"
#include "detail/prepared_message.h"

namespace kivosmtp::detail {
namespace {

constexpr const char *kSource = "smtp";

}  // namespace

std::string PreparedFileName(const PreparedFile &file) {
    return "of the prepared message (descriptor " + std::to_string(file.fd) + ")";
}

bool ComposeSmtpMessage(const KIVOSMTP &request, const SendSettings &settings, MessageStream *stream) {
    if (settings.prepared) {
        std::string error;
        PreparedMessage prepared;
        // A prepared file's header section is prepared here, its body as
        // it is read: together the bytes of the same message in memory.
        const std::string_view text = settings.preparedInFile ? settings.file.header : settings.message;
        if (!PrepareMessage(text, true, &prepared, &error)) {
            SetLastError("%s", error.c_str());
            LogErrorAt({kSource, 1103}, "Refused the prepared message: %s", error.c_str());
            NoteFailure(ErrorKind::Input);
            return false;
        }
        stream->AddText(std::move(prepared.text));
        if (settings.preparedInFile) stream->AddPreparedBody(settings.file, PreparedFileName(settings.file));
        return true;
    }
    gszLastError[0] = '\0';  // so that only the builder's own reason is found below
    // With an HTML body or parts in the options the library lays out the
    // MIME structure itself; otherwise the record says how. Attached files
    // are not composed into the text: their lines are streamed from the
    // files as the message is read, so a send holds a block of them at a
    // time, not the whole message.
    const bool built = UsesMimeBuilder(settings)
                           ? BuildMimeStream(&request, BccHeader::Omit, settings, stream)
                           : stream->Compose(request, BccHeader::Omit, settings.extraHeaders);
    if (built) return true;
    // The builder's own reason, when it gave one, follows the fixed text.
    if (gszLastError[0] == '\0') {
        SetLastError("Failed to create mail message.");
    } else {
        char reason[kLastErrorSize];
        std::memcpy(reason, gszLastError, sizeof reason);
        SetLastError("Failed to create mail message: %s", reason);
    }
    NoteFailure(ErrorKind::Message);
    return false;
}

int32_t WriteComposedMessage(const KIVOSMTP *request, const SendSettings &settings, KIVOSMTP_WRITE write,
                             void *context) {
    const auto refuse = [](const char *text) {
        SetLastError("%s", text);
        LogErrorAt({kSource, 1105}, "Refused to compose: %s", text);
        NoteFailure(ErrorKind::Input);
        return -1;
    };
    if (write == nullptr)
        return refuse("No write function was given; pass one that takes the message's bytes");
    if (request == nullptr || request->pFrom == nullptr || request->pFrom->szAddress == nullptr)
        return refuse("The request needs a sender address to compose a message");
    if (request->pTo == nullptr && request->pCc == nullptr && request->pBcc == nullptr)
        return refuse("The request needs a recipient (pTo, pCc or pBcc) to compose a message");
    // No server is contacted, so none need be named; the builders check
    // the record as a send would, server included.
    KIVOSMTP record = *request;
    if (record.szServer == nullptr) record.szServer = const_cast<char *>("");
    MessageStream stream;
    if (!ComposeSmtpMessage(record, settings, &stream)) return -1;
    CurrentOutcome().messageId = FindMessageId(stream.leadingText());

    uint64_t taken = 0;
    bool stopped = false;
    const MessageStream::Sink sink = [&](std::string_view piece) {
        const std::size_t took = write(context, piece.data(), piece.size());
        taken += std::min(took, piece.size());
        stopped = took != piece.size();
        return !stopped;
    };
    // What a server stores of a composed message ends with the CRLF that
    // the end of data begins with (the driver's "\r\n.\r\n"); a prepared
    // message arrives byte for byte.
    if (stream.WriteTo(sink, sink) && (settings.prepared || sink("\r\n"))) return 0;
    if (stopped) {
        const uint64_t whole = stream.size() + (settings.prepared ? 0 : 2);
        SetLastError(
            "The write function took %llu of the message's %llu bytes; the message was not written whole",
            static_cast<unsigned long long>(taken), static_cast<unsigned long long>(whole));
        NoteFailure(ErrorKind::Input);
    } else {
        SetLastError("Failed to read the attachment %s while composing; the message was not written whole",
                     stream.failedFile().c_str());
        NoteFailure(ErrorKind::Message);
    }
    LogErrorAt({kSource, 1106}, "%s", gszLastError);
    return -1;
}

std::string FindMessageId(std::string_view message) {
    std::string value;
    bool inField = false;
    std::size_t pos = 0;
    while (pos < message.size()) {
        const Line next = NextLine(message, pos);
        const std::string_view line = next.text;
        pos = next.next;
        if (line.empty()) break;  // the end of the header section
        if (IsWsp(line[0])) {
            if (inField) value.append(line);
            continue;
        }
        if (inField) break;
        constexpr std::string_view kName = "message-id";
        std::size_t colon = kName.size();
        if (line.size() > colon && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
            while (colon < line.size() && IsWsp(line[colon])) ++colon;  // RFC 5322 4.5.3
            if (colon < line.size() && line[colon] == ':') {
                inField = true;
                value.assign(line.substr(colon + 1));
            }
        }
    }
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace kivosmtp::detail
