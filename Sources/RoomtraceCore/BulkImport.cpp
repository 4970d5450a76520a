#include "BulkImport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FieldCodec.hpp"
#include "Importers.hpp"
#include "LogLine.hpp"
#include "Text.hpp"

namespace roomtrace::HubtrailLog {

namespace {
using RowBatch = EventStore::RowBatch;

// A batch is handed on at this many rows, or earlier when its texts grow large (long lines).
constexpr std::size_t kBatchRows = 4096;
constexpr std::size_t kBatchBytes = 8 << 20;
constexpr std::size_t kQueuedBatches = 4;
// A text up to this size is made into rows on the inserting thread: the few lines a refresh finds.
constexpr std::size_t kSameThreadBytes = 64 << 10;

// Calls `f` on each line of `text` as `splitLines` cuts it (empty lines dropped), with its offset.
template <typename F>
bool forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Every break begins with a control byte or with the lead byte of NEL or of U+2028 / U+2029.
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c >= 0x20 && c != 0xC2 && c != 0xE2 ? 0 : lineBreakLength(text, i);
        if (!len) {
            ++i;
            continue;
        }
        if (i > start && !f(text.substr(start, i - start), start)) return false;
        i += len;
        start = i;
    }
    if (start < n) return f(text.substr(start), start);
    return true;
}

// A line as `parseLine` reads it: invalid UTF-8 replaced (as reading the text does), then NULs removed.
std::string_view cleanLine(std::string_view raw, std::string& utf8, std::string& noNul) {
    std::string_view line = raw;
    if (!isValidUtf8(line)) {
        utf8 = sanitizeUtf8(line);
        line = utf8;
    }
    if (std::memchr(line.data(), '\0', line.size())) {
        noNul.clear();
        for (char c : line)
            if (c != '\0') noNul += c;
        line = noNul;
    }
    return line;
}

// An event line cut into its parts: the millisecond time, the kind and the fields joined by TAB.
struct LineParts {
    double time;
    std::string_view kind, joined;
    bool hasFields;
};

// The parts of a clean line, or none when it is not an event line (no TAB after the time, or a time that
// does not read).
std::optional<LineParts> partsOf(std::string_view line, const LogTime& time) {
    auto cut = LogLine::cut(line);
    if (!cut) return std::nullopt;
    auto when = time.parse(cut->time);
    if (!when) return std::nullopt;
    return LineParts{Event::ms(*when), cut->kind, cut->fields.value_or(std::string_view()),
                     cut->fields.has_value()};
}

std::int64_t wholeMs(double time) { return std::llround(time * 1000); }

// What identical events share besides their time and source: the rest of their repeat key.
void setKey(std::string& key, const LineParts& parts) {
    key.clear();
    Event::appendRepeatKeyKind(key, parts.kind);
    if (parts.hasFields)
        LogLine::forEachField(parts.joined,
                              [&](std::string_view field) { Event::appendRepeatKeyField(key, field); });
}

// Counts of the keys of one millisecond; nearly always one or two keys.
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// The number the next event with `key` gets among `counts`, counted in.
std::int64_t countIn(Counts& counts, const std::string& key) {
    for (auto& [known, count] : counts)
        if (known == key) return count++;
    counts.emplace_back(key, 1);
    return 0;
}

// Places in the log every so many bytes, each with the newest time of the lines before it: where to read
// again from to meet the lines in time order of a time already passed. The newest time only grows along
// the log, so the lines that were newest at a time lie after the last place whose newest is earlier. A
// few bytes per place, never a record per line: a year of log keeps well under a megabyte.
class PassedPlaces {
  public:
    using Place = LogTail::Place;

    // Places are the first lines of each stretch of `kSpacing` bytes of the log: the same places however
    // the log was read, in one go, in chunks or across restarts.
    static constexpr std::uint64_t kSpacing = 64 << 10;

    // The line at `offset`, whose newest predecessor is `newestBefore`.
    void add(std::uint64_t offset, double newestBefore) {
        if (!places_.empty() && offset / kSpacing == places_.back().offset / kSpacing) return;
        places_.push_back(Place{offset, newestBefore});
    }

    // Where to read again from to meet the lines in time order at `t`, or none before the first line.
    std::optional<Place> find(double t) const { return lastBefore(places_, t); }

    const std::vector<Place>& all() const { return places_; }

    // The last of `places` whose newest predecessor is older than `t`.
    static std::optional<Place> lastBefore(const std::vector<Place>& places, double t) {
        auto after = std::partition_point(places.begin(), places.end(),
                                          [t](const Place& place) { return place.newestBefore < t; });
        if (after == places.begin()) return std::nullopt;
        return *std::prev(after);
    }

  private:
    std::vector<Place> places_;
};

// Turns lines, given in file order, into rows with their repeat numbers. Identical events share their
// time. Lines in time order (each at least as new as every line before it) form runs of equal times, and
// counts are kept only for the current run, and only once it has a second event. A line older than one
// before it is numbered after the earlier lines of its millisecond: those in time order are the run that
// began at that time (the run before the current one is kept, older ones are read again), those out of
// order are kept by time.
//
// What the counts cover: with a carry, lines as old as its newest key less the carry's window count on
// from it; without, every line newer than the place the counting began from (the log's start, or a place
// whose lines before are all older). A line older than that has earlier twins the counts do not hold: the
// lines before it are numbered once more, without rows, from the last known place before its time (one
// the tail kept, else the log's start), and the counts then cover it. `reread` reads the log from any of
// its places; the offsets are the log's own.
class RowMaker {
  public:
    using Place = LogTail::Place;

    RowMaker(const LogTime& time, RepeatCarry carry, std::vector<Place> known, BulkImport::Reread reread)
        : time_(time), carry_(std::move(carry)), known_(std::move(known)), reread_(std::move(reread)) {
        if (!carry_.empty()) {
            carryUntil_ = newestKey(carry_);
            horizon_ = carryUntil_ - Event::kRepeatCarrySeconds;
            newestBefore_ = carryUntil_;
        }
    }

    // The newest time among the carry's keys: the newest event numbered so far, since the carry never
    // drops the keys of its newest seconds.
    static double newestKey(const RepeatCarry& carry) {
        double newest = -kNever;
        for (const auto& entry : carry) newest = std::max(newest, Event::repeatKeyTime(entry.first));
        return newest;
    }

    // Adds the row of `raw`, which starts at `offset` in the log, to `batch`; false when the line is not
    // an event.
    bool add(std::string_view raw, std::uint64_t offset, RowBatch& batch) {
        std::string_view line = cleanLine(raw, utf8_, noNul_);
        auto parts = partsOf(line, time_);
        if (!parts) return false;
        const double t = parts->time;
        last_ = t;
        ++events_;
        if (t < horizon_ || t <= floor_) numberFrom(placeBefore(t), offset);
        RowBatch::Row row{t, number(*parts, offset), 0, 0, 0, 0};
        std::string& out = batch.text;
        row.kindAt = out.size();
        out.append(parts->kind);
        row.kindLength = parts->kind.size();
        row.fieldsAt = out.size();
        out += '[';
        if (parts->hasFields) {
            bool first = true;
            LogLine::forEachField(parts->joined, [&](std::string_view field) {
                if (!first) out += ',';
                first = false;
                FieldCodec::appendField(out, field);
            });
        }
        out += ']';
        row.fieldsLength = out.size() - row.fieldsAt;
        batch.rows.push_back(row);
        return true;
    }

    std::size_t events() const { return events_; }
    double lastTime() const { return last_; }

    // The places to keep with the tail: those of the last `kKeptSeconds` (and the one before them, where
    // their lines begin), at most `kKeptPlaces`, with the newest time before each as the whole log has it.
    std::vector<Place> places() const {
        std::vector<Place> out;
        for (const auto& place : known_)
            if (place.offset < firstPassed()) out.push_back(place);
        for (const auto& place : passed_.all()) {
            const double newest = std::max(newestBefore_, place.newestBefore);
            // The log's first stretch is read from its start, as is a place with nothing before it; a
            // reader started again within a stretch whose place is kept adds none of its own.
            if (place.offset < PassedPlaces::kSpacing || newest == -kNever) continue;
            if (!out.empty() &&
                out.back().offset / PassedPlaces::kSpacing == place.offset / PassedPlaces::kSpacing)
                continue;
            out.push_back(Place{place.offset, newest});
        }
        if (out.empty()) return out;
        const double newest =
            std::max({newestBefore_, runSize_ > 0 ? runTime_ : -kNever, out.back().newestBefore});
        auto recent = std::partition_point(out.begin(), out.end(), [&](const Place& place) {
            return place.newestBefore < newest - kKeptSeconds;
        });
        if (recent != out.begin()) --recent;
        out.erase(out.begin(), recent);
        if (out.size() > kKeptPlaces) out.erase(out.begin(), out.end() - kKeptPlaces);
        return out;
    }

  private:
    static constexpr double kNever = std::numeric_limits<double>::infinity();
    // A step of the clock back further than this is met by reading the log from its start.
    static constexpr double kKeptSeconds = 24 * 3600;
    static constexpr std::size_t kKeptPlaces = 128;

    std::uint64_t firstPassed() const {
        return passed_.all().empty() ? std::numeric_limits<std::uint64_t>::max()
                                     : passed_.all().front().offset;
    }

    // The last known place whose lines before are all older than `t`, or the log's start.
    Place placeBefore(double t) const {
        return PassedPlaces::lastBefore(known_, t).value_or(Place{0, -kNever});
    }

    // Numbers the log's lines from `from` up to `upTo` again, without rows, as reading the log from its
    // start would have numbered the lines newer than the place's newest: from then on the counts cover
    // those, and the carry is not asked again.
    void numberFrom(const Place& from, std::uint64_t upTo) {
        carry_.clear();
        carryUntil_ = horizon_ = -kNever;
        floor_ = newestBefore_ = from.newestBefore;
        std::erase_if(known_, [&](const Place& place) { return place.offset >= from.offset; });
        runTime_ = prevTime_ = 0;
        runSize_ = prevSize_ = 0;
        runCounts_.clear();
        prevCounts_.clear();
        passed_ = PassedPlaces();
        late_.clear();
        resume_.reset();
        // Copied, since numbering a late line reads the log again through the same reader. The line being
        // numbered lies in `utf8_` or `noNul_`: this reading has buffers of its own.
        std::string text, utf8, noNul;
        for (std::uint64_t at = from.offset; at < upTo;) {
            text.assign(reread_(at));
            if (text.empty()) break;
            bool passed = false;
            forEachLine(text, [&](std::string_view raw, std::size_t pos) {
                if (at + pos >= upTo) {
                    passed = true;
                    return false;
                }
                if (auto parts = partsOf(cleanLine(raw, utf8, noNul), time_)) number(*parts, at + pos);
                return true;
            });
            if (passed) break;
            at += text.size();
        }
    }

    // What the carry holds for the event.
    std::int64_t carried(const LineParts& parts) const {
        if (parts.time > carryUntil_) return 0;
        std::string key;
        Event::appendRepeatKeyHead(key, parts.time, Source::hubTrail);
        std::string rest;
        setKey(rest, parts);
        key += rest;
        auto it = carry_.find(key);
        return it != carry_.end() ? it->second : 0;
    }

    // The event's number: what the carry holds for it, plus the identical events before it in the log.
    std::int64_t number(const LineParts& parts, std::uint64_t offset) {
        const double t = parts.time;
        passed_.add(offset, runSize_ > 0 ? runTime_ : -kNever);
        if (runSize_ > 0 && t < runTime_) {
            setKey(key_, parts);
            return carried(parts) + backNumber(t);
        }
        const std::int64_t base = carried(parts);
        if (runSize_ == 0 || t != runTime_) {
            // A new run: the one before is kept for lines that come late by a little.
            prevTime_ = runTime_;
            prevSize_ = runSize_;
            std::swap(prevFirst_, first_);
            std::swap(prevCounts_, runCounts_);
            runTime_ = t;
            runSize_ = 1;
            runCounts_.clear();
            setKey(first_, parts);
            return base;
        }
        if (runSize_++ == 1) runCounts_.emplace(first_, 1);
        setKey(key_, parts);
        return base + runCounts_[key_]++;
    }

    // The number of an event older than the current run, whose key is in `key_`.
    std::int64_t backNumber(double t) {
        auto [entry, fresh] = late_.try_emplace(wholeMs(t));
        if (fresh) entry->second = inOrderAt(t);
        return countIn(entry->second, key_);
    }

    // The counts of the lines in time order at `t`, a time before the current run.
    Counts inOrderAt(double t) {
        Counts counts;
        if (prevSize_ > 0 && prevTime_ == t) {
            if (prevSize_ == 1) return Counts{{prevFirst_, 1}};
            for (const auto& [key, count] : prevCounts_) counts.emplace_back(key, count);
            return counts;
        }
        auto place = passed_.find(t);
        if (!place || !reread_) return counts;
        // Read the lines again from the place before them, telling the lines in time order from the late
        // ones as the first reading did, until the time has passed.
        double newest = place->newestBefore;
        std::uint64_t at = place->offset;
        // Lines written after the clock went back come in time order themselves: each reading goes on
        // where the one for an earlier time stopped, so the lines of the step are read again once, not
        // once per line.
        if (resume_ && resume_->time < t && resume_->offset >= at) {
            at = resume_->offset;
            newest = resume_->newestBefore;
        }
        std::string utf8, noNul, key;
        bool done = false;
        while (!done) {
            std::string_view text = reread_(at);
            if (text.empty()) break;
            forEachLine(text, [&](std::string_view raw, std::size_t pos) {
                auto parts = partsOf(cleanLine(raw, utf8, noNul), time_);
                if (!parts || parts->time < newest) return true;
                if (parts->time > t) {
                    // The first line in time order after `t`: no line in time order before it is newer.
                    resume_ = Resume{t, at + pos, newest};
                    done = true;
                    return false;
                }
                newest = parts->time;
                if (newest == t) {
                    setKey(key, *parts);
                    countIn(counts, key);
                }
                return true;
            });
            at += text.size();
        }
        return counts;
    }

    const LogTime& time_;
    RepeatCarry carry_;  // as the earlier reads left it
    // Places before the counting began, from the tail; oldest first.
    std::vector<Place> known_;
    BulkImport::Reread reread_;
    double carryUntil_ = -kNever;
    // The counts cover lines at or after `horizon_` (with a carry) and after `floor_` (without).
    double horizon_ = -kNever;
    double floor_ = -kNever;
    // The newest time of the lines before the counting began.
    double newestBefore_ = -kNever;
    double last_ = -kNever;
    std::size_t events_ = 0;
    // The current run: its time (the newest time so far), size and counts.
    double runTime_ = 0;
    std::size_t runSize_ = 0;
    std::string first_, key_, utf8_, noNul_;
    std::unordered_map<std::string, std::int64_t> runCounts_;
    // The run before it.
    double prevTime_ = 0;
    std::size_t prevSize_ = 0;
    std::string prevFirst_;
    std::unordered_map<std::string, std::int64_t> prevCounts_;
    PassedPlaces passed_;
    // The counts at each millisecond that a late line went back to.
    std::unordered_map<std::int64_t, Counts> late_;
    // Where the last reading for the lines in time order at `time` stopped: the first such line after it,
    // and the newest time before that line.
    struct Resume {
        double time;
        std::uint64_t offset;
        double newestBefore;
    };
    std::optional<Resume> resume_;
};

// Batches made on a second thread and handed to the inserting thread, a few at a time; used batches go
// back to the maker so that their buffers are reused.
class Pipeline {
  public:
    // `make` fills batches (`fresh`, `push`); with `sameThread` (a small text) before the constructor
    // returns, since a thread of its own would cost more than the text.
    Pipeline(std::function<void(Pipeline&)> make, bool sameThread) : sameThread_(sameThread) {
        auto body = [this, make = std::move(make)] {
            std::exception_ptr error;
            try {
                make(*this);
            } catch (const Cancelled&) {
                // The inserting side has stopped and no longer listens.
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(mutex_);
            error_ = error;
            finished_ = true;
            changed_.notify_all();
        };
        if (sameThread_)
            body();
        else
            worker_ = std::thread(std::move(body));
    }

    ~Pipeline() {
        {
            std::lock_guard guard(mutex_);
            cancelled_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    // The next batch, or null after the last; throws the maker's error.
    const RowBatch* next() {
        std::unique_lock guard(mutex_);
        if (current_) spare_.push_back(std::move(*current_));
        current_.reset();
        changed_.wait(guard, [this] { return !ready_.empty() || finished_; });
        if (!ready_.empty()) {
            current_ = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();
            return &*current_;
        }
        if (error_) std::rethrow_exception(error_);
        return nullptr;
    }

    // An empty batch to fill, with the buffers of a used one when there is one.
    RowBatch fresh() {
        RowBatch batch;
        {
            std::lock_guard guard(mutex_);
            if (!spare_.empty()) {
                batch = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        batch.rows.clear();
        batch.text.clear();
        return batch;
    }

    void push(RowBatch&& batch) {
        std::unique_lock guard(mutex_);
        // On the same thread nobody takes batches meanwhile: they all wait in the queue.
        if (!sameThread_)
            changed_.wait(guard, [this] { return ready_.size() < kQueuedBatches || cancelled_; });
        if (cancelled_) throw Cancelled{};
        ready_.push_back(std::move(batch));
        changed_.notify_all();
    }

  private:
    struct Cancelled {};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RowBatch> ready_;
    std::vector<RowBatch> spare_;
    std::optional<RowBatch> current_;
    bool finished_ = false, cancelled_ = false;
    std::exception_ptr error_;
    const bool sameThread_;
    std::thread worker_;
};

// Gives each piece of the log, in file order, and its offset.
using Feed = std::function<void(const std::function<void(std::string_view, std::uint64_t)>&)>;
// Sees each stored event's line with its time.
using OnEvent = std::function<void(double, std::string_view)>;
using MetaValues = EventStore::MetaValues;

// Inserts the rows of the lines of the pieces `feed` gives, made on a second thread unless `small`; `meta`
// gives the values written in the same transaction once every row is in.
std::size_t insertRows(EventStore& store, RowMaker& maker, const Feed& feed, const OnEvent& onEvent,
                       bool small, const MetaValues& meta = nullptr) {
    Pipeline pipeline(
        [&](Pipeline& out) {
            RowBatch batch = out.fresh();
            feed([&](std::string_view piece, std::uint64_t pieceAt) {
                forEachLine(piece, [&](std::string_view line, std::size_t at) {
                    if (!maker.add(line, pieceAt + at, batch)) return true;
                    if (onEvent) onEvent(maker.lastTime(), line);
                    if (batch.rows.size() >= kBatchRows || batch.text.size() >= kBatchBytes) {
                        out.push(std::move(batch));
                        batch = out.fresh();
                    }
                    return true;
                });
            });
            if (!batch.rows.empty()) out.push(std::move(batch));
        },
        small);
    return store.insert([&]() { return pipeline.next(); }, meta);
}

// The event lines of the carry's window before the newest of a text, from which a carry is renewed as
// numbering the text's events would renew it.
class RecentLines {
  public:
    void add(double t, std::string_view line) {
        newest_ = std::max(newest_, t);
        if (t < newest_ - Event::kRepeatCarrySeconds) return;
        lines_.emplace_back(t, line);
        while (lines_.front().first < newest_ - Event::kRepeatCarrySeconds) lines_.pop_front();
    }

    // Counts the lines on in `carry` and drops its keys older than the carry's window before the newest
    // event numbered so far, in this text or before it. A key older than that is never asked again: its
    // events are numbered by the lines before them in the log.
    void renew(RepeatCarry& carry, const LogTime& time) const {
        if (lines_.empty()) return;
        const double before = RowMaker::newestKey(carry);
        std::vector<Event> last;
        for (const auto& entry : lines_) {
            // Read as the rows were: invalid bytes replaced first.
            std::string line =
                isValidUtf8(entry.second) ? std::string(entry.second) : sanitizeUtf8(entry.second);
            if (auto event = parseLine(line, time)) last.push_back(std::move(*event));
        }
        Event::numberRepeats(std::move(last), carry);
        const double cutoff = std::max(before, newest_) - Event::kRepeatCarrySeconds;
        std::erase_if(carry, [&](const auto& entry) { return Event::repeatKeyTime(entry.first) < cutoff; });
    }

  private:
    std::deque<std::pair<double, std::string_view>> lines_;
    double newest_ = -std::numeric_limits<double>::infinity();
};
}  // namespace

struct BulkImport::Reader::Maker {
    RowMaker rows;
};

BulkImport::Reader::Reader(const LogTime& time, const LogTail& tail, Reread reread)
    : time_(time),
      maker_(std::make_unique<Maker>(Maker{RowMaker(time, tail.carry, tail.places, std::move(reread))})) {}

BulkImport::Reader::~Reader() = default;

std::size_t BulkImport::Reader::store(EventStore& store, std::string_view chunk, std::uint64_t offset,
                                      LogTail& tail, const MetaFor& meta) {
    RecentLines recent;
    LogTail after;
    const std::size_t before = maker_->rows.events();
    auto added = insertRows(
        store, maker_->rows, [&](const auto& piece) { piece(chunk, offset); },
        [&](double t, std::string_view line) { recent.add(t, line); }, chunk.size() <= kSameThreadBytes,
        [&] {
            // Every row is made by now: what the reader learned moves on with them, in the same
            // transaction.
            after = tail;
            recent.renew(after.carry, time_);
            after.places = maker_->rows.places();
            return meta ? meta(after) : std::vector<std::pair<std::string, std::string>>{};
        });
    tail.carry.swap(after.carry);
    tail.places.swap(after.places);
    events_ += maker_->rows.events() - before;
    return added;
}

BulkImport::Imported BulkImport::run(EventStore& store, std::string_view text, const LogTime& time) {
    auto inOne = [&](const auto& piece) { piece(text, 0); };
    RowMaker maker(time, {}, {}, [&](std::uint64_t offset) {
        return offset < text.size() ? text.substr(offset) : std::string_view();
    });
    Imported result;
    result.added = insertRows(store, maker, inOne, nullptr, text.size() <= kSameThreadBytes);
    result.read = maker.events();
    return result;
}

BulkImport::Imported BulkImport::run(EventStore& store, const Pieces& pieces, const Reread& reread,
                                     const LogTime& time) {
    auto inFileOrder = [&](const auto& piece) {
        std::uint64_t at = 0;
        while (auto next = pieces()) {
            piece(*next, at);
            at += next->size();
        }
    };
    RowMaker maker(time, {}, {}, reread);
    Imported result;
    result.added = insertRows(store, maker, inFileOrder, nullptr, false);
    result.read = maker.events();
    return result;
}

std::size_t BulkImport::count(std::string_view text, const LogTime& time) {
    std::size_t events = 0;
    std::string utf8, noNul;
    forEachLine(text, [&](std::string_view raw, std::size_t) {
        if (partsOf(cleanLine(raw, utf8, noNul), time)) ++events;
        return true;
    });
    return events;
}

}  // namespace roomtrace::HubtrailLog
