#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace roomtrace {

using MidiBytes = std::vector<std::uint8_t>;

// Splits raw MIDI traffic into channel voice messages and gives each a channel-free comparison key.
namespace MIDIEcho {

// The complete channel voice messages in `bytes`, each starting with its status byte. `running` is the
// source's running-status byte (0 = none); the caller keeps one per source across calls. A message cut
// off at the end of the buffer is dropped, but `running` keeps its status.
std::vector<MidiBytes> voice(std::span<const std::uint8_t> bytes, std::uint8_t& running);

// The message without its channel; a note on with velocity 0 compares like a note off.
MidiBytes key(std::span<const std::uint8_t> message);

}  // namespace MIDIEcho

// Passive loop detector: notices messages of one source coming back on another (an echo) and one source
// repeating one message rapidly (a burst), without sending anything. The caller owns one and feeds it
// every channel message it hears, with the time it arrived.
class EchoWatch {
  public:
    struct Finding {
        enum class Kind { echo, burst };

        Kind kind = Kind::echo;
        std::string from;
        std::string to;
        std::int64_t matches = 0;
        std::int64_t of = 0;
        std::int64_t delayMs = 0;
        bool channelChanged = false;

        bool operator==(const Finding&) const = default;

        // The fields of the MIDI_ECHO (echo) or MIDI_LOOP (burst) event.
        std::vector<std::string> fields() const;

        static std::string_view kindText(Kind kind);
        static std::optional<Kind> kindFromText(std::string_view text);
    };

    struct Seen {
        double time = 0;
        std::string source;
        MidiBytes key;
        std::uint8_t channel = 0;
        bool operator==(const Seen&) const = default;
    };

    // Settings; the defaults suit a studio's MIDI 1.0 traffic.
    double window = 0.04;
    double span = 60;
    std::int64_t minMatches = 8;
    double minShare = 0.6;
    std::int64_t burstCount = 5;
    double burstWithin = 0.06;
    double quiet = 600;

    // Findings caused by one message, echo before burst; usually none. A channel voice message is at
    // most three bytes long: anything longer did not come from `MIDIEcho::voice` and is ignored, as are
    // times that are not finite.
    std::vector<Finding> feed(std::string_view source, std::span<const std::uint8_t> message, double at);

    // Messages counted for `source` in the whole seconds after (now - span).
    std::int64_t total(std::string_view source, double now) const;

    // `recent` never holds more than this many messages. A MIDI 1.0 cable carries about 40 messages in
    // the remembered 40 ms, so only a flood reaches it, and then the linear match scan stays short.
    static constexpr std::size_t maxRecent = 1024;
    // The burst table is cut back to the keys heard within the last second once it passes this size.
    static constexpr std::size_t maxBurstKeys = 2000;
    // Reported keys silent for longer than `quiet` are dropped once this many are remembered.
    static constexpr std::size_t maxSaidKeys = 2000;

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // A message's comparison key packed into one number: its length (0 to 3) above its bytes, so two keys
    // are equal exactly when their byte lists are.
    using Key = std::uint32_t;
    static Key packedKey(std::span<const std::uint8_t> message);

    // Times in arrival order, kept in one buffer whose front is dropped by moving a start mark. They
    // nearly always rise, which lets trimming and counting stop early; a clock that steps back falls back
    // to full scans until the list is in order again.
    template <typename T>
    struct TimedList {
        std::vector<std::pair<double, T>> entries;
        std::size_t head = 0;
        bool ordered = true;

        std::size_t size() const { return entries.size() - head; }
        bool empty() const { return size() == 0; }
        auto begin() const { return entries.begin() + static_cast<std::ptrdiff_t>(head); }
        auto end() const { return entries.end(); }
        double last() const { return entries.back().first; }
        void dropOlderThan(double at, double limit);
        void push(double at, T value);
        std::size_t countWithin(double at, double limit) const;
        double earliest() const;
    };

    struct Match {
        double delay = 0;
        bool channelChanged = false;
    };
    struct Nothing {};

    // A message in the remembered window: its source as the index of its name.
    struct Heard {
        double time;
        std::uint32_t source;
        Key key;
        std::uint8_t channel;
    };

    // Message counts per whole second since 1970, in ascending order of the second.
    using SecondCounts = std::deque<std::pair<std::int64_t, std::int64_t>>;
    struct SourceState {
        std::string name;
        SecondCounts counts;
    };

    // Pair keys: the earlier source's index above the later one's. Burst keys: the source's index, the
    // channel and the message key. Both name what the text keys "A U+0001 B" and "A U+0001 channel
    // U+0001 bytes" name, without building a text per message.
    static std::uint64_t pairKey(std::uint32_t from, std::uint32_t to) {
        return (std::uint64_t{from} << 32) | to;
    }
    static std::uint64_t burstKey(std::uint32_t source, std::uint8_t channel, Key key) {
        return (std::uint64_t{source} << 32) | (std::uint64_t{channel} << 28) | key;
    }

    std::uint32_t sourceIndex(std::string_view source);
    void countSecond(SecondCounts& counts, std::int64_t second);
    std::int64_t totalOf(const SecondCounts& counts, double now) const;
    void forgetRecent(double at);
    std::optional<Finding> recordMatch(const Heard& earlier, std::uint32_t source, std::uint8_t channel,
                                       double at);
    std::optional<Finding> recordBurst(std::uint32_t source, Key key, std::uint8_t channel, double at);
    // True, and remembers `at`, when no finding under `key` was reported within `quiet` seconds.
    bool mayReport(std::unordered_map<std::uint64_t, double>& said, std::uint64_t key, double at);

    std::deque<Heard> recent_;
    bool recentOrdered_ = true;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> sourceIndex_;
    std::vector<SourceState> sources_;
    std::uint32_t lastSource_ = 0;  // the index looked up last: a source sends many messages in a row
    std::unordered_map<std::uint64_t, TimedList<Match>> pairs_;
    std::unordered_map<std::uint64_t, TimedList<Nothing>> bursts_;
    std::unordered_map<std::uint64_t, double> saidPairs_, saidBursts_;
    std::size_t burstPruneAt_ = maxBurstKeys;
    std::size_t saidPruneAt_ = maxSaidKeys;
};

}  // namespace roomtrace
