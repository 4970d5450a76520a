#include "StoreCheckpointer.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace roomtrace {

std::optional<KeptRowCount> KeptRowCount::read(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto rows = json.find("rows"), lastId = json.find("lastId");
    if (rows == json.end() || lastId == json.end() || !rows->is_number_integer() ||
        !lastId->is_number_integer())
        return std::nullopt;
    KeptRowCount kept{rows->get<std::int64_t>(), lastId->get<std::int64_t>()};
    if (kept.rows < 0 || kept.lastId < kept.rows) return std::nullopt;
    return kept;
}

std::string KeptRowCount::text() const {
    return "{\"rows\":" + std::to_string(rows) + ",\"lastId\":" + std::to_string(lastId) + "}";
}

std::unique_ptr<StoreCheckpointer> StoreCheckpointer::attach(sqlite3* store) {
    const char* path = sqlite3_db_filename(store, "main");
    if (!path || !*path) return nullptr;
    // The store file and its log exist already; this connection creates nothing.
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    detail::Connection db(raw);
    if (opened != SQLITE_OK) return nullptr;
    // A connection learns that the store keeps a log only when it first reads; until then a checkpoint
    // on it does nothing.
    if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    std::unique_ptr<StoreCheckpointer> checkpointer(new StoreCheckpointer(store, std::move(db)));
    // The hook takes the place of SQLite's automatic checkpoints on the store's connection.
    sqlite3_wal_hook(store, &StoreCheckpointer::committed, checkpointer.get());
    return checkpointer;
}

StoreCheckpointer::StoreCheckpointer(sqlite3* store, detail::Connection db)
    : store_(store), db_(std::move(db)), worker_([this] { run(); }) {}

StoreCheckpointer::~StoreCheckpointer() {
    sqlite3_wal_hook(store_, nullptr, nullptr);
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

int StoreCheckpointer::committed(void* self, sqlite3*, const char*, int pages) {
    auto* checkpointer = static_cast<StoreCheckpointer*>(self);
    checkpointer->logPages_ = pages;
    if (pages >= threshold) checkpointer->request();
    return SQLITE_OK;
}

void StoreCheckpointer::request() {
    {
        std::lock_guard guard(lock_);
        pending_ = true;
    }
    wake_.notify_one();
}

void StoreCheckpointer::run() {
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [this] { return pending_ || ending_; });
        if (ending_) return;
        pending_ = false;
        guard.unlock();
        // A checkpoint that finds another one under way (the command-line tool's) is simply skipped: the
        // next commit over the threshold asks again.
        {
            std::lock_guard running(running_);
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        guard.lock();
    }
}

}  // namespace roomtrace
