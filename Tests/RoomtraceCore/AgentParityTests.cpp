#include "RoomtraceCore/RecorderSupport.hpp"
// (the support header comes first: it switches off Qt's `emit` keyword before Qt is included)

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "EventStore.hpp"
#include "RoomtraceCore/BothWriters.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using namespace roomtrace::test;
using namespace std::chrono_literals;

namespace {

// The overload stream's output: three overloads.
const std::string overloads = [] {
    const std::string line =
        "E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {\"issue_type\": overload, \"cause\": "
        "io_cycle_late, \"output_device_uid_list\": AppleUSBAudioEngine:Focusrite:Scarlett 18i20 "
        "USB:1234:1,2\"}\n";
    return line + line + line;
}();

// One studio session for both writers. Both run their 5 s process polls from the same start, so they see
// a process change in the same poll; the overload stream reports three overloads a second after it
// starts, summed by both in their first 10 s summary. The dock leaves after the test has stopped the
// in-process recorder (as when the application quits), so only the agent sees it.
std::string studioText(double origin) {
    std::ostringstream out;
    out.precision(17);
    out << R"({
  "usb": [
    {"id": "0x100000002", "productName": "Scarlett 18i20 USB", "vendorId": "0x1235", "productId": "0x8215",
     "locationId": "0x14200000"}
  ],
  "processes": [
    {"pid": 1, "ppid": 0, "started": 1765800000, "path": "/sbin/launchd"}
  ],
  "host": {"cpuTicks": {"user": 1000, "system": 500, "idle": 8000, "nice": 0}, "memoryAvailablePercent": 42,
           "loadAverage": 1.5},
  "overloadStream": {"program": "log-stream"},
  "script": [
    {"at": 2.5, "do": "processStart", "process": {"pid": 930, "ppid": 1, "started": )"
        << origin + 2.5 << R"(, "name": "Logic Pro",
      "path": "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro",
      "arguments": ["/Applications/Logic Pro.app/Contents/MacOS/Logic Pro"], "cpu": 12.5}},
    {"at": 4, "do": "attach", "devices": [
      {"id": "0x100000010", "productName": "CalDigit TS4 Dock", "vendorId": "0x2188", "productId": "0x0747",
       "locationId": "0x14100000"},
      {"id": "0x100000011", "productName": "Launchkey 49", "vendorId": "0x1235", "productId": "0x0135",
       "locationId": "0x14110000"}]},
    {"at": 5.5, "do": "sleep"},
    {"at": 6, "do": "wake"},
    {"at": 6.5, "do": "processEnd", "pid": 930},
    {"at": 8, "do": "detach", "ids": ["0x100000011"]},
    {"at": 14, "do": "detach", "ids": ["0x100000010"]}
  ]
})";
    return out.str();
}

// The local time of day ("HH:mm:ss") of the log line holding `text`.
std::string timeOfDayOf(const std::string& log, const std::string& text) {
    auto at = log.find(text);
    if (at == std::string::npos) return "";
    auto start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start + 11, 8);
}

}  // namespace

// The background agent's watchers and the in-process recorder watch the same studio session on one
// clock; the agent's log is imported into the recorder's store and the tool compares the two records:
// they agree on everything both saw, and the one change after the recorder stopped shows as missed by
// the recorder.
TEST(AgentParity, AgentAndInProcessRecorderAgreeOnTheSameStudioSession) {
    TempDir dir;
    // The session lies two minutes back, so that it ends before the report's end, 20 s before it runs.
    const double origin = wallNow() - 120;
    BothWriters both(dir, studioText(origin), origin, overloads);
    both.startAgent();
    both.startRecorder(true);
    // Past the process poll after Logic Pro quit and the first overload summary, before the dock leaves.
    both.advance(12);
    ASSERT_TRUE(both.stored("PROC_END") && both.stored("AUDIO_OVERLOAD") && both.stored("LEAVE"));
    both.stopRecorder();
    // The agent sees the dock leave after that.
    both.advance(4);
    ASSERT_TRUE(both.logged("\tPROC_END\t") && both.logged("\tAUDIO_OVERLOAD\t") &&
                both.logged("\tLEAVE\tCalDigit TS4 Dock\t"));
    both.stopAgent();
    EXPECT_EQ(both.agentErrors.str(), "");

    const std::string log = readFile(both.logPath);
    auto imported = both.importLog();
    ASSERT_EQ(imported.status, 0) << imported.err;

    // The report ends 20 s before it runs and leaves out what lies within 3 s of its end.
    auto recorderStart = both.store->events(0, 1e12, Source::recorder).front();
    ASSERT_EQ(recorderStart.kind, "START");
    LogTime time;
    const double before = wallNow() - 20;
    auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", both.storePath});
    const double after = wallNow() - 20;
    ASSERT_EQ(parity.status, 0) << parity.err;
    const std::string head = "Parity " + time.format(recorderStart.time).substr(0, 16) + " to ";
    const std::string body =
        ": differences found\n"
        "OK   JOIN: 2 matched\n"
        "DIFF LEAVE: 1 matched, recorder missed 1\n"
        "OK   NOSLEEP: 0 matched\n"
        "OK   PROC_END: 1 matched\n"
        "OK   PROC_START: 1 matched\n"
        "OK   SLEEP: 1 matched\n"
        "OK   WAKE: 1 matched\n"
        "AUDIO_OVERLOAD totals: logger 3, recorder 3\n"
        "LOAD lines: logger 0, recorder 0 (one a minute each)\n"
        "  recorder missed: " +
        timeOfDayOf(log, "\tLEAVE\tCalDigit TS4 Dock\t") + " LEAVE CalDigit TS4 Dock 0x14100000\n";
    EXPECT_TRUE(parity.out == head + time.format(before).substr(0, 16) + body ||
                parity.out == head + time.format(after).substr(0, 16) + body)
        << parity.out << "\nagent's log:\n"
        << log;
}

namespace {

// A build that starts at `from` and ends at `to` seconds after the session's start.
std::string buildSteps(double origin, int pid, double from, double to) {
    std::ostringstream out;
    out.precision(17);
    out << R"({"at": )" << from << R"(, "do": "processStart", "process": {"pid": )" << pid
        << R"(, "ppid": 1, "started": )" << origin + from << R"(, "name": "xcodebuild",
      "path": "/usr/bin/xcodebuild", "arguments": ["xcodebuild", "-scheme", "Synth"]}},
    {"at": )"
        << to << R"(, "do": "processEnd", "pid": )" << pid << "}";
    return out.str();
}

}  // namespace

// Each recorder looks at the process table every 5 s from its own start and stamps what it finds with the
// look's time. Here the recorder starts 4.9 s after the agent, so their looks lie 4.9 s apart: the build
// both saw start and end pairs, while a build that lived only between two of one recorder's looks is still
// reported as missed by that one.
TEST(AgentParity, ProcessesBothSawPairWhenTheirLooksLieFourPointNineSecondsApart) {
    TempDir dir;
    const double origin = wallNow() - 120;
    // The agent looks at 0, 5, 10, ... s; the recorder at 4.9, 9.9, 14.9, ... s.
    const std::string studio = R"({
  "processes": [{"pid": 1, "ppid": 0, "started": 1765800000, "path": "/sbin/launchd"}],
  "script": [
    )" + buildSteps(origin, 930, 19.95, 29.95) +  // agent at 20 and 30, recorder at 24.9 and 34.9
                               ",\n    " +
                               buildSteps(origin, 931, 34.95, 35.05) +              // the agent's only
                               ",\n    " + buildSteps(origin, 932, 44.85, 44.95) +  // the recorder's only
                               "\n  ]\n}";
    BothWriters both(dir, studio, origin, "");
    both.startAgent();
    both.advance(4.9);
    both.startRecorder(false);
    both.advance(47);
    ASSERT_TRUE(both.stored("PROC_END"));
    both.stopRecorder();
    ASSERT_TRUE(both.logged("\tPROC_END\tXcode build\tpid 931\t"));
    both.stopAgent();
    EXPECT_EQ(both.agentErrors.str(), "");

    const std::string log = readFile(both.logPath);
    auto imported = both.importLog();
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The two records really stamped the build both saw 4.9 s apart, past the 3 s window of other kinds.
    auto stamp = [&](Source source, const std::string& kind) {
        for (const auto& e : both.store->events(0, 1e12, source))
            if (e.kind == kind && e.fields.size() > 1 && e.fields[1] == "pid 930") return e.time;
        return 0.0;
    };
    for (const std::string kind : {"PROC_START", "PROC_END"})
        EXPECT_NEAR(stamp(Source::recorder, kind) - stamp(Source::hubTrail, kind), 4.9, 0.01) << kind;

    auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", both.storePath});
    ASSERT_EQ(parity.status, 0) << parity.err;
    for (const std::string& expected : std::vector<std::string>{
             ": differences found\n", "\nDIFF PROC_END: 1 matched, recorder missed 1, logger missed 1\n",
             "\nDIFF PROC_START: 1 matched, recorder missed 1, logger missed 1\n",
             "\n  recorder missed: " + timeOfDayOf(log, "\tPROC_START\tXcode build\tpid 931\t") +
                 " PROC_START Xcode build pid 931\n",
             "\n  recorder missed: " + timeOfDayOf(log, "\tPROC_END\tXcode build\tpid 931\t") +
                 " PROC_END Xcode build pid 931\n",
             " PROC_START Xcode build pid 932", " PROC_END Xcode build pid 932"})
        EXPECT_NE(parity.out.find(expected), std::string::npos) << expected << "\nin:\n" << parity.out;
}
