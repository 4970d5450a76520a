// The application's importer (its engine's refreshes, restarts included) and the real `roomtrace-cli
// import` reading one agent log into one store, in any order, with imports killed midway and lines
// appended in between, over the autumn hour and a clock stepped back a few minutes: the store ends with
// exactly the rows that one import of the final log stores into a fresh store, repeat numbers included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "App/AppSupport.hpp"
#include "Support/RunProcess.hpp"
#include "Support/Spawn.hpp"

using namespace roomtrace;
using namespace roomtrace::test;

namespace {

// The agent's lines of a night in Berlin: from 01:58 local time to 02:59 summer time, the clock goes
// back to 02:00 (winter time) and on to 03:08, where it is corrected three minutes back and goes on
// to 03:12. The lines come every 5 to 20 seconds, on whole multiples of 5 seconds, from a few kinds and
// fields, so that many lines of the second 02:xx hour and after the correction are twins of earlier ones
// (the same text, hence the same time); some are written twice at once; and some pairs differ only where
// a key made of joined fields would not tell them apart.
std::vector<std::string> nightLines(std::mt19937& random) {
    const std::vector<std::string> bodies = {
        "LOAD\t0.42\t1.5\t12",
        "JOIN\tKeys\t0x14100000\tUSB 1\t1c75:028a\t0x1",
        "LEAVE\tKeys\t0x14100000\tUSB 1\t1c75:028a\t0x1",
        "STOP",
        "STOP\t",
        "A|B\tx",
        "A\tB|x",
        "CC\tline\t\tafter an empty field",
    };
    std::vector<std::string> lines;
    auto stretch = [&](int fromSeconds, int toSeconds) {
        for (int t = fromSeconds; t < toSeconds; t += 5 * (1 + static_cast<int>(random() % 4))) {
            char time[32];
            std::snprintf(time, sizeof time, "2025-10-26 %02d:%02d:%02d.000\t", t / 3600, t / 60 % 60,
                          t % 60);
            const auto& body = bodies[random() % bodies.size()];
            lines.push_back(time + body + "\n");
            if (random() % 6 == 0) lines.push_back(time + body + "\n");
        }
    };
    stretch(1 * 3600 + 58 * 60, 3 * 3600);           // up to 02:59:59 summer time
    stretch(2 * 3600, 3 * 3600 + 8 * 60);            // 02:00 winter time to 03:08
    stretch(3 * 3600 + 5 * 60, 3 * 3600 + 12 * 60);  // corrected three minutes back
    return lines;
}

// Every row of the agent's log in a store, in one fixed order, as text.
std::vector<std::string> agentRows(const std::filesystem::path& store) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT printf('%.3f', t), source, kind, fields, seq FROM events "
                           "WHERE source = 'hubtrail' ORDER BY t, kind, fields, seq",
                           -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < 5; ++c) {
                const auto* text = sqlite3_column_text(st, c);
                (row += text ? reinterpret_cast<const char*>(text) : "NULL") += c < 4 ? " | " : "";
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Starts `roomtrace-cli import` and kills it with SIGKILL after `delay`, or lets it finish when it is
// quicker; its output goes nowhere.
void importKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    std::vector<std::string> all = {bundleProgram("roomtrace-cli")};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(all, {.output = "/dev/null", .errors = "/dev/null", .dieSignal = SIGKILL});
    ASSERT_GT(pid, 0);
    // The kill's moment is what varies: any moment must leave what one import stores.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct TwoReaders : EngineFixture {
    ScopedEnv zone{"TZ", "Europe/Berlin"};

    std::vector<std::string> importArgs(const std::filesystem::path& store) const {
        return {"import",
                "--store",
                store.string(),
                "--log",
                files.watch.string(),
                "--cc",
                (dir / "no-ControlCore.log").string()};
    }
    void import(const std::filesystem::path& store) {
        const auto result = runProcess(bundleProgram("roomtrace-cli"), importArgs(store));
        ASSERT_EQ(result.status, 0) << result.err;
    }
};

}  // namespace

TEST_F(TwoReaders, AnyOrderOfRefreshesImportsKillsAndAppendsStoresWhatOneImportStores) {
    // ROOMTRACE_TEST_SEED=N repeats one run.
    std::vector<unsigned> seeds = {1, 2, 3};
    if (const char* seed = std::getenv("ROOMTRACE_TEST_SEED"))
        seeds = {static_cast<unsigned>(std::atol(seed))};
    for (const unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto lines = nightLines(random);
        std::filesystem::remove(files.watch);
        std::filesystem::remove_all(files.store.parent_path());
        std::unique_ptr<Engine> app = engine();
        std::size_t written = 0;
        std::string pending;  // a line written only in part, as a reader may meet it
        while (written < lines.size()) {
            switch (random() % 6) {
                case 0:
                case 1: {
                    // The agent writes a few lines, sometimes stopping inside one.
                    std::string text = pending;
                    pending.clear();
                    for (std::size_t n = 1 + random() % 120; n > 0 && written < lines.size(); --n)
                        text += lines[written++];
                    if (random() % 4 == 0 && written < lines.size()) {
                        const auto& next = lines[written++];
                        const auto cut = 1 + random() % (next.size() - 1);
                        text += next.substr(0, cut);
                        pending = next.substr(cut);
                    }
                    appendFile(files.watch, text);
                    break;
                }
                case 2:
                    EXPECT_TRUE(app->tick(now, false).refreshed);
                    break;
                case 3:
                    app = engine();  // the application quits and starts again
                    break;
                case 4:
                    import(files.store);
                    break;
                case 5:
                    importKilledAfter(importArgs(files.store), std::chrono::microseconds(random() % 20000));
                    break;
            }
        }
        appendFile(files.watch, pending);
        // Both readers reach the end, in either order.
        if (random() % 2) {
            EXPECT_TRUE(app->tick(now, false).refreshed);
            import(files.store);
        } else {
            import(files.store);
        }
        EXPECT_TRUE(app->tick(now, false).refreshed);
        app.reset();

        const auto fresh = dir / ("fresh-" + std::to_string(seed) + ".sqlite");
        import(fresh);
        const auto expected = agentRows(fresh);
        ASSERT_GT(expected.size(), lines.size() / 2);
        const auto got = agentRows(files.store);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the shared store differs from one import of the log";
        if (HasFailure()) return;
    }
}
