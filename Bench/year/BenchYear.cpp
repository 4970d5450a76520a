// A year of studio life: a generated agent log of a studio's shape (mostly LOAD lines, with USB, MIDI,
// process, power and control-surface lines, about 110,000 lines a day, across the autumn hour that is
// written twice) at a chosen size, and what it costs the two readers, side by side with references
// measured in the same run:
//
//   - `roomtrace-cli import` of the log: time against the sqlite3 shell's `.import` of the same rows into
//     the same schema, and its peak memory;
//   - the application's first read of the log (`Ingest.tick` with no saved place, the store's checkpoints
//     in the background as the engine runs them): time against the import, its peak memory, and the
//     store's write-ahead log sampled along the read (at most 64 MB, nothing left after it); the rows must
//     equal the import's;
//   - the application reading the same log as it grows, in twelve appends with restarts: rows must equal
//     the import's;
//   - a restart of the application inside the autumn hour's second pass (the clock behind the newest line
//     it counted) against a normal restart, each reading 1,000 new lines, and the same restart with a
//     saved place of the form older builds wrote (no places kept); the rows of the read that goes on
//     from there must equal the import's;
//   - 1,000 new lines imported into the big store against the same into an empty store;
//   - the panel's refreshes on a store of the size with rows of the in-process recorder only (no agent
//     rows) against the same on an empty store, in CPU time per refresh.
//
//   bench-year [lines] [work folder]      (default 1,000,000 lines, a fresh folder under /tmp)
//   A work folder given is kept afterwards.

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Engine.hpp"
#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeProcesses.hpp"
#include "Support/LargestSize.hpp"
#include "support/RunChild.hpp"

using namespace roomtrace;
namespace fs = std::filesystem;

namespace {
using Run = bench::ChildRun;

const char* kZone = "Europe/Berlin";
// The first line's time: five days before the autumn hour of 2026.
const char* kStart = "2026-10-20 00:00:00";
const char* kNormalRestart = "2026-10-24 14:00:00";
const char* kOverlapRestart = "2026-10-25 02:30:00";
constexpr double kLinesPerDay = 110'000;

// The agent's lines of a studio day: LOAD most of the time, the rest in the simulation's mix.
std::string lineAt(const std::string& stamp, std::mt19937& rng) {
    static const char* devices[] = {"Panorama CS12", "Scarlett 18i20 USB", "USB2.0 Hub", "KeyLab 61 MkII"};
    static const char* apps[] = {
        "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro",
        "/Library/Application Support/Nektar/ControlCore.app/Contents/MacOS/ControlCore"};
    const unsigned pick = rng() % 1000;
    if (pick < 880)
        return stamp + "\tLOAD\t" + std::to_string(rng() % 400 / 100.0).substr(0, 4) + "\t" +
               std::to_string(rng() % 100) + "\t" + std::to_string(rng() % 100) + "\t" +
               std::to_string(rng() % 100) + "\tLogic Pro\t" + std::to_string(rng() % 60000);
    if (pick < 910)
        return stamp + (pick < 895 ? "\tJOIN\t" : "\tLEAVE\t") + devices[rng() % 4] + "\t0x14100000";
    if (pick < 930)
        return stamp + (pick < 920 ? "\tMIDI_ADD\tsource\t" : "\tMIDI_REMOVE\tsource\t") +
               devices[rng() % 4] + " Port " + std::to_string(rng() % 4);
    if (pick < 960)
        return stamp + (pick < 945 ? "\tPROC_START\t" : "\tPROC_END\t") + apps[rng() % 2] + "\t" +
               std::to_string(rng() % 60000);
    if (pick < 965) return stamp + (pick < 963 ? "\tSLEEP" : "\tWAKE");
    return stamp + "\tCS12_PRESS\tplay\tok";
}

// `lines` lines from `from` on, about 110,000 a day; one line in fifty written twice at once. Returns the
// time after the last line. With `marks` (times, ascending), `offsets` gets where in the log the first
// line at or after each begins (the log's size for one it does not reach).
double writeLog(const fs::path& path, long lines, double from, unsigned seed,
                const std::vector<double>& marks = {}, std::vector<std::uint64_t>* offsets = nullptr) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(seed);
    const LogTime time;
    double t = from;
    const unsigned meanMs = static_cast<unsigned>(86'400'000 / kLinesPerDay);
    std::uint64_t written = 0;
    for (long i = 0; i < lines;) {
        t += (rng() % (2 * meanMs)) / 1000.0;
        if (offsets)
            while (offsets->size() < marks.size() && t >= marks[offsets->size()]) offsets->push_back(written);
        std::string line = lineAt(time.format(t), rng) + "\n";
        const int copies = rng() % 50 == 0 ? 2 : 1;
        for (int c = 0; c < copies && i < lines; ++c, ++i) {
            out << line;
            written += line.size();
        }
    }
    if (offsets) offsets->resize(marks.size(), written);
    return t;
}

// Runs this program again with `args`, so that time and peak memory are the child's alone.
Run self(const std::vector<std::string>& args) {
    std::vector<std::string> all = {fs::read_symlink("/proc/self/exe").string()};
    all.insert(all.end(), args.begin(), args.end());
    return bench::runChild(all);
}

// A start of the application on a store it read before: one refresh of the log as it stands.
int restartChild(const std::string& store, const std::string& log) {
    try {
        Ingest(std::make_shared<EventStore>(store), log, log + ".none").tick(0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// Appends the bytes [from, to) of `source` to `target`.
void copyBytes(const fs::path& source, const fs::path& target, std::uint64_t from, std::uint64_t to) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::app);
    in.seekg(static_cast<std::streamoff>(from));
    std::string buffer(1 << 20, '\0');
    for (std::uint64_t left = to - from; left > 0;) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
        const auto got = static_cast<std::uint64_t>(in.gcount());
        if (got == 0) break;
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        left -= got;
    }
}

// Where the line `lines` lines after the one at `from` begins.
std::uint64_t linesOn(const fs::path& log, std::uint64_t from, int lines) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text;
    std::uint64_t at = from;
    for (int i = 0; i < lines && std::getline(in, text); ++i) at += text.size() + 1;
    return at;
}

// The application's first read, with the store's checkpoints in the background as the engine runs them;
// the store's write-ahead log is sampled all along, and its largest size and its size after the read are
// left in "<store>.wal-sizes".
int ingestChild(const std::string& store, const std::string& log) {
    try {
        auto events = std::make_shared<EventStore>(store);
        events->checkpointInBackground();
        test::LargestSize wal(store + "-wal");
        Ingest(events, log, log + ".none").tick(0);
        const long long largest = wal.stop();
        std::ofstream(store + ".wal-sizes") << largest << " " << test::sizeOf(store + "-wal") << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

void removeStore(const fs::path& db) {
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

Run cliImport(const fs::path& cli, const fs::path& log, const fs::path& store) {
    return bench::runChild({cli.string(), "import", "--log", log.string(), "--cc", (log.string() + ".none"),
                            "--store", store.string()});
}

// The first column of the first row of the last statement of `sql`, -1 when there is none.
long scalar(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    long value = -1;
    const char* next = sql.c_str();
    while (next && *next) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle, next, -1, &st, &next) != SQLITE_OK) break;
        if (st && sqlite3_step(st) == SQLITE_ROW) value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return value;
}

// Rows of one store missing from the other, both ways (0 when both hold the same rows).
long differingRows(const fs::path& a, const fs::path& b) {
    const std::string cols = "t, source, kind, fields, seq";
    return scalar(a, "ATTACH '" + b.string() + "' AS other; SELECT (SELECT COUNT(*) FROM (SELECT " + cols +
                         " FROM main.events EXCEPT SELECT " + cols +
                         " FROM other.events)) + (SELECT COUNT(*) FROM (SELECT " + cols +
                         " FROM other.events EXCEPT SELECT " + cols + " FROM main.events))");
}

// The sqlite3 shell's `.import` of the rows of `from` into a fresh store of the same schema and indexes.
Run referenceImport(const fs::path& work, const fs::path& from, const fs::path& db) {
    const fs::path rows = work / "rows.ascii";
    {
        std::ofstream script(work / "export.sql");
        script << ".mode ascii\n.output " << rows.string()
               << "\nSELECT id, printf('%.3f', t), source, kind, fields, seq FROM events;\n";
    }
    bench::runChild({"sqlite3", from.string()}, (work / "export.sql").string());
    removeStore(db);
    {
        std::ofstream script(work / "reference.sql");
        script << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
                  "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
                  "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, kind "
                  "TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, UNIQUE (t, source, "
                  "kind, fields, seq));\n"
                  "CREATE INDEX events_t ON events (t);\n"
                  "CREATE INDEX events_source_t ON events (source, t);\n"
                  ".import --ascii "
               << rows.string() << " events\n";
    }
    Run run = bench::runChild({"sqlite3", db.string()}, (work / "reference.sql").string());
    fs::remove(rows);
    return run;
}

double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds per refresh of the panel's engine on `store`, refreshing every 2 s of clock for 20 minutes
// (two full reads of the day among the incremental ones).
double refreshCost(const fs::path& work, const fs::path& store, double now) {
    EngineConfig setup;
    setup.store = store.string();
    setup.watchLog = (work / "no-agent.log").string();
    setup.controlCoreLog = (work / "no-controlcore.log").string();
    setup.usbSpecs = (work / "usb-specs.json").string();
    setup.loggerBinary = "/Applications/Stagewarden.app/Contents/MacOS/stagewarden-recorder";
    setup.usb = std::make_shared<test::FakeUsb>();
    setup.processes = std::make_shared<test::FakeProcesses>();
    Engine engine(setup);
    engine.tick(now, false);
    constexpr int ticks = 600;
    const double start = cpuNow();
    for (int i = 1; i <= ticks; ++i) engine.tick(now + 2.0 * i, false);
    return (cpuNow() - start) / ticks;
}

// A store of `rows` rows of the in-process recorder up to `now`, and none of the agent.
void writeRecorderStore(const fs::path& db, long rows, double now) {
    removeStore(db);
    EventStore store(db.string());
    const double step = 86'400 / kLinesPerDay;
    long made = 0;
    while (made < rows) {
        std::vector<Event> batch;
        for (int i = 0; i < 100'000 && made < rows; ++i, ++made)
            batch.emplace_back(
                now - static_cast<double>(rows - made) * step, Source::recorder, "LOAD",
                std::vector<std::string>{std::to_string(made % 400 / 100.0).substr(0, 4), "12", "7"});
        store.insert(batch);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void row(const char* what, const std::string& ours, const std::string& reference, const char* refName,
         double ratio, const char* goal) {
    std::printf("%-40s %12s  %12s  %-26s %6.2f  %s\n", what, ours.c_str(), reference.c_str(), refName, ratio,
                goal);
}

std::string fmt(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g %s", value, unit);
    return text;
}
}  // namespace

int main(int argc, char** argv) {
    ::setenv("TZ", kZone, 1);
    if (argc == 4 && std::string(argv[1]) == "--ingest") return ingestChild(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--restart") return restartChild(argv[2], argv[3]);
    const long lines = argc > 1 ? std::stol(argv[1]) : 1'000'000;
    const bool keep = argc > 2;
    const fs::path work =
        keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("bench-year-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path cli = fs::path(ROOMTRACE_BUNDLE_BIN) / "roomtrace-cli";
    const LogTime time;

    const fs::path log = work / "hubtrail.log";
    // A normal restart half a day before the autumn hour, and one half an hour into its second pass
    // (read as the first pass's instants: the clock is behind the newest line by the hour).
    const std::vector<double> marks = {*time.parse(kNormalRestart), *time.parse(kOverlapRestart) + 3600};
    std::vector<std::uint64_t> markAt;
    const double end = writeLog(log, lines, *time.parse(kStart), 11, marks, &markAt);
    std::printf("log: %ld lines, %.0f MB, %s to %s (%s)\n", lines,
                static_cast<double>(fs::file_size(log)) / 1e6, kStart, time.format(end).c_str(), kZone);

    // The import, and the shell's import of the same rows.
    const fs::path imported = work / "imported.sqlite";
    removeStore(imported);
    const Run import = cliImport(cli, log, imported);
    const long rows = scalar(imported, "SELECT COUNT(*) FROM events");
    const Run shell = referenceImport(work, imported, work / "reference.sqlite");
    removeStore(work / "reference.sqlite");

    // The application's first read of the whole log.
    const fs::path app = work / "app.sqlite";
    removeStore(app);
    const Run first = self({"--ingest", app.string(), log.string()});
    const long firstDiffers = differingRows(app, imported);
    const long long appStore = test::sizeOf(app.string());
    long long largestWal = -1, walAfter = -1;
    std::ifstream(app.string() + ".wal-sizes") >> largestWal >> walAfter;
    fs::remove(app.string() + ".wal-sizes");
    removeStore(app);

    // The application reading the log as it grew, in twelve appends, restarted after every third.
    long appendsDiffer = -1;
    {
        const fs::path growing = work / "growing.log";
        std::ifstream in(log, std::ios::binary);
        std::ofstream out(growing, std::ios::binary);
        const auto size = fs::file_size(log);
        std::string text;
        auto events = std::make_shared<EventStore>(app.string());
        std::optional<Ingest> ingest;
        for (int part = 1; part <= 12; ++part) {
            std::string piece;
            while (static_cast<std::uintmax_t>(in.tellg()) < size * part / 12 && std::getline(in, text))
                piece += text + "\n";
            if (part == 12)
                while (std::getline(in, text)) piece += text + "\n";
            out << piece;
            out.flush();
            if (part % 3 == 1) ingest.emplace(events, growing.string(), growing.string() + ".none");
            ingest->tick(0);
        }
        ingest.reset();
        events.reset();
        appendsDiffer = differingRows(app, imported);
        removeStore(app);
        fs::remove(growing);
    }

    // Restarts, each reading 1,000 new lines: a normal one, one inside the autumn hour's second pass, and
    // the same with a saved place of the older form, which knows no places. The read then goes on to the
    // log's end and must store the import's rows.
    Run normalRestart, overlapRestart, olderRestart;
    long restartDiffers = -1;
    const auto logSize = fs::file_size(log);
    const bool overlapInLog = markAt[1] < logSize;
    if (overlapInLog) {
        const fs::path growing = work / "restarts.log";
        const fs::path older = work / "older.sqlite";
        fs::remove(growing);
        removeStore(older);
        auto readOnce = [&] {
            Ingest(std::make_shared<EventStore>(app.string()), growing.string(), growing.string() + ".none")
                .tick(0);
        };
        auto restart = [&](const fs::path& store) {
            return self({"--restart", store.string(), growing.string()});
        };
        copyBytes(log, growing, 0, markAt[0]);
        readOnce();
        const std::uint64_t afterNormal = linesOn(log, markAt[0], 1000);
        copyBytes(log, growing, markAt[0], afterNormal);
        normalRestart = restart(app);
        copyBytes(log, growing, afterNormal, markAt[1]);
        readOnce();  // meets the step: reads the hour again once
        for (auto suffix : {"", "-wal"})
            if (fs::exists(app.string() + suffix))
                fs::copy_file(app.string() + suffix, older.string() + suffix);
        {
            EventStore store(older.string());
            LogTail tail = Ingest::load(store, Ingest::kWatchKey);
            tail.places.clear();
            Ingest::save(store, Ingest::kWatchKey, tail);
        }
        const std::uint64_t afterOverlap = linesOn(log, markAt[1], 1000);
        copyBytes(log, growing, markAt[1], afterOverlap);
        overlapRestart = restart(app);
        olderRestart = restart(older);
        copyBytes(log, growing, afterOverlap, logSize);
        readOnce();
        restartDiffers = differingRows(app, imported);
        removeStore(app);
        removeStore(older);
        fs::remove(growing);
    }

    // 1,000 new lines into the big store and into an empty one, three times each.
    std::vector<double> intoBig, intoEmpty;
    double after = end;
    for (int i = 0; i < 3; ++i) {
        const fs::path small = work / ("new-" + std::to_string(i) + ".log");
        after = writeLog(small, 1000, after, 100 + i);
        intoBig.push_back(cliImport(cli, small, imported).seconds);
        const fs::path empty = work / "empty.sqlite";
        removeStore(empty);
        intoEmpty.push_back(cliImport(cli, small, empty).seconds);
        removeStore(empty);
        fs::remove(small);
    }
    removeStore(imported);

    // The panel on a store of the recorder's rows alone, and on an empty store.
    const double now = end;
    const fs::path recorder = work / "recorder.sqlite";
    writeRecorderStore(recorder, rows, now);
    const double panelBig = refreshCost(work, recorder, now);
    removeStore(recorder);
    const fs::path emptyStore = work / "panel-empty.sqlite";
    removeStore(emptyStore);
    const double panelEmpty = refreshCost(work, emptyStore, now);
    removeStore(emptyStore);

    char machine[256] = "?";
    gethostname(machine, sizeof machine);
    std::printf("\n%ld rows; machine %s, %ld CPUs online\n\n", rows, machine, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-40s %12s  %12s  %-26s %6s  %s\n", "", "ours", "reference", "", "ratio", "goal");
    row("import, time", fmt(import.seconds, "s"), fmt(shell.seconds, "s"), "sqlite3 .import",
        import.seconds / shell.seconds, "linear in the log");
    row("import, peak memory", fmt(import.peakKiB / 1024.0, "MB"), "", "", 0, "<= 64 MB");
    row("first read by the application, time", fmt(first.seconds, "s"), fmt(import.seconds, "s"), "import",
        first.seconds / import.seconds, "<= 1.3");
    row("first read, peak memory", fmt(first.peakKiB / 1024.0, "MB"), "", "", 0, "< 128 MB");
    row("first read, largest -wal", fmt(largestWal / 1e6, "MB"), fmt(appStore / 1e6, "MB"), "the store",
        static_cast<double>(largestWal) / appStore, "<= 64 MB");
    row("first read, -wal after it", fmt(walAfter / 1e6, "MB"), "", "", 0, "0");
    if (overlapInLog) {
        row("restart inside a clock step, CPU", fmt(overlapRestart.cpuSeconds, "s"),
            fmt(normalRestart.cpuSeconds, "s"), "a normal restart",
            overlapRestart.cpuSeconds / normalRestart.cpuSeconds, "about 1");
        row("  with a saved place of the older form", fmt(olderRestart.cpuSeconds, "s"),
            fmt(normalRestart.cpuSeconds, "s"), "a normal restart",
            olderRestart.cpuSeconds / normalRestart.cpuSeconds, "(reads the log)");
    } else {
        std::printf("%-40s %12s\n", "restart inside a clock step", "(the log ends before the autumn hour)");
    }
    row("1,000 new lines, time", fmt(median(intoBig), "s"), fmt(median(intoEmpty), "s"),
        "into an empty store", median(intoBig) / median(intoEmpty), "<= 2");
    row("panel refresh on recorder rows, CPU", fmt(panelBig * 1000, "ms"), fmt(panelEmpty * 1000, "ms"),
        "on an empty store", panelBig / panelEmpty, "flat (about 1)");
    std::printf("%-40s %12s\n", "  share of a core, a refresh every 2 s",
                fmt(panelBig / 2 * 100, "%").c_str());
    std::printf(
        "\nrows differing from the import's: first read %ld, read in 12 appends %ld, read across the "
        "restarts %ld (all must be 0; -1: not run)\n",
        firstDiffers, appendsDiffer, restartDiffers);
    const bool restartsFine = !overlapInLog || (restartDiffers == 0 && normalRestart.status == 0 &&
                                                overlapRestart.status == 0 && olderRestart.status == 0);
    if (import.status != 0 || first.status != 0 || !restartsFine)
        std::printf("a child failed: import %d, first read %d, restarts %d %d %d\n", import.status,
                    first.status, normalRestart.status, overlapRestart.status, olderRestart.status);
    if (!keep) fs::remove_all(work);
    const bool walSmall = largestWal >= 0 && largestWal <= (64 << 20) && walAfter == 0;
    if (!walSmall) std::printf("the store's -wal grew past 64 MB or stayed after the read\n");
    return firstDiffers == 0 && appendsDiffer == 0 && restartsFine && import.status == 0 &&
                   first.status == 0 && walSmall
               ? 0
               : 1;
}
