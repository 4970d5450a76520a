// `roomtrace-cli import` numbers repeats by the events themselves: lines whose kind and fields only join
// to the same text are different events, each with its own numbers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;

namespace {
// Kind, fields and number of every stored row, in the order the log wrote them.
std::vector<std::string> keptRows(const std::string& store) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT kind || ' ' || fields || ' ' || seq FROM events ORDER BY id", -1, &st,
                           nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}
}  // namespace

TEST(CliImportNumbering, EventsThatJoinToTheSameTextAreNumberedApart) {
    struct Case {
        const char* name;
        std::string one, other;
        std::vector<std::string> rows;  // of one, other, one, other, one
    } cases[] = {
        {"no field and one empty field", "STOP", "STOP\t",
         {"STOP [] 0", "STOP [\"\"] 0", "STOP [] 1", "STOP [\"\"] 1", "STOP [] 2"}},
        {"a bar in the kind and in a field", "A|B\tx", "A\tB|x",
         {"A|B [\"x\"] 0", "A [\"B|x\"] 0", "A|B [\"x\"] 1", "A [\"B|x\"] 1", "A|B [\"x\"] 2"}},
        {"both join to A||x", "A|\tx", "A\t|x",
         {"A| [\"x\"] 0", "A [\"|x\"] 0", "A| [\"x\"] 1", "A [\"|x\"] 1", "A| [\"x\"] 2"}},
    };
    const std::string cli = test::bundleProgram("roomtrace-cli");
    for (const auto& c : cases) {
        TempDir dir;
        const auto log = (dir / "hubtrail.log").string(), store = (dir / "events.sqlite").string();
        std::string text;
        for (const auto* line : {&c.one, &c.other, &c.one, &c.other, &c.one})
            text += "2026-03-02 10:00:00.000\t" + *line + "\n";
        test::writeFile(log, text);
        const std::vector<std::string> args = {"import", "--store", store, "--log", log, "--cc",
                                               (dir / "none.log").string()};
        auto first = test::runProcess(cli, args, {{"TZ", "Europe/Berlin"}});
        EXPECT_EQ(first.out, "read 5 events, 5 new, store holds 5\n") << c.name << first.err;
        EXPECT_EQ(keptRows(store), c.rows) << c.name;
        auto again = test::runProcess(cli, args, {{"TZ", "Europe/Berlin"}});
        EXPECT_EQ(again.out, "read 5 events, 0 new, store holds 5\n") << c.name << again.err;
    }
}
