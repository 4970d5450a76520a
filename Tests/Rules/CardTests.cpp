/*
 * Pins down how a card words ages, counts bursts of dates, recognises a storm and turns its level
 * into text and back. Most tests walk a table of inputs and expected results, so another limit or
 * odd input is added as one more row. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Card.hpp"

using namespace roomtrace;

TEST(Card, AgoForms) {
    struct Case {
        double secondsBefore;
        const char* text;
    } cases[] = {{0.4, "0 s ago"},       {59.9, "59 s ago"},       {59, "59 s ago"},        {60, "1 min ago"},
                 {3599, "59 min ago"},   {3600, "1 h 0 min ago"},  {7500, "2 h 5 min ago"}, {-5, "-5 s ago"},
                 {-7200, "-7200 s ago"}, {90061, "25 h 1 min ago"}};
    const double now = 1'700'000'000;
    for (auto c : cases) EXPECT_EQ(ago(now, now - c.secondsBefore), c.text) << c.secondsBefore;
    EXPECT_EQ(ago(now, std::nullopt), "never");
}

TEST(Card, AgoSurvivesAbsurdTimes) {
    // Ages are held within 9e18 seconds either way, inside the range of a signed 64-bit integer:
    // 9e18 / 3600 gives the 2.5e15 hours here. A NaN age reads as zero.
    EXPECT_EQ(ago(0, -1e300), "2500000000000000 h 0 min ago");
    EXPECT_EQ(ago(0, 1e300), "-9000000000000000000 s ago");
    EXPECT_EQ(ago(0, std::numeric_limits<double>::quiet_NaN()), "0 s ago");
}

// Dates are taken in time order and each is measured against the one before it: 9, 0, 5, 1 becomes
// 0, 1, 5, 9 with gaps of 1, 4 and 4, hence three bursts.
TEST(Card, Bursts) {
    struct Case {
        std::vector<double> dates;
        double gap;
        int count;
    } cases[] = {{{}, 3, 0},
                 {{7}, 3, 1},
                 {{0, 1, 2, 5}, 3, 1},
                 {{0, 3.001}, 3, 2},
                 {{9, 0, 5, 1}, 3, 3},
                 {{0, 3, 6, 9, 12}, 3, 1},
                 {{0, std::nan(""), 10}, 3, 2}};
    for (const auto& c : cases) EXPECT_EQ(bursts(c.dates, c.gap), c.count) << c.dates.size();
}

TEST(Card, Storm) {
    struct Case {
        std::vector<double> dates;
        bool storm;
    } cases[] = {{{}, false},
                 {{0, 10, 39.9}, false},
                 {{0, 10, 40}, true},
                 {{40, 0, 10}, true},
                 {{0, 1, 2, 20, 21, 40}, true},
                 {{0, 1000}, false},
                 {{0, 2, 4, 6, 8, 100}, false}};
    // 0, 2, 4, 6, 8, 100 makes two bursts, so six dates over 100 s are still no storm.
    for (const auto& c : cases) EXPECT_EQ(storm(c.dates, 3, 40), c.storm) << c.dates.size();
}

TEST(Card, TextFormAndEquality) {
    Card card{"CS12", Card::Level::bad, "Not on USB", "Unplug it."};
    EXPECT_EQ(card.description(), "CS12 bad | Not on USB | Unplug it.");
    EXPECT_EQ((Card{"Logic", Card::Level::idle, "", ""}).description(), "Logic idle |  | ");
    Card other = card;
    other.detail = "Unplug it";
    EXPECT_NE(card, other);
    EXPECT_EQ(card, (Card{"CS12", Card::Level::bad, "Not on USB", "Unplug it."}));
}

TEST(Card, LevelTexts) {
    for (auto level : {Card::Level::ok, Card::Level::warn, Card::Level::bad, Card::Level::idle})
        EXPECT_EQ(Card::levelFromText(Card::levelText(level)), level);
    EXPECT_EQ(Card::levelText(Card::Level::idle), "idle");
    for (const char* text : {"OK", "ok ", "", "good", "Idle"})
        EXPECT_EQ(Card::levelFromText(text), std::nullopt);
}
