/*
 * Tests a recorder from the outside: fakes for USB, power and processes feed it, and the events it
 * delivers are compared by kind, field, time and order. In the fixture tests, a test fills the
 * fakes, sets the timing and the loop, calls make() and then start(), and reads what the sink has
 * put into `batches`. Timer tests move a manual clock by hand, while tests that launch a real
 * child process run on the Qt loop and wait in real time. The last tests put an SQLite store
 * behind the events and make it refuse writes, to check what is kept, what is dropped and in which
 * order it is stored.
 */
#include "RoomtraceCore/RecorderSupport.hpp"
// (the support header comes first: it switches off Qt's `emit` keyword before Qt is included)

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <thread>

#include "EventStore.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Recorder.hpp"
#include "RecorderStore.hpp"
#include "Support/QtLoop.hpp"
#include "Support/TestEnv.hpp"

namespace recorderTests {

using namespace roomtrace;
using namespace roomtrace::test;
using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

namespace {

constexpr double t0 = 1'765'810'000;
const std::string logicPath = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";

// The id is what the tests later pass to `removed`. The default vendor and product numbers are the
// "1235:8215" in the expected fields.
UsbDeviceEntry usb(std::uint64_t id, std::optional<std::string> name, std::uint32_t location,
                   int vid = 0x1235, int pid = 0x8215) {
    UsbDeviceEntry e;
    e.id = id;
    e.productName = name;
    e.registryName = name;
    e.locationId = location;
    e.vendorId = vid;
    e.productId = pid;
    return e;
}

// Keeps the order of the events, so comparing the result checks their sequence as well as their
// number.
std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

std::vector<Event> ofKind(const std::vector<Event>& events, const std::string& kind) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// A recorder over fakes whose batches the test collects, on a loop whose clock the test moves; tests of
// the stream child run it on the real loop instead.
struct RecorderTest : ::testing::Test {
    TempDir dir;
    QtApp qt;
    ManualEventLoop manual{t0};
    // platform() reads this pointer when the recorder is made, so a test that wants the real loop
    // has to change it before make().
    EventLoop* loop = &manual;
    // The fakes are shared with the recorder, so the test can still call their handlers after the
    // recorder is gone.
    std::shared_ptr<FakeUsb> usbFake = std::make_shared<FakeUsb>();
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<FakeProcesses> procs = std::make_shared<FakeProcesses>();
    // One element per sink call; tests of flushing depend on the batch boundaries, the others
    // flatten them with all().
    std::vector<std::vector<Event>> batches;
    RecorderTiming timing;

    // Process 1 is the parent that the tests give their other processes, which are then expected
    // as "by you or the system".
    RecorderTest() {
        procs->add(1, 0, t0 - 9000, "/sbin/launchd");
        // Only what a test asks for runs fast; the others stay far away.
        timing = {3600, 3600, 3600, 3600, 3600};
    }

    RecorderPlatform platform(CommandLine stream = {"/nonexistent/stream", {}}) {
        return {usbFake, power, procs, std::move(stream), systemAudioDaemon, loop};
    }
    // The sink captures the fixture, so the recorder must not outlive it; tests keep it in a local
    // variable. `timing` is read here, so set it before the call.
    std::unique_ptr<Recorder> make(CommandLine stream = {"/nonexistent/stream", {}}) {
        return std::make_unique<Recorder>([this](std::vector<Event> b) { batches.push_back(std::move(b)); },
                                          platform(std::move(stream)), RecorderOptions{timing});
    }
    std::vector<Event> all() const {
        std::vector<Event> out;
        for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // A stream program: a shell script in the test folder.
    CommandLine script(const std::string& name, const std::string& body) {
        // The file is handed to /bin/sh as an argument, so it needs no execute permission.
        auto path = dir / name;
        writeFile(path, "#!/bin/sh\n" + body);
        return {"/bin/sh", {path.string()}};
    }
};

}  // namespace

// No clock is moved and nothing is flushed here, so start() itself has to deliver the whole first
// batch in one sink call.
TEST_F(RecorderTest, FirstBatchHoldsStartThenPresentThenRunningLogic) {
    // Listed with Keys first, yet the dock is expected first: the order of the PRESENT events does
    // not follow the listing.
    usbFake->set({usb(0x100000003, "Keys", 0x14110000), usb(0x100000002, "Studio Dock", 0x14100000)});
    procs->add(930, 1, t0 - 100, logicPath);
    auto recorder = make();
    recorder->start(false);
    recorder->start(false);  // a second start does nothing

    ASSERT_EQ(batches.size(), 1u);
    const auto& first = batches[0];
    EXPECT_EQ(kinds(first), (Fields{"START", "PRESENT", "PRESENT", "PROC_RUNNING"}));
    EXPECT_EQ(first[0].fields, (Fields{"pid " + std::to_string(::getpid()), "power-events on",
                                       "midi off (stage A)", "in Roomtrace"}));
    EXPECT_EQ(first[1].fields,
              (Fields{"Studio Dock", "0x14100000", "bus14 Studio Dock", "1235:8215", "0x100000002"}));
    // The hub name comes from the location: 0x14110000 is bus 14, port 1, then port 1 again, and
    // 0x14100000 is bus 14, port 1, so Keys hangs below Studio Dock.
    EXPECT_EQ(first[2].fields,
              (Fields{"Keys", "0x14110000", "bus14 Studio Dock", "1235:8215", "0x100000003"}));
    EXPECT_EQ(first[3].fields, (Fields{"Logic Pro", "pid 930", "by you or the system", logicPath}));
    for (const auto& e : first) {
        EXPECT_EQ(e.source, Source::recorder);
        EXPECT_EQ(e.time, t0);
    }
}

// A USB watch that fails replaces the listing: the device set here gives no PRESENT, just one
// HUBTRAIL event. A failed power watch shows up as the second field of START.
TEST_F(RecorderTest, FailedWatchesAreReported) {
    usbFake->canWatch = false;
    usbFake->set({usb(5, "Keys", 0x14110000)});
    power->ok = false;
    auto recorder = make();
    recorder->start(false);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(kinds(batches[0]), (Fields{"START", "HUBTRAIL"}));
    EXPECT_EQ(batches[0][0].fields.at(1), "power-events FAILED");
    EXPECT_EQ(batches[0][1].fields, (Fields{"FAILED"}));
}

TEST_F(RecorderTest, StopWithoutStartRecordsStop) {
    auto recorder = make();
    recorder->flush();
    EXPECT_TRUE(batches.empty());  // nothing pending: the sink is not called
    // stop() delivers its own event without a separate flush, even if the recorder was never
    // started.
    recorder->stop();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(kinds(batches[0]), (Fields{"STOP"}));
    EXPECT_TRUE(batches[0][0].fields.empty());
}

TEST_F(RecorderTest, RepeatsAreNumberedWithinOneBatchOnly) {
    auto recorder = make();
    // A tenth of a millisecond apart still counts as the same moment, so the second WAKE gets
    // number 1. The third comes after a flush and starts again at 0.
    recorder->emit("WAKE", {}, t0 + 0.0001);
    recorder->emit("WAKE", {}, t0);
    recorder->flush();
    recorder->emit("WAKE", {}, t0);
    recorder->flush();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0].seq, 0);
    EXPECT_EQ(batches[0][1].seq, 1);
    EXPECT_EQ(batches[1][0].seq, 0);
}

TEST_F(RecorderTest, UsbJoinsAndLeavesIncludingDevicesWithoutStrings) {
    usbFake->set({usb(2, "Studio Dock", 0x14100000)});
    auto recorder = make();
    recorder->start(false);
    UsbDeviceEntry bare;  // reports no strings and no numbers at all
    bare.id = 0x300000009;
    // The device without strings is passed second but expected first: its location 0 sorts before
    // 0x14110000, although its id is the larger one.
    usbFake->handlers.added({usb(3, "Keys", 0x14110000), bare});
    // The dock and Keys leave in the same call, and Keys must still be reported under "bus14
    // Studio Dock", so the hub's name has to survive its removal.
    usbFake->handlers.removed({2, 3, 0x777});
    usbFake->handlers.removed({0x300000009});
    recorder->flush();
    auto events = all();
    auto joins = ofKind(events, "JOIN"), leaves = ofKind(events, "LEAVE");
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[0].fields, (Fields{"", "0x00000000", "bus00", "0000:0000", "0x300000009"}));
    EXPECT_EQ(joins[1].fields.at(2), "bus14 Studio Dock");
    ASSERT_EQ(leaves.size(), 3u);  // the unknown id gives nothing
    EXPECT_EQ(leaves[0].subject(), "Studio Dock");
    EXPECT_EQ(leaves[1].fields.at(2), "bus14 Studio Dock");
    EXPECT_EQ(leaves[2].subject(), "");
}

// A device that arrives while the recorder starts is in its first listing and is announced again once the
// loop runs: one PRESENT, no JOIN, as the agent writes it. Once it has left, it joins again.
TEST_F(RecorderTest, DeviceListedAtStartAndAnnouncedAfterwardsDoesNotJoinAgain) {
    usbFake->set({usb(2, "Studio Dock", 0x14100000)});
    auto recorder = make();
    recorder->start(false);
    // Id 2 is known from the listing and gives nothing, so the first JOIN is Keys. The removal
    // that follows makes the recorder forget id 2, and the next announcement is a real JOIN.
    usbFake->handlers.added({usb(2, "Studio Dock", 0x14100000), usb(3, "Keys", 0x14110000)});
    usbFake->handlers.removed({2});
    usbFake->handlers.added({usb(2, "Studio Dock", 0x14100000)});
    recorder->flush();
    auto events = all();
    EXPECT_EQ(ofKind(events, "PRESENT").size(), 1u);
    auto joins = ofKind(events, "JOIN");
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[0].subject(), "Keys");
    EXPECT_EQ(joins[1].subject(), "Studio Dock");
}

TEST_F(RecorderTest, PowerMessages) {
    auto recorder = make();
    recorder->start(false);
    // Drops the batch from start(), so that the checks below see nothing but power events.
    batches.clear();
    power->handler(PowerMessage::canSleep);
    EXPECT_TRUE(batches.empty());
    power->handler(PowerMessage::willSleep);
    // The sleep reaches the sink before the handler returns, which is when the sleep is allowed.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(kinds(batches[0]), (Fields{"SLEEP"}));
    power->handler(PowerMessage::willNotSleep);
    power->handler(PowerMessage::hasPoweredOn);
    recorder->flush();
    EXPECT_EQ(kinds(all()), (Fields{"SLEEP", "NOSLEEP", "WAKE"}));
}

TEST_F(RecorderTest, HandlersOutlivingTheRecorderDoNothing) {
    auto recorder = make();
    recorder->start(false);
    recorder.reset();
    // Cleared after the reset, so events delivered while the recorder lived or was being destroyed
    // do not count.
    batches.clear();
    usbFake->handlers.added({usb(3, "Keys", 0x14110000)});
    // With a live recorder this message reaches the sink before the handler returns, so an event
    // that got through would show at once without a flush.
    power->handler(PowerMessage::willSleep);
    EXPECT_TRUE(batches.empty());
}

TEST_F(RecorderTest, TimersLookAtProcessesSampleLoadAndFlush) {
    // Back to the default intervals, which this test pins down: processes are looked at after 5 s
    // and load is sampled after 60 s.
    timing = RecorderTiming{};
    procs->ticks = CpuTicks{100, 100, 800, 0};
    procs->memory = 40;
    procs->load = 2.25;
    // The audio daemon's share is the PipeWire server's, still written "coreaudiod".
    procs->add(188, 1, t0 - 500, "/usr/bin/pipewire", {}, 3.0);
    procs->add(189, 1, t0 - 500, "/usr/bin/pipewire", {}, 4.4);
    procs->add(190, 1, t0 - 500, "/usr/bin/wireplumber", {}, 9.0);
    auto recorder = make();
    recorder->start(false);
    // The counters grow by 50, 50, 100 and 0 since start(), 200 in all, half of it in the first
    // two: "cpu 50%". Taken over the full counters it would be 300 of 1200, or 25%, so the sample
    // has to be a difference.
    procs->ticks = CpuTicks{150, 150, 900, 0};
    procs->add(700, 1, t0 + 4, "/usr/bin/xcodebuild", {"/usr/bin/xcodebuild", "-scheme", "Synth"});
    manual.advance(4.999);
    EXPECT_TRUE(ofKind(all(), "PROC_START").empty());
    manual.advance(0.001);
    ASSERT_EQ(ofKind(all(), "PROC_START").size(), 1u);
    // The event carries the time of the look that found the process, t0 + 5, not the process's own
    // start at t0 + 4.
    EXPECT_EQ(ofKind(all(), "PROC_START").front().time, t0 + 5);
    EXPECT_EQ(
        ofKind(all(), "PROC_START").front().fields,
        (Fields{"Xcode build", "pid 700", "by you or the system", "/usr/bin/xcodebuild -scheme Synth"}));
    manual.advance(54.999);
    EXPECT_TRUE(ofKind(all(), "LOAD").empty());
    manual.advance(0.001);
    auto load = ofKind(all(), "LOAD");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load.front().time, t0 + 60);
    // The two pipewire processes add up to 3.0 + 4.4 = 7.4, shown as 7%; wireplumber's 9.0 is left
    // out. The load of 2.25 is shown as 2.2.
    EXPECT_EQ(load.front().fields,
              (Fields{"cpu 50%", "mem free 40%", "load 2.2", "Logic off", "coreaudiod 7%", "cs12 link ?"}));

    // Empty listing (a failed read) and a pid listed twice.
    auto saved = procs->procs;
    // Taking the empty listing at face value would end every process here and start them again at
    // the next look, giving a PROC_END and a second PROC_START for pid 700.
    procs->procs.clear();
    manual.advance(5);
    procs->procs = saved;
    procs->procs.push_back(saved.back());
    manual.advance(5);
    recorder->stop();
    EXPECT_EQ(ofKind(all(), "PROC_START").size(), 1u);
    EXPECT_TRUE(ofKind(all(), "PROC_END").empty());
    EXPECT_EQ(all().back().kind, "STOP");
    // Stopped: no timer runs any more.
    auto count = all().size();
    manual.advance(600);
    EXPECT_EQ(all().size(), count);
    // stop() must also take its timers off the loop, not just ignore them when they fire.
    EXPECT_EQ(manual.pending(), 0u);
}

namespace {

// The text goes between single quotes into a shell printf, which turns the trailing \n into a line
// break. So the body must contain no single quote and no percent sign.
std::string overloadLine(const std::string& body) {
    return "2025-12-16 14:00:00.000 E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {\"issue_type\": "
           "overload, " +
           body + "}\\n";
}

// One event can stand for several overloads, with the count in its first field, so the counts are
// summed rather than the events.
int totalOverloads(const std::vector<Event>& events) {
    int total = 0;
    for (const auto& e : ofKind(events, "AUDIO_OVERLOAD")) total += std::stoi(e.fields.at(0));
    return total;
}

// Signal 0 delivers nothing and just checks that the process exists. Zero and negative numbers
// would address process groups, hence the guard. An ended child that has not been reaped still
// counts as alive.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(RecorderTest, OverloadStreamIsParsedWhateverTheReadsLookLike) {
    loop = &qtLoop;
    timing.overloadSummary = 0.1;
    timing.flush = 0.05;
    // Expected total of 7: two from this line written twice, one in three pieces, one with the
    // split character, one with invalid bytes, one at the end of the megabyte line and one last.
    const std::string a = overloadLine("\"cause\": late, \"input_device_uid_list\": BlackHole_UID\"");
    // Two lines in one write; one line over three writes; a character split between two writes; bytes
    // that are not UTF-8; then a megabyte without a line break, which is dropped.
    std::string body =
        "printf '" + a + a + "'\n" +
        "printf 'x coreaudiod {\"issue_type\": over'; sleep 0.2\n"
        "printf 'load, \"cause\": io\\n'; sleep 0.2\n"
        "printf 'coreaudiod {\"issue_type\": overload, \"output_device_uid_list\": Scarl\\303'; sleep 0.3\n"
        "printf '\\244tt\"}\\n'\n"
        "printf 'coreaudiod \\377\\376 {\"issue_type\": overload, \"cause\": bad\\377\"}\\n'\n"
        "head -c 1048576 /dev/zero | tr '\\000' y\n"
        "printf 'coreaudiod {\"issue_type\": overload}\\n'\n"
        "printf 'coreaudiod {\"issue_type\": overload, \"cause\": last}\\n'\n"
        "exec sleep 60\n";
    auto recorder = make(script("stream.sh", body));
    recorder->start(true);
    // The line after the dropped megabyte counts: it ends with a report of its own.
    ASSERT_TRUE(waitWithEvents([&] { return totalOverloads(all()) >= 7; })) << totalOverloads(all());
    // Runs on for a while after the seventh overload, so that a line counted twice would push the
    // total past 7.
    runEvents(300ms);
    EXPECT_EQ(totalOverloads(all()), 7);
    // How overloads are grouped into events depends on timing, so causes and devices are collected
    // over all events and searched, not compared event by event.
    std::set<std::string> causes, devices;
    for (const auto& e : ofKind(all(), "AUDIO_OVERLOAD")) {
        causes.insert(e.fields.at(1));
        devices.insert(e.fields.at(2));
    }
    std::string joinedCauses, joinedDevices;
    for (const auto& c : causes) joinedCauses += c + ";";
    for (const auto& d : devices) joinedDevices += d + ";";
    EXPECT_NE(joinedCauses.find("io"), std::string::npos) << joinedCauses;
    // The byte 0xFF is not valid UTF-8 and must arrive as the replacement character U+FFFD, with
    // the text around it intact.
    EXPECT_NE(joinedCauses.find("bad\xEF\xBF\xBD"), std::string::npos) << joinedCauses;
    EXPECT_NE(joinedCauses.find("last"), std::string::npos) << joinedCauses;
    EXPECT_NE(joinedDevices.find("Scarl\xC3\xA4tt"), std::string::npos) << joinedDevices;
    EXPECT_NE(joinedDevices.find("BlackHole"), std::string::npos) << joinedDevices;
    // The script ends in a long sleep, so the stream stays open and no end or failure may be
    // reported.
    EXPECT_TRUE(ofKind(all(), "OVERLOAD_WATCH").empty());
    recorder->stop();
    EXPECT_FALSE(recorder->streamRunning());
}

TEST_F(RecorderTest, EndedStreamRestartsAfterTheIntervalUntilStopped) {
    timing.streamRestart = 30;
    timing.flush = 1;
    // Each child ends as soon as the loop runs.
    struct EndingChild final : ChildStream {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        bool running() const override { return false; }
    };
    int starts = 0;
    // The end is posted rather than called here, because the recorder does not hold the child
    // until this function has returned. The weak pointer drops the callback if the child has been
    // destroyed by then.
    manual.children = [&](const CommandLine&, ChildStream::Handlers handlers) {
        ++starts;
        auto child = std::make_unique<EndingChild>();
        manual.post([alive = std::weak_ptr(child->alive), handlers] {
            if (alive.lock()) handlers.ended();
        });
        return child;
    };
    auto recorder = make({"stream", {}});
    recorder->start(true);
    EXPECT_EQ(starts, 1);
    manual.advance(29.999);
    EXPECT_EQ(starts, 1);
    manual.advance(0.001);
    EXPECT_EQ(starts, 2);
    manual.advance(30);
    EXPECT_EQ(starts, 3);
    // The third child ends at t0 + 60; one more second lets the flush timer deliver that message.
    manual.advance(1);
    auto watch = ofKind(all(), "OVERLOAD_WATCH");
    ASSERT_EQ(watch.size(), 3u);
    for (std::size_t i = 0; i < watch.size(); ++i) {
        EXPECT_EQ(watch[i].fields, (Fields{"log stream ended, restarting in 30 s"}));
        EXPECT_EQ(watch[i].time, t0 + 30 * static_cast<double>(i));
    }

    // Stopped while a restart is pending: nothing starts and nothing more is said.
    manual.advance(10);
    // The clock stands at t0 + 71 and the next restart is due at t0 + 90, so the stop falls in
    // between.
    recorder->stop();
    manual.advance(120);
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(ofKind(all(), "OVERLOAD_WATCH").size(), 3u);
    EXPECT_FALSE(recorder->streamRunning());
}

TEST_F(RecorderTest, StreamThatCannotStartIsReportedOnceAndNotRetried) {
    loop = &qtLoop;
    timing.streamRestart = 0.05;
    timing.flush = 0.02;
    auto recorder = make({(dir / "no-such-log").string(), {"stream"}});
    recorder->start(true);
    ASSERT_TRUE(waitWithEvents([&] { return !ofKind(all(), "OVERLOAD_WATCH").empty(); }));
    // Six restart intervals of 0.05 s, enough for a retry to show up as a second event.
    runEvents(300ms);
    auto watch = ofKind(all(), "OVERLOAD_WATCH");
    ASSERT_EQ(watch.size(), 1u);
    ASSERT_EQ(watch[0].fields.size(), 1u);
    EXPECT_TRUE(watch[0].fields[0].starts_with("FAILED ")) << watch[0].fields[0];
    // "FAILED " is 7 characters long, so this demands some reason after it.
    EXPECT_GT(watch[0].fields[0].size(), 7u);
}

TEST_F(RecorderTest, StopEndsTheStreamAndWhatItStarted) {
    loop = &qtLoop;
    auto pids = dir / "pids";
    // The script writes its own pid and that of its background sleep to a temporary name and then
    // renames it, so the test cannot read a half-written file. The final wait keeps the shell
    // running until it is stopped.
    auto recorder = make(script("stream.sh", "sleep 60 &\necho $$ $! > '" + pids.string() + ".tmp'\nmv '" +
                                                 pids.string() + ".tmp' '" + pids.string() + "'\nwait\n"));
    recorder->start(true);
    ASSERT_TRUE(waitWithEvents([&] { return std::filesystem::exists(pids); }));
    pid_t shell = 0, child = 0;
    std::istringstream(readFile(pids)) >> shell >> child;
    ASSERT_TRUE(alive(shell));
    ASSERT_TRUE(alive(child));
    recorder->stop();
    EXPECT_FALSE(recorder->streamRunning());
    // The sleep is the shell's child, not the test's, so some other process has to reap it once
    // the shell is gone; that may take a moment.
    EXPECT_TRUE(waitWithEvents([&] { return !alive(child); }, 5s));
    EXPECT_FALSE(alive(shell));
    EXPECT_TRUE(ofKind(all(), "OVERLOAD_WATCH").empty());
}

namespace {

// Holds the store's write lock from a connection of its own, as another program's long write would.
class WriteLock {
  public:
    explicit WriteLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);  // another writer may be in the middle of a batch
        // IMMEDIATE takes the write lock right away; a plain BEGIN would wait until the first
        // write and block nobody.
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        // Makes a second call harmless, so the destructor can follow an explicit release.
        db_ = nullptr;
    }
    ~WriteLock() { release(); }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace

// The store's busy wait is shortened so that the lock outlasts it many times over in a second.
constexpr auto kShortBusyWait = 100ms;

TEST(RecorderStore, StoreLockedForTenBusyWaitsLosesNothing) {
    TempDir dir;
    QtApp qt;
    const std::string path = (dir / "events.sqlite").string();
    auto store = std::make_shared<EventStore>(path, false, kShortBusyWait);
    RecorderTiming timing;
    timing.flush = 0.05;
    auto usbFake = std::make_shared<FakeUsb>();
    Recorder recorder(store,
                      {usbFake,
                       std::make_shared<FakePower>(),
                       std::make_shared<FakeProcesses>(),
                       {},
                       systemAudioDaemon,
                       &qtLoop},
                      {timing});
    recorder.start(false);
    int emitted = 0;
    {
        WriteLock lock(path);
        auto until = std::chrono::steady_clock::now() + 10 * kShortBusyWait;
        while (std::chrono::steady_clock::now() < until) {
            double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            recorder.emit("TICK", {std::to_string(emitted++)}, now);
            // Runs the loop so that the 50 ms flush timer fires and batches keep reaching the
            // locked store while the ticks go on.
            runEvents(25ms);
        }
        EXPECT_GT(recorder.storeWriter()->held(), 0u);  // refused batches are kept, not lost
    }
    // The lock was released at the end of the block above. stop() hands over the last batch and
    // waitIdle() lets the writer finish, so the counts below are final.
    recorder.stop();
    recorder.storeWriter()->waitIdle();
    EXPECT_EQ(recorder.storeWriter()->held(), 0u);
    EXPECT_EQ(recorder.storeWriter()->dropped(), 0u);
    auto events = store->events(0, 1e12, Source::recorder);
    auto ticks = ofKind(events, "TICK");
    ASSERT_EQ(static_cast<int>(ticks.size()), emitted);
    // Tick i at position i rules out a gap, a swap and a duplicate in one check.
    for (int i = 0; i < emitted; ++i) EXPECT_EQ(ticks[i].subject(), std::to_string(i));
    EXPECT_EQ(events.front().kind, "START");
    EXPECT_EQ(events.back().kind, "STOP");
}

TEST(RecorderStore, StoreThatStaysBrokenKeepsOnlyTheNewestEvents) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    { EventStore create(path); }
    // The store was created and closed just before, since a read-only connection needs an existing
    // file. Every write through this one is refused.
    auto readOnly = std::make_shared<EventStore>(path, true);
    RecorderStore writer(readOnly, 5);
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<Event> events;
        for (int i = 0; i < 3; ++i)
            events.emplace_back(t0 + batch, Source::recorder, "TICK", Fields{std::to_string(batch * 3 + i)});
        writer.submit(std::move(events));
        writer.waitIdle();
    }
    // With a limit of 5 and three events per batch: 3 are held, then 6 are cut to 5 with 1
    // dropped, then 8 are cut to 5 with 3 more dropped, 4 in all.
    EXPECT_EQ(writer.held(), 5u);
    EXPECT_EQ(writer.dropped(), 4u);
}

TEST(RecorderStore, KeptEventsGoFirstOnceTheStoreTakesThemAgain) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    auto store = std::make_shared<EventStore>(path, false, kShortBusyWait);
    RecorderStore writer(store, 4);
    {
        WriteLock lock(path);
        // The store's own busy wait makes each refused attempt slow; two batches are enough.
        writer.submit({Event(t0, Source::recorder, "TICK", {"0"}), Event(t0, Source::recorder, "TICK", {"1"}),
                       Event(t0, Source::recorder, "TICK", {"2"})});
        writer.submit(
            {Event(t0 + 1, Source::recorder, "TICK", {"3"}), Event(t0 + 1, Source::recorder, "TICK", {"4"})});
        writer.waitIdle();
        // Five events were refused against a limit of 4, so the oldest, "0", is dropped and "1" to
        // "4" stay.
        EXPECT_EQ(writer.held(), 4u);
        EXPECT_EQ(writer.dropped(), 1u);
    }
    // With this one, five events are pending against a limit of 4, and all five must be stored. So
    // the limit may cut what is left after a refused attempt, but not before the store has been
    // tried.
    writer.submit({Event(t0 + 2, Source::recorder, "TICK", {"5"})});
    writer.waitIdle();
    EXPECT_EQ(writer.held(), 0u);
    std::vector<std::string> stored;
    for (const auto& e : store->events(0, 1e12)) stored.push_back(e.subject());
    EXPECT_EQ(stored, (Fields{"1", "2", "3", "4", "5"}));
}

}  // namespace recorderTests
