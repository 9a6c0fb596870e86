// The accounts-file reader of the commands (tools/accounts_parser.cpp) on
// the bytes as a file's text. A text it refuses must be refused with
// EX_CONFIG and a message naming the file and the line. For one it takes,
// the settings of the defaults and of every account are checked: each line
// of the file at most once (so inheritance cannot multiply them), never
// more than the file holds, and every one a line the file has.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "accounts_parser.h"
#include "fuzz_support.h"

namespace {

using kivofuzz::Shown;

void CheckSettings(const kivosmtp::tool::AccountsText &file, const std::string &name, int lines) {
    const auto settings = file.Settings(name);
    KIVOFUZZ_CHECK(settings.size() <= file.EntryCount(), "account '%s': %zu settings of %zu lines",
                   Shown(name).c_str(), settings.size(), file.EntryCount());
    std::set<const kivosmtp::tool::AccountsEntry *> seen;
    for (const auto *entry : settings) {
        KIVOFUZZ_CHECK(seen.insert(entry).second, "account '%s': line %d taken twice", Shown(name).c_str(),
                       entry->line);
        KIVOFUZZ_CHECK(entry->line >= 1 && entry->line <= lines, "account '%s': line %d of %d",
                       Shown(name).c_str(), entry->line, lines);
        KIVOFUZZ_CHECK(!entry->key.empty(), "account '%s': an empty key at line %d", Shown(name).c_str(),
                       entry->line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    int lines = 1;
    for (const char c : text) lines += c == '\n';
    try {
        const kivosmtp::tool::AccountsText file("fuzz.conf", text);
        CheckSettings(file, "", lines);
        for (const auto &name : file.Names()) {
            KIVOFUZZ_CHECK(file.Has(name), "account '%s' listed but not found", Shown(name).c_str());
            CheckSettings(file, name, lines);
        }
    } catch (const kivosmtp::tool::CommandError &error) {
        KIVOFUZZ_CHECK(error.status() == EX_CONFIG, "refused with status %d: %s", error.status(),
                       error.what());
        KIVOFUZZ_CHECK(std::strncmp(error.what(), "fuzz.conf:", 10) == 0,
                       "a refusal without file and line: %s", Shown(error.what()).c_str());
    }
    return 0;
}
