#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Agent/AgentProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace::agent::test;
using roomtrace::test::appendFile;
using roomtrace::test::bundleProgram;
using roomtrace::test::readFile;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;
namespace fs = std::filesystem;

namespace {

using Line = std::vector<std::string>;  // time, keyword, fields

std::vector<Line> parseLog(const std::string& text) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        Line parts;
        std::size_t from = 0;
        for (;;) {
            auto tab = line.find('\t', from);
            parts.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        lines.push_back(parts);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

std::vector<std::string> keywords(const std::vector<Line>& lines) {
    std::vector<std::string> result;
    for (const auto& l : lines) result.push_back(l.size() > 1 ? l[1] : "");
    return result;
}

// The first line at or after `from` whose keyword and leading fields are `want`; its index, or none.
std::optional<std::size_t> find(const std::vector<Line>& lines, const std::vector<std::string>& want,
                                std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].size() < want.size() + 1) continue;
        if (std::equal(want.begin(), want.end(), lines[i].begin() + 1)) return i;
    }
    return std::nullopt;
}

std::string fixture(const std::string& name) { return std::string(ROOMTRACE_FIXTURES) + "/agent/" + name; }

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The session studio's overload stream child ends in "exec sleep <seconds>"; each test process gives it a
// number of its own, so copies of this test running at the same time never see each other's child.
std::string overloadSleepSeconds() { return std::to_string(100000 + ::getpid()); }

// Whether this test's overload stream child still runs.
bool overloadChildRuns() {
    const std::string wanted = std::string("sleep") + '\0' + overloadSleepSeconds() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (readFile(entry.path() / "cmdline") == wanted) return true;
    }
    return false;
}

struct Agent : ::testing::Test {
    TempDir dir;
    fs::path logDir = dir / "logs";
    fs::path log = logDir / "hubtrail.log";
    fs::path cc = dir / "cc/ControlCore.log";
    fs::path studio = dir / "studio.json";
    fs::path err = dir / "agent.err";

    void SetUp() override {
        writeFile(
            cc, "[20:00:00] Log started\n[20:00:01] Registered Logic\n[20:00:02] Connected devices: CS12\n");
        writeFile(studio, "{}");
    }
    std::map<std::string, const char*> env(std::map<std::string, const char*> extra = {}) {
        std::map<std::string, const char*> e{
            {"ROOMTRACE_SIM", studioText.c_str()}, {"HUBTRAIL_DIR", logDirText.c_str()},
            {"HUBTRAIL_CC", ccText.c_str()},       {"HUBTRAIL_NO_MIDI", nullptr},
            {"HUBTRAIL_NO_AUDIO", nullptr},        {"HUBTRAIL_OV_FILE", nullptr}};
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::string studioText = studio.string(), logDirText = logDir.string(), ccText = cc.string();
};

}  // namespace

TEST_F(Agent, StudioSessionIsLoggedInOrderAndImportsIntoCardsUsbAndParity) {
    // The studio's script times count from the agent's start; Logic Pro's start time is put in to match.
    std::string text = readFile(fixture("session.json"));
    double started = wallClock();
    text = std::regex_replace(text, std::regex("\"started\": 0,"),
                              "\"started\": " + std::to_string(started + 2) + ",");
    text = std::regex_replace(text, std::regex("exec sleep 987"), "exec sleep " + overloadSleepSeconds());
    writeFile(studio, text);
    writeFile(dir / "home/.claude/sessions/s1.json", R"({"pid": 500, "name": "MCP work"})");
    writeFile(dir / "home/.claude/sessions/broken.json", "{\"pid\": ");

    AgentProcess agent(bundleProgram("stagewarden-recorder"), env(), err);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("PRESENT") != std::string::npos; }));
    appendFile(cc, "[21:07:05]   Registered Logic  \n[21:07:06] Attached client to existing state\n");
    // The watch has read the appended lines before the log is rotated under it.
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("\tCC\t[21:07:05]") != std::string::npos; }));
    fs::rename(cc, dir / "cc/ControlCore.log.1");
    writeFile(cc, "[00:00:01] Log started\n[00:00:02] Unregistering Logic\n");
    // The session has played to its end: the 10 s summaries after the overloads, the process poll after
    // Logic quits, and the rotated log read.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto text = readFile(log);
            return text.find("\tDEVICE_OVERLOAD\t") != std::string::npos &&
                   text.find("\tAUDIO_OVERLOAD\t") != std::string::npos &&
                   text.find("\tPROC_END\tLogic Pro") != std::string::npos &&
                   text.find("Unregistering Logic") != std::string::npos;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(overloadChildRuns());
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(readFile(err), "");
    EXPECT_FALSE(overloadChildRuns()) << "the overload stream's child ends with the agent";

    std::string raw = readFile(log);
    ASSERT_TRUE(raw.ends_with("\n"));
    auto lines = parseLog(raw.substr(0, raw.size() - 1));
    std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l[0], stamp)) << l[0];

    // Start-up, in its order: START, the listeners, MIDI devices, audio, then the USB devices.
    auto kinds = keywords(lines);
    ASSERT_GE(lines.size(), 11u);
    std::vector<std::string> startup(kinds.begin(), kinds.begin() + 11);
    EXPECT_EQ(startup, (std::vector<std::string>{"START", "LOOP_LISTEN", "CS12_LISTEN", "MIDI_PRESENT",
                                                 "MIDI_PRESENT", "MIDI_PRESENT", "AUDIO_PRESENT",
                                                 "AUDIO_PRESENT", "AUDIO_DEFAULTS", "PRESENT", "PRESENT"}))
        << raw;
    EXPECT_EQ(lines[0][2], "pid " + std::to_string(agent.pid()));
    EXPECT_EQ(lines[0][3], "power-events on");
    EXPECT_TRUE(std::regex_match(lines[0][4], std::regex("midi on, \\d+ objects"))) << lines[0][4];
    EXPECT_EQ(lines[0][5], "controlcore watch on");
    EXPECT_EQ(lines[1], (Line{lines[1][0], "LOOP_LISTEN", "2 sources", "KeyLab 61 MIDI, Thru Out"}));
    EXPECT_EQ(lines[2], (Line{lines[2][0], "CS12_LISTEN", "listening on 1 CS12 sources: Panorama CS12"}));
    EXPECT_EQ(lines[6],
              (Line{lines[6][0], "AUDIO_PRESENT", "Built-in Output", "44100 Hz", "clock Internal"}));
    EXPECT_EQ(lines[8],
              (Line{lines[8][0], "AUDIO_DEFAULTS", "output Scarlett 18i20", "input Scarlett 18i20"}));
    EXPECT_EQ(lines[9], (Line{lines[9][0], "PRESENT", "Scarlett 18i20 USB", "0x14200000", "bus14",
                              "1235:8215", "0x100000002"}));

    // The session, in the order it was played.
    std::vector<std::vector<std::string>> story = {
        {"JOIN", "CalDigit TS4 Dock", "0x14100000", "bus14 CalDigit TS4 Dock", "2188:0747", "0x100000010"},
        {"JOIN", "Launchkey 49", "0x14110000", "bus14 CalDigit TS4 Dock", "1235:0135", "0x100000011"},
        {"MIDI_ADD", "source", "Logic Pro Virtual Out", "virtual (app port)"},
        {"PROC_RECENT", "Logic[930]"},
        {"MIDI_WHO", "You", "Logic", "Logic Pro Virtual Out"},
        {"SLEEP"},
        {"WAKE"},
        {"MIDI_ADD", "source", "Corvelle2 MCP", "virtual (app port)"},
        {"MIDI_ADD", "destination", "Corvelle2 MCP In", "virtual (app port)"},
        {"MIDI_ADD", "source", "?", "virtual (app port)"},
        {"MIDI_WHO", "Claude", "Corvelle2 MCP server, MCP work (likely)", "Corvelle2 MCP, Corvelle2 MCP In"},
        {"MIDI_ECHO"},
        {"MIDI_LOOP"},
        {"CS12_PRESS", "Panorama CS12", "cc 49", "Play"},
        {"CS12_TRANSPORT", "Play", "was stopped", "STARTED", "Start"},
        {"CS12_PRESS", "Panorama CS12", "cc 48", ""},
        {"CS12_TRANSPORT", "Stop", "was playing", "kept playing", "no transport messages", "1.5 s window"},
        {"CS12_PRESS_FAILED", "Stop", "Logic open, Stop press changed nothing"},
        {"LEAVE", "CalDigit TS4 Dock", "0x14100000", "bus14 CalDigit TS4 Dock", "2188:0747", "0x100000010"},
        {"LEAVE", "Launchkey 49", "0x14110000", "bus14 CalDigit TS4 Dock", "1235:0135", "0x100000011"},
        {"PROC_END", "Logic Pro", "pid 930"},
    };
    std::size_t at = 0;
    for (const auto& want : story) {
        auto found = find(lines, want, at);
        ASSERT_TRUE(found) << want[0] << (want.size() > 1 ? " " + want[1] : "") << "\n" << raw;
        at = *found + 1;
    }
    EXPECT_TRUE(find(lines, {"MIDI_NAME", "source", "Corvelle2 MCP Aux"}));
    auto logicStart = find(lines, {"PROC_START", "Logic Pro", "pid 930", "by you or the system"});
    ASSERT_TRUE(logicStart);
    EXPECT_LT(*logicStart, *find(lines, {"PROC_END", "Logic Pro", "pid 930"}));
    // The overload summaries come on their own 10 s clock, so where they fall among the session's other
    // lines depends on the machine's speed.
    EXPECT_TRUE(find(lines, {"AUDIO_OVERLOAD", "2", "cpu,io", "Scarlett 18i20"}));
    EXPECT_TRUE(find(lines, {"DEVICE_OVERLOAD", "Scarlett 18i20", "5"}));
    EXPECT_TRUE(find(lines, {"CC", "[21:07:05]   Registered Logic"}));
    EXPECT_TRUE(find(lines, {"CC", "[00:00:02] Unregistering Logic"}));
    EXPECT_FALSE(find(lines, {"CC", "[20:00:01] Registered Logic"}))
        << "history before the start is not copied";
    EXPECT_EQ(kinds.back(), "STOP");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "START"), 1);
    EXPECT_NE(readFile(dir / "notifications.jsonl").find("CS12 Stop did nothing in Logic."),
              std::string::npos);

    // The command-line tool reads the result.
    std::string store = (dir / "store/events.sqlite").string();
    auto imported =
        runProcess(bundleProgram("roomtrace-cli"),
                   {"import", "--store", store, "--log", log.string(), "--cc", (dir / "none.log").string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    auto count = runProcess(bundleProgram("roomtrace-cli"), {"count", "--store", store});
    EXPECT_EQ(count.out, std::to_string(lines.size()) + "\n");
    // The card as the Stop is pressed, a whole second or more before the press is judged (its window is
    // 1.5 s): Logic is open and has not linked the CS12. The judgement's own lines may fall in different
    // seconds, so the time is not taken from them.
    auto stopPress = find(lines, {"CS12_PRESS", "Panorama CS12", "cc 48"});
    ASSERT_TRUE(stopPress);
    auto card = runProcess(bundleProgram("roomtrace-cli"),
                           {"card", "--at", lines[*stopPress][0].substr(0, 19), "--store", store});
    EXPECT_EQ(card.status, 0);
    EXPECT_NE(card.out.find("Logic is open"), std::string::npos) << card.out;
    auto usb = runProcess(bundleProgram("roomtrace-cli"), {"usb", "--all", "--store", store},
                          {{"ROOMTRACE_SIM", studio.string()}});
    EXPECT_EQ(usb.status, 0);
    EXPECT_NE(usb.out.find("Scarlett 18i20 USB"), std::string::npos) << usb.out;
    auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", store});
    EXPECT_EQ(parity.status, 0);
    EXPECT_NE(parity.out.find("JOIN"), std::string::npos) << parity.out;
}
