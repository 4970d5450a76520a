/*
 * Gives events their identity and tells identical ones apart by a sequence number. An event's
 * time, source, kind and fields are written into one unambiguous key text, and a count per key
 * supplies the next number. A list in time order needs counts for one instant at a time; other
 * lists, and batches that continue earlier ones, use a map of counts that is pruned by the time
 * read back from each key. Keys of the earlier form can be rewritten so that stored counts still
 * match.
 */
#include "Event.hpp"

#include <date/tz.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace roomtrace {

namespace {
// Indexed by the Source value, so the order has to follow the enum's numbers.
constexpr std::array<std::string_view, 4> kSourceTags = {"hubtrail", "controlcore", "roomtrace", "recorder"};

// Shortest decimal text that reads back as the same double, always with a digit after the point.
std::string shortestDecimal(double value) {
    // Fixed notation writes out every zero: the largest double has 309 digits and the smallest
    // need over 320 characters, which still fit.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// One piece of a repeat key: a TAB inside it is written as backslash and "t", a backslash as two, so that
// the TAB between pieces is never one of theirs.
void appendKeyPiece(std::string& key, std::string_view piece) {
    // Without either character the piece is its own escaped form and is copied whole.
    if (piece.find_first_of("\t\\") == std::string_view::npos) {
        key += piece;
        return;
    }
    for (char c : piece) {
        if (c == '\t')
            key += "\\t";
        else if (c == '\\')
            key += "\\\\";
        else
            key += c;
    }
}

bool sortedByTime(const std::vector<Event>& events) {
    for (std::size_t i = 1; i < events.size(); ++i)
        if (events[i].time < events[i - 1].time) return false;
    return true;
}
}  // namespace

std::string_view sourceTag(Source source) { return kSourceTags[static_cast<std::size_t>(source)]; }

std::optional<Source> sourceFromTag(std::string_view tag) {
    for (Source source : allSources)
        if (sourceTag(source) == tag) return source;
    return std::nullopt;
}

// Rounding here makes times within the same millisecond compare equal and give the same key text.
// Setting the `time` member directly bypasses it.
Event::Event(double time, Source source, std::string kind, std::vector<std::string> fields, std::int64_t seq)
    : time(ms(time)), source(source), kind(std::move(kind)), fields(std::move(fields)), seq(seq) {}

const std::string& Event::subject() const {
    // Static because a reference is returned, which must outlive the call.
    static const std::string empty;
    return fields.empty() ? empty : fields.front();
}

double Event::ms(double time) { return std::round(time * 1000.0) / 1000.0; }

// The sequence number stays out of the key, since it is what the key is used to assign.
std::string Event::repeatKey(const Event& event) {
    std::string key;
    appendRepeatKeyHead(key, event.time, event.source);
    appendRepeatKeyKind(key, event.kind);
    for (const auto& field : event.fields) appendRepeatKeyField(key, field);
    return key;
}

// The bars need no escaping because neither a number nor a source tag contains one.
void Event::appendRepeatKeyHead(std::string& key, double time, Source source) {
    key += shortestDecimal(time);
    key += '|';
    key += sourceTag(source);
    key += '|';
}

void Event::appendRepeatKeyKind(std::string& key, std::string_view kind) { appendKeyPiece(key, kind); }

void Event::appendRepeatKeyField(std::string& key, std::string_view field) {
    key += '\t';
    appendKeyPiece(key, field);
}

double Event::repeatKeyTime(std::string_view key) {
    const std::string_view part = key.substr(0, key.find('|'));
    double value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part has to be a number; trailing characters count as unreadable.
    if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
    return value;
}

std::string Event::upgradeRepeatKey(std::string_view earlier) {
    // time|source|kind|fields joined by TAB: the kind ends at the first bar after the source (the agent's
    // and ControlCore's kinds hold none), a ControlCore event has its one message as its field, and the
    // agent's fields hold no TAB. An empty rest was an event without fields.
    const auto timeBar = earlier.find('|');
    const auto sourceBar = timeBar == std::string_view::npos ? timeBar : earlier.find('|', timeBar + 1);
    const auto kindBar = sourceBar == std::string_view::npos ? sourceBar : earlier.find('|', sourceBar + 1);
    // A missing bar carries through the three searches as npos, so this one test covers them all.
    if (kindBar == std::string_view::npos) return std::string(earlier);
    std::string key(earlier.substr(0, sourceBar + 1));
    appendKeyPiece(key, earlier.substr(sourceBar + 1, kindBar - sourceBar - 1));
    const std::string_view rest = earlier.substr(kindBar + 1);
    const bool oneField =
        earlier.substr(timeBar + 1, sourceBar - timeBar - 1) == sourceTag(Source::controlCore);
    // A TAB in a ControlCore message is text, not a separator: "5.0|controlcore|CC|a", TAB, "b"
    // becomes one field with the TAB escaped. An empty message still counts as one empty field.
    if (oneField) {
        key += '\t';
        appendKeyPiece(key, rest);
    } else if (!rest.empty()) {
        // Its TABs part the fields.
        key += '\t';
        for (std::size_t from = 0;;) {
            const auto tab = rest.find('\t', from);
            appendKeyPiece(key, rest.substr(from, tab == std::string_view::npos ? tab : tab - from));
            if (tab == std::string_view::npos) break;
            key += '\t';
            from = tab + 1;
        }
    }
    return key;
}

std::vector<Event> Event::numberRepeats(std::vector<Event> events) {
    // Out of order, identical events may lie apart with other times between them, so the counts of
    // all keys are kept for the whole list.
    if (!sortedByTime(events)) {
        RepeatCarry carry;
        return numberRepeats(std::move(events), carry);
    }
    RunNumberer numberer;
    for (auto& event : events) event.seq = numberer.next(event);
    return events;
}

// Events must arrive in time order: coming back to an earlier time would start its counts at 0
// again.
std::int64_t RunNumberer::next(const Event& event) {
    if (runTime_ != event.time) {
        run_.clear();
        runTime_ = event.time;
    }
    // A new key starts at 0 and the count rises after it is read, so identical events get 0, 1, 2.
    return run_[Event::repeatKey(event)]++;
}

std::vector<Event> Event::numberRepeats(std::vector<Event> events, RepeatCarry& carry) {
    if (events.empty()) return events;
    double latest = events.front().time;
    for (auto& event : events) {
        event.seq = carry[repeatKey(event)]++;
        latest = std::max(latest, event.time);
    }
    // Measured from this batch's newest event, not from the clock or earlier batches. With a
    // newest time of 100, keys at 90 stay and keys before 90 go. Pruning waits until the batch is
    // numbered, so old events in it are still counted together.
    const double cutoff = latest - kRepeatCarrySeconds;
    std::erase_if(carry, [cutoff](const auto& entry) { return repeatKeyTime(entry.first) < cutoff; });
    return events;
}

// Mixes in the same members that operator== compares, so equal events hash alike; a member added
// to one belongs in the other. Each step depends on the hash so far, which makes the order of the
// fields matter.
std::size_t EventHash::operator()(const Event& event) const {
    std::size_t h = std::hash<double>()(event.time);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>()(sourceTag(event.source)));
    mix(std::hash<std::string>()(event.kind));
    for (const auto& field : event.fields) mix(std::hash<std::string>()(field));
    mix(std::hash<std::int64_t>()(event.seq));
    return h;
}

}  // namespace roomtrace
