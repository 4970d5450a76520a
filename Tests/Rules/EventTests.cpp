/*
 * Checks what makes an event identifiable and how log text becomes an instant and back. An event's
 * time is rounded to the millisecond when it is built, and that time, the source tag, the kind and
 * the fields form its repeat key. Numbering counts events with the same key, starting at 0, and a
 * carry passed from call to call lets the count run on over batches. The time tests then tie
 * wall-clock text to seconds since the epoch, with the zone taken either from a name or from TZ.
 */
#include <gtest/gtest.h>

#include "Event.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;

// The negative half separates this rule from rounding up: -0.0005 becomes -0.001, where rounding
// up would give 0.
TEST(Event, RoundsToMillisecondHalvesAwayFromZero) {
    struct Case {
        double in, out;
    } cases[] = {{1700000000.1234, 1700000000.123},
                 {1700000000.0005, 1700000000.001},
                 {-0.0005, -0.001},
                 {0.0004, 0.0},
                 {12.5, 12.5}};
    for (auto c : cases) {
        // The comparison is exact, so the constructor and Event::ms must both yield the very
        // double that the literal denotes.
        EXPECT_EQ(Event(c.in, Source::hubTrail, "K").time, c.out) << c.in;
        EXPECT_EQ(Event::ms(c.in), c.out) << c.in;
    }
}

TEST(Event, SourceTags) {
    EXPECT_EQ(sourceFromTag("hubtrail"), Source::hubTrail);
    EXPECT_EQ(sourceFromTag("controlcore"), Source::controlCore);
    EXPECT_EQ(sourceFromTag("roomtrace"), Source::roomTrace);
    EXPECT_EQ(sourceFromTag("recorder"), Source::recorder);
    // The lookup takes whole tags only: another case, a trailing space or an empty text gives no
    // source.
    EXPECT_EQ(sourceFromTag("Hubtrail"), std::nullopt);
    EXPECT_EQ(sourceFromTag("roomtrace "), std::nullopt);
    EXPECT_EQ(sourceFromTag(""), std::nullopt);
    EXPECT_EQ(sourceTag(Source::recorder), "recorder");
}

TEST(Event, SubjectIsFirstFieldOrEmpty) {
    EXPECT_EQ(Event(1, Source::hubTrail, "STOP").subject(), "");
    EXPECT_EQ(Event(1, Source::hubTrail, "LEAVE", {"Keys", "x"}).subject(), "Keys");
}

TEST(Event, RepeatKeyText) {
    EXPECT_EQ(Event::repeatKey(Event(1700000000.123, Source::hubTrail, "A", {"x", "y"})),
              "1700000000.123|hubtrail|A\tx\ty");
    EXPECT_EQ(Event::repeatKey(Event(1700000000.5, Source::recorder, "B")), "1700000000.5|recorder|B");
    // A whole second keeps its ".0", and the single empty field still leaves its TAB, which sets
    // this event apart from a CC without fields.
    EXPECT_EQ(Event::repeatKey(Event(1700000000, Source::controlCore, "CC", {""})),
              "1700000000.0|controlcore|CC\t");
    // A backslash is doubled and a TAB inside a field turns into a backslash and a "t", so a raw
    // TAB in the key can only be a separator.
    EXPECT_EQ(Event::repeatKey(Event(1, Source::recorder, "K\\", {"a\tb", "\\t"})), "1.0|recorder|K\\\\\ta\\tb\t\\\\t");
}

// Events share a key, and so a count, exactly when they are identical: fields joined by TAB or a kind
// and fields joined by "|" no longer make two events one.
TEST(Event, RepeatKeyTellsEveryTwoEventsApart) {
    const std::vector<std::pair<Event, Event>> pairs = {
        {Event(1, Source::hubTrail, "STOP"), Event(1, Source::hubTrail, "STOP", {""})},
        {Event(1, Source::hubTrail, "A|B", {"x"}), Event(1, Source::hubTrail, "A", {"B|x"})},
        {Event(1, Source::hubTrail, "A", {"a\tb"}), Event(1, Source::hubTrail, "A", {"a", "b"})},
        {Event(1, Source::hubTrail, "A", {"", ""}), Event(1, Source::hubTrail, "A", {""})},
        {Event(1, Source::hubTrail, "A\tx"), Event(1, Source::hubTrail, "A", {"x"})},
        {Event(1, Source::hubTrail, "A", {"\\t"}), Event(1, Source::hubTrail, "A", {"\t"})},
        {Event(1, Source::hubTrail, "A", {"x\\"}), Event(1, Source::hubTrail, "A", {"x", ""})},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(Event::repeatKey(a), Event::repeatKey(b)) << Event::repeatKey(a);
        // Interleaved, a and b each count 0, 1; a shared key would number the four events 0, 1, 2,
        // 3.
        EXPECT_EQ(Event::numberRepeats({a, b, a, b}),
                  (std::vector<Event>{a, b, Event(a.time, a.source, a.kind, a.fields, 1),
                                      Event(b.time, b.source, b.kind, b.fields, 1)}))
            << Event::repeatKey(a);
    }
}

namespace {
std::vector<std::int64_t> seqs(const std::vector<Event>& events) {
    std::vector<std::int64_t> out;
    for (auto& e : events) out.push_back(e.seq);
    return out;
}
}  // namespace

TEST(Event, NumberRepeatsCountsAcrossCallsWithCarry) {
    Event e(100.0, Source::hubTrail, "JOIN", {"Keys"}, 7);  // incoming seq is ignored
    std::vector<Event> three{e, e, e};
    RepeatCarry carry;
    // The call also updates the carry, which now stands at three for this key, so the next batch
    // goes on at 3.
    EXPECT_EQ(seqs(Event::numberRepeats(three, carry)), (std::vector<std::int64_t>{0, 1, 2}));
    // Newest event of the next batch exactly 10 s later: the key stays.
    auto later = three;
    later.push_back(Event(110.0, Source::hubTrail, "X"));
    EXPECT_EQ(seqs(Event::numberRepeats(later, carry)), (std::vector<std::int64_t>{3, 4, 5, 0}));
    // 10.001 s later: pruned, so numbering starts over afterwards.
    Event far(110.001, Source::hubTrail, "Y");
    // The result is dropped because the call matters for its effect on the carry: age is measured
    // from the newest event of the batch, here 110.001 - 100.
    Event::numberRepeats({far}, carry);
    EXPECT_EQ(carry.count(Event::repeatKey(e)), 0u);
    EXPECT_EQ(seqs(Event::numberRepeats(three, carry)), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(Event, NumberRepeatsFreshCarryIsRepeatable) {
    // Equal events need not be neighbours or in time order: the two at time 3 get 0 and 1 although
    // others stand between them.
    std::vector<Event> events{Event(5, Source::hubTrail, "A"), Event(3, Source::hubTrail, "A"),
                              Event(5, Source::hubTrail, "A"), Event(5, Source::hubTrail, "A", {"f"}),
                              Event(3, Source::hubTrail, "A")};
    auto first = Event::numberRepeats(events);
    EXPECT_EQ(seqs(first), (std::vector<std::int64_t>{0, 0, 1, 0, 1}));
    // Without a carry argument each call counts from nothing, so the same input gives the same
    // numbers.
    EXPECT_EQ(Event::numberRepeats(events), first);
    // The sorted fast path gives the same numbers as the carry walk.
    std::vector<Event> sorted{Event(1, Source::hubTrail, "A"), Event(1, Source::hubTrail, "B"),
                              Event(1, Source::hubTrail, "A"), Event(2, Source::hubTrail, "A")};
    RepeatCarry carry;
    EXPECT_EQ(Event::numberRepeats(sorted), Event::numberRepeats(sorted, carry));
}

TEST(Event, NumberRepeatsEdgeCarries) {
    // The time part of this key is no number, yet the entry must not outlive the next batch that
    // holds an event.
    RepeatCarry carry{{"garbage|hubtrail|A", 4}};
    Event::numberRepeats({}, carry);
    EXPECT_EQ(carry.size(), 1u);  // empty input leaves the carry alone
    Event::numberRepeats({Event(11, Source::hubTrail, "A")}, carry);
    EXPECT_EQ(carry.count("garbage|hubtrail|A"), 0u);
    // Fields that join to the same text are different events, each with its own count.
    auto numbered = Event::numberRepeats(
        {Event(1, Source::hubTrail, "A", {"a\tb"}), Event(1, Source::hubTrail, "A", {"a", "b"})});
    EXPECT_EQ(seqs(numbered), (std::vector<std::int64_t>{0, 0}));
}

TEST(LogTime, ParsesAndFormats) {
    // TZ has to be set before the LogTime below is built, as that one names no zone.
    ScopedEnv tz("TZ", "Europe/Berlin");
    LogTime time;
    auto base = time.parse("2025-03-14 21:07:05");
    ASSERT_TRUE(base);
    // Berlin is one hour ahead of UTC on this date, so the instant is 20:07:05 UTC.
    EXPECT_EQ(*base, 1741982825.0);
    // An offset is the fraction expected on top of base, and nullopt means the parse must fail.
    // Date and time are strict about digits and separators, but what follows the seconds is
    // lenient: a fraction counts only if its dot comes directly after them, so ",250" and "x.5"
    // add nothing.
    struct Case {
        const char* text;
        std::optional<double> offset;
    } cases[] = {
        {"2025-03-14 21:07:05.2", 0.2},        {"2025-03-14 21:07:05.200", 0.2},
        {"2025-03-14 21:07:05.", 0.0},         {"2025-03-14 21:07:05,250", 0.0},
        {"2025-03-14 21:07:05x.5", 0.0},       {"2025-03-14 21:07:05.25 ab", 0.25},
        {"2025-3-14 21:07:05", std::nullopt},  {"2025/03/14 21:07:05", std::nullopt},
        {"2025-03-14T21:07:05", std::nullopt}, {"2025-03-14 21:07", std::nullopt},
        {"2025-03-14 21:07:0a", std::nullopt}, {"+025-03-14 21:07:05", std::nullopt},
    };
    for (auto& c : cases) {
        auto got = time.parse(c.text);
        if (!c.offset) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_NEAR(*got, *base + *c.offset, 1e-6) << c.text;
        }
    }
    // Days and months out of range roll over instead of failing: February 2025 has 28 days, so the
    // 30th is 2 March, month 13 is the next January and day 0 is the last day of the month before.
    EXPECT_EQ(time.format(*time.parse("2025-02-30 12:00:00")), "2025-03-02 12:00:00.000");
    EXPECT_EQ(time.format(*time.parse("2025-13-01 00:00:00")), "2026-01-01 00:00:00.000");
    EXPECT_EQ(time.format(*time.parse("2025-03-00 00:00:00")), "2025-02-28 00:00:00.000");
    EXPECT_EQ(time.format(Event::ms(*time.parse("2025-03-14 21:07:05.250"))), "2025-03-14 21:07:05.250");
    // Formatting cuts off below the millisecond; rounding .9996 would carry into second 06.
    EXPECT_EQ(time.format(1741982825.9996), "2025-03-14 21:07:05.999");
    EXPECT_EQ(time.format(*base), "2025-03-14 21:07:05.000");
}

TEST(LogTime, ZonesAndDaylightSaving) {
    auto berlin = LogTime::named("Europe/Berlin");
    auto utc = LogTime::named("UTC");
    EXPECT_EQ(*utc.parse("2025-03-14 21:07:05") - *berlin.parse("2025-03-14 21:07:05"), 3600.0);
    // 02:30 on 30 March 2025 does not exist in Berlin: it is moved forward by the hour of the gap.
    EXPECT_EQ(berlin.format(*berlin.parse("2025-03-30 02:30:00")), "2025-03-30 03:30:00.000");
    // 02:30 on 26 October 2025 exists twice: the earlier instant (still summer time) is taken.
    EXPECT_EQ(*berlin.parse("2025-10-26 02:30:00"), *utc.parse("2025-10-26 00:30:00"));
    // Day arithmetic keeps the wall clock across a change.
    double noon = *berlin.parse("2025-03-30 12:00:00");
    // Only 23 hours lie between these two noons, so taking off 86400 seconds would land on 11:00.
    EXPECT_EQ(berlin.format(berlin.addingDays(noon, -1)), "2025-03-29 12:00:00.000");
    EXPECT_EQ(berlin.format(berlin.startOfDay(noon)), "2025-03-30 00:00:00.000");
    // The named zones keep to their own rules under the new TZ; only the unnamed LogTime below
    // follows it, five hours behind UTC in January.
    ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(LogTime().format(*utc.parse("2025-01-01 12:00:00")), "2025-01-01 07:00:00.000");
}
