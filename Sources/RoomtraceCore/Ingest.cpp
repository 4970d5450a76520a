#include "Ingest.hpp"

#include <algorithm>

#include "BulkImport.hpp"
#include "FileRead.hpp"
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

Ingest::Ingest(std::shared_ptr<EventStore> store, std::string watchPath, std::string controlCorePath,
               std::uint64_t chunkBytes)
    : store_(std::move(store)),
      watchPath_(std::move(watchPath)),
      controlCorePath_(std::move(controlCorePath)),
      watchTail_(load(*store_, kWatchKey)),
      ccTail_(load(*store_, kControlCoreKey)),
      chunkBytes_(std::max<std::uint64_t>(chunkBytes, 1)) {}

std::size_t Ingest::importWatch() {
    // The agent's log is read in bounded chunks, however much it gained: a first read of a year's log
    // holds one chunk at a time. Each chunk's rows go into the store in one transaction with the place
    // after them, so a read that stops anywhere (a failed insert, the application killed) goes on from
    // the last stored chunk, with nothing lost or stored twice. A failed chunk puts the place back.
    //
    // One reader numbers the log for as long as it only grows, across refreshes: a line older than the
    // carry remembers (the autumn hour, a time correction) is numbered by the lines before it in the log,
    // which the reader reads again once, from the last place the tail keeps before the line's time, and
    // later refreshes go on from what that reading learned. The tail keeps those places with each chunk,
    // so a restart inside the hour reads only the hour again, not the log.
    std::size_t added = 0;
    chunksRead_ = 0;
    try {
        while (true) {
            const LogTail before = watchTail_;
            auto read = watchTail_.readBytes(watchPath_, chunkBytes_, goOn_);
            if (!read || read->text.empty()) break;
            if (!reader_ || read->how != LogTail::Resume::appended || read->start != readerAt_) {
                again_.reset();  // the log may be another file now
                reader_ = std::make_unique<HubtrailLog::BulkImport::Reader>(
                    time_, watchTail_, [this](std::uint64_t at) {
                        if (!again_)
                            if (auto fd = openRegularFile(watchPath_)) again_.emplace(std::move(fd));
                        return again_ ? again_->readAt(at) : std::string_view();
                    });
            }
            try {
                added +=
                    reader_->store(*store_, read->text, read->start, watchTail_, [](const LogTail& after) {
                        return std::vector<std::pair<std::string, std::string>>{{kWatchKey, after.toJson()}};
                    });
            } catch (...) {
                // The reader has counted lines that are not stored: the next read starts a new one.
                reader_.reset();
                watchTail_ = before;
                throw;
            }
            readerAt_ = watchTail_.offset;
            storedWatch_ = watchTail_;
            goOn_ = true;
            ++chunksRead_;
            if (!read->more) break;
            // The chunk's pages go into the store file before the next chunk is written, so that the
            // store's write-ahead log starts over each time instead of growing by every chunk of the read.
            store_->checkpoint(false);
        }
    } catch (...) {
        goOn_ = false;
        again_.reset();
        throw;
    }
    // Between refreshes the log is not held open, and its place is looked for again.
    goOn_ = false;
    again_.reset();
    return added;
}

std::size_t Ingest::importControlCore(double now) {
    return importInto(*store_, ccTail_, controlCorePath_, [now](const std::string& text) {
        LogTime calendar;  // the machine's zone as it is now
        return ControlCoreLog::parse(splitLines(text), now, ControlCoreLog::windowHours, calendar, false);
    });
}

std::size_t Ingest::tick(double now) {
    std::size_t added = importWatch();
    added += importControlCore(now);
    keep(kWatchKey, watchTail_, storedWatch_);
    keep(kControlCoreKey, ccTail_, storedCc_);
    // The row total is kept from here on, as `import` keeps it: no later count walks the rows again.
    if (added > 0) {
        try {
            store_->count();
        } catch (const EventStore::StoreError&) {
            // kept by a later tick
        }
    }
    // A long read leaves no log file of its size behind.
    if (chunksRead_ > 1) store_->checkpoint(true);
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
