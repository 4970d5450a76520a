/*
 * Spots MIDI that comes round again: a message one source sends soon after another source sent it,
 * and one message a single source repeats many times in a short while. MIDIEcho::voice cuts raw
 * bytes into messages, and MIDIEcho::key reduces a message to the part that is compared.
 * EchoWatch::feed takes one message with its time, counts it, forgets what has aged out, then asks
 * recordMatch and recordBurst for findings; mayReport silences repeats of the same finding.
 * Messages may arrive out of time order: ordered flags then switch the quick paths to full scans.
 */
#include "Rules/MIDIEcho.hpp"

#include <algorithm>
#include <cmath>

namespace roomtrace {

namespace {
constexpr std::uint8_t sysExStart = 0xF0;
constexpr std::uint8_t sysExEnd = 0xF7;
constexpr std::uint8_t noteOff = 0x80;
constexpr std::uint8_t noteOn = 0x90;
constexpr std::uint8_t controlChange = 0xB0;
// Controllers 120 to 127 are MIDI's channel mode messages, which feed ignores.
constexpr std::uint8_t lastChannelMode = 119;
// Keeps the parts of a key apart: without it "ab" with "c" and "a" with "bc" would give the same
// key.
constexpr char keySeparator = '\x01';

// Whole seconds since 1970 stay representable and the arithmetic on them defined.
bool usableTime(double at) { return std::isfinite(at) && std::fabs(at) < 9.0e15; }

// Rounds to the nearest millisecond, so 0.0126 s gives 13.
std::int64_t roundedMs(double seconds) { return std::llround(seconds * 1000.0); }

void setPairKey(std::string& key, std::string_view from, std::string_view to) {
    key.assign(from);
    key.push_back(keySeparator);
    key.append(to);
}

// Digits come out lowest first and are then appended backwards: 144 is collected as 4, 4, 1. Three
// digits are enough because the callers pass a byte or a channel number.
void appendDecimal(std::string& text, unsigned value) {
    char digits[3];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 3);
    while (n > 0) text.push_back(digits[--n]);
}
}  // namespace

// The caller keeps `running` between calls, so a later packet may begin with data bytes that
// belong to the last status. For example 90 3C 40 3C 00 gives two messages, 90 3C 40 and 90 3C 00.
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
        if (b == sysExStart) {
            running = 0;
            // Without an end byte the rest of the packet is skipped; as running status is now 0,
            // data bytes that continue the dump in the next packet are skipped too.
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
            ++i;
            continue;
        } else {
            status = running;
        }
        // Statuses C0 to DF, program change and channel pressure, carry one data byte; the other
        // channel messages carry two.
        const std::size_t length = (status & 0xE0) == 0xC0 ? 1 : 2;
        // A message cut off by the end of the bytes is given up, while its status stays in
        // `running`.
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

// The channel is removed, so an echo that comes back on another channel still matches. The other
// bytes stay, so two note-ons of different velocity have different keys.
MidiBytes MIDIEcho::key(std::span<const std::uint8_t> message) {
    if (message.empty()) return {};
    const std::uint8_t kind = message[0] & 0xF0;
    // A note-on with velocity 0 means note-off, and the release velocity is left out: 93 3C 00 and
    // 85 3C 40 both become 80 3C.
    if (kind == noteOff || (kind == noteOn && message.size() >= 3 && message[2] == 0))
        return {noteOff, message.size() >= 2 ? message[1] : std::uint8_t{0}};
    MidiBytes key(message.begin(), message.end());
    key[0] = kind;
    return key;
}

// The order is positional: the echoing source comes first, then the one it repeats, then matches
// out of the messages counted, such as "12/15", then the median delay.
std::vector<std::string> EchoWatch::Finding::fields() const {
    if (kind == Kind::burst)
        return {to, std::to_string(matches) + " repeats in " + std::to_string(delayMs) + " ms"};
    return {to, from, std::to_string(matches) + "/" + std::to_string(of), std::to_string(delayMs) + " ms",
            channelChanged ? "channel changed" : "same channel"};
}

std::string_view EchoWatch::Finding::kindText(Kind kind) { return kind == Kind::burst ? "burst" : "echo"; }

std::optional<EchoWatch::Finding::Kind> EchoWatch::Finding::kindFromText(std::string_view text) {
    for (Kind kind : {Kind::echo, Kind::burst})
        if (kindText(kind) == text) return kind;
    return std::nullopt;
}

// An entry exactly `limit` old stays. While the list is in time order, dropping from the front is
// enough; otherwise every entry is tested, and the order is checked again so the quick path can
// return once the late entries have gone.
template <typename T>
void EchoWatch::TimedList<T>::dropOlderThan(double at, double limit) {
    auto old = [&](const auto& entry) { return at - entry.first > limit; };
    if (ordered) {
        while (!entries.empty() && old(entries.front())) entries.pop_front();
    } else {
        std::erase_if(entries, old);
        ordered = std::is_sorted(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    }
}

template <typename T>
void EchoWatch::TimedList<T>::push(double at, T value) {
    // An equal time does not break the order; an earlier one does, and partition_point and front()
    // could then give wrong answers.
    if (!entries.empty() && at < entries.back().first) ordered = false;
    entries.emplace_back(at, std::move(value));
}

// Counts without removing, so recordMatch can ask about the opposite pair, whose list may still
// hold entries that have aged out.
template <typename T>
std::size_t EchoWatch::TimedList<T>::countWithin(double at, double limit) const {
    auto old = [&](const auto& entry) { return at - entry.first > limit; };
    if (ordered)
        return static_cast<std::size_t>(entries.end() -
                                        std::partition_point(entries.begin(), entries.end(), old));
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), std::not_fn(old)));
}

// The list must not be empty; recordBurst calls this right after a push.
template <typename T>
double EchoWatch::TimedList<T>::earliest() const {
    if (ordered) return entries.front().first;
    return std::min_element(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; })
        ->first;
}

// One message can give an echo, a burst, both or neither. Anything that is not a channel message
// of at most three bytes with a usable time leaves the state untouched.
std::vector<EchoWatch::Finding> EchoWatch::feed(std::string_view source,
                                                std::span<const std::uint8_t> message, double at) {
    if (message.empty() || message.size() > 3 || !usableTime(at)) return {};
    const std::uint8_t status = message[0];
    if (status < 0x80 || status > 0xEF) return {};
    if ((status & 0xF0) == controlChange && message.size() >= 2 && message[1] > lastChannelMode) return {};

    MidiBytes key = MIDIEcho::key(message);
    const std::uint8_t channel = status & 0x0F;
    // Counted before recordMatch runs, because that compares the matches with the totals kept
    // here.
    countSecond(source, static_cast<std::int64_t>(std::trunc(at)));
    forgetRecent(at);

    std::vector<Finding> findings;
    // Searching from the back pairs the message with the latest copy from another source. The
    // message itself joins recent_ after the search.
    auto earlier = std::find_if(recent_.rbegin(), recent_.rend(),
                                [&](const Seen& seen) { return seen.key == key && seen.source != source; });
    if (earlier != recent_.rend())
        if (auto echo = recordMatch(*earlier, source, channel, at)) findings.push_back(std::move(*echo));
    if (!key.empty() && (key[0] == noteOn || key[0] == controlChange))
        if (auto burst = recordBurst(source, key, channel, at)) findings.push_back(std::move(*burst));

    if (!recent_.empty() && at < recent_.back().time) recentOrdered_ = false;
    recent_.push_back(Seen{at, std::string(source), std::move(key), channel});
    if (recent_.size() > maxRecent) recent_.pop_front();
    return findings;
}

// Works in whole seconds: with a span of 60 and now at 100.5, `after` is 40 and the seconds 41 to
// 100 are added up.
std::int64_t EchoWatch::total(std::string_view source, double now) const {
    auto found = perSecond_.find(source);
    if (found == perSecond_.end() || !usableTime(now - span)) return 0;
    const auto after = static_cast<std::int64_t>(std::trunc(now - span));
    const auto& counts = found->second;
    auto first = std::partition_point(counts.begin(), counts.end(),
                                      [&](const auto& entry) { return entry.first <= after; });
    std::int64_t sum = 0;
    for (auto it = first; it != counts.end(); ++it) sum += it->second;
    return sum;
}

// Each source has one entry per second, sorted by second, which the binary search in total relies
// on. A late message is therefore counted in its place rather than at the end.
void EchoWatch::countSecond(std::string_view source, std::int64_t second) {
    auto found = perSecond_.find(source);
    if (found == perSecond_.end()) found = perSecond_.try_emplace(std::string(source)).first;
    auto& counts = found->second;
    if (counts.empty() || counts.back().first < second) {
        counts.emplace_back(second, 1);
    } else if (counts.back().first == second) {
        ++counts.back().second;
    } else {
        auto place = std::partition_point(counts.begin(), counts.end(),
                                          [&](const auto& entry) { return entry.first < second; });
        if (place != counts.end() && place->first == second)
            ++place->second;
        else
            counts.emplace(place, second, 1);
    }
    const auto spanWhole = static_cast<std::int64_t>(span);
    // Letting five extra entries build up means the front is not trimmed at every new second. What
    // goes is at least a whole span older than this message.
    if (static_cast<std::int64_t>(counts.size()) > spanWhole + 5)
        while (!counts.empty() && counts.front().first <= second - spanWhole) counts.pop_front();
}

void EchoWatch::forgetRecent(double at) {
    auto old = [&](const Seen& seen) { return at - seen.time > window; };
    if (recentOrdered_) {
        while (!recent_.empty() && old(recent_.front())) recent_.pop_front();
        return;
    }
    std::erase_if(recent_, old);
    recentOrdered_ = std::is_sorted(recent_.begin(), recent_.end(),
                                    [](const Seen& a, const Seen& b) { return a.time < b.time; });
}

// Pairs have a direction: the first name sent the message, the second repeated it. The match is
// recorded even when nothing is reported, so that later messages can reach the minimum.
std::optional<EchoWatch::Finding> EchoWatch::recordMatch(const Seen& earlier, std::string_view source,
                                                         std::uint8_t channel, double at) {
    setPairKey(pairKey_, earlier.source, source);
    auto found = pairs_.find(pairKey_);
    if (found == pairs_.end()) found = pairs_.try_emplace(pairKey_).first;
    auto& list = found->second;
    list.dropOlderThan(at, span);
    list.push(at, Match{at - earlier.time, earlier.channel != channel});

    const auto n = static_cast<std::int64_t>(list.entries.size());
    if (n < minMatches) return std::nullopt;
    // The share is taken of all messages counted for the first source, not just those repeated: 12
    // matches of 20 give 0.6. Zero is possible once its seconds have aged out, hence the test
    // before the division counts. With 12 matches, 6 in the other direction already rule out an
    // echo, 5 do not.
    const std::int64_t of = total(earlier.source, at);
    setPairKey(reverseKey_, source, earlier.source);
    auto reverse = pairs_.find(reverseKey_);
    const auto back =
        reverse == pairs_.end() ? 0 : static_cast<std::int64_t>(reverse->second.countWithin(at, span));
    // When the other direction matches at least half as often, the two sources merely play the same
    // notes, and neither can be named as the echo.
    if (of <= 0 || static_cast<double>(n) / static_cast<double>(of) < minShare || 2 * back >= n)
        return std::nullopt;
    // Asked last because a yes starts the quiet time; asked earlier, a rejected pair would silence
    // its first real report.
    if (!mayReport(pairKey_, at)) return std::nullopt;

    std::vector<double> delays;
    delays.reserve(list.entries.size());
    std::int64_t changed = 0;
    for (const auto& [time, match] : list.entries) {
        delays.push_back(match.delay);
        changed += match.channelChanged ? 1 : 0;
    }
    // For an even count this is the upper of the two middle delays: of four, the third smallest.
    // The median keeps a few odd delays from shifting the result.
    auto median = delays.begin() + n / 2;
    std::nth_element(delays.begin(), median, delays.end());
    return Finding{Finding::Kind::echo, earlier.source, std::string(source), n, of,
                   roundedMs(*median),  2 * changed > n};
}

// The key lacks the channel, so it is put back here: the same note on two channels counts as two
// messages. Message 90 3C 40 gives the parts 0 and "144,60,64" after the source name.
std::optional<EchoWatch::Finding> EchoWatch::recordBurst(std::string_view source, const MidiBytes& key,
                                                         std::uint8_t channel, double at) {
    burstKey_.assign(source);
    burstKey_.push_back(keySeparator);
    appendDecimal(burstKey_, channel);
    burstKey_.push_back(keySeparator);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0) burstKey_.push_back(',');
        appendDecimal(burstKey_, key[i]);
    }

    auto found = bursts_.find(burstKey_);
    if (found == bursts_.end()) found = bursts_.try_emplace(burstKey_).first;
    auto& list = found->second;
    list.dropOlderThan(at, burstWithin);
    list.push(at, Nothing{});
    const auto count = static_cast<std::int64_t>(list.entries.size());
    const double first = list.earliest();
    // Cut back only when the table has doubled since the last cut, so a flood of distinct messages
    // within one second does not rescan the whole table on every message. A key older than a second
    // would be emptied by its next message anyway.
    if (bursts_.size() > burstPruneAt_) {
        // The key just pushed has age 0 and survives this cut.
        std::erase_if(bursts_, [&](const auto& entry) {
            return entry.second.entries.empty() || !(at - entry.second.entries.back().first <= 1.0);
        });
        burstPruneAt_ = std::max(maxBurstKeys, 2 * bursts_.size());
    }

    // The count is tested first, so mayReport starts no quiet time for a burst that is still too
    // small.
    if (count < burstCount || !mayReport(burstKey_, at)) return std::nullopt;
    return Finding{Finding::Kind::burst,
                   std::string(source),
                   std::string(source),
                   count,
                   count,
                   roundedMs(at - first),
                   false};
}

// Answers yes and notes the time in one step, so call it only when the finding will be returned. A
// refusal leaves the old time, so the quiet time runs from the last report and not from the last
// attempt. A time before the last report is refused too.
bool EchoWatch::mayReport(const std::string& key, double at) {
    auto last = said_.find(key);
    if (last != said_.end() && !(at - last->second > quiet)) return false;
    said_[key] = at;
    // A key silent for longer than `quiet` reports like one never reported, so it can go.
    if (said_.size() > saidPruneAt_) {
        std::erase_if(said_, [&](const auto& entry) { return at - entry.second > quiet; });
        saidPruneAt_ = std::max(maxSaidKeys, 2 * said_.size());
    }
    return true;
}

}  // namespace roomtrace
