/*
 * Drives a Recorder on the real Qt event loop through a scripted studio session of about eight
 * seconds, then checks both the stored rows and the command line tool's parity report. One JSON
 * text describes the session, and the simulated USB, power and process sources share the session
 * made from it. A shell script plays the overload stream. A hand-written agent log of the same
 * session is then imported into the same store, so its offsets, names and ids must stay in step
 * with the JSON and the script. The recorder has to be stopped and its writer idle before the rows
 * are read.
 */
#include "RoomtraceCore/RecorderSupport.hpp"
// (the support header comes first: it switches off Qt's `emit` keyword before Qt is included)

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "EventStore.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"
#include "Recorder.hpp"
#include "RecorderStore.hpp"
#include "Support/QtLoop.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

namespace recorderStudioTests {

using roomtrace::test::qtLoop;

using namespace roomtrace;
using namespace roomtrace::test;
using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

namespace {

// Shared by the studio JSON, the agent's log and the expected PROC_START fields, so the three
// cannot drift apart.
const std::string logicPath = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";

// A studio session in the test's folder. Its script counts from when the session is made: a device
// without any strings is attached from the start; a dock and a keyboard behind it come and go, the
// machine sleeps and wakes, Logic Pro starts and quits, and the stream program reports three overloads.
std::string studioText(double wallOrigin) {
    std::ostringstream out;
    // The default of 6 significant digits would print 1765800005 as 1.7658e+09, and offsets such
    // as the +5 of Logic Pro's start would vanish.
    out.precision(17);
    // The expected fields follow from these values: the top byte of a locationId gives the bus
    // (0x14200000 is bus14), and a device without strings or ids shows an empty name and
    // 0000:0000. The keyboard's location 0x20110000 lies behind the dock's 0x20100000, so its bus
    // text names the dock.
    out << R"({
  "usb": [
    {"id": "0x100000004", "productName": "Scarlett 18i20 USB", "vendorId": "0x1235", "productId": "0x8215",
     "locationId": "0x14200000"},
    {"id": "0x300000001", "locationId": "0x01100000"}
  ],
  "processes": [
    {"pid": 1, "ppid": 0, "started": )"
        << wallOrigin - 9000 << R"(, "path": "/sbin/launchd"},
    {"pid": 188, "ppid": 1, "started": )"
        << wallOrigin - 8000 << R"(, "path": "/usr/sbin/coreaudiod", "cpu": 4.4}
  ],
  "host": {"cpuTicks": {"user": 1000, "system": 500, "idle": 8000, "nice": 0}, "memoryAvailablePercent": 42,
           "loadAverage": 1.5},
  "overloadStream": {"program": "stream.sh"},
  "script": [
    {"at": 2, "do": "host", "host": {"cpuTicks": {"user": 1060, "system": 540, "idle": 8150, "nice": 0}}},
    {"at": 4, "do": "attach", "devices": [
      {"id": "0x200000002", "productName": "CalDigit TS4 Dock", "vendorId": "0x2188", "productId": "0x5500",
       "locationId": "0x20100000"},
      {"id": "0x200000003", "productName": "Launchkey 49 MK3", "vendorId": "0x1235", "productId": "0x0135",
       "locationId": "0x20110000"}]},
    {"at": 5, "do": "processStart", "process": {"pid": 930, "ppid": 1, "started": )"
        << wallOrigin + 5 << R"(, "path": ")" << logicPath << R"(", "cpu": 23.4}},
    {"at": 5.5, "do": "sleep"},
    {"at": 6.5, "do": "wake"},
    {"at": 7, "do": "detach", "ids": ["0x200000003", "0x200000002"]},
    {"at": 7.5, "do": "processEnd", "pid": 930}
  ]
})";
    return out.str();
}

// The 4.6 s count from the start of this program, not from the session's script. The first line
// printed is a heading that must not count as a report. The three reports come in one burst so
// that they fall into one summary. The closing exec turns the shell itself into the sleep, which
// keeps the stream open and leaves no second process behind when the child is ended.
const char* streamProgram =
    "#!/bin/sh\n"
    "sleep 4.6\n"
    "printf 'Filtering the log data using \"process == \\\"coreaudiod\\\"\"\\n'\n"
    "line='E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {\"issue_type\": overload, "
    "\"cause\": io_cycle_late, \"output_device_uid_list\": "
    "AppleUSBAudioEngine:Focusrite:Scarlett 18i20 USB:1234:1,2\"}'\n"
    "printf '%s\\n%s\\n%s\\n' \"$line\" \"$line\" \"$line\"\n"
    "exec sleep 60\n";

// What the background agent wrote in the same session, by hand: its own lines a few tenths of a second
// after the recorder's.
std::string agentLog(double origin) {
    LogTime time;
    // `at` is in seconds after the origin. `text` starts with the keyword and has its fields split
    // by tabs; the time and the first tab are added when the log is put together.
    struct Line {
        double at;
        std::string text;
    } lines[] = {
        {0.1, "START\tpid 4242\tpower-events on\tmidi on"},
        {0.2, "PRESENT\t\t0x01100000\tbus01\t0000:0000\t0x300000001"},
        {0.2, "PRESENT\tScarlett 18i20 USB\t0x14200000\tbus14\t1235:8215\t0x100000004"},
        {3.1, "LOAD\tcpu 40%\tmem free 42%\tload 1.5\tLogic off\tcoreaudiod 4%\tcs12 link 0/s"},
        {4.2, "JOIN\tCalDigit TS4 Dock\t0x20100000\tbus20 CalDigit TS4 Dock\t2188:5500\t0x200000002"},
        {4.2, "JOIN\tLaunchkey 49 MK3\t0x20110000\tbus20 CalDigit TS4 Dock\t1235:0135\t0x200000003"},
        {5.1, "AUDIO_OVERLOAD\t3\tio_cycle_late\tScarlett 18i20 USB"},
        {5.4, "PROC_START\tLogic Pro\tpid 930\tby you or the system\t" + logicPath},
        {5.6, "SLEEP"},
        {6.1, "LOAD\tcpu ?\tmem free 42%\tload 1.5\tLogic 23%\tcoreaudiod 4%\tcs12 link 0/s"},
        {6.7, "WAKE"},
        {7.1, "LEAVE\tCalDigit TS4 Dock\t0x20100000\tbus20 CalDigit TS4 Dock\t2188:5500\t0x200000002"},
        {7.1, "LEAVE\tLaunchkey 49 MK3\t0x20110000\tbus20 CalDigit TS4 Dock\t1235:0135\t0x200000003"},
        {7.9, "PROC_END\tLogic Pro\tpid 930\tran 2 s"},
    };
    std::string text;
    for (const auto& line : lines) text += time.format(origin + line.at) + "\t" + line.text + "\n";
    return text;
}

// The real loop with a clock `shift` seconds behind.
class ShiftedLoop final : public EventLoop {
  public:
    ShiftedLoop(EventLoop& loop, double shift) : loop_(loop), shift_(shift) {}
    // Only the wall clock is shifted. The steady clock and the timers pass through unchanged, so a
    // 3 s timer still takes 3 s and only the recorded times move.
    double now() const override { return loop_.now() - shift_; }
    std::chrono::steady_clock::time_point steadyNow() const override { return loop_.steadyNow(); }
    void post(std::function<void()> work, std::chrono::milliseconds delay) override {
        loop_.post(std::move(work), delay);
    }
    std::unique_ptr<Timer> later(double seconds, std::function<void()> work) override {
        return loop_.later(seconds, std::move(work));
    }
    std::unique_ptr<Timer> every(double seconds, std::function<void()> work) override {
        return loop_.every(seconds, std::move(work));
    }
    // Receivers come from the inner loop, so the post() that takes one hands it back to the loop
    // that made it.
    std::shared_ptr<Receiver> receiver() override { return loop_.receiver(); }
    std::shared_ptr<Receiver> mainReceiver() override { return loop_.mainReceiver(); }
    void post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
              std::chrono::milliseconds delay) override {
        loop_.post(receiver, std::move(call), delay);
    }
    std::unique_ptr<Handle> watchReadable(int fd, std::function<void()> readable) override {
        return loop_.watchReadable(fd, std::move(readable));
    }
    std::unique_ptr<ChildStream> startChild(const CommandLine& command,
                                            ChildStream::Handlers handlers) override {
        return loop_.startChild(command, std::move(handlers));
    }

  private:
    // Borrowed, not owned: the wrapped loop must outlive this object, and this object must outlive
    // the recorder that is given its address.
    EventLoop& loop_;
    double shift_;
};

int ofKindCount(const std::vector<Event>& events, const std::string& kind) {
    int n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
}

// Keeps the remaining events in their order, which the comparison of kinds relies on.
std::vector<Event> without(const std::vector<Event>& events, const std::set<std::string>& kinds) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (!kinds.contains(e.kind)) out.push_back(e);
    return out;
}

}  // namespace

TEST(RecorderStudio, RecordsTheSessionIntoTheStoreAndMatchesTheAgentsLog) {
    TempDir dir;
    QtApp qt;
    writeFile(dir / "stream.sh", streamProgram);
    // The studio runs the script as a program, so it needs the execute bit. `add` leaves the
    // file's other permissions as they are.
    std::filesystem::permissions(dir / "stream.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const double wallOrigin = wallNow();
    auto session = std::make_shared<SimSession>(SimStudio::parse(studioText(wallOrigin), nullptr, dir.path()),
                                                "studio", SimSession::Clock::now(), &qtLoop);

    // The recorder's clock runs a minute behind, so that the whole session lies before the parity
    // report's end, 20 s before the moment it runs.
    constexpr double shift = 60;
    // Times are expected relative to this: the attach at 4 s is stored near wallOrigin - 56. The
    // session's last rows lie near wallOrigin - 52, while a report run 8 s or more into the test
    // ends at wallOrigin - 12 or later.
    const double origin = wallOrigin - shift;
    const std::string storePath = (dir / "events.sqlite").string();
    auto store = std::make_shared<EventStore>(storePath);
    RecorderTiming timing;
    timing.processes = 0.25;
    // Samples fall at about 3 s and 6 s. The first comes after the tick change at 2 s, the second
    // after Logic Pro's start at 5 s, and a third would come only at 9 s.
    timing.load = 3;
    timing.overloadSummary = 0.5;
    timing.flush = 0.2;
    // The platform below dereferences this optional, so the test has to end here if it is empty.
    ASSERT_TRUE(session->initial().overloadStream);
    ShiftedLoop behind(qtLoop, shift);
    RecorderPlatform platform{std::make_shared<SimUsbRegistry>(session),
                              std::make_shared<SimPowerEvents>(session),
                              std::make_shared<SimProcessTable>(session),
                              *session->initial().overloadStream,
                              "coreaudiod",
                              &behind};
    auto recorder = std::make_unique<Recorder>(store, platform, RecorderOptions{timing});
    recorder->start(true);
    // Until Logic Pro's end and the overloads are stored: after the last step, before the third load sample.
    const auto stored = [&](const std::string& kind) {
        return ofKindCount(store->events(0, 1e12, Source::recorder), kind) > 0;
    };
    // The last step alone is not enough to wait for: the process end is noticed at a later poll,
    // up to 0.25 s on, and rows reach the store with a flush. That puts PROC_END in the store at
    // about 8 s, still ahead of the third load sample.
    ASSERT_TRUE(waitWithEvents(
        [&] { return session->stepsLeft() == 0 && stored("PROC_END") && stored("AUDIO_OVERLOAD"); }, 20s));
    // stop() comes first because it adds the STOP event; waiting for the writer then makes sure
    // that event is stored before the rows are read.
    recorder->stop();
    recorder->storeWriter()->waitIdle();
    recorder.reset();

    auto events = store->events(0, 1e12, Source::recorder);
    for (const auto& e : events) EXPECT_EQ(e.seq, 0) << e.kind;
    std::vector<std::string> kinds;
    // Load samples and overload summaries run on timers of their own, so their places among the
    // other events are not fixed; they are checked apart.
    for (const auto& e : without(events, {"LOAD", "AUDIO_OVERLOAD"})) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (Fields{"START", "PRESENT", "PRESENT", "JOIN", "JOIN", "PROC_START", "SLEEP", "WAKE",
                             "LEAVE", "LEAVE", "PROC_END", "STOP"}));
    auto find = [&](const std::string& kind, int nth = 0) {
        // `nth` counts down only on events of the wanted kind, because && skips the decrement for
        // the others; 0 means the first.
        for (const auto& e : events)
            if (e.kind == kind && nth-- == 0) return e;
        ADD_FAILURE() << "no " << kind;
        return Event();
    };
    EXPECT_NEAR(find("START").time, origin, 1.0);
    EXPECT_EQ(find("START").fields.at(1), "power-events on");
    // The nameless device is expected first although the JSON lists it second; its location is the
    // lower one.
    EXPECT_EQ(find("PRESENT", 0).fields, (Fields{"", "0x01100000", "bus01", "0000:0000", "0x300000001"}));
    EXPECT_EQ(find("PRESENT", 1).fields,
              (Fields{"Scarlett 18i20 USB", "0x14200000", "bus14", "1235:8215", "0x100000004"}));
    EXPECT_EQ(find("JOIN", 1).fields, (Fields{"Launchkey 49 MK3", "0x20110000", "bus20 CalDigit TS4 Dock",
                                              "1235:0135", "0x200000003"}));
    // The dock's LEAVE is expected first although the script's detach step names the keyboard
    // first.
    EXPECT_EQ(find("LEAVE", 0).fields, (Fields{"CalDigit TS4 Dock", "0x20100000", "bus20 CalDigit TS4 Dock",
                                               "2188:5500", "0x200000002"}));
    EXPECT_NEAR(find("JOIN").time, origin + 4, 0.5);
    EXPECT_NEAR(find("SLEEP").time, origin + 5.5, 0.5);
    EXPECT_EQ(find("PROC_START").fields, (Fields{"Logic Pro", "pid 930", "by you or the system", logicPath}));
    EXPECT_EQ(find("PROC_END").fields.at(0), "Logic Pro");
    EXPECT_EQ(find("AUDIO_OVERLOAD").fields, (Fields{"3", "io_cycle_late", "Scarlett 18i20 USB"}));
    // Between the two tick readings user grows by 60, system by 40 and idle by 150: 100 busy of
    // 250 is 40%.
    EXPECT_EQ(find("LOAD", 0).fields,
              (Fields{"cpu 40%", "mem free 42%", "load 1.5", "Logic off", "coreaudiod 4%", "cs12 link ?"}));
    // The ticks have not moved since the first sample, so there is no difference to take a share
    // of and the field reads "cpu ?". Logic Pro's 23.4 is shown as 23%.
    EXPECT_EQ(find("LOAD", 1).fields,
              (Fields{"cpu ?", "mem free 42%", "load 1.5", "Logic 23%", "coreaudiod 4%", "cs12 link ?"}));
    EXPECT_EQ(ofKindCount(events, "LOAD"), 2);
    EXPECT_EQ(session->sleepsAcknowledged(), 1);

    // The agent's log of the same session, imported by the tool, then the tool's comparison.
    writeFile(dir / "hubtrail.log", agentLog(origin));
    auto imported = runProcess(bundleProgram("roomtrace-cli"),
                               {"import", "--store", storePath, "--log", (dir / "hubtrail.log").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    LogTime time;
    // The report prints its end to the minute, and the minute may turn while the tool runs. Taking
    // the time on both sides of the run allows either text.
    const double before = wallNow() - 20;
    auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", storePath});
    const double after = wallNow() - 20;
    ASSERT_EQ(parity.status, 0) << parity.err;
    const std::string head = "Parity " + time.format(find("START").time).substr(0, 16) + " to ";
    // LOAD lines are only counted, not compared: the agent's end in "cs12 link 0/s" and the
    // recorder's in "cs12 link ?", yet the records match. NOSLEEP is listed although neither side
    // has one.
    const std::string body =
        ": the recorder matches the logger\n"
        "OK   JOIN: 2 matched\n"
        "OK   LEAVE: 2 matched\n"
        "OK   NOSLEEP: 0 matched\n"
        "OK   PROC_END: 1 matched\n"
        "OK   PROC_START: 1 matched\n"
        "OK   SLEEP: 1 matched\n"
        "OK   WAKE: 1 matched\n"
        "AUDIO_OVERLOAD totals: logger 3, recorder 3\n"
        "LOAD lines: logger 2, recorder 2 (one a minute each)\n";
    EXPECT_TRUE(parity.out == head + time.format(before).substr(0, 16) + body ||
                parity.out == head + time.format(after).substr(0, 16) + body)
        << parity.out;
}

}  // namespace recorderStudioTests
