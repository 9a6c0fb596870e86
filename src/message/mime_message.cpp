// The MIME builder (see detail/mime_message.h). The message is laid out
// from the inside out: each part's header fields and encoded content first,
// then every multipart around its children, with a boundary drawn at random
// and drawn again should it occur in what it encloses. The nesting is at
// most three deep, so the checks and copies stay linear in the message.
#include "detail/mime_message.h"

#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "detail/attachment.h"
#include "detail/base64_encoder.h"
#include "detail/encoded_words.h"
#include "detail/last_error.h"
#include "detail/log.h"
#include "detail/message_stream.h"
#include "detail/message_text.h"
#include "detail/raii.h"

namespace kivosmtp::detail {
namespace mime {
namespace {

// A file name that goes out as one quoted string: short enough, quotes and
// escapes included, to share its line with " filename=".
constexpr std::size_t kQuotedNameLimit = 62;
// Characters of one RFC 2231 continuation.
constexpr std::size_t kSegmentLimit = 60;

bool IsAttributeChar(unsigned char c) {
    // RFC 2231 section 7: attribute-char, less "%" and "'", which mark the
    // encoding.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

bool IsQuotableAscii(std::string_view name) {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return false;
    }
    return true;
}

std::string Quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

Encoding ChooseEncoding(std::string_view bytes, bool text) {
    bool ascii = true;
    bool canonical = true;  // no NUL, and every line end a CRLF
    std::size_t line = 0, longest = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            longest = std::max(longest, line);
            line = 0;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\0') canonical = false;
        if (c >= 0x80) ascii = false;
        ++line;
    }
    longest = std::max(longest, line);
    // Text keeps its meaning when its line ends are made CRLF; other bytes
    // go as 7bit or quoted-printable only when they already have them.
    if (!text && !canonical) return Encoding::Base64;
    return ascii && longest <= kMaxLineOctets ? Encoding::SevenBit : Encoding::QuotedPrintable;
}

std::string NameParameter(std::string_view name) {
    if (IsQuotableAscii(name) && Quoted(name).size() <= kQuotedNameLimit) return ";\r\n name=" + Quoted(name);
    // Readers that know no RFC 2231 take the name from here: encoded words
    // inside the quotes, folded between words.
    HeaderFolder folder(7);
    folder.AddEncoded(name, false);
    return ";\r\n name=\"" + folder.text() + "\"";
}

std::string FileNameParameter(std::string_view name) {
    if (IsQuotableAscii(name) && Quoted(name).size() <= kQuotedNameLimit)
        return ";\r\n filename=" + Quoted(name);
    // RFC 2231: the UTF-8 bytes percent-encoded, cut into numbered
    // continuations so no line grows long. A cut falls between characters:
    // readers that decode each piece on its own would see broken bytes.
    std::vector<std::string> segments(1, "UTF-8''");
    static const char kHex[] = "0123456789ABCDEF";
    std::string character;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (IsAttributeChar(c)) {
            character += static_cast<char>(c);
        } else {
            character += {'%', kHex[c >> 4], kHex[c & 15]};
        }
        // More of this character follows: a UTF-8 continuation byte.
        if (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) continue;
        if (segments.back().size() + character.size() > kSegmentLimit) segments.emplace_back();
        segments.back() += character;
        character.clear();
    }
    if (segments.size() == 1) return ";\r\n filename*=" + segments[0];
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i)
        out += ";\r\n filename*" + std::to_string(i) + "*=" + segments[i];
    return out;
}

}  // namespace mime

namespace {

using mime::Encoding;

// What a part or a multipart holds, in order: texts, and attached files
// whose base64 lines are only read when the message goes out (each line
// with its CRLF, the last one's being the one before the next delimiter).
class Content {
public:
    void Append(std::string_view text) {
        if (pieces_.empty() || pieces_.back().file) pieces_.emplace_back();
        pieces_.back().text += text;
    }
    // Append, taking over the text where it begins a piece.
    void Take(std::string &&text) {
        if (!pieces_.empty() && !pieces_.back().file) {
            pieces_.back().text += text;
            return;
        }
        pieces_.emplace_back();
        pieces_.back().text = std::move(text);
    }
    void AppendFile(FilePtr file, int64_t fileSize, const std::string &path) {
        Piece piece;
        piece.file = std::move(file);
        piece.fileSize = fileSize;
        piece.path = path;
        pieces_.push_back(std::move(piece));
    }
    void Splice(Content &other) {
        for (Piece &piece : other.pieces_) {
            if (piece.file) {
                pieces_.push_back(std::move(piece));
            } else {
                Append(piece.text);
            }
        }
        other.pieces_.clear();
    }
    // Base64 lines hold no "-", so a delimiter can only be in the texts.
    bool Contains(std::string_view delimiter) const {
        for (const Piece &piece : pieces_)
            if (!piece.file && piece.text.find(delimiter) != std::string::npos) return true;
        return false;
    }
    bool EndsWithLines() const { return !pieces_.empty() && pieces_.back().file != nullptr; }
    // Bytes of the whole content, -1 past what a message may hold.
    int64_t Length() const {
        int64_t length = 0;
        for (const Piece &piece : pieces_) {
            const int64_t add =
                piece.file ? AttachmentLinesLength(piece.fileSize) : static_cast<int64_t>(piece.text.size());
            if (add < 0 || length > kMaxMessageLength - add) return -1;
            length += add;
        }
        return length;
    }

    struct Piece {
        std::string text;
        FilePtr file;  // set: the file's lines instead of a text
        int64_t fileSize = 0;
        std::string path;
    };
    std::vector<Piece> &pieces() { return pieces_; }

private:
    std::vector<Piece> pieces_;
};

// One part laid out: its header fields (each line ended by CRLF) and its
// encoded content (without the CRLF that belongs to the next delimiter,
// unless it ends in a file's lines).
struct Entity {
    std::string headers;
    Content content;
};

bool Fail(const char *format, const std::string &value, ErrorKind kind) {
    SetLastError(format, value.c_str());
    LogErrorAt({"smtp", 1160}, "Message not composed: %s", gszLastError);
    NoteFailure(kind);
    return false;
}

// Caller text with every line end made CRLF and NUL bytes dropped, the way
// the record's builder sends a body.
std::string CanonicalText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') continue;
        if (c == '\n') {
            out += "\r\n";
        } else if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The lines an attached file's bytes make (57 bytes a line: 76 base64
// characters), without the last CRLF, which belongs to the next delimiter.
std::string Base64Lines(std::string_view bytes) {
    const std::size_t lines = (bytes.size() + 56) / 57;
    std::string out(
        static_cast<std::size_t>(Base64Length(bytes.size(), Base64Alphabet::Standard)) + 2 * lines, '\0');
    EncodeAttachmentLines(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
    if (!out.empty()) out.resize(out.size() - 2);
    return out;
}

void Encode(std::string_view bytes, Encoding encoding, bool text, Entity &entity) {
    std::string content;
    switch (encoding) {
        case Encoding::SevenBit:
            entity.headers += "Content-Transfer-Encoding: 7bit\r\n";
            content = text ? CanonicalText(bytes) : std::string(bytes);
            break;
        case Encoding::QuotedPrintable:
            entity.headers += "Content-Transfer-Encoding: quoted-printable\r\n";
            content = QuotedPrintable(bytes);
            break;
        case Encoding::Base64:
            entity.headers += "Content-Transfer-Encoding: base64\r\n";
            content = Base64Lines(bytes);
            break;
    }
    entity.content.Take(std::move(content));
}

Entity TextEntity(std::string_view text, const char *subtype) {
    Entity entity;
    entity.headers = std::string("Content-Type: text/") + subtype + "; charset=UTF-8\r\n";
    Encode(text, mime::ChooseEncoding(text, true), true, entity);
    return entity;
}

// The plain body under the caller's type (checked: one line, not
// composite). Its bare LFs are line ends, made CRLF; what is then still no
// CRLF (a bare CR) would be lost as 7bit or quoted-printable, so such a
// body goes as base64, as a part would. Alone in the message, its last
// line break is the one the end of data brings, so that the reader gets no
// extra empty line; base64 lines end there already.
Entity BodyEntity(std::string_view text, const std::string &type, bool alone) {
    if (type.empty()) return TextEntity(text, "plain");
    std::string lines;
    lines.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
        lines += text[i];
    }
    const Encoding encoding = mime::ChooseEncoding(lines, false);
    if (alone && encoding != Encoding::Base64 && lines.ends_with("\r\n")) lines.resize(lines.size() - 2);
    Entity entity;
    entity.headers = "Content-Type: " + type + "\r\n";
    Encode(lines, encoding, false, entity);
    return entity;
}

// Bytes in hand. An attachment arrives byte for byte: only text that
// already has CRLF line ends may go as 7bit or quoted-printable.
void EncodePart(std::string_view bytes, const MimePartSetting &part, Entity &entity) {
    const bool text = part.contentType.size() > 5 && strncasecmp(part.contentType.c_str(), "text/", 5) == 0;
    Encoding encoding = mime::ChooseEncoding(bytes, false);
    if (encoding == Encoding::QuotedPrintable && !text) encoding = Encoding::Base64;
    Encode(bytes, encoding, false, entity);
}

// Reads the rest of an open file in blocks.
bool ReadRest(FILE *file, std::string &out) {
    char block[65536];
    while (true) {
        const std::size_t got = std::fread(block, 1, sizeof block, file);
        out.append(block, got);
        if (got < sizeof block) return std::ferror(file) == 0;
    }
}

// Whether the file's bytes are not all CRLF-ended lines without NUL, read
// only as far as it takes to tell: such a file can go as base64 alone (see
// mime::ChooseEncoding). Leaves the file where it stopped.
bool NotCanonical(FILE *file, bool *failed) {
    char block[65536];
    bool afterCr = false;
    while (true) {
        const std::size_t got = std::fread(block, 1, sizeof block, file);
        for (std::size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (afterCr) {
                if (c != '\n') return true;
                afterCr = false;
                continue;
            }
            if (c == '\r') {
                afterCr = true;
            } else if (c == '\n' || c == '\0') {
                return true;
            }
        }
        if (got < sizeof block) {
            *failed = std::ferror(file) != 0;
            return afterCr;
        }
    }
}

// Files from this size on always go as base64, so that they stream.
constexpr std::size_t kStreamedFileBytes = 1024 * 1024;

// The part's content. A regular file that goes as base64 (most attachments:
// any bare line end or NUL byte decides it, and so does a size of 1 MiB or
// more) is not read now: its lines are encoded from the file as the message
// goes out.
bool PartContent(const MimePartSetting &part, Entity &entity) {
    if (part.path.empty()) {
        const std::string_view bytes(reinterpret_cast<const char *>(part.data), part.length);
        EncodePart(bytes, part, entity);
        return true;
    }
    FilePtr file(std::fopen(part.path.c_str(), "rbe"));  // close-on-exec, as every descriptor here
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0)
        return Fail("Cannot read the file \"%s\" of a part", part.path, ErrorKind::Input);
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        bool failed = false;
        // A large file goes as base64 whatever its bytes: 7bit or
        // quoted-printable would need it read whole first.
        if (static_cast<std::size_t>(info.st_size) >= kStreamedFileBytes ||
            (NotCanonical(file.get(), &failed) && !failed)) {
            // The lines are read from the start.
            if (std::fseek(file.get(), 0, SEEK_SET) != 0)
                return Fail("Cannot read the file \"%s\" of a part", part.path, ErrorKind::Input);
            if (AttachmentLinesLength(info.st_size) < 0)
                return Fail("The file \"%s\" of a part is too large for a message", part.path,
                            ErrorKind::TooLarge);
            entity.headers += "Content-Transfer-Encoding: base64\r\n";
            entity.content.AppendFile(std::move(file), static_cast<int64_t>(info.st_size), part.path);
            return true;
        }
        if (failed || std::fseek(file.get(), 0, SEEK_SET) != 0)
            return Fail("Cannot read the file \"%s\" of a part", part.path, ErrorKind::Input);
    }
    // Text with CRLF line ends, or a file that is not a regular one (a
    // pipe): read whole, and encoded as its bytes say.
    std::string bytes;
    if (!ReadRest(file.get(), bytes))
        return Fail("Cannot read the file \"%s\" of a part", part.path, ErrorKind::Input);
    EncodePart(bytes, part, entity);
    return true;
}

bool PartEntity(const MimePartSetting &part, Entity &entity) {
    entity.headers = "Content-Type: " + part.contentType;
    if (!part.fileName.empty()) entity.headers += mime::NameParameter(part.fileName);
    entity.headers += "\r\n";
    if (!PartContent(part, entity)) return false;
    entity.headers += part.isInline ? "Content-Disposition: inline" : "Content-Disposition: attachment";
    if (!part.fileName.empty()) entity.headers += mime::FileNameParameter(part.fileName);
    entity.headers += "\r\n";
    if (!part.contentId.empty()) entity.headers += "Content-ID: <" + part.contentId + ">\r\n";
    return true;
}
std::string RandomBoundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    // "=_" can begin no base64 text and no quoted-printable escape.
    std::string out = "=_";
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

class MimeBuilder {
public:
    explicit MimeBuilder(const MimeSeam *seam) : seam_(seam) {}

    // The children inside a multipart of `subtype` (with `parameters`
    // before the boundary).
    bool Multipart(const char *subtype, const std::string &parameters, std::vector<Entity> children,
                   Entity &out) {
        std::string boundary;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 32)
                return Fail("%s", "No boundary could be found for the message", ErrorKind::Message);
            boundary = seam_ != nullptr && seam_->boundary ? seam_->boundary() : RandomBoundary();
            if (boundary.empty()) return Fail("%s", "No random boundary could be drawn", ErrorKind::Message);
            const std::string delimiter = "--" + boundary;
            bool found = false;
            for (const Entity &child : children)
                found = found || child.headers.find(delimiter) != std::string::npos ||
                        child.content.Contains(delimiter);
            if (!found) break;
        }
        out.headers = std::string("Content-Type: multipart/") + subtype + ";" + parameters +
                      "\r\n boundary=\"" + boundary + "\"\r\n";
        for (Entity &child : children) {
            out.content.Append("--" + boundary + "\r\n");
            out.content.Append(child.headers);
            out.content.Append("\r\n");
            const bool endsWithLines = child.content.EndsWithLines();
            out.content.Splice(child.content);  // each part's text is held once more at most
            if (!endsWithLines) out.content.Append("\r\n");
        }
        out.content.Append("--" + boundary + "--\r\n");
        return true;
    }

    bool Build(const KIVOSMTP &request, const MimeSettings &settings, Entity &root) {
        const bool alone = !settings.hasHtml && settings.parts.empty();
        Entity body = BodyEntity(request.szBody != nullptr ? request.szBody : "", settings.bodyType, alone);
        std::vector<Entity> attached, inlined;
        for (std::size_t i = 0; i < settings.parts.size(); ++i) {
            Entity entity;
            if (!PartEntity(settings.parts[i], entity)) return false;
            // Without an HTML body there is nothing to show an inline part
            // in: it goes with the attachments.
            (settings.hasHtml && settings.parts[i].isInline ? inlined : attached)
                .push_back(std::move(entity));
        }
        if (settings.hasHtml) {
            Entity html = TextEntity(settings.html, "html");
            if (!inlined.empty()) {
                inlined.insert(inlined.begin(), std::move(html));
                html = Entity();
                if (!Multipart("related", " type=\"text/html\";", std::move(inlined), html)) return false;
            }
            std::vector<Entity> alternatives;
            alternatives.push_back(std::move(body));
            alternatives.push_back(std::move(html));
            body = Entity();
            if (!Multipart("alternative", "", std::move(alternatives), body)) return false;
        }
        if (attached.empty()) {
            root = std::move(body);
            return true;
        }
        attached.insert(attached.begin(), std::move(body));
        return Multipart("mixed", "", std::move(attached), root);
    }

private:
    const MimeSeam *seam_;
};

}  // namespace

namespace {

// The message's header block and its root entity laid out; false with the
// failure reported.
bool BuildEntities(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings,
                   MallocPtr<char> *headers, Entity *root) {
    const MimeSeam *seam = settings.mimeSeam;
    FixedHeaderValues fixed;
    if (seam != nullptr) fixed = {seam->date, seam->messageId};
    headers->reset(BuildHeaderBlock(request, bcc, settings.extraHeaders, fixed));
    if (!*headers) {
        NoteFailure(ErrorKind::Message);
        return false;
    }
    MimeBuilder builder(seam);
    if (!builder.Build(*request, settings.mime, *root)) return false;
    // The root's header fields and the empty line before its content.
    std::string lead = headers->get();
    lead += root->headers;
    lead += "\r\n";
    Content whole;
    whole.Append(lead);
    whole.Splice(root->content);
    root->content = std::move(whole);
    if (root->content.Length() < 0) return Fail("%s", "The message would be too large", ErrorKind::TooLarge);
    return true;
}

bool OutOfMemory() {
    ReportAppendFailure();
    NoteFailure(ErrorKind::Memory);
    return false;
}

}  // namespace

char *BuildMimeMessage(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings) {
    try {
        MallocPtr<char> headers;
        Entity root;
        if (!BuildEntities(request, bcc, settings, &headers, &root)) return nullptr;
        const auto total = static_cast<std::size_t>(root.content.Length());
        MallocPtr<char> out(static_cast<char *>(std::malloc(total + 1)));
        if (!out) {
            OutOfMemory();
            return nullptr;
        }
        char *at = out.get();
        for (Content::Piece &piece : root.content.pieces()) {
            if (!piece.file) {
                std::memcpy(at, piece.text.data(), piece.text.size());
                at += piece.text.size();
                continue;
            }
            const AttachmentSink copy = [](void *context, const char *lines, std::size_t length) {
                char *&to = *static_cast<char **>(context);
                std::memcpy(to, lines, length);
                to += length;
                return true;
            };
            if (!EncodeAttachment(piece.file.get(), piece.fileSize, copy, &at)) {
                Fail("Cannot read the file \"%s\" of a part", piece.path, ErrorKind::Input);
                return nullptr;
            }
        }
        *at = '\0';
        return out.release();
    } catch (const std::bad_alloc &) {
        OutOfMemory();
        return nullptr;
    }
}

bool BuildMimeStream(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings,
                     MessageStream *stream) {
    try {
        MallocPtr<char> headers;
        Entity root;
        if (!BuildEntities(request, bcc, settings, &headers, &root)) return false;
        for (Content::Piece &piece : root.content.pieces()) {
            if (piece.file) {
                stream->AddFileLines(std::move(piece.file), piece.fileSize, std::move(piece.path));
            } else {
                stream->AddText(std::move(piece.text));
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return OutOfMemory();
    }
}

}  // namespace kivosmtp::detail
