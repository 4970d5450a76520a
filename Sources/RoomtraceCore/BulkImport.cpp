#include "BulkImport.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Importers.hpp"

namespace roomtrace::HubtrailLog {

namespace {
using RowBatch = EventStore::RowBatch;

// A batch is handed on at this many rows, or earlier when its texts grow large (long lines).
constexpr std::size_t kBatchRows = 4096;
constexpr std::size_t kBatchBytes = 8 << 20;
constexpr std::size_t kQueuedBatches = 4;

// Thrown through the store's insert when a line is older than the one before it: the transaction is
// dropped and the log is stored again, sorted.
struct Unsorted {};

// Calls `f` on each line of `text` as `splitLines` cuts it (empty lines dropped), with its offset.
template <typename F>
bool forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t len = lineBreakLength(text, i);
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

// The end of the line that starts at `from`.
std::size_t lineEnd(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (lineBreakLength(text, i)) return i;
    return text.size();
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

// The millisecond time of a clean line, or none when it is not an event line (no TAB after the time,
// or a time that does not read).
std::optional<double> lineTime(std::string_view line, const LogTime& time) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto when = time.parse(line.substr(0, tab));
    if (!when) return std::nullopt;
    return Event::ms(*when);
}

// Turns lines, given in time order, into rows with their repeat numbers. Identical events share their
// time, so counts are kept only for the current run of equal times, and only once a run has a second
// event; with a carry, events as old as its newest key also count on from it.
class RowMaker {
  public:
    RowMaker(const LogTime& time, const RepeatCarry* carry) : time_(time), carry_(carry) {
        if (carry_ && !carry_->empty()) {
            carryUntil_ = -std::numeric_limits<double>::infinity();
            for (const auto& entry : *carry_) carryUntil_ = std::max(carryUntil_, keyTime(entry.first));
        }
    }

    enum class Added { event, notAnEvent, outOfOrder };

    // Adds the row of `raw` to `batch`. With `checkOrder`, a line older than the one before it is not
    // added.
    Added add(std::string_view raw, RowBatch& batch, bool checkOrder) {
        std::string_view line = cleanLine(raw, utf8_, noNul_);
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) return Added::notAnEvent;
        auto when = time_.parse(line.substr(0, tab));
        if (!when) return Added::notAnEvent;
        const double t = Event::ms(*when);
        if (checkOrder && t < last_) return Added::outOfOrder;
        last_ = t;
        ++events_;
        std::string_view rest = line.substr(tab + 1);
        auto fieldsTab = rest.find('\t');
        std::string_view kind = rest.substr(0, fieldsTab);
        std::string_view joined =
            fieldsTab == std::string_view::npos ? std::string_view() : rest.substr(fieldsTab + 1);

        RowBatch::Row row{t, number(t, kind, joined, fieldsTab != std::string_view::npos), 0, 0, 0, 0};
        std::string& out = batch.text;
        row.kindAt = out.size();
        out.append(kind);
        row.kindLength = kind.size();
        row.fieldsAt = out.size();
        out += '[';
        if (fieldsTab != std::string_view::npos) {
            std::size_t start = 0;
            while (true) {
                auto next = joined.find('\t', start);
                EventStore::appendField(out, joined.substr(start, next - start));
                if (next == std::string_view::npos) break;
                out += ',';
                start = next + 1;
            }
        }
        out += ']';
        row.fieldsLength = out.size() - row.fieldsAt;
        batch.rows.push_back(row);
        return Added::event;
    }

    std::size_t events() const { return events_; }
    double lastTime() const { return last_; }

  private:
    static double keyTime(const std::string& key) {
        auto bar = key.find('|');
        std::string_view part(key.data(), bar == std::string::npos ? key.size() : bar);
        double value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return ec == std::errc() && ptr == part.data() + part.size() ? value : 0;
    }

    // The event's number: what the carry holds for it, plus the identical events earlier in its run. Two
    // events are identical when kind and fields joined by TAB are, as `Event::repeatKey` compares them.
    std::int64_t number(double t, std::string_view kind, std::string_view joined, bool hasFields) {
        std::int64_t base = 0;
        if (carry_ && t <= carryUntil_) {
            std::vector<std::string> fields;
            if (hasFields) {
                std::size_t start = 0;
                while (true) {
                    auto next = joined.find('\t', start);
                    fields.emplace_back(joined.substr(start, next - start));
                    if (next == std::string_view::npos) break;
                    start = next + 1;
                }
            }
            auto it = carry_->find(Event::repeatKey(Event(t, Source::hubTrail, std::string(kind), fields)));
            if (it != carry_->end()) base = it->second;
        }
        if (runSize_ == 0 || t != runTime_) {
            runTime_ = t;
            runSize_ = 1;
            runCounts_.clear();
            first_.assign(kind);
            (first_ += '|') += joined;
            return base;
        }
        if (runSize_++ == 1) runCounts_.emplace(first_, 1);
        key_.assign(kind);
        (key_ += '|') += joined;
        return base + runCounts_[key_]++;
    }

    const LogTime& time_;
    const RepeatCarry* carry_;
    double carryUntil_ = -std::numeric_limits<double>::infinity();
    double last_ = -std::numeric_limits<double>::infinity();
    std::size_t events_ = 0;
    double runTime_ = 0;
    std::size_t runSize_ = 0;
    std::string first_, key_, utf8_, noNul_;
    std::unordered_map<std::string, std::int64_t> runCounts_;
};

// Batches made on a second thread and handed to the inserting thread, a few at a time; used batches go
// back to the maker so that their buffers are reused.
class Pipeline {
  public:
    // `make` fills batches (`fresh`, `push`) and returns false when it stopped because the log is not in
    // time order.
    explicit Pipeline(std::function<bool(Pipeline&)> make) {
        worker_ = std::thread([this, make = std::move(make)] {
            bool sorted = true;
            std::exception_ptr error;
            try {
                sorted = make(*this);
            } catch (const Cancelled&) {
                // The inserting side has stopped and no longer listens.
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(mutex_);
            error_ = error;
            finished_ = true;
            unsorted_ = !sorted;
            changed_.notify_all();
        });
    }

    ~Pipeline() {
        {
            std::lock_guard guard(mutex_);
            cancelled_ = true;
            changed_.notify_all();
        }
        worker_.join();
    }

    // The next batch, or null after the last; throws Unsorted or the maker's error.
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
        if (unsorted_) throw Unsorted{};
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
    bool finished_ = false, unsorted_ = false, cancelled_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

// Called for each line in the order it is stored, with the time of an event line; returns false to stop
// because the lines are not in time order.
using AddLine = std::function<bool(std::string_view)>;
using Feed = std::function<bool(const AddLine&)>;
// Sees each stored event's line with its time.
using OnEvent = std::function<void(double, std::string_view)>;

// Inserts the rows of the lines `feed` gives, made on a second thread.
std::size_t insertRows(EventStore& store, RowMaker& maker, const Feed& feed, bool checkOrder,
                       const OnEvent& onEvent) {
    Pipeline pipeline([&](Pipeline& out) {
        RowBatch batch = out.fresh();
        bool sorted = feed([&](std::string_view line) {
            switch (maker.add(line, batch, checkOrder)) {
                case RowMaker::Added::outOfOrder:
                    return false;
                case RowMaker::Added::notAnEvent:
                    return true;
                case RowMaker::Added::event:
                    break;
            }
            if (onEvent) onEvent(maker.lastTime(), line);
            if (batch.rows.size() >= kBatchRows || batch.text.size() >= kBatchBytes) {
                out.push(std::move(batch));
                batch = out.fresh();
            }
            return true;
        });
        if (sorted && !batch.rows.empty()) out.push(std::move(batch));
        return sorted;
    });
    return store.insert([&]() { return pipeline.next(); });
}

// The lines of `text` that are events, as (time, offset) in time order, equal times in file order.
std::vector<std::pair<double, std::size_t>> sortedPlaces(std::string_view text, const LogTime& time) {
    std::vector<std::pair<double, std::size_t>> places;
    std::string utf8, noNul;
    forEachLine(text, [&](std::string_view raw, std::size_t at) {
        if (auto t = lineTime(cleanLine(raw, utf8, noNul), time)) places.emplace_back(*t, at);
        return true;
    });
    std::sort(places.begin(), places.end());
    return places;
}

// Stores the event lines of `text`, read in file order; when they turn out not to be in time order,
// stores them again sorted by time.
BulkImport::Result storeText(EventStore& store, const Feed& inFileOrder,
                             const std::function<std::string_view()>& wholeText, const LogTime& time,
                             const RepeatCarry* carry, const OnEvent& onEvent,
                             const std::function<void()>& restart) {
    BulkImport::Result result;
    {
        RowMaker maker(time, carry);
        try {
            result.added = insertRows(store, maker, inFileOrder, true, onEvent);
            result.read = maker.events();
            return result;
        } catch (const Unsorted&) {
            // Not in time order: the lines are sorted by their places in the whole text.
        }
    }
    if (restart) restart();
    std::string_view text = wholeText();
    auto places = sortedPlaces(text, time);
    RowMaker maker(time, carry);
    auto inTimeOrder = [&](const AddLine& add) {
        for (const auto& place : places)
            add(text.substr(place.second, lineEnd(text, place.second) - place.second));
        return true;
    };
    result.added = insertRows(store, maker, inTimeOrder, false, onEvent);
    result.read = maker.events();
    return result;
}
}  // namespace

BulkImport::Result BulkImport::run(EventStore& store, std::string_view text, const LogTime& time,
                                   RepeatCarry* carry) {
    // The event lines of the last ten seconds, from which the carry is renewed as numbering the whole list
    // renews it.
    std::deque<std::pair<double, std::string_view>> recent;
    OnEvent remember;
    if (carry)
        remember = [&](double t, std::string_view line) {
            recent.emplace_back(t, line);
            while (recent.front().first < t - 10) recent.pop_front();
        };
    auto inFileOrder = [&](const AddLine& add) {
        return forEachLine(text, [&](std::string_view line, std::size_t) { return add(line); });
    };
    auto result = storeText(
        store, inFileOrder, [&] { return text; }, time, carry, remember, [&] { recent.clear(); });
    if (carry && result.read > 0) {
        std::vector<Event> last;
        for (const auto& entry : recent) {
            // Read as the rows were: invalid bytes replaced first.
            std::string line =
                isValidUtf8(entry.second) ? std::string(entry.second) : sanitizeUtf8(entry.second);
            if (auto event = parseLine(line, time)) last.push_back(std::move(*event));
        }
        Event::numberRepeats(std::move(last), *carry);
    }
    return result;
}

BulkImport::Result BulkImport::run(EventStore& store, const Pieces& pieces,
                                   const std::function<std::string()>& whole, const LogTime& time) {
    auto inFileOrder = [&](const AddLine& add) {
        while (auto piece = pieces())
            if (!forEachLine(*piece, [&](std::string_view line, std::size_t) { return add(line); }))
                return false;
        return true;
    };
    std::string text;
    return storeText(
        store, inFileOrder,
        [&]() -> std::string_view {
            text = whole();
            return text;
        },
        time, nullptr, nullptr, nullptr);
}

std::size_t BulkImport::count(std::string_view text, const LogTime& time) {
    std::size_t events = 0;
    std::string utf8, noNul;
    forEachLine(text, [&](std::string_view raw, std::size_t) {
        if (lineTime(cleanLine(raw, utf8, noNul), time)) ++events;
        return true;
    });
    return events;
}

}  // namespace roomtrace::HubtrailLog
