// The overload watch against a real PipeWire and WirePlumber: what the source reports, how it follows
// the server going away, stopping and coming back, and the agent's and the in-process recorder's
// AUDIO_OVERLOAD summaries that the Audio card and the parity report read.
#define QT_NO_EMIT
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QThread>
#include <chrono>

#include "Event.hpp"
#include "EventStore.hpp"
#include "FileRead.hpp"
#include "Importers.hpp"
#include "Platform/PipeWireStudio.hpp"
#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Recorder.hpp"
#include "Parity.hpp"
#include "Quaylamp.hpp"
#include "Support/QtLoop.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace {
namespace pipeWireOverloadTests {
namespace {

using namespace pwtest;

// What an overload source said, and whether every call came on the main thread.
struct Seen {
    std::vector<OverloadReport> reports;
    std::vector<OverloadSourceState> states;
    bool offMainThread = false;

    OverloadSource::Handlers handlers() {
        auto onMain = [this] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
        };
        return {[this, onMain](const std::vector<OverloadReport>& batch) {
                    onMain();
                    reports.insert(reports.end(), batch.begin(), batch.end());
                },
                [this, onMain](const OverloadSourceState& state) {
                    onMain();
                    states.push_back(state);
                }};
    }
    int total(const std::string& cause) const {
        int n = 0;
        for (const auto& r : reports)
            if (r.cause == cause) n += r.count;
        return n;
    }
    int lateBy(const std::string& program) const {
        int n = 0;
        for (const auto& r : reports)
            if (r.cause == "late" && r.program == program) n += r.count;
        return n;
    }
    bool watching() const { return !states.empty() && states.back().watching; }
    bool failed() const { return !states.empty() && !states.back().watching; }
};

TEST(PipeWireOverloads, ASlowClientIsLateOnItsDeviceAndAQuickOneIsNot) {
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    LinuxAudioSystem audio(&qtLoop, studio.socket());
    Seen seen;
    EXPECT_TRUE(audio.watch(seen.handlers()).watching);

    {
        SlowClient quick(studio.socket(), "studio-a", std::chrono::microseconds(0));
        runEvents(std::chrono::seconds(2));
    }
    // About a hundred cycles. A watch that misreads the profiler calls most of them late; a busy machine
    // (the sanitizer run on two cores) really makes some of them late, a tenth of them seen so far.
    EXPECT_LE(seen.total("late") + seen.total("xrun"), 30);
    seen.reports.clear();

    // A second watch of the same connection gets every report as well.
    Seen also;
    audio.watch(also.handlers());
    SlowClient slow(studio.socket(), "studio-a");
    ASSERT_TRUE(
        waitWithEvents([&] { return seen.lateBy("Slow Synth") >= 3 && also.lateBy("Slow Synth") >= 3; }));
    for (const auto& report : seen.reports) {
        EXPECT_EQ(report.device, "Studio Out A") << report.cause;
        // A late cycle without a program is the driver itself finishing late, as it may on a busy machine.
        if (report.cause == "late" && report.program) {
            EXPECT_EQ(report.program, "Slow Synth");
        }
        EXPECT_GE(report.count, 1);
    }
    EXPECT_TRUE(seen.states.empty());
    EXPECT_FALSE(seen.offMainThread);
}

TEST(PipeWireOverloads, NoServerIsSaidAtOnceAndTheWatchComesWhenItStarts) {
    QtApp app;
    Studio studio;
    studio.stopServer();
    LinuxAudioSystem audio(&qtLoop, studio.socket());
    Seen seen;
    auto state = audio.watch(seen.handlers());
    EXPECT_FALSE(state.watching);
    EXPECT_TRUE(state.description.starts_with("PipeWire not reachable (")) << state.description;

    studio.startServer();
    EXPECT_TRUE(waitWithEvents([&] { return seen.watching(); })) << "the watch comes when the server starts";
    EXPECT_EQ(seen.states.back().description, "PipeWire answers again; watching");
}

TEST(PipeWireOverloads, TheWatchComesBackWithARestartedServer) {
    QtApp app;
    Studio studio;
    LinuxAudioSystem audio(&qtLoop, studio.socket());
    Seen seen;
    ASSERT_TRUE(audio.watch(seen.handlers()).watching);

    studio.stopServer(SIGKILL);
    ASSERT_TRUE(waitWithEvents([&] { return seen.failed(); }));
    EXPECT_EQ(seen.states.back().description, "PipeWire went away; watching again once it answers");

    studio.startServer();
    studio.addSink("studio-b", "Studio Out B");
    ASSERT_TRUE(waitWithEvents([&] { return seen.watching(); }));
    SlowClient slow(studio.socket(), "studio-b");
    EXPECT_TRUE(waitWithEvents([&] {
        for (const auto& r : seen.reports)
            if (r.device == "Studio Out B") return true;
        return false;
    })) << "overloads are seen again after the restart";
    EXPECT_EQ(seen.states.size(), 2u);
    EXPECT_FALSE(seen.offMainThread);
}

TEST(PipeWireOverloads, AStoppedServerIsNotAnsweringUntilItContinues) {
    QtApp app;
    Studio studio;
    LinuxAudioSystem audio(&qtLoop, studio.socket(), 0.3);
    Seen seen;
    ASSERT_TRUE(audio.watch(seen.handlers()).watching);

    studio.signalServer(SIGSTOP);
    ASSERT_TRUE(waitWithEvents([&] { return seen.failed(); }));
    EXPECT_EQ(seen.states.back().description, "PipeWire not answering; watching again once it answers");
    studio.signalServer(SIGCONT);
    EXPECT_TRUE(waitWithEvents([&] { return seen.watching(); }));
    EXPECT_EQ(seen.states.size(), 2u);
}

TEST(PipeWireOverloads, AFloodOfOverrunsIsCountedWholeInFewDeliveries) {
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    // Two watches of their own: each must count every overload the server reports, neither more nor less.
    LinuxAudioSystem first(&qtLoop, studio.socket()), second(&qtLoop, studio.socket());
    Seen a, b;
    int deliveries = 0;
    auto counting = a.handlers();
    auto reports = counting.reports;
    counting.reports = [&](const std::vector<OverloadReport>& batch) {
        ++deliveries;
        reports(batch);
    };
    ASSERT_TRUE(first.watch(counting).watching);
    ASSERT_TRUE(second.watch(b.handlers()).watching);
    auto total = [](const Seen& seen) { return seen.total("late") + seen.total("xrun"); };
    {
        // A cycle of 1 ms, each taking 2 ms of the client: about a thousand overruns a second.
        SlowClient flood(studio.socket(), "studio-a", std::chrono::microseconds(2000), "48/48000");
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        runEvents(std::chrono::seconds(5));
        ::getrusage(RUSAGE_SELF, &after);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        RecordProperty("cpu_seconds_two_watches_5s",
                       std::to_string(seconds(after.ru_utime) + seconds(after.ru_stime) -
                                      seconds(before.ru_utime) - seconds(before.ru_stime)));
    }
    // The profiler sends what it collected once a second, and each watch reads it on a thread of its own,
    // which on a busy machine may still be reading when the other is done: the counts are compared once
    // both have come to the same number and a second and a half brings no more.
    auto told = [&](const Seen& seen) {
        std::string text = "late " + std::to_string(seen.total("late")) + ", xrun " +
                           std::to_string(seen.total("xrun")) + ", states:";
        for (const auto& state : seen.states) text += " [" + state.description + "]";
        return text;
    };
    int settled = -1;
    EXPECT_TRUE(waitWithEvents(
        [&] {
            int now = total(a);
            bool same = now == total(b) && now == settled;
            settled = now;
            if (!same) runEvents(std::chrono::milliseconds(1500));
            return same;
        },
        std::chrono::seconds(60)))
        << "both watches counted the same overloads; first: " << told(a) << "; second: " << told(b);
    EXPECT_GE(total(a), 2000) << "the flood overran";
    EXPECT_LE(deliveries, total(a) / 10) << "overloads reach the watch in few deliveries, never one each";
    EXPECT_FALSE(a.offMainThread);
}

// ---- The agent and the in-process recorder on the same server ----

std::vector<Event> ofKind(const std::vector<Event>& events, const std::string& kind) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::int64_t overloadTotal(const std::vector<Event>& events) {
    std::int64_t total = 0;
    for (const auto& e : ofKind(events, "AUDIO_OVERLOAD")) total += std::stoll(e.fields.at(0));
    return total;
}

TEST(PipeWireOverloads, AgentAndRecorderSummariesReachTheAudioCardAndParity) {
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");

    // The agent, on the private server and bus; no MIDI, and no system bus for power events.
    fs::path logDir = studio.folder() / "logs";
    Env env = studio.env();
    env["HUBTRAIL_DIR"] = logDir.string();
    env["HUBTRAIL_NO_MIDI"] = "";
    env["HUBTRAIL_CC"] = (studio.folder() / "no-controlcore.log").string();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (studio.folder() / "no-system-bus").string();
    env.erase("ROOMTRACE_SIM");
    Daemon agent({test::bundleProgram("stagewarden-recorder")}, env, studio.folder() / "agent.err");
    auto agentLog = [&] { return readWholeFile((logDir / "hubtrail.log").string()).value_or(""); };
    ASSERT_TRUE(waitWithEvents([&] { return agentLog().find("\tSTART\t") != std::string::npos; }));

    // The in-process recorder, with its summaries every 10 s as in the application.
    std::vector<Event> recorded;
    auto source = std::make_shared<LinuxAudioSystem>(&qtLoop, studio.socket());
    Recorder recorder(
        [&](std::vector<Event> batch) { recorded.insert(recorded.end(), batch.begin(), batch.end()); },
        RecorderPlatform{nullptr, nullptr, nullptr, std::shared_ptr<OverloadSource>(source),
                         systemAudioDaemon, &qtLoop});
    recorder.start(true);
    const double from =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    SlowClient slow(studio.socket(), "studio-a");
    LogTime local;
    auto agentEvents = [&] { return HubtrailLog::parse(agentLog(), local, true); };
    ASSERT_TRUE(
        waitWithEvents([&] { return overloadTotal(agentEvents()) > 0 && overloadTotal(recorded) > 0; },
                       std::chrono::seconds(25)))
        << agentLog();
    recorder.stop();
    agent.stop();

    auto logged = agentEvents();
    EXPECT_TRUE(ofKind(logged, "OVERLOAD_WATCH").empty()) << agentLog();
    EXPECT_TRUE(ofKind(recorded, "OVERLOAD_WATCH").empty());
    for (const auto* events : {&logged, &recorded})
        for (const auto& e : ofKind(*events, "AUDIO_OVERLOAD")) {
            ASSERT_EQ(e.fields.size(), 3u);
            EXPECT_NE(e.fields[1].find("Slow Synth late"), std::string::npos) << e.fields[1];
            EXPECT_EQ(e.fields[2], "Studio Out A");
        }

    // The store the application reads: the agent's log imported, the recorder's events inserted.
    EventStore store((studio.folder() / "events.sqlite").string());
    store.insert(logged);
    store.insert(recorded);
    const double to = from + 3600;
    auto stored = store.events(from - 60, to);
    std::vector<Event> agentOnly;
    for (const auto& e : stored)
        if (e.source == Source::hubTrail) agentOnly.push_back(e);
    Quaylamp::Live live{to - 3000, true, std::nullopt, false, std::nullopt, "", false};
    auto cards = Quaylamp::evaluate(live, agentOnly, {}).cards;
    auto audioCard =
        std::find_if(cards.begin(), cards.end(), [](const Card& c) { return c.title == "Audio"; });
    ASSERT_NE(audioCard, cards.end());
    EXPECT_EQ(audioCard->level, Card::Level::bad);
    EXPECT_NE(audioCard->headline.find(" in 10 min"), std::string::npos) << audioCard->headline;
    EXPECT_NE(audioCard->detail.find(" on Studio Out A."), std::string::npos) << audioCard->detail;

    auto parity = Parity::compare(stored, from - 60, to, 60, local);
    EXPECT_GT(parity.overloadTotals.first, 0);
    EXPECT_GT(parity.overloadTotals.second, 0);
}

}  // namespace
}  // namespace pipeWireOverloadTests
}  // namespace roomtrace
