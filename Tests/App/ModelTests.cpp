/*
 * Drives Model through its public calls and checks the messages, events, files and signals that
 * come out. The ModelTest fixture supplies fake USB and process lists, a temporary folder and a
 * clock moved by hand; its setup() turns the fixture's fields into a Model::Config, so a test
 * changes those fields before calling it. Refreshes and loop checks finish in the background, so
 * tests pump Qt events until the model is idle before reading results. Simulated time decides when
 * a refresh is due, while real time bounds the waits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <regex>

#include "App/AppSupport.hpp"
#include "Model.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Support/QtLoop.hpp"

using namespace roomtrace;
using namespace roomtrace::test;

namespace {

struct ModelTest : ::testing::Test {
    // Declared first because files, incidents and the paths derived from it are built from it;
    // members are destroyed in reverse, so the folder outlasts them.
    TempDir dir;
    EngineFiles files{dir};
    std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
    std::shared_ptr<FakeProcesses> procs = std::make_shared<FakeProcesses>();
    // Seconds since the epoch. Advancing a loop leaves this field alone, so tests can expect
    // results such as clock + 10.
    double clock = *LogTime().parse("2026-12-16 12:00:00");
    // The models' clocks and timers, one for each model made, starting at `clock`: time moves only when a
    // test says.
    std::vector<std::unique_ptr<ManualEventLoop>> loops;
    // The file and folder of each call to the reveal callback, in call order.
    std::vector<std::pair<std::string, std::string>> revealed;
    std::filesystem::path incidents = dir / "logs/incidents";
    std::string tool = bundleTool();

    static std::string bundleTool();

    // Reads the fixture's fields at the moment of the call: a later change to tool or clock
    // reaches only models set up afterwards. The callback captures the fixture, so a model must
    // not outlive it.
    Model::Config setup() {
        Model::Config s;
        s.engine = files.setup(usb, procs);
        s.incidents = incidents.string();
        s.tool = tool;
        s.processes = procs;
        s.reveal = [this](const std::string& file, const std::string& folder) {
            revealed.emplace_back(file, folder);
        };
        // The config holds a bare pointer, so the fixture owns the loop. Holding it by unique_ptr
        // keeps its address valid when the vector grows for another model.
        loops.push_back(std::make_unique<ManualEventLoop>(clock));
        s.scheduler = loops.back().get();
        return s;
    }
    // The last model's loop.
    ManualEventLoop& loop() { return *loops.back(); }
    // Pumps events until the running refresh has been applied. A timeout fails the test, but the
    // ASSERT returns only from this helper, so the caller's next lines still run.
    static void settle(Model& m) {
        ASSERT_TRUE(waitWithEvents([&] { return !m.busy(); }, std::chrono::seconds(20)));
    }
};

std::string ModelTest::bundleTool() { return ROOMTRACE_BUNDLE_BIN "/roomtrace-cli"; }

// An executable stand-in for the command-line tool.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir / name;
    // The body starts on the script's second line; without the execute permission set next, the
    // model would not accept the file as a tool.
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace

TEST_F(ModelTest, StartRunsOnceWithRecorderFirstRefreshAndTimer) {
    auto s = setup();
    s.recorder = RecorderPlatform{usb, nullptr, procs, {}, systemAudioDaemon, &qtLoop};
    Model m(s);
    SignalCount refreshed(&m, &Model::refreshed);
    m.start();
    Recorder* recorder = m.recorder();
    ASSERT_TRUE(recorder);
    m.start();
    // The same pointer shows that the second start() neither replaced nor dropped the recorder.
    EXPECT_EQ(m.recorder(), recorder);
    // The recorder writes through the engine's own store object.
    EXPECT_EQ(recorder->storeWriter() != nullptr, true);
    EXPECT_TRUE(m.busy());
    settle(m);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(m.updated(), clock);
    EXPECT_FALSE(m.status().cards.empty());
    // One timer, every two seconds; with no window open the fifth tick refreshes, stamped with its time.
    loop().advance(9.999);
    // Ticks fall at 2, 4, 6 and 8 seconds, so 9.999 gives four; the last 0.001 reaches 10 and
    // brings the fifth.
    EXPECT_EQ(m.ticks(), 4);
    EXPECT_FALSE(m.busy());
    loop().advance(0.001);
    EXPECT_EQ(m.ticks(), 5);
    EXPECT_TRUE(m.busy());
    settle(m);
    EXPECT_EQ(refreshed.count(), 2);
    EXPECT_EQ(m.updated(), clock + 10);

    // The recorder stops when the application is about to quit: its STOP reaches the store.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    // Qt announces the coming quit when a running event loop is left, so exec() has to run. The
    // quit is queued by a zero timer because quitting before exec() would have no effect.
    QCoreApplication::exec();
    auto& store = *m.engine().store();
    // Reads the store afresh on each call, since STOP may be written some time after exec()
    // returns. The upper bound 4e9 lies far beyond the test's times, in the year 2096.
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const auto& e : store.events(0, 4e9, Source::recorder)) out.push_back(e.kind);
        return out;
    };
    ASSERT_TRUE(waitWithEvents([&] { return !kinds().empty() && kinds().back() == "STOP"; },
                               std::chrono::seconds(20)))
        << kinds().size();
    EXPECT_EQ(kinds().front(), "START");
    // Its events stay out of what the panel shows.
    m.refreshNow(clock + 1, false);
    for (const auto& e : m.events()) EXPECT_NE(e->source, Source::recorder);
}

TEST_F(ModelTest, NoRecorderWhenTheStoreCannotOpen) {
    // A plain file two levels above the store takes the place of a folder the store's path needs,
    // so the store cannot be created.
    writeFile(files.store.parent_path().parent_path(), "in the way");
    auto s = setup();
    s.recorder = RecorderPlatform{usb, nullptr, procs, {}, systemAudioDaemon, &qtLoop};
    Model m(s);
    m.start();
    settle(m);
    EXPECT_FALSE(m.recorder());
    ASSERT_EQ(m.status().cards.size(), 1u);
    EXPECT_EQ(m.status().cards[0].headline, "Cannot open");
    EXPECT_EQ(m.message(), m.status().cards[0].detail);
}

TEST_F(ModelTest, RefreshesNeverOverlap) {
    // Dated 30 seconds before the models' start, so the first refresh already has an event to
    // show.
    appendFile(files.watch, agentLine(clock - 30, "LEAVE", {"KeyLab"}));
    Model m(setup());
    SignalCount refreshed(&m, &Model::refreshed);
    m.start();
    // The panel opens while the first refresh runs: neither an ask nor a tick starts a second one.
    m.setPanelOpen(true);
    m.refresh();
    loop().advance(2);
    EXPECT_EQ(m.ticks(), 1);
    settle(m);
    // Gives a wrongly queued second refresh the chance to run and be counted before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshed.count(), 1);
    // The running one still brought the panel up to date.
    ASSERT_EQ(m.timeline().size(), 1u);
    EXPECT_EQ(m.timeline()[0].text, "KeyLab disconnected");
    m.refresh();
    settle(m);
    EXPECT_EQ(refreshed.count(), 2);
}

TEST_F(ModelTest, IntervalFollowsTheOpenWindows) {
    Model m(setup());
    m.start();
    settle(m);
    SignalCount refreshed(&m, &Model::refreshed);
    // Advances one tick at a time and returns the numbers of those that led to a refresh. Settling
    // after each tick matters: a refresh still running would swallow the next one and hide it from
    // the count.
    auto ticksThatRefreshed = [&](int ticks) {
        std::vector<int> which;
        for (int i = 0; i < ticks; ++i) {
            int before = refreshed.count();
            loop().advance(2);
            settle(m);
            if (refreshed.count() > before) which.push_back(m.ticks());
        }
        return which;
    };
    EXPECT_EQ(ticksThatRefreshed(11), (std::vector<int>{5, 10}));
    m.setPanelOpen(true);
    EXPECT_EQ(ticksThatRefreshed(2), (std::vector<int>{12, 13}));
    m.setPanelOpen(false);
    m.setMapOpen(true);
    EXPECT_EQ(ticksThatRefreshed(2), (std::vector<int>{14, 15}));
    m.setMapOpen(false);
    // Closing the windows does not restart the count: ticks 16 to 20 pass and only 20, a multiple
    // of five, refreshes.
    EXPECT_EQ(ticksThatRefreshed(5), (std::vector<int>{20}));
}

TEST_F(ModelTest, MessagesStayUntilAnErrorOrActionReplacesThem) {
    Model m(setup());
    m.saveIncident("other");
    auto saved = m.message();
    ASSERT_TRUE(saved);
    m.refresh();
    settle(m);
    EXPECT_EQ(m.message(), saved);  // an error-free refresh keeps it

    m.refreshNow(clock - 7200, true);
    // The refresh takes the time it is given, even two hours before the clock, and the message
    // survives that too.
    EXPECT_EQ(m.updated(), clock - 7200);
    EXPECT_EQ(m.message(), saved);
}

TEST_F(ModelTest, IncidentsAreSavedOnceWithTheirNames) {
    appendFile(files.watch, agentLine(clock - 30, "LEAVE", {"KeyLab"}));
    Model m(setup());
    // Without this refresh the report below would have no KeyLab event to quote.
    m.refreshNow(clock, false);
    m.saveIncident("cs12");
    EXPECT_EQ(m.message(), "Saved 2026-12-16_120000_cs12.txt");
    m.saveIncident("cs12");
    // The clock has not moved, so both saves want the same name; a 2 goes after the label, turning
    // cs12 into cs122, and the first report is kept.
    EXPECT_EQ(m.message(), "Saved 2026-12-16_120000_cs122.txt");
    const std::string folder = incidents.string();
    EXPECT_EQ(revealed, (std::vector<std::pair<std::string, std::string>>{
                            {folder + "/2026-12-16_120000_cs12.txt", folder},
                            {folder + "/2026-12-16_120000_cs122.txt", folder}}));
    EXPECT_EQ(readFile(incidents / "incidents.log"),
              "2026-12-16 12:00:00\tcs12\t2026-12-16_120000_cs12.txt\n"
              "2026-12-16 12:00:00\tcs12\t2026-12-16_120000_cs122.txt\n");
    // The report is made of the last applied cards and events.
    auto report = readFile(incidents / "2026-12-16_120000_cs12.txt");
    EXPECT_TRUE(report.starts_with("INCIDENT 2026-12-16 12:00:00: CS12 stopped\n")) << report;
    EXPECT_NE(report.find("KeyLab disconnected"), std::string::npos) << report;
    // Two reports and incidents.log, with no leftover files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(incidents), {}), 3);
}

TEST_F(ModelTest, IncidentThatCannotBeSavedSaysWhy) {
    // With a file at the folder's path, the folder cannot be made.
    writeFile(incidents, "a file where the folder should be");
    Model m(setup());
    m.saveIncident("audio");
    ASSERT_TRUE(m.message());
    EXPECT_TRUE(m.message()->starts_with("Could not save: ")) << *m.message();
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(readFile(incidents), "a file where the folder should be");
}

TEST(ModelLoopCheck, MessageFromTheToolsOutput) {
    struct Case {
        int status;
        std::string output;
        std::string message;
    };
    // With status 0, the text after each LOOP tag is kept, entries are joined with "; " and
    // indented explanations are dropped. With status 1 the trimmed output itself is the message,
    // even when empty. In the last case the valid two-byte letter survives, while the lone byte
    // ff, which is not UTF-8, becomes the replacement character ef bf bd.
    const std::vector<Case> cases{
        {0,
         "Sending to 3 ports\nLOOP  Out A -> In A (4 ms)\n      sent to Out A, came back from In A\nDone\n",
         "Loops found: Out A -> In A (4 ms)"},
        {0, "LOOP  A -> B\n  why\nLOOP  C -> D\n  why\n", "Loops found: A -> B; C -> D"},
        {0, "LOOP\n", "Loops found: "},
        {0, "Sending to 3 ports\nNo loops.\n", "Loop check: no device sends MIDI back."},
        {0, "", "Loop check: no device sends MIDI back."},
        {1, "  \n cannot open MIDI: no sequencer \n\n", "cannot open MIDI: no sequencer"},
        {1, "", ""},
        {0, "LOOP  caf\xc3\xa9 \xff port\n", "Loops found: caf\xc3\xa9 \xef\xbf\xbd port"},
    };
    for (const auto& c : cases) EXPECT_EQ(Model::loopCheckMessage(c.status, c.output), c.message) << c.output;
}

TEST_F(ModelTest, LoopCheckRunsTheToolAndReportsItsOutput) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The first script records its first argument in a file beside itself, which is checked below.
    // The second writes only to standard error, so its message shows that this stream is read as
    // well.
    const std::vector<Case> cases{
        {"echo \"$1\" > \"$(dirname \"$0\")/args\"\necho 'LOOP  Out A -> In A'\necho '      explanation'\n",
         "Loops found: Out A -> In A"},
        {"echo 'no MIDI here' >&2\nexit 1\n", "no MIDI here"},
        {"echo 'Nothing came back.'\n", "Loop check: no device sends MIDI back."},
    };
    for (const auto& c : cases) {
        TempDir caseDir;
        tool = script(caseDir, "roomtrace-cli", c.body);
        Model m(setup());
        SignalCount running(&m, &Model::loopCheckRunningChanged);
        m.runLoopCheck();
        EXPECT_TRUE(m.loopCheckRunning());
        EXPECT_EQ(m.message(), "Checking every MIDI port for loops...");
        m.runLoopCheck();  // a second ask while one runs starts nothing
        ASSERT_TRUE(waitWithEvents([&] { return !m.loopCheckRunning(); }, std::chrono::seconds(20)));
        EXPECT_EQ(m.message(), c.message);
        // One signal when the check starts and one when it ends; the refused second ask adds none.
        EXPECT_EQ(running.count(), 2);
        if (std::filesystem::exists(caseDir / "args")) {
            EXPECT_EQ(readFile(caseDir / "args"), "echo-test\n");
        }
    }
}

TEST_F(ModelTest, LoopCheckRefusals) {
    TempDir caseDir;
    // Logic Pro running: only the refusal, no child.
    tool = script(caseDir, "roomtrace-cli", "touch \"$(dirname \"$0\")/ran\"\n");
    const std::string logic = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
    procs->add(930, 1, clock - 100, logic, {logic});
    {
        Model m(setup());
        m.runLoopCheck();
        EXPECT_EQ(m.message(), Model::logicOpenText);
        EXPECT_FALSE(m.loopCheckRunning());
    }
    // The refusal for Logic Pro would otherwise come first and hide the ones tested next.
    procs->procs.clear();
    // Missing, not executable, or a folder.
    for (const std::string& missing : {(caseDir / "nothing").string(), caseDir.path().string()}) {
        tool = missing;
        Model m(setup());
        m.runLoopCheck();
        EXPECT_EQ(m.message(), "Loop check tool missing from the app.");
        EXPECT_FALSE(m.loopCheckRunning());
    }
    // The script would have left this file had the first refusal started it after all.
    EXPECT_FALSE(std::filesystem::exists(caseDir / "ran"));
    // Executable but it cannot be started.
    tool = script(caseDir, "broken", "");
    // The file exists and is executable, so it passes the checks made beforehand; starting it
    // fails because its interpreter does not exist. That failure arrives later, hence the wait.
    writeFile(tool, "#!/nonexistent/interpreter\n");
    Model m(setup());
    m.runLoopCheck();
    ASSERT_TRUE(waitWithEvents([&] { return !m.loopCheckRunning(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(m.message());
    EXPECT_TRUE(m.message()->starts_with("Loop check could not start: ")) << *m.message();
}

TEST_F(ModelTest, LoopCheckRunsTheRealToolUnderTheSimulatedStudio) {
    // Of the two devices only the thru box echoes, so one loop in two ports is expected at the
    // end.
    writeFile(dir / "studio.json", R"({"midi": {"devices": [
        {"name": "MIDI Thru Box", "role": "echo",
         "entities": [{"name": "Thru", "sources": ["Thru Out"], "destinations": ["Thru In"]}]},
        {"name": "KeyLab 61",
         "entities": [{"name": "KeyLab 61", "sources": ["KeyLab 61 MIDI"], "destinations": ["KeyLab 61 In"]}]}]}})");
    // Set in this process's environment so that the tool, started as its child, inherits it.
    ScopedEnv sim("ROOMTRACE_SIM", (dir / "studio.json").string());
    // The tool stores its results in the user's store, which the application reads.
    files.store = dir / "home/Library/Application Support/Roomtrace/events.sqlite";
    // The real tool is a separate process that knows nothing of the manual clock, so the model is
    // given real time to match the results it stores.
    clock = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Model m(setup());
    m.runLoopCheck();
    EXPECT_TRUE(m.loopCheckRunning());
    ASSERT_TRUE(waitWithEvents([&] { return !m.loopCheckRunning(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(m.message());
    // The delay is measured; the rest is the tool's loop line after its "LOOP  " tag.
    EXPECT_EQ(std::regex_replace(*m.message(), std::regex("\\d+ ms"), "N ms"),
              "Loops found: MIDI Thru Box sends back what it receives (Thru In to Thru Out, N ms)");

    // The stored results reach the timeline at the next refresh.
    clock = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock was read again after the check, so this refresh is not dated before the stored
    // results.
    m.refreshNow(clock, false);
    std::vector<std::string> lines;
    for (const auto& item : m.timeline()) lines.push_back(item.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Loop check: Thru In sends back what it receives",
                                               "Loop check done: 1 loops in 2 ports"}));
}
