#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace roomtrace::test {

// Every row of a store as the store reads them back (by time, then in the order they were stored), all
// columns but the row id, as text. A log is stored in file order, so a line written out of time order
// takes a later row id than sorting would give it; read back, the rows come in the same order.
inline std::vector<std::string> storedRows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT t, source, kind, fields, seq FROM events ORDER BY t, id", -1, &st,
                       nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 5; ++c) {
            auto text = sqlite3_column_text(st, c);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
            row += " | ";
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace roomtrace::test
