// The request bodies that carry a composed message to the mail APIs, read
// from a MessageStream as libcurl sends them: the length is known up front
// and no form of the whole message is ever built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "detail/http_client.h"
#include "detail/message_stream.h"

namespace kivosmtp::detail {

// The message's own bytes from `from` on (Gmail's upload URI; a resumed
// upload begins where the service stopped).
class RawBody : public BodySource {
public:
    RawBody(MessageStream &message, uint64_t from) : message_(message), from_(from) { Rewind(); }
    uint64_t length() const override { return message_.size() - from_; }
    int64_t Read(char *out, std::size_t n) override { return message_.Read(out, n); }
    bool Rewind() override { return message_.Seek(from_); }

private:
    MessageStream &message_;
    uint64_t from_;
};

// `length` bytes of an open file from `offset` on (one range of Graph's
// upload session), read as they are sent.
class FileRangeBody : public BodySource {
public:
    FileRangeBody(FILE *file, uint64_t offset, uint64_t length)
        : file_(file), offset_(offset), length_(length) {
        Rewind();
    }
    uint64_t length() const override { return length_; }
    int64_t Read(char *out, std::size_t n) override;
    bool Rewind() override;
    bool failed() const { return failed_; }

private:
    FILE *file_;
    uint64_t offset_, length_, sent_ = 0;
    bool failed_ = false;
};

// The message in base64: standard with padding for Graph, or the Gmail
// API's JSON object { "raw": "<URL-safe base64 without padding>" }. The
// bytes are BuildApiBody's.
class EncodedBody : public BodySource {
public:
    EncodedBody(MessageStream &message, bool json);
    uint64_t length() const override { return length_; }
    int64_t Read(char *out, std::size_t n) override;
    bool Rewind() override;

private:
    MessageStream &message_;
    bool json_;
    uint64_t length_;
    uint64_t position_ = 0;
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> encoded_;
    std::size_t encodedAt_ = 0, encodedLength_ = 0;
};

}  // namespace kivosmtp::detail
