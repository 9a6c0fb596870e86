// Captures every line the library logs while an instance is alive.
#pragma once

#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivotest {

struct LogLine {
    int priority;  // LOG_ERR or LOG_DEBUG
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const { return lines_; }
    // Lines of one priority, in order.
    std::vector<std::string> At(int priority) const;
    // Whether some line of `priority` equals `text` exactly.
    bool Has(int priority, std::string_view text) const;
    // Whether any line, of any priority, contains `fragment`.
    bool AnyContains(std::string_view fragment) const;
    // All lines joined by '\n', for failure messages.
    std::string Dump() const;
    void Clear() { lines_.clear(); }

private:
    static void Sink(int priority, const char *line);
    std::vector<LogLine> lines_;
};

}  // namespace kivotest
