#include "RoomtraceCore/RecorderSupport.hpp"
// (the support header comes first: it switches off Qt's `emit` keyword before Qt is included)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "EventStore.hpp"
#include "RoomtraceCore/BothWriters.hpp"
#include "Support/Controls.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Text.hpp"

using namespace roomtrace;
using namespace roomtrace::test;
using namespace std::chrono_literals;

namespace {

// A device name that would retitle and clear a terminal, carries a C1 control and a NUL, splits a log line
// and its fields, and goes on for a megabyte. (The studio file is JSON, so it cannot carry invalid UTF-8;
// the system's own readers are tested with that apart.)
std::string hostileName() {
    return "Keys\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" + std::string(1, '\0') + "49\tMK3\nLEAVE\r\x7f" +
           std::string(1 << 20, 'k');
}

std::string studioText(const std::string& name) {
    const std::string quoted = nlohmann::json(name).dump();
    return R"({
  "usb": [{"id": "0x100000002", "productName": )" +
           quoted + R"(, "vendorId": "0x1235", "productId": "0x8215", "locationId": "0x14200000"}],
  "processes": [{"pid": 1, "ppid": 0, "started": 1765800000, "path": "/sbin/launchd"}],
  "midi": {"devices": [{"name": )" +
           quoted + R"(, "driver": "com.example\tdriver\u001b[0m"}]},
  "audio": {"devices": [{"uid": "keys", "id": 72, "name": )" +
           quoted + R"(, "rate": 44100}], "defaultOutput": "keys"},
  "overloadStream": {"program": "/nonexistent/log-stream", "arguments": []},
  "script": [
    {"at": 4, "do": "attach", "devices": [{"id": "0x100000011", "productName": )" +
           quoted + R"(, "vendorId": "0x1235", "productId": "0x0135", "locationId": "0x14110000"}]},
    {"at": 6, "do": "detach", "ids": ["0x100000011"]}
  ]
})";
}

using Line = std::vector<std::string>;  // time, keyword, fields

std::vector<Line> logLines(const std::string& log) {
    std::vector<Line> lines;
    for (std::size_t at = 0; at < log.size();) {
        auto nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        Line parts;
        for (std::size_t from = at;;) {
            auto tab = log.find('\t', from);
            if (tab == std::string::npos || tab > nl) tab = nl;
            parts.push_back(log.substr(from, tab - from));
            if (tab == nl) break;
            from = tab + 1;
        }
        lines.push_back(std::move(parts));
        at = nl + 1;
    }
    return lines;
}

std::size_t countWith(const std::vector<Line>& lines, const std::string& keyword, const std::string& field) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.size() > 2 && line[1] == keyword &&
            std::find(line.begin() + 2, line.end(), field) != line.end())
            ++n;
    return n;
}

}  // namespace

// The agent and the in-process recorder watch one studio whose devices carry a hostile name: the log and
// the store hold the same clean text for it, the log keeps one line per event with its fields in place, and
// the parity report pairs the two records' joins and leaves.
TEST(OutsideNamesEndToEnd, AHostileDeviceNameReachesLogAndStoreAsTheSameCleanText) {
    TempDir dir;
    const std::string raw = hostileName();
    const std::string clean = Text::cleanName(raw);
    ASSERT_TRUE(clean.starts_with("Keys\xEF\xBF\xBD]0;PWNED\xEF\xBF\xBD\xEF\xBF\xBD[2J"))
        << clean.substr(0, 80);
    ASSERT_NE(clean.find("49 MK3 LEAVE "), std::string::npos);
    ASSERT_FALSE(holdsControl(clean));

    // The session lies two minutes back, so that it ends before the parity report's end, 20 s before it
    // runs.
    BothWriters both(dir, studioText(raw), wallNow() - 120, "");
    both.startAgent(true);
    both.startRecorder(false);
    both.advance(7);
    ASSERT_TRUE(both.stored("LEAVE"));
    both.stopRecorder();
    ASSERT_TRUE(both.logged("\tLEAVE\t"));
    both.stopAgent();
    EXPECT_EQ(both.agentErrors.str(), "");

    // The log: one line per event, each a time and a keyword, no control character anywhere, and the clean
    // name as one whole field of every line that names the device.
    const std::string log = readFile(both.logPath);
    EXPECT_FALSE(holdsControl(log));
    ASSERT_TRUE(log.ends_with('\n')) << "the log ends in a whole line";
    const std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[A-Z0-9_]+)");
    const auto lines = logLines(log);
    for (const auto& line : lines)
        EXPECT_TRUE(line.size() > 1 && std::regex_match(line[0] + "\t" + line[1], head))
            << line[0].substr(0, 80);
    EXPECT_EQ(countWith(lines, "PRESENT", clean), 1u);
    EXPECT_EQ(countWith(lines, "JOIN", clean), 1u);
    EXPECT_EQ(countWith(lines, "LEAVE", clean), 1u);
    EXPECT_EQ(countWith(lines, "AUDIO_PRESENT", clean), 1u);
    EXPECT_GE(countWith(lines, "MIDI_PRESENT", clean), 1u);
    EXPECT_EQ(log.find("com.example\tdriver"), std::string::npos);
    EXPECT_NE(log.find("com.example driver\xEF\xBF\xBD[0m"), std::string::npos);

    // The store: the recorder's events carry the very same text.
    EventStore check(both.storePath);
    std::size_t named = 0;
    for (const auto& e : check.events(0, 1e12, Source::recorder)) {
        if (e.kind != "PRESENT" && e.kind != "JOIN" && e.kind != "LEAVE") continue;
        ASSERT_FALSE(e.fields.empty());
        EXPECT_EQ(e.fields[0], clean) << e.kind;
        ++named;
    }
    EXPECT_EQ(named, 3u);

    // The agent's log imported beside them: the parity report pairs the join and the leave.
    auto imported = both.importLog();
    ASSERT_EQ(imported.status, 0) << imported.err;
    std::size_t agentNamed = 0;
    for (const auto& e : check.events(0, 1e12, Source::hubTrail))
        if ((e.kind == "JOIN" || e.kind == "LEAVE") && !e.fields.empty() && e.fields[0] == clean)
            ++agentNamed;
    EXPECT_EQ(agentNamed, 2u);
    auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", both.storePath});
    ASSERT_EQ(parity.status, 0) << parity.err;
    EXPECT_NE(parity.out.find(": the recorder matches the logger\n"), std::string::npos) << parity.out;
    EXPECT_NE(parity.out.find("\nOK   JOIN: 1 matched\n"), std::string::npos) << parity.out;
    EXPECT_NE(parity.out.find("\nOK   LEAVE: 1 matched\n"), std::string::npos) << parity.out;
}

namespace {

// An overload report whose cause and device id carry an escape sequence, 0x01, a TAB, a C1 control and,
// where `invalid` says, a byte that is not UTF-8, as the audio daemon's log stream could print them.
std::string hostileOverloadLine(bool invalid) {
    const std::string bad = invalid ? "\xff" : "";
    return "2026-12-15 20:07:05.250 E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {\"issue_type\": "
           "overload, \"cause\": io\x1b[2J\x01\tlate" +
           bad + ", \"output_device_uid_list\": AppleUSBAudioEngine:Focusrite:Scar\tlett\x1b[0m\xc2\x9b" +
           bad + ":1234:1,2\"}\n";
}

// The AUDIO_OVERLOAD fields of the agent's log lines.
std::vector<std::vector<std::string>> loggedOverloads(const std::string& log) {
    std::vector<std::vector<std::string>> found;
    for (const auto& line : logLines(log))
        if (line.size() > 1 && line[1] == "AUDIO_OVERLOAD") found.emplace_back(line.begin() + 2, line.end());
    return found;
}

std::vector<std::vector<std::string>> storedOverloads(EventStore& store, Source source) {
    std::vector<std::vector<std::string>> found;
    for (const auto& e : store.events(0, 1e12, source))
        if (e.kind == "AUDIO_OVERLOAD") found.push_back(e.fields);
    return found;
}

}  // namespace

// The agent and the in-process recorder read the same hostile overload report as text, the agent from its
// stream or from a replayed file (HUBTRAIL_OV_FILE), the recorder from its stream: the agent's log, the
// recorder's stored rows and the agent's rows once imported all hold the same clean text, and the parity
// report's totals agree.
TEST(OutsideNamesEndToEnd, AHostileOverloadReportIsStoredAsTheSameCleanTextByBothRecorders) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* agentReads;
        bool replay;
        // A replayed file that is not UTF-8 is left out whole, so the replayed line has no invalid byte.
        bool invalid;
        std::string cause, device;
    } cases[] = {
        {"its stream", false, true, "io" + fffd + "[2J" + fffd + " late" + fffd,
         "Scar lett" + fffd + "[0m" + fffd + fffd},
        {"a replayed file", true, false, "io" + fffd + "[2J" + fffd + " late",
         "Scar lett" + fffd + "[0m" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agentReads);
        TempDir dir;
        const std::string line = hostileOverloadLine(c.invalid);
        const std::string studio = R"({
  "processes": [{"pid": 1, "ppid": 0, "started": 1765800000, "path": "/sbin/launchd"}],
  "overloadStream": {"program": "/nonexistent/log-stream", "arguments": []}
})";
        BothWriters both(dir, studio, wallNow() - 120, line);
        if (c.replay) {
            both.overloadReplay = (dir / "overloads.txt").string();
            writeFile(*both.overloadReplay, line);
        }
        both.startAgent();
        both.startRecorder(true);
        // Past the first 10 s summary of both.
        both.advance(12);
        ASSERT_TRUE(both.stored("AUDIO_OVERLOAD"));
        both.stopRecorder();
        both.stopAgent();
        EXPECT_EQ(both.agentErrors.str(), "");

        const std::vector<std::vector<std::string>> expected = {{"1", c.cause, c.device}};
        const std::string log = readFile(both.logPath);
        EXPECT_FALSE(holdsControl(log));
        EXPECT_EQ(loggedOverloads(log), expected) << log;
        EventStore check(both.storePath);
        EXPECT_EQ(storedOverloads(check, Source::recorder), expected);

        auto imported = both.importLog();
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(storedOverloads(check, Source::hubTrail), expected);
        auto parity = runProcess(bundleProgram("roomtrace-cli"), {"parity", "--store", both.storePath});
        ASSERT_EQ(parity.status, 0) << parity.err;
        EXPECT_NE(parity.out.find("\nAUDIO_OVERLOAD totals: logger 1, recorder 1\n"), std::string::npos)
            << parity.out;
    }
}
