#include "Ingest.hpp"

#include "BulkImport.hpp"
#include "Importers.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {
// Reads what a log gained, turns it into events and stores them. The tail only moves past the lines
// once they are stored: after a failed insert it is put back, so the same lines come again next time.
template <typename Parse>
std::size_t importInto(EventStore& store, LogTail& tail, const std::string& path, Parse parse) {
    const LogTail before = tail;
    auto read = tail.read(path);
    if (!read || read->text.empty()) return 0;
    try {
        auto events = Event::numberRepeats(parse(read->text), tail.carry);
        return store.insert(events);
    } catch (...) {
        tail = before;
        throw;
    }
}
}  // namespace

Ingest::Ingest(std::shared_ptr<EventStore> store, std::string watchPath, std::string controlCorePath)
    : store_(std::move(store)),
      watchPath_(std::move(watchPath)),
      controlCorePath_(std::move(controlCorePath)),
      watchTail_(load(*store_, kWatchKey)),
      ccTail_(load(*store_, kControlCoreKey)) {}

std::size_t Ingest::importWatch() {
    // The agent's log is large on a first read: its rows are made on a second thread while the store
    // inserts them, and numbered on from the carry as they go. A failed import puts the place back; the
    // carry changes only once the rows are stored, so it is kept aside (not copied: it holds the last ten
    // seconds of lines) only when the read starts the file over and empties it.
    const std::uint64_t offset = watchTail_.offset;
    std::string signature = watchTail_.signature;
    RepeatCarry kept;
    kept.swap(watchTail_.carry);
    std::optional<LogTail::Read> read;
    try {
        read = watchTail_.read(watchPath_);
    } catch (...) {
        kept.swap(watchTail_.carry);  // only running out of memory gets here; the carry stays whole
        throw;
    }
    const bool over = read && read->how == LogTail::Resume::fromStart;
    if (!over) kept.swap(watchTail_.carry);
    if (!read || read->text.empty()) return 0;
    try {
        return HubtrailLog::BulkImport::run(*store_, read->text, time_, &watchTail_.carry).added;
    } catch (...) {
        watchTail_.offset = offset;
        watchTail_.signature = std::move(signature);
        if (over) watchTail_.carry = std::move(kept);
        throw;
    }
}

std::size_t Ingest::importControlCore(double now) {
    return importInto(*store_, ccTail_, controlCorePath_, [now](const std::string& text) {
        LogTime calendar;  // the machine's zone as it is now
        return ControlCoreLog::parse(splitLines(text), now, 9600, calendar, false);
    });
}

std::size_t Ingest::tick(double now) {
    std::size_t added = importWatch();
    added += importControlCore(now);
    keep(kWatchKey, watchTail_, storedWatch_);
    keep(kControlCoreKey, ccTail_, storedCc_);
    return added;
}

void Ingest::keep(const char* key, const LogTail& tail, std::optional<LogTail>& stored) {
    if (stored == tail) return;
    save(*store_, key, tail);
    stored = tail;
}

LogTail Ingest::load(EventStore& store, const std::string& key) {
    try {
        if (auto text = store.meta(key))
            if (auto tail = LogTail::fromJson(*text)) return *tail;
    } catch (const EventStore::StoreError&) {
        // An unreadable place counts as none: the log is read from its start and the store's
        // uniqueness rule keeps what is already stored from being added twice.
    }
    return LogTail();
}

void Ingest::save(EventStore& store, const std::string& key, const LogTail& tail) {
    store.setMeta(key, tail.toJson());
}

}  // namespace roomtrace
