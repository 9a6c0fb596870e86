// The services' paths for messages too large for one API request: Gmail's
// upload URI (the raw message, resumable), and Graph's upload sessions (a
// draft without the attachment, the file in ranges, then send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/send_settings.h"
#include "kivosmtp.h"

namespace kivosmtp::detail {

class HttpHandle;

// Gmail's guidance keeps simple requests to 5 MB; a message over that goes
// through the upload URI, which takes up to 35 MB (the message itself, not
// its base64 form).
inline constexpr std::size_t kGmailSimpleLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kGmailUploadLimit = 35 * 1024 * 1024;
// Graph refuses a request body over 4 MB, and takes attachments up to 150 MB
// through an upload session, in ranges of at most 4 MiB that are multiples
// of 320 KiB (the last one excepted).
inline constexpr std::size_t kGraphRequestLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kGraphAttachmentLimit = 150 * 1024 * 1024;
inline constexpr std::size_t kGraphUploadRange = 12 * 320 * 1024;
// The service's guidance sends files from 3 MB on through upload sessions;
// smaller ones stay in the message.
inline constexpr std::size_t kGraphUploadSessionMinimum = 3 * 1024 * 1024;

struct UploadContext {
    const KIVOSMTP &request;
    const char *sendUrl;        // the route's send URL; the other URLs derive from it
    const char *authorization;  // "Authorization: Bearer ..."
    const char *token;          // for masking
    const SendSettings &settings;
    HttpHandle &http;  // the send's connection, shared by its steps
};

// Refuses, before anything is built or sent, a request whose attachment
// alone passes what the service takes: -1 with the text and outcome set.
int32_t RefuseOversizedAttachment(const KIVOSMTP &request, bool gmail);

// 0 sent, -1 with the last-error text and the outcome set.
class MessageStream;
int32_t SendViaGmailUpload(const UploadContext &context, MessageStream &message);
// The draft without the files that go apart (the record's attachment, or
// the parts' files of 3 MB or more and then the largest others until the
// draft fits), each file through an upload session (under 3 MB: a request
// of its own), then the draft's send. Refuses a prepared message or one
// without such a file. The record's attachment is read from `message`'s
// open file, the one it was measured with.
int32_t SendViaGraphUploadSession(const UploadContext &context, const MessageStream &message);

// ".../gmail/v1/users/me/messages/send" -> "<scheme>://<host>/upload/gmail/v1/.../send?uploadType=TYPE".
std::string GmailUploadUrl(std::string_view sendUrl, std::string_view uploadType);
// ".../v1.0/me/sendMail" -> ".../v1.0/me/messages".
std::string GraphMessagesUrl(std::string_view sendMailUrl);

}  // namespace kivosmtp::detail
