#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Support/LargestSize.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;

namespace {
// An agent log of `lines` lines, a line every 50 ms, of the kinds a studio writes most.
void writeLog(const std::string& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    char line[256];
    for (int i = 0; i < lines; ++i) {
        const int ms = i * 50;
        const int s = ms / 1000;
        if (i % 10 == 9)
            std::snprintf(line, sizeof line, "2026-03-02 %02d:%02d:%02d.%03d\tJOIN\tKeys %d\t0x14100000\n",
                          s / 3600, s / 60 % 60, s % 60, ms % 1000, i % 7);
        else
            std::snprintf(line, sizeof line,
                          "2026-03-02 %02d:%02d:%02d.%03d\tLOAD\t%d.%02d\t%d\t%d\t%d\tLogic Pro\t%d\n",
                          s / 3600, s / 60 % 60, s % 60, ms % 1000, i % 4, i % 100, i % 97, i % 89, i % 83,
                          i % 60000);
        out << line;
    }
}
}  // namespace

// The application's first read of a long log, with the store's checkpoints in the background as the
// application runs them: the write-ahead log starts over as the read goes instead of growing to the store's
// size, and is cut to nothing when the read ends. Sampled all along the read, after every chunk's commit
// among others. (A log of a million lines in 4 MB chunks: bench-year.)
TEST(StoreLog, FirstReadKeepsTheWriteAheadLogSmall) {
    TempDir dir;
    const std::string log = (dir / "hubtrail.log").string();
    const std::string store = (dir / "events.sqlite").string();
    writeLog(log, 250'000);
    auto events = std::make_shared<EventStore>(store);
    events->checkpointInBackground();
    test::LargestSize wal(store + "-wal");
    // Chunks of 256 KB: the log's 4,000 pages (16 MB) where the read waits for it to start over are
    // passed every dozen chunks or so.
    Ingest(events, log, (dir / "none.log").string(), 256 << 10).tick(0);
    const long long largest = wal.stop();
    const long long bound = (16 << 20) + (4 << 20);  // those pages and a chunk's, with room to spare
    EXPECT_GT(test::sizeOf(store), 2 * bound) << "a store much larger than the bound";
    EXPECT_LE(largest, bound) << "the log grew past 4,000 pages and one chunk";
    EXPECT_EQ(test::sizeOf(store + "-wal"), 0) << "the log is cut when the read ends";
    EXPECT_EQ(events->count(), 250'000);
}

// The application's importer keeps the row total as `import` keeps it, on a new store and on one whose
// total was never written: the tool's next count reads it instead of walking the rows.
TEST(StoreLog, TheApplicationsImporterKeepsTheRowTotal) {
    TempDir dir;
    const std::string log = (dir / "hubtrail.log").string();
    writeLog(log, 1000);
    for (bool written : {true, false}) {
        const std::string store = (dir / (written ? "new.sqlite" : "old.sqlite")).string();
        auto events = std::make_shared<EventStore>(store);
        if (!written) events->setMeta("count:events", "");
        Ingest(events, log, (dir / "none.log").string()).tick(0);
        EXPECT_EQ(events->meta("count:events").value_or("none"), "{\"rows\":1000,\"lastId\":1000}")
            << written;
    }
}
