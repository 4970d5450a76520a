// The bulk importer against the plain path: the rows it stores for a log (whole, piece by piece, or read
// in two appends with a restart between, as the application reads a growing log) are the rows of parsing
// the text, numbering the events and inserting the list, read back in the store's order with the same
// numbers, and the carry it leaves is the one numbering leaves.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "Importers.hpp"
#include "Text.hpp"

using namespace roomtrace;
using HubtrailLog::BulkImport;

namespace {

// Every row of a store in the order the store reads them back (by time, then as stored), every column but
// the row id as text. The importer stores a log in file order, so a late line's id differs from the one
// inserting the sorted list gives it; nothing reads ids.
std::vector<std::string> rows(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT t, source, kind, fields, seq FROM events ORDER BY t, id", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < 5; ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
            row += '\x1f';
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// The text cut into pieces of whole lines, `lines` lines each (the last piece may end unfinished).
std::vector<std::string> pieces(std::string_view text, std::size_t lines) {
    std::vector<std::string> out;
    std::size_t start = 0, taken = 0;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text[at] == '\n' && ++taken == lines) {
            out.emplace_back(text.substr(start, at + 1 - start));
            start = at + 1;
            taken = 0;
        }
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const LogTime time = LogTime::named("Europe/Berlin");
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::TempFolder folder;
    const auto path = [&](const char* name) { return (folder.path() / name).string(); };

    const auto events = HubtrailLog::parse(sanitizeUtf8(text), time, true);
    EventStore(path("reference.sqlite")).insert(events);
    const auto expected = rows(path("reference.sqlite"));
    FUZZ_CHECK(expected.size() == events.size());
    FUZZ_CHECK(BulkImport::count(text, time) == events.size());

    {
        EventStore store(path("whole.sqlite"));
        const auto result = BulkImport::run(store, text, time);
        FUZZ_CHECK(result.read == events.size() && result.added == events.size());
        FUZZ_CHECK(rows(path("whole.sqlite")) == expected);
        FUZZ_CHECK(BulkImport::run(store, text, time).added == 0);
    }

    if (mode & 1) {
        const auto parts = pieces(text, 1 + (mode >> 2) % 8);
        std::size_t next = 0;
        EventStore store(path("pieces.sqlite"));
        const auto result = BulkImport::run(
            store,
            [&]() -> std::optional<std::string_view> {
                if (next == parts.size()) return std::nullopt;
                return parts[next++];
            },
            [&](std::uint64_t offset) {
                // Whole lines from the offset on, as the command's reading of its file gives them.
                const auto rest = offset < text.size() ? text.substr(offset) : std::string_view();
                const auto lastLf = rest.rfind('\n');
                return rest.substr(0, lastLf == std::string_view::npos ? 0 : lastLf + 1);
            },
            time);
        FUZZ_CHECK(result.read == events.size());
        FUZZ_CHECK(rows(path("pieces.sqlite")) == expected);
    }

    if (mode & 2) {
        // Two reads, the second by a reader started again from what the first left in its tail, as the
        // application imports a growing log: the rows are the whole log's (a line older than the carry
        // remembers is numbered by the lines before it), and every count the carry keeps is the one
        // numbering the reads' events gives.
        const auto cut = text.find('\n', text.size() / 2);
        const std::size_t second = cut == std::string_view::npos ? text.size() : cut + 1;
        const std::string_view reads[] = {text.substr(0, second), text.substr(second)};
        EventStore bulk(path("appends.sqlite"));
        RepeatCarry referenceCarry;
        LogTail tail;
        std::uint64_t at = 0;
        for (const auto read : reads) {
            Event::numberRepeats(HubtrailLog::parse(sanitizeUtf8(read), time, false), referenceCarry);
            BulkImport::Reader reader(time, tail, [&](std::uint64_t offset) {
                return offset < text.size() ? text.substr(offset) : std::string_view();
            });
            reader.store(bulk, read, at, tail, nullptr);
            at += read.size();
            for (const auto& [key, count] : tail.carry) {
                const auto kept = referenceCarry.find(key);
                FUZZ_CHECK(kept != referenceCarry.end() && kept->second == count);
            }
        }
        FUZZ_CHECK(rows(path("appends.sqlite")) == expected);
    }
    return 0;
}
