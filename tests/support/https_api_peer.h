// Helpers for the HTTPS API tests: the recording API server peer, what it
// recorded, base64 in both alphabets, and mail requests for the two routes.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kivosmtp.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace kivotest {

// One request as the peer received it.
struct RecordedRequest {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // Position of the first header of that name (any case), or -1.
    int IndexOf(const std::string &name) const {
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
        return -1;
    }
    std::string Header(const std::string &name) const {
        const int i = IndexOf(name);
        return i < 0 ? std::string() : headers[static_cast<std::size_t>(i)].second;
    }
};

// The complete records in `dir`, oldest first.
inline std::vector<RecordedRequest> ReadRecords(const std::string &dir) {
    std::vector<std::string> heads;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".head") heads.push_back(entry.path().string());
    std::sort(heads.begin(), heads.end());
    std::vector<RecordedRequest> records;
    for (const std::string &head : heads) {
        RecordedRequest r;
        const std::string text = ReadFile(head);
        std::size_t start = 0;
        bool first = true;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (first) {
                const std::size_t space = line.find(' ');
                r.method = line.substr(0, space);
                r.path = space == std::string::npos ? "" : line.substr(space + 1);
                first = false;
            } else if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
                r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            }
        }
        r.body = ReadFile(head.substr(0, head.size() - 5) + ".body");
        records.push_back(std::move(r));
    }
    return records;
}

// The API server peer (tests/peers/https_api_server.py) with the test CA's
// server certificate unless told otherwise, recording into `recordDir`.
inline std::vector<std::string> ApiServerArgs(const std::string &recordDir,
                                              std::vector<std::string> extra = {},
                                              const std::string &cert = TestCa::Get().serverCert,
                                              const std::string &key = TestCa::Get().serverKey) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SourcePath("tests/peers/https_api_server.py"),
                                     "--cert",
                                     cert,
                                     "--key",
                                     key,
                                     "--record-dir",
                                     recordDir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

inline constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 of `data` in the given alphabet, with or without "=" padding.
inline std::string Base64(const std::string &data, const char *alphabet, bool pad) {
    std::string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

// Decodes base64 in the given alphabet ("=" padding optional). Returns false
// on any character outside the alphabet or a misplaced "=".
inline bool Base64Decode(const std::string &text, const char *alphabet, std::string *out) {
    out->clear();
    unsigned buffer = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        const char *hit = std::strchr(alphabet, text[i]);
        if (hit == nullptr || text[i] == '\0') return false;
        buffer = (buffer << 6) | static_cast<unsigned>(hit - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    for (; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

// A message text with its two time-dependent lines (Date, Message-Id)
// replaced by fixed placeholders, so two builds of one request compare equal.
inline std::string WithoutStamps(const std::string &message) {
    std::string out;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find("\r\n", start);
        if (end == std::string::npos || end == start) break;  // end of the header block
        const std::string line = message.substr(start, end - start);
        if (line.rfind("Date: ", 0) == 0 || line.rfind("Message-Id: ", 0) == 0)
            out += line.substr(0, line.find(' ')) + " <stamp>\r\n";
        else
            out += line + "\r\n";
        start = end + 2;
    }
    return out + message.substr(start);
}

// A mail request owned by the test; released with KIVOSMTPFreeKIVOSMTP.
class MailRequest {
public:
    explicit MailRequest(int32_t authType, const char *token = "ya29.test-token-7Qx") {
        r_.szServer = Dup("unused.invalid");
        r_.authType = authType;
        r_.szPassword = Dup(token);
        r_.pFrom = KIVOSMTPParseEmail("Alert Sender <alerts@example.com>");
        r_.pTo = KIVOSMTPParseEmail("ops@example.com, Second <second@example.org>");
        r_.pBcc = KIVOSMTPParseEmail("hidden@example.net");
        r_.szSubject = Dup("Disk usage above 90%");
        r_.szBody = Dup("Volume /data is at 93%.\nPlease check.\n");
    }
    ~MailRequest() { KIVOSMTPFreeKIVOSMTP(&r_); }
    MailRequest(const MailRequest &) = delete;
    MailRequest &operator=(const MailRequest &) = delete;

    // Makes the request multipart with `path` as its attachment.
    void Attach(const std::string &path) {
        Set(&r_.szBodyHeader, "Content-Type: text/plain; charset=utf-8\n");
        Set(&r_.szAttachHeader,
            "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"report.bin\"\n\n");
        Set(&r_.szContentType, "multipart/mixed");
        Set(&r_.szBoundary, "kivo-boundary-42");
        Set(&r_.szAttachPath, path.c_str());
        r_.isAttachBinary = 1;
    }
    static void Set(char **field, const char *value) {
        std::free(*field);
        *field = Dup(value);
    }
    void SetToken(const char *token) { Set(&r_.szPassword, token); }

    KIVOSMTP *get() { return &r_; }
    KIVOSMTP *operator->() { return &r_; }

private:
    static char *Dup(const char *s) { return s == nullptr ? nullptr : strdup(s); }
    KIVOSMTP r_{};
};

}  // namespace kivotest
