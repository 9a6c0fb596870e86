// Composition of a whole message (RFC 5322 header, RFC 2046 multipart body)
// for the labels the library's MIME builder has no room for.
#include "compose.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "handles.h"
#include "mime.h"
#include "options.h"

namespace kivosmtp::tool {
namespace {

// Builds a complete message as one string in memory. ComposeMessage writes the address, date and
// identity fields first, then makes the text content and keeps its header lines apart, because
// they join the message header when there are no attachments and head the first part of a
// multipart/mixed body when there are. FormatAddress and DisplayPhrase supply the entries
// AddressField folds; ReadWhole and Base64Lines turn each attachment into its part's body. An
// attachment that cannot be read throws InputError, so no partial message is returned.
std::string Base64Lines(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // 57 input bytes make 76 characters plus CRLF, hence 78 per full line; the 80 covers a last,
    // shorter line.
    out.reserve(bytes.size() / 57 * 78 + 80);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        // The casts keep bytes from 0x80 up from sign-extending into the other bits. "Hi" packs to
        // 0x486900, whose 6-bit groups 18, 6 and 36 give "SGk", and the missing third byte becomes
        // "=".
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) value |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(value >> 18) & 63];
        out += kAlphabet[(value >> 12) & 63];
        out += n > 1 ? kAlphabet[(value >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[value & 63] : '=';
        column += 4;
        if (column == 76) {  // RFC 2045 6.8
            out += "\r\n";
            column = 0;
        }
    }
    // Non-empty output thus ends in exactly one CRLF, which the boundary line after an attachment
    // needs; 57 bytes already got theirs in the loop.
    if (column != 0) out += "\r\n";
    return out;
}

std::string ReadWhole(const std::string &path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw InputError("cannot read attachment " + path + ": " + std::strerror(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputError("cannot read attachment " + path + ": " + std::strerror(errno));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// "Name: a, b" folded before an entry that would pass 78 columns.
std::string AddressField(const char *name, const std::vector<AddressEntry> &list) {
    std::string field = name;
    field += ":";
    std::size_t column = field.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string text = FormatAddress(list[i]);
        if (i > 0) {
            field += ",";
            ++column;
            // With column at 40 after the comma, a 37-character entry ends at 78 and stays, while
            // one of 38 is folded. The space added below then starts the continuation line. The
            // first entry is never folded.
            if (column + 1 + text.size() > 78) {
                field += "\r\n";
                column = 0;
            }
        }
        field += " " + text;
        column += 1 + text.size();
    }
    return field + "\r\n";
}

std::string Random(std::size_t length) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string out;
    // The -1 leaves out the array's terminating NUL, so the index runs from 0 to 61.
    for (std::size_t i = 0; i < length; ++i) out += kLetters[random() % (sizeof kLetters - 1)];
    return out;
}

std::string Part(const TextPart &part) { return part.header + "\r\n" + part.body; }

}  // namespace

std::string FormatAddress(const AddressEntry &entry) {
    return entry.name.empty() ? entry.address : DisplayPhrase(entry.name) + " <" + entry.address + ">";
}

std::string DisplayPhrase(const std::string &name) {
    for (unsigned char c : name) {
        // Tested before quoting, since an encoded word is not recognised inside a quoted string.
        if (c >= 0x80) return EncodeSubject(name);
    }
    // A comma left bare would split the entry in two: Doe, John becomes "Doe, John" in quotes.
    if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ComposeMessage(const ComposeInput &input) {
    std::string header;
    char date[64] = {};
    RFC2822DateGet(date, sizeof date);
    header += std::string("Date: ") + date + "\r\n";
    header += AddressField("From", input.from);
    if (!input.to.empty()) header += AddressField("To", input.to);
    if (!input.cc.empty()) header += AddressField("Cc", input.cc);
    // Written as it stands, so any encoding or folding must already be done, unlike display names.
    if (!input.subject.empty()) header += "Subject: " + input.subject + "\r\n";
    const std::string sender = input.from.empty() ? std::string() : input.from.front().address;
    // The last @ counts, because a quoted local part may hold one too.
    const auto at = sender.rfind('@');
    header += "Message-ID: <" + std::to_string(std::time(nullptr)) + "." + Random(20) + "@" +
              (at != std::string::npos && at + 1 < sender.size() ? sender.substr(at + 1) : "localhost") +
              ">\r\n";
    // Spliced in verbatim: each line must bring its own CRLF, and a blank line here would end the
    // header early.
    header += input.extraHeaders;
    header += "MIME-Version: 1.0\r\n";

    // The text, or the text and its HTML form as alternatives (RFC 2046
    // 5.1.4: the plainest first).
    std::string content;
    std::string contentHeader;
    if (input.html) {
        const std::string boundary = "=_kivosmtp_alt_" + Random(24);
        contentHeader = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
        content = "--" + boundary + "\r\n" +
                  Part(MakeTextPart(input.text, input.textType, MessageForm::Multipart)) + "--" + boundary +
                  "\r\n" +
                  Part(MakeTextPart(*input.html, "text/html; charset=UTF-8", MessageForm::Multipart)) + "--" +
                  boundary + "--\r\n";
    } else {
        // The form follows where the text will end up, as the whole body or as a part followed
        // directly by a boundary line.
        const TextPart text =
            MakeTextPart(input.text, input.textType,
                         input.attachments.empty() ? MessageForm::Single : MessageForm::Multipart);
        contentHeader = text.header;
        content = text.body;
    }
    if (input.attachments.empty()) return header + contentHeader + "\r\n" + content;

    const std::string boundary = RandomBoundary();
    std::string body = "--" + boundary + "\r\n" + contentHeader + "\r\n" + content;
    if (input.html) body += "\r\n";  // the CRLF before the boundary belongs to it
    for (const auto &attachment : input.attachments) {
        // No separator is added between the two, so AttachmentHeader has to end with the blank
        // line that closes the part's header.
        body += "--" + boundary + "\r\n" + AttachmentHeader(attachment.type, attachment.name) +
                Base64Lines(ReadWhole(attachment.path));
    }
    body += "--" + boundary + "--\r\n";
    return header + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + body;
}

}  // namespace kivosmtp::tool
