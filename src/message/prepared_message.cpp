// Messages the caller composed in full. They arrive with whatever line ends
// the caller's platform or tool wrote; SMTP wants CRLF and nothing else, and
// a Bcc field must not travel in the text every recipient gets (the envelope
// carries those copies). The header section is parsed only as far as that
// takes: field names and folded continuation lines. Everything else is
// passed on untouched, since the caller may have signed it.
#include "detail/prepared_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detail/mail_text.h"

namespace kivosmtp::detail {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the line starts the field `lowerName`, its name compared without
// regard to case. White space before the colon is the obsolete form of RFC
// 5322 section 4.5; it is taken as the same field, since a server reading it
// that way would otherwise see a Bcc we meant to drop. Sets *valueStart to
// just after the colon.
bool StartsField(std::string_view line, std::string_view lowerName, std::size_t *valueStart) {
    if (line.size() <= lowerName.size()) return false;
    for (std::size_t i = 0; i < lowerName.size(); ++i) {
        if (Lower(line[i]) != lowerName[i]) return false;
    }
    std::size_t i = lowerName.size();
    while (i < line.size() && IsWsp(line[i])) ++i;
    if (i == line.size() || line[i] != ':') return false;
    *valueStart = i + 1;
    return true;
}

void SetError(std::string *error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Collects the addresses of one address-list value after another (RFC 5322
// section 3.4), with the obsolete forms of section 4.4 read leniently: a
// stray comma, a route, white space around dots. A unit is the text between
// top-level commas; a top-level colon ends a group's display name and a
// semicolon its member list.
class AddressCollector {
public:
    explicit AddressCollector(std::vector<std::string> *out) : out_(out) {}

    void Read(std::string_view v) {
        Reset();
        std::size_t i = 0;
        while (i < v.size()) {
            const char c = v[i];
            if (c == '(') {
                i = SkipComment(v, i);
                space_ = true;
                continue;
            }
            if (c == '"') {
                const std::size_t end = QuotedEnd(v, i);
                AddWord(v.substr(i, end - i));
                i = end;
                continue;
            }
            if (c == '[') {
                std::size_t end = v.find(']', i);
                end = (end == std::string_view::npos) ? v.size() : end + 1;
                AddWord(v.substr(i, end - i));
                i = end;
                continue;
            }
            ++i;
            if (IsWsp(c) || c == '\r' || c == '\n') {
                space_ = true;
            } else if (inAngle_) {
                if (c == '>') {
                    inAngle_ = false;
                    capture_ = false;
                } else if (capture_) {
                    angle_ += c;
                }
            } else if (c == ',' || c == ';') {
                Finish();
            } else if (c == ':') {
                Reset();  // what came before was a group's display name
            } else if (c == '<') {
                inAngle_ = true;
                capture_ = !haveAngle_;  // a second angle address in one unit is ignored
                haveAngle_ = true;
            } else if (c == '.' || c == '@') {
                if (c == '@') at_ = bare_.size();
                bare_ += c;
                afterWord_ = false;
                space_ = false;
            } else {
                AddWord(std::string_view(&c, 1));
            }
        }
        Finish();
    }

private:
    // An atom character, a quoted string or a domain literal. Outside angle
    // brackets, two words with only white space between them are a phrase
    // (a display name without its address), not an address.
    void AddWord(std::string_view word) {
        if (inAngle_) {
            if (capture_) angle_.append(word);
            return;
        }
        if (afterWord_ && space_) phrase_ = true;
        bare_.append(word);
        afterWord_ = true;
        space_ = false;
    }

    void Finish() {
        std::string address;
        if (haveAngle_) {
            // An obsolete route ("@relay1,@relay2:") ends at its colon.
            if (!angle_.empty() && angle_[0] == '@') {
                const std::size_t colon = angle_.find(':');
                angle_.erase(0, colon == std::string::npos ? angle_.size() : colon + 1);
            }
            address = std::move(angle_);
        } else if (!phrase_ && at_ != std::string::npos && at_ > 0 && at_ + 1 < bare_.size()) {
            address = std::move(bare_);
        }
        if (!address.empty()) Add(std::move(address));
        Reset();
    }

    void Add(std::string address) {
        // The local part may be case-sensitive; the domain is not.
        std::string key = address;
        const std::size_t at = key.rfind('@');
        if (at != std::string::npos) {
            for (std::size_t i = at + 1; i < key.size(); ++i) key[i] = Lower(key[i]);
        }
        if (seen_.insert(std::move(key)).second) out_->push_back(std::move(address));
    }

    void Reset() {
        bare_.clear();
        angle_.clear();
        at_ = std::string::npos;
        haveAngle_ = inAngle_ = capture_ = false;
        afterWord_ = space_ = phrase_ = false;
    }

    std::vector<std::string> *out_;
    std::unordered_set<std::string> seen_;
    std::string bare_;                    // the unit outside angle brackets, comments and white space dropped
    std::string angle_;                   // the first angle address of the unit
    std::size_t at_ = std::string::npos;  // the last top-level '@' in bare_
    bool haveAngle_ = false, inAngle_ = false, capture_ = false;
    bool afterWord_ = false, space_ = false, phrase_ = false;
};

}  // namespace

namespace {

// RFC 5322 2.1.1: a line holds at most 998 octets before its CRLF; RFC 5321
// 4.5.3.1.6 lets a server refuse or cut a longer one. A prepared message may
// be signed, so it is refused rather than folded.
constexpr std::size_t kMaxLineOctets = 998;

std::string LongLineText(uint64_t number, uint64_t length) {
    return "line " + std::to_string(number) + " of the prepared message is " + std::to_string(length) +
           " octets long, over the limit of 998 (RFC 5322 2.1.1); fold the header field "
           "onto continuation lines, or encode the body as quoted-printable or base64";
}

std::string NulText(uint64_t offset) {
    return "the prepared message holds a NUL byte at offset " + std::to_string(offset);
}

// The fields that name blind copies (RFC 5322 3.6.3 and 3.6.6): their text
// must not reach the recipients the envelope names.
bool StartsBlindCopyField(std::string_view line, std::size_t *valueStart) {
    return StartsField(line, "bcc", valueStart) || StartsField(line, "resent-bcc", valueStart);
}

// One pass over the caller's message: refuses what cannot go out and hands
// every line that goes (without its line end) to `keep`, dropping the
// blind-copy fields of the header section when asked. What `keep` receives is
// all the message there will be, so the check before connecting and the
// preparation itself cannot disagree.
template <typename Keep>
bool Walk(std::string_view message, bool dropBcc, std::size_t *removed, std::string *error, Keep &&keep) {
    if (message.empty()) {
        SetError(error, "the prepared message is empty");
        return false;
    }
    if (const std::size_t nul = message.find('\0'); nul != std::string_view::npos) {
        SetError(error, NulText(nul));
        return false;
    }
    bool inHeader = true;
    bool dropping = false;  // inside a removed field, where its continuation lines go too
    bool keptAny = false;
    std::size_t number = 0;
    for (std::size_t pos = 0; pos < message.size();) {
        const Line line = NextLine(message, pos);
        pos = line.next;
        ++number;
        if (line.text.size() > kMaxLineOctets) {
            SetError(error, LongLineText(number, line.text.size()));
            return false;
        }
        if (inHeader) {
            if (line.text.empty()) {
                inHeader = false;
            } else if (dropping && IsWsp(line.text[0])) {
                continue;
            } else {
                std::size_t valueStart = 0;
                dropping = dropBcc && StartsBlindCopyField(line.text, &valueStart);
                if (dropping) {
                    ++*removed;
                    continue;
                }
            }
        }
        keptAny = true;
        keep(line.text);
    }
    // Sending nothing at all would be a silent loss, not a message.
    if (!keptAny) {
        SetError(error, "the prepared message holds nothing but Bcc header fields");
        return false;
    }
    return true;
}

}  // namespace

bool CheckPreparedMessage(std::string_view message, std::string *error) {
    std::size_t removed = 0;
    return Walk(message, true, &removed, error, [](std::string_view) {});
}

bool PrepareMessage(std::string_view message, bool dropBcc, PreparedMessage *out, std::string *error) {
    if (out == nullptr) {
        SetError(error, "no place for the prepared message was given");
        return false;
    }
    // The result is built in one allocation of the exact bound (less what
    // Bcc removal takes away): each bare line end grows by one byte, and a
    // message without a final line break gets one.
    std::size_t bareLineEnds = 0;
    const char *data = message.data();
    const std::size_t size = message.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\r') {
            if (i + 1 >= size || data[i + 1] != '\n') ++bareLineEnds;
        } else if (data[i] == '\n') {
            if (i == 0 || data[i - 1] != '\r') ++bareLineEnds;
        }
    }
    const bool endsInBreak = size > 0 && (data[size - 1] == '\r' || data[size - 1] == '\n');

    PreparedMessage result;
    result.text.reserve(size + bareLineEnds + (endsInBreak ? 0 : 2));
    const bool ok = Walk(message, dropBcc, &result.bccFieldsRemoved, error, [&result](std::string_view line) {
        result.text.append(line);
        result.text.append("\r\n");
    });
    if (!ok) return false;
    *out = std::move(result);
    return true;
}

namespace {

// Reads `n` bytes at `at` (fewer only at the end of the file); -1 on failure.
int64_t ReadAt(int fd, char *out, std::size_t n, uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

// What a pass over the body finds: the first NUL and over-long line (0
// when none; line numbers from 1 within the body), its length as sent.
struct BodyScan {
    uint64_t nulAt = 0, longLine = 0, longLength = 0, length = 0;
    bool nul = false, eightBit = false;
};

bool ScanBody(int fd, uint64_t from, uint64_t to, BodyScan *scan) {
    constexpr std::size_t kBlock = 64 * 1024;
    const auto block = std::make_unique<char[]>(kBlock);
    bool afterCr = false;
    uint64_t lineLength = 0, lines = 0;
    const auto endLine = [&] {
        ++lines;
        if (scan->longLine == 0 && lineLength > kMaxLineOctets) {
            scan->longLine = lines;
            scan->longLength = lineLength;
        }
        lineLength = 0;
        scan->length += 2;
    };
    for (uint64_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(kBlock, to - at));
        if (ReadAt(fd, block.get(), want, at) != static_cast<int64_t>(want)) return false;
        for (std::size_t i = 0; i < want; ++i) {
            const char c = block[i];
            if (c == '\n' && afterCr) {
                afterCr = false;
                continue;
            }
            afterCr = c == '\r';
            if (c == '\r' || c == '\n') {
                endLine();
                continue;
            }
            if (c == '\0' && !scan->nul) {
                scan->nul = true;
                scan->nulAt = at + i - from;
            }
            scan->eightBit = scan->eightBit || static_cast<unsigned char>(c) >= 0x80;
            ++lineLength;
            ++scan->length;
        }
        at += want;
    }
    if (lineLength > 0) endLine();  // a last line without a line break gets one
    return true;
}

}  // namespace

bool MeasurePreparedFile(int fd, int64_t offset, PreparedFile *out, std::string *error) {
    const std::string named = "the prepared message's descriptor " + std::to_string(fd);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        SetError(error, named + " cannot be read (" + std::strerror(fd < 0 ? EBADF : errno) +
                            "); give a descriptor open for reading on the message's file");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        SetError(error, named +
                            " is not open on a regular file (a pipe, socket or device cannot be measured "
                            "and read twice); write the message into a file first");
        return false;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (offset < 0 || static_cast<uint64_t>(offset) > size) {
        SetError(error, "the prepared message's offset " + std::to_string(offset) +
                            " lies outside its file of " + std::to_string(size) + " bytes");
        return false;
    }
    const auto from = static_cast<uint64_t>(offset);
    if (from == size) {
        SetError(error, "the prepared message is empty");
        return false;
    }
    const std::string readFailed = "reading " + named + " failed";
    // The header section and its empty line must lie within the limit; two
    // bytes past it tell a line end there whole (CR LF) from a bare CR.
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(size - from, kMaxPreparedHeaderBytes + 2)),
                     '\0');
    const int64_t got = ReadAt(fd, head.data(), head.size(), from);
    if (got < 0) {
        SetError(error, readFailed + " (" + std::strerror(errno) + ")");
        return false;
    }
    head.resize(static_cast<std::size_t>(got));
    const bool whole = from + head.size() >= size;
    std::size_t headerEnd = std::string::npos;
    std::size_t headerLines = 0;
    for (std::size_t pos = 0; pos < head.size();) {
        const Line line = NextLine(head, pos);
        pos = line.next;
        ++headerLines;
        if (line.text.empty()) {
            headerEnd = pos;
            break;
        }
    }
    if (headerEnd == std::string::npos && whole) headerEnd = head.size();  // all header section
    if (headerEnd == std::string::npos || headerEnd > kMaxPreparedHeaderBytes) {
        SetError(error, "the header section of the prepared message is over " +
                            std::to_string(kMaxPreparedHeaderBytes) +
                            " bytes; end it with an empty line before that, or give the message in memory");
        return false;
    }
    head.resize(headerEnd);

    PreparedFile result;
    result.fd = fd;
    result.bodyAt = from + headerEnd;
    result.bodyEnd = size;
    BodyScan scan;
    errno = 0;
    if (!ScanBody(fd, result.bodyAt, result.bodyEnd, &scan)) {
        SetError(error, readFailed + " (" + (errno != 0 ? std::strerror(errno) : "the file shrank") + ")");
        return false;
    }
    // Refused as the same message in memory would be, in the same order.
    if (head.find('\0') == std::string::npos && scan.nul) {
        SetError(error, NulText(headerEnd + scan.nulAt));
        return false;
    }
    std::size_t removed = 0;
    if (!Walk(head, true, &removed, error, [](std::string_view) {})) return false;
    if (scan.longLine != 0) {
        SetError(error, LongLineText(headerLines + scan.longLine, scan.longLength));
        return false;
    }
    result.header = std::move(head);
    result.bodyLength = scan.length;
    result.eightBit = scan.eightBit;
    *out = std::move(result);
    return true;
}

std::vector<std::string> HeaderRecipients(std::string_view message) {
    std::vector<std::string> recipients;
    AddressCollector collector(&recipients);
    std::string value;  // the unfolded value of the To, Cc or Bcc field being read
    bool collecting = false;
    std::size_t pos = 0;
    while (pos < message.size()) {
        const Line line = NextLine(message, pos);
        pos = line.next;
        if (line.text.empty()) break;  // the end of the header section
        if (IsWsp(line.text[0])) {
            // Unfolding drops only the line end; the leading white space stays.
            if (collecting) value.append(line.text);
            continue;
        }
        if (collecting) collector.Read(value);
        std::size_t valueStart = 0;
        collecting = StartsField(line.text, "to", &valueStart) || StartsField(line.text, "cc", &valueStart) ||
                     StartsField(line.text, "bcc", &valueStart);
        if (collecting) value.assign(line.text.substr(valueStart));
    }
    if (collecting) collector.Read(value);
    return recipients;
}

}  // namespace kivosmtp::detail
