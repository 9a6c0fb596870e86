// The MIME builder (see detail/mime_message.h). The message is laid out
// from the inside out: each part's header fields and encoded content first,
// then every multipart around its children, with a boundary drawn at random
// and drawn again should it occur in what it encloses. The nesting is at
// most three deep, so the checks and copies stay linear in the message.
#include "detail/mime_message.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "detail/encoded_words.h"
#include "detail/last_error.h"
#include "detail/log.h"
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

// One part laid out: its header fields (each line ended by CRLF) and its
// encoded content (without the CRLF that belongs to the next delimiter).
struct Entity {
    std::string headers;
    std::string content;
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

// 57 bytes a line: 76 base64 characters.
void AppendBase64(std::string_view bytes, std::string &out) {
    unsigned char line[80];
    for (std::size_t at = 0; at < bytes.size(); at += 57) {
        const std::size_t n = std::min<std::size_t>(57, bytes.size() - at);
        const int written = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char *>(bytes.data()) + at,
                                            static_cast<int>(n));
        if (at != 0) out += "\r\n";
        out.append(reinterpret_cast<const char *>(line), static_cast<std::size_t>(written));
    }
}

void Encode(std::string_view bytes, Encoding encoding, bool text, Entity &entity) {
    switch (encoding) {
        case Encoding::SevenBit:
            entity.headers += "Content-Transfer-Encoding: 7bit\r\n";
            entity.content = text ? CanonicalText(bytes) : std::string(bytes);
            break;
        case Encoding::QuotedPrintable:
            entity.headers += "Content-Transfer-Encoding: quoted-printable\r\n";
            entity.content = QuotedPrintable(bytes);
            break;
        case Encoding::Base64:
            entity.headers += "Content-Transfer-Encoding: base64\r\n";
            entity.content.reserve((bytes.size() + 2) / 3 * 4 + bytes.size() / 57 * 2 + 2);
            AppendBase64(bytes, entity.content);
            break;
    }
}

Entity TextEntity(std::string_view text, const char *subtype) {
    Entity entity;
    entity.headers = std::string("Content-Type: text/") + subtype + "; charset=UTF-8\r\n";
    Encode(text, mime::ChooseEncoding(text, true), true, entity);
    return entity;
}

// Reads a whole file in blocks.
bool ReadWhole(const std::string &path, std::string &out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char block[65536];
    while (true) {
        const ssize_t got = read(fd.get(), block, sizeof block);
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(block, static_cast<std::size_t>(got));
    }
}

bool PartEntity(const MimePartSetting &part, Entity &entity) {
    std::string fromFile;
    std::string_view bytes;
    if (!part.path.empty()) {
        if (!ReadWhole(part.path, fromFile))
            return Fail("Cannot read the file \"%s\" of a part", part.path, ErrorKind::Input);
        bytes = fromFile;
    } else {
        bytes = std::string_view(reinterpret_cast<const char *>(part.data), part.length);
    }
    entity.headers = "Content-Type: " + part.contentType;
    if (!part.fileName.empty()) entity.headers += mime::NameParameter(part.fileName);
    entity.headers += "\r\n";
    const bool text = part.contentType.size() > 5 && strncasecmp(part.contentType.c_str(), "text/", 5) == 0;
    // An attachment arrives byte for byte: only text that already has CRLF
    // line ends may go as 7bit or quoted-printable.
    Encoding encoding = mime::ChooseEncoding(bytes, false);
    if (encoding == Encoding::QuotedPrintable && !text) encoding = Encoding::Base64;
    Encode(bytes, encoding, false, entity);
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
                        child.content.find(delimiter) != std::string::npos;
            if (!found) break;
        }
        out.headers = std::string("Content-Type: multipart/") + subtype + ";" + parameters +
                      "\r\n boundary=\"" + boundary + "\"\r\n";
        std::size_t size = 0;
        for (const Entity &child : children)
            size += child.headers.size() + child.content.size() + boundary.size() + 8;
        out.content.reserve(size + boundary.size() + 8);
        for (Entity &child : children) {
            out.content += "--" + boundary + "\r\n";
            out.content += child.headers;
            out.content += "\r\n";
            out.content += child.content;
            out.content += "\r\n";
            std::string().swap(child.content);  // each part's text is held once more at most
        }
        out.content += "--" + boundary + "--\r\n";
        return true;
    }

    bool Build(const KIVOSMTP &request, const MimeSettings &settings, Entity &root) {
        Entity body = TextEntity(request.szBody != nullptr ? request.szBody : "", "plain");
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

char *BuildMimeMessage(const KIVOSMTP *request, BccHeader bcc, const SendSettings &settings) {
    try {
        const MimeSeam *seam = settings.mimeSeam;
        FixedHeaderValues fixed;
        if (seam != nullptr) fixed = {seam->date, seam->messageId};
        MallocPtr<char> headers(BuildHeaderBlock(request, bcc, settings.extraHeaders, fixed));
        if (!headers) {
            NoteFailure(ErrorKind::Message);
            return nullptr;
        }
        Entity root;
        MimeBuilder builder(seam);
        if (!builder.Build(*request, settings.mime, root)) return nullptr;
        const std::size_t headerLength = std::strlen(headers.get());
        const std::size_t total = headerLength + root.headers.size() + 2 + root.content.size();
        if (total > static_cast<std::size_t>(kMaxMessageLength)) {
            Fail("%s", "The message would be too large", ErrorKind::TooLarge);
            return nullptr;
        }
        char *out = static_cast<char *>(std::malloc(total + 1));
        if (out == nullptr) {
            ReportAppendFailure();
            NoteFailure(ErrorKind::Memory);
            return nullptr;
        }
        char *at = out;
        for (const std::string_view piece :
             {std::string_view(headers.get(), headerLength), std::string_view(root.headers),
              std::string_view("\r\n"), std::string_view(root.content)}) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        }
        *at = '\0';
        return out;
    } catch (const std::bad_alloc &) {
        ReportAppendFailure();
        NoteFailure(ErrorKind::Memory);
        return nullptr;
    }
}

}  // namespace kivosmtp::detail
