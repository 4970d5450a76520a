// Import speed and memory against the sqlite3 shell's .import of the same rows into a table with the same
// schema and unique constraint, measured side by side in the same run:
//
//   1. `roomtrace-cli import` of a generated agent log (1,000,000 lines) plus a ControlCore log;
//   1b. the same with one pair of neighbouring lines in a hundred swapped (a log that goes back in time);
//   2. the application's importer, `Ingest.tick`, on its first read of a 200 MB agent log;
//   3. `Ingest.tick` on that log after it gained two lines (only the new bytes should be read).
//
// Each of 1 and 2 runs several times, alternating which side goes first; the median ratio and its spread
// are printed with the peak memory against the log's size, and the stored rows are checked against the
// reference's, row for row as the store reads them back (by time, then row id).
//
//   bench-import [lines] [work folder] [runs] [ingest MB]      (defaults 1000000, /tmp/..., 5, 200)
//   A work folder given is kept with its logs afterwards, for profiling.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "EventStore.hpp"
#include "FieldCodec.hpp"
#include "Importers.hpp"
#include "Ingest.hpp"
#include "LogTail.hpp"
#include "Support/LargestSize.hpp"
#include "Text.hpp"
#include "support/RunChild.hpp"

using namespace roomtrace;
namespace fs = std::filesystem;

namespace {
using Run = bench::ChildRun;

Run run(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return bench::runChild(args, stdinPath);
}

// Runs `job` in a child process and returns its number. The log writing and the reference rows need a lot
// of memory; done here they would leave this process large, and a program started from a large process
// is charged with its size as peak memory (fork copies it, exec records it).
long inChild(const std::function<long()>& job) {
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        long value = job();
        ssize_t ignored = write(fds[1], &value, sizeof value);
        (void)ignored;
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    long value = -1;
    if (read(fds[0], &value, sizeof value) != sizeof value) value = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return value;
}

// The importer's first tick, run by this program started again (a fresh process, so that the time and
// the peak memory measured are the importer's alone).
int ingestChild(const std::string& db, const std::string& log) {
    try {
        auto store = std::make_shared<EventStore>(db);
        Ingest ingest(store, log, log + ".none");
        ingest.tick(0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// A busy studio's agent log: USB, MIDI, load and process lines, bursts of identical lines, paths with "/".
void writeAgentLog(const fs::path& path, long lines, unsigned seed = 7) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(seed);
    const LogTime time;
    double t = *time.parse("2025-03-01 08:00:00");
    const char* devices[] = {"Panorama CS12", "Scarlett 18i20 USB", "USB2.0 Hub", "KeyLab 61 MkII",
                             "MIDISPORT 4x4"};
    const char* apps[] = {"/Applications/Logic Pro.app/Contents/MacOS/Logic Pro",
                          "/Library/Application Support/Nektar/ControlCore.app/Contents/MacOS/ControlCore",
                          "/usr/local/bin/node /Users/studio/.claude/local/claude"};
    std::string stamp;
    for (long i = 0; i < lines;) {
        t += (rng() % 400) / 1000.0;
        stamp = time.format(t);
        unsigned pick = rng() % 100;
        std::string line;
        if (pick < 30) {
            line = stamp + "\tLOAD\t" + std::to_string(rng() % 400 / 100.0) + "\t" +
                   std::to_string(rng() % 100) + "\t" + std::to_string(rng() % 100);
        } else if (pick < 55) {
            const char* d = devices[rng() % 5];
            line = stamp + (pick < 42 ? "\tJOIN\t" : "\tLEAVE\t") + d +
                   "\t0x14100000\tUSB 2 bus\t1234:5678\t0x1000001f3";
        } else if (pick < 75) {
            line = stamp + "\tPROC_START\t" + apps[rng() % 3] + "\t" + std::to_string(rng() % 60000);
        } else if (pick < 90) {
            line = stamp + "\tMIDI_ADD\tsource\t" + devices[rng() % 5] + " Port " +
                   std::to_string(rng() % 4) + "\tNektar/USB MIDI driver";
        } else {
            line = stamp + "\tAUDIO_OVERLOAD\tcoreaudiod\tIO cycle overload/skipped\t" +
                   std::to_string(rng() % 9);
        }
        // About one line in eight is written again at once (the same millisecond).
        int copies = (rng() % 8 == 0) ? 2 + static_cast<int>(rng() % 3) : 1;
        for (int c = 0; c < copies && i < lines; ++c, ++i) out << line << '\n';
    }
}

// The lines of `from` with one pair of neighbours in a hundred swapped.
void writeSwapped(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::string held, line;
    for (long i = 0; std::getline(in, line); ++i) {
        if (i % 100 == 50) {
            held = line;
            continue;
        }
        out << line << '\n';
        if (i % 100 == 51) out << held << '\n';
    }
}

void writeControlCoreLog(const fs::path& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    const char* messages[] = {"Attached client Logic Pro", "Registered Logic", "Unregistering client",
                              "Sending transport state to /dev/cs12"};
    for (int i = 0; i < lines; ++i) {
        int secs = (i * 7) % 86400;
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", secs / 3600, secs / 60 % 60, secs % 60);
        out << stamp << messages[i % 4] << '\n';
    }
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same rows as the importers store, in the sqlite3 shell's ASCII import format.
long writeReferenceRows(const fs::path& agentLog, const std::optional<fs::path>& ccLog, const fs::path& out) {
    std::ofstream rows(out, std::ios::binary);
    long id = 0;
    auto emit = [&](const std::vector<Event>& events) {
        char number[64];
        for (const auto& e : events) {
            std::snprintf(number, sizeof number, "%.3f", e.time);
            rows << ++id << '\x1f' << number << '\x1f' << sourceTag(e.source) << '\x1f' << e.kind << '\x1f'
                 << FieldCodec::encode(e.fields) << '\x1f' << e.seq << '\x1e';
        }
    };
    emit(HubtrailLog::parse(sanitizeUtf8(readAll(agentLog)), LogTime(), true));
    if (ccLog) {
        struct stat st {};
        ::stat(ccLog->c_str(), &st);
        emit(ControlCoreLog::parse(sanitizeUtf8(readAll(*ccLog)), static_cast<double>(st.st_mtime),
                                   ControlCoreLog::windowHours, LogTime(), true));
    }
    return id;
}

Run referenceImport(const fs::path& work, const fs::path& rowsFile, const fs::path& db) {
    auto script = work / "reference.sql";
    std::ofstream out(script);
    out << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
           "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, kind TEXT "
           "NOT "
           "NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, UNIQUE (t, source, kind, fields, "
           "seq));\n"
           "CREATE INDEX events_t ON events (t);\n"
           ".import --ascii "
        << rowsFile.string() << " events\nSELECT COUNT(*) FROM events;\n";
    out.close();
    return run({"sqlite3", db.string()}, script.string());
}

void removeStore(const fs::path& db) {
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

// Rows of `db` that equal the reference's row at the same place in every column, both read back by time and
// then row id; -1 when it cannot tell. A log that goes back in time is stored in file order, so its row ids
// differ from those of the sorted reference while the rows read back the same.
long matchingRows(const fs::path& db, const fs::path& reference) {
    sqlite3* conn = nullptr;
    long matched = -1;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::string attach = "ATTACH DATABASE '" + reference.string() + "' AS ref";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_exec(conn, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(
                conn,
                "WITH a AS (SELECT ROW_NUMBER() OVER (ORDER BY t, id) AS n, * FROM main.events), "
                "b AS (SELECT ROW_NUMBER() OVER (ORDER BY t, id) AS n, * FROM ref.events) "
                "SELECT COUNT(*) FROM a JOIN b ON a.n = b.n AND "
                "a.t = b.t AND a.source = b.source AND a.kind = b.kind AND a.fields = b.fields "
                "AND a.seq = b.seq",
                -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            matched = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return matched;
}

struct Series {
    std::vector<double> ratios, memory;
    bool ok = true;
    double median(std::vector<double> v) const {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print(const char* what, double timeGoal, double memoryGoal) const {
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf(
            "%s: median time ratio %.2f over %zu runs (spread %.2f to %.2f; goal <= %.1f), "
            "median peak memory / log size %.2f (goal <= %.1f)%s\n",
            what, median(ratios), ratios.size(), *lo, *hi, timeGoal, median(memory), memoryGoal,
            ok ? "" : "  [FAILED RUN OR ROWS DIFFER]");
    }
};

// Runs `tool` and the reference `runs` times, alternating which goes first, and checks the first run's
// rows against the reference's.
Series compare(const char* what, int runs, double logBytes, long rows, const fs::path& work,
               const fs::path& rowsFile, const std::function<Run(const fs::path& db)>& tool) {
    Series series;
    const auto toolDb = work / "tool.sqlite", refDb = work / "reference.sqlite";
    for (int i = 0; i < runs; ++i) {
        removeStore(toolDb);
        removeStore(refDb);
        Run mine, reference;
        long long walPeak = 0;
        const auto measured = [&] {
            test::LargestSize wal(toolDb.string() + "-wal");
            mine = tool(toolDb);
            walPeak = wal.stop();
        };
        if (i % 2 == 0) {
            measured();
            reference = referenceImport(work, rowsFile, refDb);
        } else {
            reference = referenceImport(work, rowsFile, refDb);
            measured();
        }
        series.ratios.push_back(mine.seconds / reference.seconds);
        series.memory.push_back(mine.peakKiB * 1024.0 / logBytes);
        std::printf(
            "  %s run %d: %.2f s, peak %.1f MB, -wal at most %.1f MB (%.1f MB after); sqlite3 .import "
            "%.2f s; ratio %.2f\n",
            what, i + 1, mine.seconds, mine.peakKiB / 1024.0, walPeak / 1048576.0,
            test::sizeOf(toolDb.string() + "-wal") / 1048576.0, reference.seconds, series.ratios.back());
        std::fflush(stdout);
        if (mine.status != 0 || reference.status != 0) series.ok = false;
        if (i == 0) {
            long matched = matchingRows(toolDb, refDb);
            std::printf("  %s rows: %ld of %ld equal the reference's, row for row\n", what, matched, rows);
            if (matched != rows) series.ok = false;
        }
    }
    removeStore(toolDb);
    removeStore(refDb);
    return series;
}

// The application's importer on a large log that gained a few lines: it should read only the remembered
// last lines and the new ones, however large the file.
void tickAfterAppend(const fs::path& work, const fs::path& log) {
    auto store = std::make_shared<EventStore>((work / "tick.sqlite").string());
    LogTail tail;
    tail.read(log.string());
    Ingest::save(*store, Ingest::kWatchKey, tail);
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << "2030-03-14 21:08:00.000\tJOIN\tKeys\n2030-03-14 21:08:01.000\tLEAVE\tKeys\n";
    }
    Ingest ingest(store, log.string(), (work / "none.log").string());
    auto start = std::chrono::steady_clock::now();
    auto added = ingest.tick(0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The same read by a tail at the place the importer started from, to show what it cost in bytes.
    auto read = tail.read(log.string());
    std::printf(
        "Ingest.tick on a %.0f MB log with 2 new lines: %zu added in %.2f ms; a tail read there costs %llu "
        "bytes\n",
        fs::file_size(log) / 1e6, added, ms, static_cast<unsigned long long>(read ? read->bytesRead : 0));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ingest-child") return ingestChild(argv[2], argv[3]);
    long lines = argc > 1 ? std::stol(argv[1]) : 1000000;
    const bool keep = argc > 2;
    fs::path work =
        keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("bench-import-" + std::to_string(getpid()));
    int runs = argc > 3 ? std::stoi(argv[3]) : 5;
    long ingestMB = argc > 4 ? std::stol(argv[4]) : 200;
    fs::create_directories(work);
    const std::string cli = std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli";

    // 1. The command-line import.
    auto agentLog = work / "hubtrail.log", ccLog = work / "ControlCore.log", rowsFile = work / "rows.txt";
    long rows = inChild([&] {
        writeAgentLog(agentLog, lines);
        writeControlCoreLog(ccLog, 20000);
        return writeReferenceRows(agentLog, ccLog, rowsFile);
    });
    double logBytes = fs::file_size(agentLog) + fs::file_size(ccLog);
    std::printf("import: log lines %ld + 20000, rows %ld, log size %.1f MB\n", lines, rows, logBytes / 1e6);
    auto cliSeries = compare("import", runs, logBytes, rows, work, rowsFile, [&](const fs::path& db) {
        return run(
            {cli, "import", "--store", db.string(), "--log", agentLog.string(), "--cc", ccLog.string()});
    });

    // 1b. The same lines, one pair of neighbours in a hundred swapped: the same rows.
    auto swappedLog = work / "swapped.log", swappedRows = work / "swapped-rows.txt";
    long swapped = inChild([&] {
        writeSwapped(agentLog, swappedLog);
        return writeReferenceRows(swappedLog, ccLog, swappedRows);
    });
    double swappedBytes = fs::file_size(swappedLog) + fs::file_size(ccLog);
    std::printf("import, neighbours swapped: rows %ld\n", swapped);
    auto swappedSeries =
        compare("import swapped", runs, swappedBytes, swapped, work, swappedRows, [&](const fs::path& db) {
            return run({cli, "import", "--store", db.string(), "--log", swappedLog.string(), "--cc",
                        ccLog.string()});
        });

    // 2. The application's importer on its first read of a large log (left out with a size of 0).
    Series ingestSeries;
    const auto largeLog = work / "large.log", largeRows = work / "large-rows.txt";
    if (ingestMB > 0) {
        long large = inChild([&] {
            writeAgentLog(largeLog, ingestMB * 1000000 / 77, 11);
            return writeReferenceRows(largeLog, std::nullopt, largeRows);
        });
        double largeBytes = fs::file_size(largeLog);
        std::printf("Ingest.tick: first read of a %.1f MB log, rows %ld\n", largeBytes / 1e6, large);
        ingestSeries =
            compare("Ingest.tick", runs, largeBytes, large, work, largeRows, [&](const fs::path& db) {
                return run({"/proc/self/exe", "--ingest-child", db.string(), largeLog.string()});
            });
    }

    cliSeries.print("roomtrace-cli import", 0.8, 1.2);
    swappedSeries.print("roomtrace-cli import, 1 in 100 neighbours swapped", 0.8, 1.2);
    if (ingestMB > 0) {
        ingestSeries.print("Ingest.tick, first read", 1.0, 1.2);
        // 3. The same importer once the log only grew.
        tickAfterAppend(work, largeLog);
    }
    if (!keep) fs::remove_all(work);
    return cliSeries.ok && swappedSeries.ok && ingestSeries.ok ? 0 : 1;
}
