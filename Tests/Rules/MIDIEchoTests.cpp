/*
 * Follows MIDI bytes from a raw buffer to a reported finding. MIDIEcho::voice cuts a buffer into
 * single channel messages, MIDIEcho::key reduces a message to what makes two of them alike, and
 * EchoWatch::feed takes one message at a time with its source and time and returns what it has
 * just detected. An echo is a message heard again on another source shortly afterwards; a burst is
 * the same message repeated quickly on one source. A watch remembers messages and past reports
 * between calls, so most tests feed in time order and start from a new watch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MIDIEcho.hpp"

using namespace roomtrace;

namespace {
using Kind = EchoWatch::Finding::Kind;
// Times are plain seconds passed in by the caller, so quiet periods of minutes are tested without
// waiting.
constexpr double t0 = 1700000000.0;

std::vector<EchoWatch::Finding> feed(EchoWatch& watch, std::string_view source, MidiBytes message,
                                     double at) {
    return watch.feed(source, message, at);
}

// `count` different notes from A, 100 ms apart, each heard again on B `delayMs` later (on `echoChannel`).
// Returns the findings of each echo.
std::vector<std::vector<EchoWatch::Finding>> echoRun(EchoWatch& watch, double start, int count,
                                                     double delayMs = 5, std::uint8_t echoChannel = 0) {
    std::vector<std::vector<EchoWatch::Finding>> out;
    for (int i = 0; i < count; ++i) {
        const double at = start + i * 0.1;
        // Notes run from 40 to 79, valid data bytes, and one comes round again only after 40
        // steps, or 4 seconds, so neighbouring notes cannot be taken for each other.
        const auto note = static_cast<std::uint8_t>(40 + i % 40);
        EXPECT_TRUE(feed(watch, "A", {0x90, note, 100}, at).empty());
        // The channel is the low four bits of the status byte, so echoChannel must be 0 to 15; 3
        // turns 0x90 into 0x93.
        out.push_back(feed(watch, "B", {static_cast<std::uint8_t>(0x90 | echoChannel), note, 100},
                           at + delayMs / 1000));
    }
    return out;
}
}  // namespace

TEST(MIDIEchoVoice, SplitsRunningStatusAndSkipsSystemBytes) {
    struct Case {
        const char* name;
        MidiBytes in;
        // The running status is passed by reference and outlives the call, so a buffer may begin
        // with data bytes that belong to an earlier status. Bytes from 0xF8 up leave it alone,
        // while sysex and system common messages clear it to 0, and data bytes after them are then
        // dropped. A sysex without an end swallows the rest of the buffer, status bytes included.
        // An incomplete message is not returned, but its status stays.
        std::uint8_t runningIn;
        std::vector<MidiBytes> out;
        std::uint8_t runningOut;
    } cases[] = {
        {"running status", {0x90, 0x3C, 0x64, 0x3C, 0x00}, 0, {{0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x00}}, 0x90},
        {"one data byte", {0xC5, 0x10, 0x11}, 0, {{0xC5, 0x10}, {0xC5, 0x11}}, 0xC5},
        {"channel pressure", {0xD2, 0x05}, 0, {{0xD2, 0x05}}, 0xD2},
        {"real-time skipped", {0xF8, 0x90, 0x3C, 0x64}, 0, {{0x90, 0x3C, 0x64}}, 0x90},
        {"real-time keeps running", {0xFE}, 0x90, {}, 0x90},
        {"sysex clears running", {0xF0, 0x01, 0x02, 0xF7, 0x3C, 0x64}, 0x90, {}, 0},
        {"unterminated sysex", {0x90, 0x3C, 0x64, 0xF0, 0x90, 0x3C, 0x64}, 0, {{0x90, 0x3C, 0x64}}, 0},
        {"system common clears", {0xF2, 0x10, 0x20, 0x3C, 0x64}, 0x90, {}, 0},
        {"truncated keeps status", {0x90, 0x3C}, 0, {}, 0x90},
        {"stray data without status", {0x3C, 0x64, 0x80, 0x3C, 0x40}, 0, {{0x80, 0x3C, 0x40}}, 0x80},
        {"running from earlier call", {0x3C, 0x64}, 0x90, {{0x90, 0x3C, 0x64}}, 0x90},
        {"lone data byte after split", {0x64}, 0x90, {}, 0x90},
        {"empty", {}, 0x90, {}, 0x90},
        {"all 0xFF", MidiBytes(64, 0xFF), 0x90, {}, 0x90},
    };
    for (const auto& c : cases) {
        std::uint8_t running = c.runningIn;
        EXPECT_EQ(MIDIEcho::voice(c.in, running), c.out) << c.name;
        EXPECT_EQ(running, c.runningOut) << c.name;
    }
}

TEST(MIDIEchoVoice, LargeBuffersStayProportional) {
    std::uint8_t running = 0;
    EXPECT_TRUE(MIDIEcho::voice(MidiBytes(65536, 0xFF), running).empty());
    MidiBytes notes;
    for (int i = 0; i < 65536 / 3; ++i) notes.insert(notes.end(), {0x91, 0x3C, 0x64});
    EXPECT_EQ(MIDIEcho::voice(notes, running).size(), 65536u / 3);
    MidiBytes sysex(65536, 0x11);
    sysex[0] = 0xF0;
    EXPECT_TRUE(MIDIEcho::voice(sysex, running).empty());
    // The notes before left 0x91 as the running status; the sysex start has to clear it even
    // though no end byte follows.
    EXPECT_EQ(running, 0);
}

// A note-on with velocity 0 means note-off, so both forms give 0x80 and the note, without a
// velocity. Other messages keep their data, so two note-ons of different velocity have different
// keys. A missing velocity is not taken as 0: {0x9F, 0x3C} stays a note-on. A note-off without its
// note byte gets note 0.
TEST(MIDIEchoKey, DropsChannelAndFoldsNoteOffs) {
    struct Case {
        MidiBytes message, key;
    } cases[] = {
        {{0x93, 0x3C, 0x00}, {0x80, 0x3C}},
        {{0x83, 0x3C, 0x40}, {0x80, 0x3C}},
        {{0x80}, {0x80, 0x00}},
        {{0xB2, 0x07, 0x64}, {0xB0, 0x07, 0x64}},
        {{0x93, 0x3C, 0x01}, {0x90, 0x3C, 0x01}},
        {{0x9F, 0x3C}, {0x90, 0x3C}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MIDIEcho::key(c.message), c.key);
}

TEST(EchoWatchFinding, FieldsAndKindTexts) {
    // The struct names the origin first and the receiver second, but fields() lists the receiver
    // first. A burst has one source in both places and lists it once.
    EchoWatch::Finding echo{Kind::echo, "A", "B", 8, 8, 5, false};
    EXPECT_EQ(echo.fields(), (std::vector<std::string>{"B", "A", "8/8", "5 ms", "same channel"}));
    echo.channelChanged = true;
    EXPECT_EQ(echo.fields().back(), "channel changed");
    EchoWatch::Finding burst{Kind::burst, "A", "A", 5, 5, 40, false};
    EXPECT_EQ(burst.fields(), (std::vector<std::string>{"A", "5 repeats in 40 ms"}));
    EXPECT_EQ(EchoWatch::Finding::kindFromText("echo"), Kind::echo);
    EXPECT_EQ(EchoWatch::Finding::kindFromText("burst"), Kind::burst);
    EXPECT_EQ(EchoWatch::Finding::kindFromText("Echo"), std::nullopt);
    EXPECT_EQ(EchoWatch::Finding::kindText(Kind::burst), "burst");
}

TEST(EchoWatchEcho, EighthMatchReportsThenQuietPeriodHolds) {
    EchoWatch watch;
    auto results = echoRun(watch, t0, 9);
    // Index 7 is the eighth echo, the first one with enough matches to report.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(results[i].empty()) << i;
    ASSERT_EQ(results[7].size(), 1u);
    EXPECT_EQ(results[7][0], (EchoWatch::Finding{Kind::echo, "A", "B", 8, 8, 5, false}));
    EXPECT_EQ(results[7][0].fields(), (std::vector<std::string>{"B", "A", "8/8", "5 ms", "same channel"}));
    EXPECT_TRUE(results[8].empty());

    // Still echoing once the quiet period is over: reported again.
    auto later = echoRun(watch, t0 + 700, 8);
    ASSERT_EQ(later[7].size(), 1u);
    // Eight and not 17: the nine matches of the first run no longer count 700 seconds later.
    EXPECT_EQ(later[7][0].matches, 8);
}

TEST(EchoWatchEcho, ThresholdsAndWindow) {
    {
        EchoWatch watch;  // 8 of 20 messages came back: 0.4 is below the share
        // These program changes run from t0 - 5 to t0 - 3.9 and never come back on B, but they
        // still count among A's messages. Without them the eighth echo would be 8 of 8 and
        // reported.
        for (int i = 0; i < 12; ++i) feed(watch, "A", {0xC0, static_cast<std::uint8_t>(i)}, t0 - 5 + i * 0.1);
        EXPECT_TRUE(echoRun(watch, t0, 8)[7].empty());
        EXPECT_EQ(watch.total("A", t0 + 1), 20);
    }
    {
        EchoWatch watch;  // 50 ms is beyond the remembered window
        // Ten echoes would be more than enough, so only the delay can keep this run silent.
        for (const auto& r : echoRun(watch, t0, 10, 50)) EXPECT_TRUE(r.empty());
    }
    {
        EchoWatch watch;  // another channel on the way back
        // A sends on channel nibble 0 and B answers on 3. The messages still match because the key
        // leaves the channel out.
        auto results = echoRun(watch, t0, 8, 5, 3);
        ASSERT_EQ(results[7].size(), 1u);
        EXPECT_TRUE(results[7][0].channelChanged);
    }
}

TEST(EchoWatchEcho, MutualEchoNamesNeither) {
    EchoWatch watch;
    // Odd steps start on A and even ones on B, so ten echoes run each way, more than the eight
    // that suffice when only one side echoes.
    for (int i = 0; i < 20; ++i) {
        const double at = t0 + i * 0.1;
        const auto note = static_cast<std::uint8_t>(40 + i);
        const char* first = i % 2 ? "A" : "B";
        const char* second = i % 2 ? "B" : "A";
        feed(watch, first, {0x90, note, 100}, at);
        EXPECT_TRUE(feed(watch, second, {0x90, note, 100}, at + 0.005).empty()) << i;
    }
}

// In the MIDI standard, controllers 120 to 127 are channel mode messages. 123 is not even counted
// in the total, while 119, the last ordinary controller, is.
TEST(EchoWatchEcho, ChannelModeMessagesAreIgnored) {
    EchoWatch watch;
    EXPECT_TRUE(feed(watch, "A", {0xB0, 123, 0}, t0).empty());
    EXPECT_EQ(watch.total("A", t0), 0);
    feed(watch, "A", {0xB0, 119, 0}, t0);
    EXPECT_EQ(watch.total("A", t0), 1);
}

TEST(EchoWatchBurst, FiveIdenticalWithinWindow) {
    struct Case {
        const char* name;
        // Five notes 10 ms apart span 40 ms and count as a burst; 20 ms apart they span 80 ms and
        // do not. Changing the velocity from 90 to 94 gives five different keys.
        int count;
        bool sameVelocity;
        double stepMs;
        bool found;
    } cases[] = {
        {"five", 5, true, 10, true},
        {"four", 4, true, 10, false},
        {"different velocities", 5, false, 10, false},
        {"spread beyond window", 5, true, 20, false},
    };
    for (const auto& c : cases) {
        EchoWatch watch;
        std::vector<EchoWatch::Finding> last;
        for (int i = 0; i < c.count; ++i)
            last = feed(watch, "Keys", {0x93, 60, static_cast<std::uint8_t>(c.sameVelocity ? 100 : 90 + i)},
                        t0 + i * c.stepMs / 1000);
        ASSERT_EQ(last.size(), c.found ? 1u : 0u) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(last[0], (EchoWatch::Finding{Kind::burst, "Keys", "Keys", 5, 5, 40, false}));
        EXPECT_EQ(last[0].fields(), (std::vector<std::string>{"Keys", "5 repeats in 40 ms"}));
        // The last five notes again span 40 ms, so only the quiet period keeps this one silent.
        EXPECT_TRUE(feed(watch, "Keys", {0x93, 60, 100}, t0 + 0.05).empty()) << "quiet period";
    }
}

TEST(EchoWatchBurst, EchoComesBeforeBurstInOneCall) {
    EchoWatch watch;
    echoRun(watch, t0, 7);
    const double t = t0 + 1;
    // Four B notes come before A has sent note 90, so they count towards the burst but echo
    // nothing. The final B note is both the eighth echo, 5 ms after A's, and the fifth repeat
    // within 40 ms.
    for (int i = 4; i >= 1; --i) feed(watch, "B", {0x90, 90, 100}, t - i * 0.01);
    feed(watch, "A", {0x90, 90, 100}, t - 0.005);
    auto findings = feed(watch, "B", {0x90, 90, 100}, t);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].kind, Kind::echo);
    EXPECT_EQ(findings[0].from, "A");
    EXPECT_EQ(findings[1].kind, Kind::burst);
    EXPECT_EQ(findings[1].matches, 5);
}

TEST(EchoWatchInput, OutOfContractInputIsIgnored) {
    EchoWatch watch;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // No row may throw, report or be remembered: an empty message, data without a status, a sysex,
    // a note-on with one byte too many, and times that are not finite or far too large.
    struct Case {
        MidiBytes message;
        double at;
    } cases[] = {
        {{}, t0},
        {{0x3C, 0x64}, t0},
        {{0xF0, 0x7D, 0xF7}, t0},
        {{0x90, 0x3C, 0x64, 0x00}, t0},
        {{0x90, 0x3C, 0x64}, nan},
        {{0x90, 0x3C, 0x64}, inf},
        {{0x90, 0x3C, 0x64}, 1e300},
    };
    for (const auto& c : cases) EXPECT_TRUE(watch.feed("A", c.message, c.at).empty());
    EXPECT_EQ(watch.total("A", t0), 0);
    // A time that is not a number is also accepted in a query and gives 0.
    EXPECT_EQ(watch.total("A", nan), 0);
}

TEST(EchoWatchInput, FloodOfOneBufferStaysBounded) {
    // A 64 KiB packet repeating one note-on, arriving at one instant on two sources: one burst each,
    // and the flood finishes quickly because what is remembered is capped.
    MidiBytes packet;
    for (int i = 0; i < 65536 / 3; ++i) packet.insert(packet.end(), {0x90, 0x3C, 0x64});
    std::uint8_t running = 0;
    auto messages = MIDIEcho::voice(packet, running);
    EchoWatch watch;
    std::vector<EchoWatch::Finding> findings;
    for (const char* source : {"A", "B"})
        for (const auto& m : messages)
            for (auto& f : watch.feed(source, m, t0)) findings.push_back(f);
    // The total covers all 21845 messages, although fewer are remembered.
    EXPECT_EQ(watch.total("A", t0), static_cast<std::int64_t>(messages.size()));
    // B gets the same notes at the same instant, yet neither finding is an echo. A's report does
    // not silence B's either.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0], (EchoWatch::Finding{Kind::burst, "A", "A", 5, 5, 0, false}));
    EXPECT_EQ(findings[1].kind, Kind::burst);
    EXPECT_EQ(findings[1].to, "B");
}

TEST(EchoWatchBurst, ManyReportedKeysKeepTheirQuietPeriod) {
    EchoWatch watch;
    auto burst = [&](int i, double start) {
        // Each i below 2100 gives its own pair of note and velocity. Velocities run from 1 to 17;
        // a 0 would turn the note into a note-off, whose key has no velocity, and different keys
        // would merge.
        const MidiBytes note = {0x90, static_cast<std::uint8_t>(i % 128),
                                static_cast<std::uint8_t>(1 + i / 128)};
        std::size_t found = 0;
        for (int k = 0; k < 5; ++k) found += watch.feed("Pads", note, start + k * 0.005).size();
        return found;
    };
    std::size_t reported = 0;
    for (int i = 0; i < 2100; ++i) reported += burst(i, t0 + i * 0.1);
    EXPECT_EQ(reported, 2100u);
    // Key 0 was reported first, and 2099 more reports must not push it out of memory: it is still
    // silent after 300 seconds and reported again at 700. Key 2099 was reported at 209.9, so 500
    // is still within its quiet period.
    EXPECT_EQ(burst(0, t0 + 300), 0u);
    EXPECT_EQ(burst(2099, t0 + 500), 0u);
    EXPECT_EQ(burst(0, t0 + 700), 1u);
}
