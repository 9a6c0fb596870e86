/*
 * Routes the library's log sink into the LogCapture constructed last, through one file-level
 * pointer, because the sink is a plain function that receives no object. Lines are kept in arrival
 * order and the queries scan them from the start.
 */
#include "support/log_capture.h"

#include "detail/log.h"

namespace kivotest {
namespace {
LogCapture *gActive = nullptr;
}

LogCapture::LogCapture() {
    gActive = this;
    kivosmtp::detail::SetLogSink(&LogCapture::Sink);
}

LogCapture::~LogCapture() {
    // Captures don't nest: destroying an inner one clears the shared pointer too, so an outer one
    // records nothing more.
    kivosmtp::detail::SetLogSink(nullptr);
    gActive = nullptr;
}

void LogCapture::Sink(int priority, const char *line) {
    if (gActive != nullptr) gActive->lines_.push_back({priority, line});
}

std::vector<std::string> LogCapture::At(int priority) const {
    std::vector<std::string> out;
    for (const auto &l : lines_)
        if (l.priority == priority) out.push_back(l.text);
    return out;
}

bool LogCapture::Has(int priority, std::string_view text) const {
    for (const auto &l : lines_)
        if (l.priority == priority && l.text == text) return true;
    return false;
}

bool LogCapture::AnyContains(std::string_view fragment) const {
    for (const auto &l : lines_)
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::string LogCapture::Dump() const {
    std::string out;
    for (const auto &l : lines_) {
        out += l.priority == LOG_ERR ? "[err] " : "[dbg] ";
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace kivotest
