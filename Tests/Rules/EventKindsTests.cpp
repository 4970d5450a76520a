#include <gtest/gtest.h>

#include <set>

#include "Event.hpp"
#include "EventKinds.hpp"
#include "Importers.hpp"
#include "LogLine.hpp"
#include "Parity.hpp"

using namespace roomtrace;

TEST(EventKinds, NamesAreDistinctAndKeysLieWithinTheFields) {
    std::set<std::string_view> names;
    for (const auto& kind : eventKinds) {
        EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
        EXPECT_NE(kind.writers, 0) << kind.name;
        // A key position past the fields would compare an empty text and pair any two events.
        for (std::size_t position : kind.keyPositions()) EXPECT_LT(position, kind.fieldCount()) << kind.name;
        if (kind.parity != ParityCompare::none) {
            EXPECT_EQ(kind.writers & detail::both, detail::both)
                << kind.name << ": only one recorder writes it";
        }
    }
    EXPECT_EQ(findEventKind("NOT_A_KIND"), nullptr);
}

// The timeline tells kinds apart by the tags alone: a tag given twice, or to a routine kind the panel never
// reads, would show lines of the wrong kind or none.
TEST(EventKinds, EachTimelineTagNamesOneKindThePanelReads) {
    std::set<TimelineTag> tags;
    for (const auto& kind : eventKinds) {
        if (kind.timeline == TimelineTag::none) continue;
        EXPECT_TRUE(tags.insert(kind.timeline).second) << kind.name;
        EXPECT_FALSE(kind.routine) << kind.name;
    }
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(TimelineTag::echoTestDone));
}

// Every kind, written as the agent writes a line, reads back as the same kind and fields.
TEST(EventKinds, EveryKindReadsBackAsWritten) {
    const LogTime utc = LogTime::named("UTC");
    const std::string stamp = LogLine::timeText({2026, 12, 17, 9, 5, 3}, 250);
    for (const auto& kind : eventKinds) {
        std::vector<std::string> parts{std::string(kind.name)};
        for (std::size_t i = 0; i < kind.fieldCount(); ++i) parts.push_back(std::string(kind.fields[i]));
        auto events = HubtrailLog::parse(LogLine::line(stamp, parts), utc, false);
        ASSERT_EQ(events.size(), 1u) << kind.name;
        const Event* event = &events.front();
        EXPECT_EQ(event->kind, kind.name);
        EXPECT_EQ(event->fields, std::vector<std::string>(parts.begin() + 1, parts.end())) << kind.name;
        EXPECT_EQ(utc.format(event->time), stamp);
    }
}

TEST(EventKinds, ParityComparesTheKindsTheTableMarks) {
    std::vector<std::string_view> compared;
    for (const auto& stage : Parity::stageA()) compared.push_back(stage.kind);
    EXPECT_EQ(compared, (std::vector<std::string_view>{"AUDIO_OVERLOAD", "JOIN", "LEAVE", "NOSLEEP",
                                                       "PROC_END", "PROC_START", "SLEEP", "WAKE"}));
    EXPECT_EQ(Parity::stageA()[1].keyPositions, (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(Parity::stageA()[4].keyPositions, (std::vector<std::size_t>{0, 1}));
    EXPECT_FALSE(Parity::stageA()[0].paired);
}
