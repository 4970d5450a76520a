#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "EventStore.hpp"

namespace roomtrace {

// The number of rows, kept in the meta table so that reading it does not walk a table that grows without
// end: `rows` rows had ids up to `lastId`. Rows are only ever added, and a new row's id is above every id
// before it, so the rows since are those with a larger id, found through the table's own key.
struct KeptRowCount {
    static constexpr const char* key = "count:events";

    std::int64_t rows = 0, lastId = 0;

    // None unless `text` is a total that can hold ({"rows":..,"lastId":..}, no more rows than ids).
    static std::optional<KeptRowCount> read(const std::optional<std::string>& text);
    std::string text() const;
};

// Checkpoints of the write-ahead log on a thread and a connection of their own. A PASSIVE checkpoint
// copies what no reader still needs and waits for nobody; the log starts over at the next commit once
// all of it is in the file.
class StoreCheckpointer {
  public:
    // SQLite's own threshold for its automatic checkpoints, in pages of the log.
    static constexpr int threshold = 1000;
    // Where a writer of one large transaction after another waits for the log to start over (16 MB of
    // 4 KB pages).
    static constexpr int restartPages = 4 * threshold;

    // Takes the place of SQLite's automatic checkpoints on the `store` connection, whose commits from now
    // on ask this object's thread for one. None when the second connection cannot be opened: checkpoints
    // then stay with the commits.
    static std::unique_ptr<StoreCheckpointer> attach(sqlite3* store);
    // Gives the store connection its automatic checkpoints back and ends the thread.
    ~StoreCheckpointer();
    StoreCheckpointer(const StoreCheckpointer&) = delete;
    StoreCheckpointer& operator=(const StoreCheckpointer&) = delete;

    // The pages in the log after the last commit.
    int logPages() const { return logPages_; }

    // Runs `checkpoint` once no checkpoint of this object's thread is under way, and before the next.
    template <typename Checkpoint>
    void alone(const Checkpoint& checkpoint) {
        std::lock_guard running(running_);
        checkpoint();
    }

  private:
    StoreCheckpointer(sqlite3* store, detail::Connection db);

    // Called by SQLite after each commit of the store's connection, on the committing thread.
    static int committed(void* self, sqlite3*, const char*, int pages);
    void request();
    void run();

    sqlite3* store_;
    // Declared before the worker, so that it closes after the worker has ended.
    detail::Connection db_;
    std::mutex lock_;
    std::mutex running_;  // held while a checkpoint runs on the thread
    std::condition_variable wake_;
    bool pending_ = false;
    bool ending_ = false;
    std::atomic<int> logPages_{0};
    std::thread worker_;
};

}  // namespace roomtrace
