#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "FileRead.hpp"
#include "LogTail.hpp"

namespace roomtrace {

// The application's importer: keeps the store in step with the agent's text log and ControlCore's log,
// remembering its place in each in the store's meta table so that a restart continues where it stopped.
class Ingest {
  public:
    static constexpr const char* kWatchKey = "tail:watch";
    static constexpr const char* kControlCoreKey = "tail:controlcore";

    // The agent's log is read at most about this many bytes at a time.
    static constexpr std::uint64_t kChunkBytes = 4 << 20;

    Ingest(std::shared_ptr<EventStore> store, std::string watchPath, std::string controlCorePath,
           std::uint64_t chunkBytes = kChunkBytes);

    // Imports what both logs gained; returns the rows added. Throws the store's error. Lines of a batch
    // that could not be stored are offered again on the next tick.
    std::size_t tick(double now);

    const LogTail& watchTail() const { return watchTail_; }
    const LogTail& ccTail() const { return ccTail_; }

    static LogTail load(EventStore& store, const std::string& key);
    static void save(EventStore& store, const std::string& key, const LogTail& tail);

  private:
    std::size_t importWatch();
    std::size_t importControlCore(double now);
    // Stores a place when it moved since it was last stored: a tick with nothing new writes nothing.
    void keep(const char* key, const LogTail& tail, std::optional<LogTail>& stored);

    std::shared_ptr<EventStore> store_;
    std::string watchPath_;
    std::string controlCorePath_;
    LogTail watchTail_;
    LogTail ccTail_;
    std::optional<LogTail> storedWatch_;
    std::optional<LogTail> storedCc_;
    LogTime time_;
    std::uint64_t chunkBytes_;
    // The reader of the agent's log and where it stopped: kept while the log only grows.
    std::unique_ptr<HubtrailLog::BulkImport::Reader> reader_;
    std::uint64_t readerAt_ = 0;
    // Within one refresh, the chunk after a stored one goes on from its place as it stands.
    bool goOn_ = false;
    // The log opened again for lines already passed, during one refresh.
    std::optional<LogPieces> again_;
    std::size_t chunksRead_ = 0;  // by the last read of the agent's log
};

}  // namespace roomtrace
