#include <gtest/gtest.h>

#include "Replay.hpp"
#include "Support/Events.hpp"

namespace replayTests {

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;

namespace {
constexpr double at = 1'700'000'000;
}  // namespace

TEST(Replay, LogicStarted) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        std::optional<double> started;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"running then started",
         {event({.time = at - 50, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          event({.time = at - 20, .kind = "PROC_START", .fields = {"Logic Pro"}})},
         at - 20},
        {"started then running",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 20, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}})},
         at - 50},
        {"end exactly at the moment",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         std::nullopt},
        {"start just after the moment",
         {event({.time = at + 0.001, .kind = "PROC_START", .fields = {"Logic Pro"}})},
         std::nullopt},
        {"end then running again",
         {event({.time = at - 90, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 60, .kind = "PROC_END", .fields = {"Logic Pro"}}),
          event({.time = at - 30, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}})},
         at - 30},
        {"other labels",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro X"}}),
          event({.time = at - 40, .kind = "PROC_START", .fields = {"logic pro"}}),
          Event(at - 30, Source::hubTrail, "PROC_START")},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::logicStarted(at, c.watch), c.started) << c.name;
}

TEST(Replay, CS12OnUSB) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        bool onUSB;
    } cases[] = {
        {"no evidence", {}, true},
        {"left", {event({.time = at - 9, .kind = "LEAVE", .fields = {"Nektar Panorama CS12"}})}, false},
        {"left and came back",
         {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama CS12"}}),
          event({.time = at - 5, .kind = "JOIN", .fields = {"Panorama CS12"}})},
         true},
        {"present after leave",
         {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama CS12"}}),
          event({.time = at - 5, .kind = "PRESENT", .fields = {"Panorama CS12 v2"}})},
         true},
        {"other device left", {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama"}})}, true},
        {"leave after the moment",
         {event({.time = at + 1, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         true},
        {"leave at the moment", {event({.time = at, .kind = "LEAVE", .fields = {"Panorama CS12"}})}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::cs12OnUSB(at, c.watch), c.onUSB) << c.name;
}

TEST(Replay, CardOfAPastMoment) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        Card::Level level;
        const char* headline;
    } cases[] = {
        {"no events", {}, Card::Level::idle, "Waiting for Logic"},
        {"linked at the moment, dropped later",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 590, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = at + 10, .kind = "CC_UNREGISTER"}),
          event({.time = at + 20, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         Card::Level::ok,
         "Connected to Logic"},
        {"unplugged at the moment",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 5, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         Card::Level::bad,
         "Not on USB"},
        {"link older than a day is dropped",
         {event({.time = at - 86'400, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 86'400.5, .kind = "CC_REGISTER"})},
         Card::Level::warn,
         "Not connected to Logic"},
        {"link a day old still counts",
         {event({.time = at - 86'400, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 86'400, .kind = "CC_REGISTER"})},
         Card::Level::ok,
         "Connected to Logic"},
        {"only ControlCore and agent sources count",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          Event(at - 500, Source::recorder, "CC_REGISTER", {"m"})},
         Card::Level::warn,
         "Not connected to Logic"},
    };
    for (const auto& c : cases) {
        Card card = Replay::cs12Card(at, c.events);
        EXPECT_EQ(card.level, c.level) << c.name;
        EXPECT_EQ(card.headline, c.headline) << c.name;
    }
    Card linked = Replay::cs12Card(at, cases[1].events);
    EXPECT_EQ(linked.detail, "Connected 9 min ago. No reset since Logic started.");
}

}  // namespace replayTests
