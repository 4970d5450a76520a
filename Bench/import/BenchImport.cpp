// Import speed and memory of `roomtrace-cli import` against the sqlite3 shell's .import of the same rows
// into a table with the same schema and unique constraint, measured in the same run.
//
//   bench-import [lines] [work folder]      (default 1,000,000 lines, a fresh folder under /tmp)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "EventStore.hpp"
#include "Importers.hpp"
#include "Ingest.hpp"
#include "LogTail.hpp"

using namespace roomtrace;
namespace fs = std::filesystem;

namespace {
struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

Run run(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!stdinPath.empty()) freopen(stdinPath.c_str(), "r", stdin);
        freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A busy studio's agent log: USB, MIDI, load and process lines, bursts of identical lines, paths with "/".
void writeAgentLog(const fs::path& path, long lines) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(7);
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

// The same rows as the tool stores, in the sqlite3 shell's ASCII import format.
long writeReferenceRows(const fs::path& agentLog, const fs::path& ccLog, const fs::path& out) {
    std::ofstream rows(out, std::ios::binary);
    long id = 0;
    auto emit = [&](const std::vector<Event>& events) {
        char number[64];
        for (const auto& e : events) {
            std::snprintf(number, sizeof number, "%.3f", e.time);
            rows << ++id << '\x1f' << number << '\x1f' << sourceTag(e.source) << '\x1f' << e.kind << '\x1f'
                 << EventStore::encode(e.fields) << '\x1f' << e.seq << '\x1e';
        }
    };
    emit(HubtrailLog::parse(sanitizeUtf8(readAll(agentLog)), LogTime(), true));
    struct stat st {};
    ::stat(ccLog.c_str(), &st);
    emit(ControlCoreLog::parse(sanitizeUtf8(readAll(ccLog)), static_cast<double>(st.st_mtime), 9600,
                               LogTime(), true));
    return id;
}
}  // namespace

// The application's importer on a 200 MB log that gained a few lines: it should read only the remembered
// last lines and the new ones, however large the file.
void tickOnLargeLog(const fs::path& work) {
    auto log = work / "large.log";
    {
        std::ofstream out(log, std::ios::binary);
        std::string block;
        while (block.size() < (1 << 20)) block += "2025-03-14 21:07:05.250\tLOAD\t0.42\t1.5\t12\n";
        for (int i = 0; i < 200; ++i) out << block;
    }
    auto store = std::make_shared<EventStore>((work / "tick.sqlite").string());
    LogTail tail;
    tail.read(log.string());
    Ingest::save(*store, Ingest::kWatchKey, tail);
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << "2025-03-14 21:08:00.000\tJOIN\tKeys\n2025-03-14 21:08:01.000\tLEAVE\tKeys\n";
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

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::stol(argv[1]) : 1000000;
    fs::path work = argc > 2 ? fs::path(argv[2])
                             : fs::temp_directory_path() / ("bench-import-" + std::to_string(getpid()));
    fs::create_directories(work);
    auto agentLog = work / "hubtrail.log", ccLog = work / "ControlCore.log", rowsFile = work / "rows.txt";
    writeAgentLog(agentLog, lines);
    writeControlCoreLog(ccLog, 20000);
    long rows = writeReferenceRows(agentLog, ccLog, rowsFile);
    auto logBytes = fs::file_size(agentLog) + fs::file_size(ccLog);

    const std::string cli = std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli";
    auto tool = run({cli, "import", "--store", (work / "tool/events.sqlite").string(), "--log",
                     agentLog.string(), "--cc", ccLog.string()});

    std::ofstream script(work / "reference.sql");
    script << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
              "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
              "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, kind TEXT "
              "NOT "
              "NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, UNIQUE (t, source, kind, fields, "
              "seq));\n"
              "CREATE INDEX events_t ON events (t);\n"
              ".import --ascii "
           << rowsFile.string() << " events\nSELECT COUNT(*) FROM events;\n";
    script.close();
    auto reference =
        run({"sqlite3", (work / "reference.sqlite").string()}, (work / "reference.sql").string());

    EventStore check((work / "tool/events.sqlite").string(), true);
    std::printf("log lines %ld, rows %ld, log size %.1f MB\n", lines, rows, logBytes / 1e6);
    std::printf("roomtrace-cli import: %.2f s, peak memory %.1f MB (exit %d, stored %lld)\n", tool.seconds,
                tool.peakKiB / 1024.0, tool.status, static_cast<long long>(check.count()));
    std::printf("sqlite3 .import:      %.2f s (exit %d)\n", reference.seconds, reference.status);
    std::printf("time ratio %.2f (goal <= 1.5), memory / log size %.2f (goal <= 3)\n",
                tool.seconds / reference.seconds, tool.peakKiB * 1024.0 / logBytes);
    tickOnLargeLog(work);
    fs::remove_all(work);
    return tool.status == 0 && reference.status == 0 ? 0 : 1;
}
