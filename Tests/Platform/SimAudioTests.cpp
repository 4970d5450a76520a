#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Unavailable.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/sim/SimAudioSystem.hpp"
#include "SimTestLoop.hpp"
#include "Support/QtLoop.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace {
namespace {

using test::SimTestLoop;
using ::testing::ElementsAre;

std::shared_ptr<SimSession> session(const std::string& text) {
    return std::make_shared<SimSession>(SimStudio::parse(text), "test", SimSession::Clock::now(), &qtLoop);
}

// The default input's uid matches none of the three devices, and only the Fireface brings its own
// id, so the tests can see how both gaps are treated. Steps that share a time, such as the two at
// 0.06, are expected to play in the order they stand here.
const char* studioText = R"({
  "audio": {
    "devices": [
      {"uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "rate": 48000, "clockSourceId": 1,
       "clockSource": "Internal"},
      {"uid": "AppleUSBAudioEngine:RME:Fireface UCX II:1", "name": "Fireface UCX II", "id": 40, "rate": 48000},
      {"uid": "agg-1", "name": "Studio Aggregate", "aggregate": true, "main": "BuiltInSpeakerDevice",
       "members": [{"name": "MacBook Pro Speakers", "drift": false}, {"name": "Fireface UCX II", "drift": true}]}
    ],
    "defaultOutput": "AppleUSBAudioEngine:RME:Fireface UCX II:1",
    "defaultInput": "nothing by that uid"
  },
  "script": [
    {"at": 0.02, "do": "audioAdd", "device": {"uid": "usb-2", "name": "Scarlett 2i2", "rate": 44100}},
    {"at": 0.04, "do": "audioDefault", "output": "usb-2", "input": "usb-2"},
    {"at": 0.06, "do": "audioRate", "device": "usb-2", "rate": 96000},
    {"at": 0.06, "do": "audioClock", "device": "AppleUSBAudioEngine:RME:Fireface UCX II:1", "clockSourceId": 7},
    {"at": 0.08, "do": "audioAggregate", "device": "agg-1", "main": "AppleUSBAudioEngine:RME:Fireface UCX II:1"},
    {"at": 0.08, "do": "overload", "device": "AppleUSBAudioEngine:RME:Fireface UCX II:1", "count": 25},
    {"at": 0.1, "do": "audioDead", "device": "usb-2"},
    {"at": 0.1, "do": "audioRemove", "device": "usb-2"}
  ]})";

TEST(SimAudio, DevicesAndDefaultsOfTheStudioFile) {
    SimAudioSystem audio(session(studioText));
    auto ids = audio.devices();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], 40u);
    // The first and third devices have no id in the text, so theirs are made up. They must not be
    // 0, which the change notices below use for the system as a whole.
    EXPECT_NE(ids[0], 0u);
    EXPECT_NE(ids[0], ids[2]);
    auto speakers = audio.device(ids[0]);
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->name, "MacBook Pro Speakers");
    EXPECT_EQ(speakers->nominalRate, 48000);
    EXPECT_EQ(speakers->clockSourceName, "Internal");
    // An entry left out of the text reads as absent, not as false: the speakers have no
    // "aggregate".
    EXPECT_EQ(speakers->isAggregate, std::nullopt);
    EXPECT_EQ(speakers->alive, true);
    auto aggregate = audio.device(ids[2]);
    EXPECT_EQ(aggregate->isAggregate, true);
    EXPECT_EQ(aggregate->mainSubDeviceUid, "BuiltInSpeakerDevice");
    EXPECT_THAT(aggregate->members, ElementsAre(AudioSubDevice{"MacBook Pro Speakers", false},
                                                AudioSubDevice{"Fireface UCX II", true}));
    EXPECT_EQ(audio.defaultOutput(), 40u);
    EXPECT_EQ(audio.defaultInput(), std::nullopt);
    EXPECT_EQ(audio.device(12345), std::nullopt);
}

TEST(SimAudio, ScriptedChangesArriveInOrderOnTheWatchersThread) {
    SimTestLoop loop;
    auto studio = session(studioText);
    SimAudioSystem audio(studio);
    const auto mainThread = std::this_thread::get_id();
    std::vector<AudioChange> changes;
    bool otherThread = false;
    audio.watch([&](const AudioChange& change) {
        otherThread |= std::this_thread::get_id() != mainThread;
        changes.push_back(change);
    });
    // Eight steps make eleven changes: audioDefault reports two, audioRemove three, because the
    // device it takes away is both defaults, and the other six one each.
    ASSERT_TRUE(loop.runUntil([&] { return changes.size() == 11; }));
    ASSERT_EQ(audio.devices().size(), 3u);
    // New devices get ids above every id given so far.
    const AudioDeviceId scarlett = 43;
    using P = AudioProperty;
    EXPECT_THAT(changes, ElementsAre(AudioChange{0, P::deviceList}, AudioChange{0, P::defaultOutput},
                                     AudioChange{0, P::defaultInput}, AudioChange{scarlett, P::nominalRate},
                                     AudioChange{40, P::clockSource},
                                     AudioChange{audio.devices()[2], P::aggregateMain},
                                     AudioChange{40, P::processorOverload, 25},
                                     AudioChange{scarlett, P::alive}, AudioChange{0, P::deviceList},
                                     AudioChange{0, P::defaultOutput}, AudioChange{0, P::defaultInput}));
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(audio.device(40)->clockSourceId, 7u);
    // The step gives the new clock source an id but no name, so the name stays absent.
    EXPECT_EQ(audio.device(40)->clockSourceName, std::nullopt);
    EXPECT_EQ(audio.device(audio.devices()[2])->mainSubDeviceUid,
              "AppleUSBAudioEngine:RME:Fireface UCX II:1");
    EXPECT_EQ(audio.device(scarlett), std::nullopt);
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
}

TEST(SimAudio, NoServerIsAnEmptySystem) {
    UnavailableAudioSystem audio;
    EXPECT_TRUE(audio.devices().empty());
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
    audio.watch([](const AudioChange&) {});
}

}  // namespace
}  // namespace roomtrace
