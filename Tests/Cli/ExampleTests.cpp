// First run on a machine without a studio: what import says when there are no logs, and the examples the
// documents show, run as a reader would run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::readFile;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(ROOMTRACE_FIXTURES) / "../..";

// The lines of the fenced block that follows `marker` in a document.
std::vector<std::string> fencedBlockAfter(const std::string& document, const std::string& marker) {
    std::istringstream in(document.substr(document.find(marker)));
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            if (inside) break;
            inside = true;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

TEST(Example, ImportWithoutLogsNamesTheLogsItLookedFor) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    auto none = runProcess(test::bundleProgram("roomtrace-cli"), {"import", "--store", store});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "read 0 events, 0 new, store holds 0\n");
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(none.err, "roomtrace-cli: no log found: looked for the agent's log at " + home +
                            "/Library/Logs/hubtrail/hubtrail.log and ControlCore's log at " + home +
                            "/Library/Logs/Nektar/ControlCore/ControlCore.log\n");

    writeFile(dir / "agent.log", "2026-12-15 20:00:00.120\tSTART\tpid 1\n");
    auto one = runProcess(test::bundleProgram("roomtrace-cli"),
                          {"import", "--store", store, "--log", (dir / "agent.log").string()});
    EXPECT_EQ(one.out, "read 1 events, 1 new, store holds 1\n");
    EXPECT_EQ(one.err, "");
}

TEST(Example, TheSimulatedStudioDocumentsExampleShowsAUsbMap) {
    TempDir dir;
    auto lines = fencedBlockAfter(readFile(kSourceRoot / "Docs/sim-studio.md"), "```json");
    std::string studio;
    for (const auto& line : lines) studio += line + "\n";
    writeFile(dir / "studio.json", studio);
    auto r =
        runProcess(test::bundleProgram("roomtrace-cli"), {"usb", "--store", (dir / "events.sqlite").string()},
                   {{"ROOMTRACE_SIM", (dir / "studio.json").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n    Launchkey 49 MK3 [midi]"), std::string::npos) << r.out;
}

TEST(Example, TheDemoPrintsWhatTheReadmeShows) {
    TempDir dir;
    auto r = runProcess("/bin/bash", {(kSourceRoot / "scripts/demo").string()},
                        {{"ROOMTRACE_CLI", test::bundleProgram("roomtrace-cli")}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto shown = fencedBlockAfter(readFile(kSourceRoot / "README.md"), "<!-- scripts/demo output -->");
    auto printed = linesOf(r.out);
    ASSERT_EQ(printed.size(), shown.size()) << r.out;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        // The parity window ends at the moment of the run.
        if (printed[i].starts_with("Parity ")) continue;
        EXPECT_EQ(printed[i], shown[i]) << "line " << i + 1;
    }
    // The card shows the reset, the map the slow disk, the report the overloads.
    EXPECT_NE(r.out.find("CS12 warn | Linked, but reset since"), std::string::npos);
    EXPECT_NE(r.out.find("SLOW  Portable SSD T7 is held back to 480 Mbps"), std::string::npos);
    EXPECT_NE(r.out.find("AUDIO_OVERLOAD totals: logger 3, recorder 0"), std::string::npos);
}

// The README's usage lines under the tool's heading are the tool's own usage text.
TEST(Example, TheReadmeShowsTheToolsUsage) {
    const std::string readme = readFile(kSourceRoot / "README.md");
    const auto heading = readme.find("\n## roomtrace-cli\n\n");
    ASSERT_NE(heading, std::string::npos);
    std::string shown;
    for (const auto& line : linesOf(readme.substr(heading + 19))) {
        if (!line.starts_with("    ")) break;
        shown += line.substr(4) + "\n";
    }
    auto help = runProcess(test::bundleProgram("roomtrace-cli"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(shown, help.out);
}

// scripts/run started in a folder of the user's with relative paths: it imports there, reads the bundled
// agent's log when no --log is given, and writes nothing into the source tree. The tool is the one built
// already, so nothing is built or installed.
TEST(Example, RunFromAnotherFolderImportsThere) {
    TempDir dir;
    const auto home = dir / "home";
    const auto work = dir / "work";
    std::filesystem::create_directories(work);
    writeFile(home / "Library/Logs/Stagewarden/hubtrail.log", "2026-12-15 20:00:00.120\tSTART\tpid 1\n");
    writeFile(work / "agent.log", "2026-12-15 20:00:01.000\tSTART\tpid 2\n2026-12-15 20:00:02.000\tSTOP\n");
    const auto tree = [] {
        return runProcess("/bin/sh", {"-c", "git -C \"$ROOT\" status --porcelain --ignored 2>/dev/null"},
                          {{"ROOT", kSourceRoot.string()}})
            .out;
    };
    const std::string treeBefore = tree();
    const auto run = [&](const std::string& args) {
        return runProcess("/bin/bash", {"-c", "cd \"$WORK\" && \"$RUN\" " + args},
                          {{"WORK", work.string()},
                           {"RUN", (kSourceRoot / "scripts/run").string()},
                           {"ROOMTRACE_CLI", test::bundleProgram("roomtrace-cli")},
                           {"HOME", home.string()},
                           {"TZ", "UTC"}});
    };
    auto relative = run("--log agent.log --cc none.log --store data/events.sqlite");
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, "read 2 events, 2 new, store holds 2\n2\n");
    EXPECT_TRUE(std::filesystem::exists(work / "data/events.sqlite"));

    auto bundled = run("--cc none.log --store other.sqlite");
    EXPECT_EQ(bundled.status, 0) << bundled.err;
    EXPECT_EQ(bundled.out, "read 1 events, 1 new, store holds 1\n1\n");
    EXPECT_TRUE(std::filesystem::exists(work / "other.sqlite"));

    EXPECT_EQ(tree(), treeBefore);
    for (const char* name : {"data", "other.sqlite", "agent.log", "none.log"})
        EXPECT_FALSE(std::filesystem::exists(kSourceRoot / name)) << name;
}
