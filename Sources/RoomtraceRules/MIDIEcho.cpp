/*
 * Cuts raw MIDI bytes into channel messages and looks in the timed stream of such messages for
 * ones that return on another source or repeat quickly on one. EchoWatch::feed drives the
 * detector: it counts the message for its source, trims the short memory of recent messages, looks
 * there for the same key from another source, checks for a burst and only then remembers the
 * message itself. Matches and bursts gather in timed lists, one per ordered pair of sources and
 * one per source, channel and key. A finding comes out once its thresholds are met and its own key
 * has been quiet long enough. Times may step back, so each ordered fast path has a full scan
 * behind it.
 */
#include "MIDIEcho.hpp"

#include <algorithm>
#include <cmath>

namespace roomtrace {

namespace {
constexpr std::uint8_t sysExStart = 0xF0;
constexpr std::uint8_t sysExEnd = 0xF7;
// Kinds of channel message, compared with a status byte whose low four bits, the channel, are
// cleared.
constexpr std::uint8_t noteOff = 0x80;
constexpr std::uint8_t noteOn = 0x90;
constexpr std::uint8_t controlChange = 0xB0;
// Controller numbers above this one, 120 to 127, carry MIDI's channel mode messages, which feed
// passes over.
constexpr std::uint8_t lastChannelMode = 119;

// Whole seconds since 1970 stay representable and the arithmetic on them defined.
bool usableTime(double at) { return std::isfinite(at) && std::fabs(at) < 9.0e15; }

std::int64_t roundedMs(double seconds) { return std::llround(seconds * 1000.0); }

}  // namespace

// Each pass of the loop either skips bytes or takes one message. With running status, 90 3C 64 3E
// 64 gives two messages, 90 3C 64 and 90 3E 64, so a returned message carries its status even
// where the input left it out.
std::vector<MidiBytes> MIDIEcho::voice(std::span<const std::uint8_t> bytes, std::uint8_t& running) {
    std::vector<MidiBytes> messages;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        std::uint8_t status = 0;
        if (b >= 0xF8) {  // real-time bytes may sit anywhere and do not disturb running status
            ++i;
            continue;
        }
        // A system exclusive block is skipped whole and cancels running status. When its end byte
        // is not in this buffer the rest is skipped, and the block's data at the start of the next
        // call is dropped too, because `running` is 0.
        if (b == sysExStart) {
            running = 0;
            auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(i) + 1, bytes.end(), sysExEnd);
            i = end == bytes.end() ? n : static_cast<std::size_t>(end - bytes.begin()) + 1;
            continue;
        }
        if (b >= 0xF1) {  // system common: its data bytes fall through as data without a status
            running = 0;
            ++i;
            continue;
        }
        if (b >= 0x80) {
            running = b;
            status = b;
            ++i;
        } else if (running == 0) {
            // A data byte with no status to belong to, such as the tail of a message whose start
            // was never heard.
            ++i;
            continue;
        } else {
            status = running;
        }
        // Program change (0xC0) and channel pressure (0xD0) have one data byte, the other channel
        // messages two. The mask 0xE0 catches both in one test.
        const std::size_t length = (status & 0xE0) == 0xC0 ? 1 : 2;
        if (n - i < length) break;
        MidiBytes message;
        message.reserve(length + 1);
        message.push_back(status);
        message.insert(message.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i + length));
        messages.push_back(std::move(message));
        i += length;
    }
    return messages;
}

// A note off loses its release velocity as well as its channel, so 93 3C 00 and 81 3C 40 both
// become 80 3C.
MidiBytes MIDIEcho::key(std::span<const std::uint8_t> message) {
    if (message.empty()) return {};
    const std::uint8_t kind = message[0] & 0xF0;
    if (kind == noteOff || (kind == noteOn && message.size() >= 3 && message[2] == 0))
        return {noteOff, message.size() >= 2 ? message[1] : std::uint8_t{0}};
    MidiBytes key(message.begin(), message.end());
    key[0] = kind;
    return key;
}

std::vector<std::string> EchoWatch::Finding::fields() const {
    if (kind == Kind::burst)
        return {to, std::to_string(matches) + " repeats in " + std::to_string(delayMs) + " ms"};
    return {to, from, std::to_string(matches) + "/" + std::to_string(of), std::to_string(delayMs) + " ms",
            channelChanged ? "channel changed" : "same channel"};
}

std::string_view EchoWatch::Finding::kindText(Kind kind) { return kind == Kind::burst ? "burst" : "echo"; }

// Goes through kindText, so the two directions cannot drift apart; a text that names no kind gives
// an absent value.
std::optional<EchoWatch::Finding::Kind> EchoWatch::Finding::kindFromText(std::string_view text) {
    for (Kind kind : {Kind::echo, Kind::burst})
        if (kindText(kind) == text) return kind;
    return std::nullopt;
}

// Must follow the same rules as MIDIEcho::key. For example, 93 3C 64 packs to 0x03903C64, and the
// note off 83 3C 40 to 0x02803C00. The length keeps a missing data byte apart from one that is 0.
// The caller makes sure there are at most three bytes.
EchoWatch::Key EchoWatch::packedKey(std::span<const std::uint8_t> message) {
    if (message.empty()) return 0;
    const std::uint8_t kind = message[0] & 0xF0;
    if (kind == noteOff || (kind == noteOn && message.size() >= 3 && message[2] == 0))
        return (Key{2} << 24) | (Key{noteOff} << 16) | (Key{message.size() >= 2 ? message[1] : 0u} << 8);
    Key key = (static_cast<Key>(message.size()) << 24) | (Key{kind} << 16);
    if (message.size() >= 2) key |= Key{message[1]} << 8;
    if (message.size() >= 3) key |= message[2];
    return key;
}

template <typename T>
void EchoWatch::TimedList<T>::dropOlderThan(double at, double limit) {
    // An entry exactly `limit` old stays.
    auto old = [&](const auto& entry) { return at - entry.first > limit; };
    if (ordered) {
        while (head < entries.size() && old(entries[head])) ++head;
        // The dropped front is given back once it is the larger part, so each entry moves at most once.
        if (head == entries.size()) {
            entries.clear();
            head = 0;
        } else if (head > 32 && head * 2 > entries.size()) {
            entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    } else {
        // The entries before the start mark were already dropped. They have to go before the mark
        // returns to 0, or the scan below could bring them back when the clock has stepped back.
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
        std::erase_if(entries, old);
        ordered = std::is_sorted(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    }
}

template <typename T>
void EchoWatch::TimedList<T>::push(double at, T value) {
    if (!empty() && at < entries.back().first) ordered = false;
    entries.emplace_back(at, std::move(value));
}

template <typename T>
std::size_t EchoWatch::TimedList<T>::countWithin(double at, double limit) const {
    // Counts without trimming, so it works on a const list that may still hold old entries.
    // Entries stamped later than `at` count as well.
    auto old = [&](const auto& entry) { return at - entry.first > limit; };
    if (ordered) return static_cast<std::size_t>(end() - std::partition_point(begin(), end(), old));
    return static_cast<std::size_t>(std::count_if(begin(), end(), std::not_fn(old)));
}

// The list must not be empty; recordBurst pushes an entry before it asks.
template <typename T>
double EchoWatch::TimedList<T>::earliest() const {
    if (ordered) return begin()->first;
    return std::min_element(begin(), end(), [](const auto& a, const auto& b) { return a.first < b.first; })
        ->first;
}

std::vector<EchoWatch::Finding> EchoWatch::feed(std::string_view source,
                                                std::span<const std::uint8_t> message, double at) {
    if (message.empty() || message.size() > 3 || !usableTime(at)) return {};
    const std::uint8_t status = message[0];
    if (status < 0x80 || status > 0xEF) return {};
    // Channel mode messages neither count towards a source's total nor match anything.
    if ((status & 0xF0) == controlChange && message.size() >= 2 && message[1] > lastChannelMode) return {};

    const Key key = packedKey(message);
    const std::uint8_t channel = status & 0x0F;
    const std::uint32_t from = sourceIndex(source);
    // Every message that got past the checks above counts, matched or not, because this total is
    // what recordMatch divides by.
    countSecond(sources_[from].counts, static_cast<std::int64_t>(std::trunc(at)));
    forgetRecent(at);

    std::vector<Finding> findings;
    // Searches from the newest back, so the delay is measured from the latest hearing. If A and
    // then B sent the same key, a third source is paired with B.
    auto earlier = std::find_if(recent_.rbegin(), recent_.rend(),
                                [&](const Heard& seen) { return seen.key == key && seen.source != from; });
    if (earlier != recent_.rend())
        if (auto echo = recordMatch(*earlier, from, channel, at)) findings.push_back(std::move(*echo));
    // The kind sits in bits 16 to 23 of the key. A note on with velocity 0 was already turned into
    // a note off there, so it cannot add to a burst.
    const std::uint8_t kind = static_cast<std::uint8_t>(key >> 16);
    if (kind == noteOn || kind == controlChange)
        if (auto burst = recordBurst(from, key, channel, at)) findings.push_back(std::move(*burst));

    if (!recent_.empty() && at < recent_.back().time) recentOrdered_ = false;
    recent_.push_back(Heard{at, from, key, channel});
    if (recent_.size() > maxRecent) recent_.pop_front();
    return findings;
}

// Sources are not removed, so an index stays valid for the pair and burst keys built from it.
std::uint32_t EchoWatch::sourceIndex(std::string_view source) {
    if (lastSource_ < sources_.size() && sources_[lastSource_].name == source) return lastSource_;
    auto found = sourceIndex_.find(source);
    if (found == sourceIndex_.end()) {
        // The new index is the size of `sources_` before the push below, so the two steps must
        // keep this order.
        found = sourceIndex_.emplace(std::string(source), static_cast<std::uint32_t>(sources_.size())).first;
        sources_.push_back(SourceState{std::string(source), {}});
    }
    lastSource_ = found->second;
    return lastSource_;
}

std::int64_t EchoWatch::total(std::string_view source, double now) const {
    auto found = sourceIndex_.find(source);
    if (found == sourceIndex_.end()) return 0;
    return totalOf(sources_[found->second].counts, now);
}

std::int64_t EchoWatch::totalOf(const SecondCounts& counts, double now) const {
    if (!usableTime(now - span)) return 0;
    // Works in whole seconds: with now = 100.5 and a span of 60, `after` is 40 and the sum starts
    // at second 41.
    const auto after = static_cast<std::int64_t>(std::trunc(now - span));
    auto first = std::partition_point(counts.begin(), counts.end(),
                                      [&](const auto& entry) { return entry.first <= after; });
    std::int64_t sum = 0;
    for (auto it = first; it != counts.end(); ++it) sum += it->second;
    return sum;
}

void EchoWatch::countSecond(SecondCounts& counts, std::int64_t second) {
    if (counts.empty() || counts.back().first < second) {
        counts.emplace_back(second, 1);
    } else if (counts.back().first == second) {
        ++counts.back().second;
    } else {
        // The clock stepped back: the second is found or inserted at its place, which keeps the
        // ascending order that the binary searches need.
        auto place = std::partition_point(counts.begin(), counts.end(),
                                          [&](const auto& entry) { return entry.first < second; });
        if (place != counts.end() && place->first == second)
            ++place->second;
        else
            counts.emplace(place, second, 1);
    }
    const auto spanWhole = static_cast<std::int64_t>(span);
    // The slack of five spares a trim at each new second. With a span of 60, the 66th entry sets
    // it off, and for seconds 1 to 66 it leaves 7 to 66.
    if (static_cast<std::int64_t>(counts.size()) > spanWhole + 5)
        while (!counts.empty() && counts.front().first <= second - spanWhole) counts.pop_front();
}

void EchoWatch::forgetRecent(double at) {
    auto old = [&](const Heard& seen) { return at - seen.time > window; };
    if (recentOrdered_) {
        while (!recent_.empty() && old(recent_.front())) recent_.pop_front();
        return;
    }
    std::erase_if(recent_, old);
    recentOrdered_ = std::is_sorted(recent_.begin(), recent_.end(),
                                    [](const Heard& a, const Heard& b) { return a.time < b.time; });
}

std::optional<EchoWatch::Finding> EchoWatch::recordMatch(const Heard& earlier, std::uint32_t source,
                                                         std::uint8_t channel, double at) {
    // The key has a direction: A heard before B and B heard before A gather in separate lists,
    // which are weighed against each other below.
    const std::uint64_t key = pairKey(earlier.source, source);
    auto& list = pairs_[key];
    list.dropOlderThan(at, span);
    list.push(at, Match{at - earlier.time, earlier.channel != channel});

    const auto n = static_cast<std::int64_t>(list.size());
    if (n < minMatches) return std::nullopt;
    // The share is taken of what the earlier source sent. With the defaults, 8 matches out of 13
    // messages (0.615) pass and 8 out of 14 (0.571) do not.
    const std::int64_t of = totalOf(sources_[earlier.source].counts, at);
    auto reverse = pairs_.find(pairKey(source, earlier.source));
    const auto back =
        reverse == pairs_.end() ? 0 : static_cast<std::int64_t>(reverse->second.countWithin(at, span));
    // When the other direction matches at least half as often, the two sources merely play the same
    // notes, and neither can be named as the echo.
    if (of <= 0 || static_cast<double>(n) / static_cast<double>(of) < minShare || 2 * back >= n)
        return std::nullopt;
    // Asked last because a yes also starts the quiet time; asked earlier, a match that then failed
    // a threshold would silence a real finding.
    if (!mayReport(saidPairs_, key, at)) return std::nullopt;

    std::vector<double> delays;
    delays.reserve(list.size());
    std::int64_t changed = 0;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        delays.push_back(entry->second.delay);
        changed += entry->second.channelChanged ? 1 : 0;
    }
    // For an even count this is the upper of the two middle delays, the fifth smallest of eight.
    // The median keeps a few chance matches from shifting the reported delay.
    auto median = delays.begin() + n / 2;
    std::nth_element(delays.begin(), median, delays.end());
    return Finding{
        Finding::Kind::echo, sources_[earlier.source].name, sources_[source].name, n, of, roundedMs(*median),
        2 * changed > n};
}

std::optional<EchoWatch::Finding> EchoWatch::recordBurst(std::uint32_t source, Key key, std::uint8_t channel,
                                                         double at) {
    // Unlike an echo, a burst is kept per channel, so the same note sent once on each of five
    // channels is no burst.
    const std::uint64_t id = burstKey(source, channel, key);
    auto& list = bursts_[id];
    list.dropOlderThan(at, burstWithin);
    list.push(at, Nothing{});
    const auto count = static_cast<std::int64_t>(list.size());
    // The earliest time, not the front entry, since the clock may have stepped back within the
    // list.
    const double first = list.earliest();
    // Cut back only when the table has doubled since the last cut, so a flood of distinct messages
    // within one second does not rescan the whole table on every message. A key older than a second
    // would be emptied by its next message anyway.
    if (bursts_.size() > burstPruneAt_) {
        std::erase_if(bursts_, [&](const auto& entry) {
            return entry.second.empty() || !(at - entry.second.last() <= 1.0);
        });
        // If 1500 keys survive, the next cut waits until the table holds more than 3000.
        burstPruneAt_ = std::max(maxBurstKeys, 2 * bursts_.size());
    }

    if (count < burstCount || !mayReport(saidBursts_, id, at)) return std::nullopt;
    const std::string& name = sources_[source].name;
    return Finding{Finding::Kind::burst, name, name, count, count, roundedMs(at - first), false};
}

bool EchoWatch::mayReport(std::unordered_map<std::uint64_t, double>& said, std::uint64_t key, double at) {
    auto last = said.find(key);
    // A clock that stepped back gives a negative difference, which counts as still quiet.
    if (last != said.end() && !(at - last->second > quiet)) return false;
    said[key] = at;
    // A key silent for longer than `quiet` reports like one never reported, so it can go.
    if (said.size() > saidPruneAt_) {
        std::erase_if(said, [&](const auto& entry) { return at - entry.second > quiet; });
        // The tables for pairs and for bursts share this one threshold, so a cut of either sets it
        // for both.
        saidPruneAt_ = std::max(maxSaidKeys, 2 * said.size());
    }
    return true;
}

}  // namespace roomtrace
