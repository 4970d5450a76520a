// HUBTRAIL_DIR moves the agent's log, and the application follows it: the real agent writes there and the
// real application imports from there, and its registration self-test finds the agent's START line there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "AppSupport.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home, a log folder outside it, and the environment both programs get.
struct Studio {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path logs = dir / "studio logs";
    std::map<std::string, std::string> env;

    Studio() {
        fs::create_directories(home);
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        writeFile(dir / "studio.json", "{}");
        env = {{"HOME", home.string()},
               {"TZ", "Europe/Berlin"},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
               {"QT_QPA_PLATFORM", "offscreen"},
               {"HUBTRAIL_DIR", logs.string()},
               {"HUBTRAIL_CC", (dir / "ControlCore.log").string()},
               {"ROOMTRACE_SIM", (dir / "studio.json").string()}};
    }

    // The agent's lines of one kind the store holds.
    int agentRows(const std::string& kind) const {
        return test::storedRows(home / "Library/Application Support/Roomtrace/events.sqlite", "hubtrail", kind);
    }
};

TEST(AgentLogFolder, TheApplicationImportsTheLogWhereHubtrailDirPutsIt) {
    Studio studio;
    const fs::path log = studio.logs / "hubtrail.log";
    {
        ChildProcess agent(bundleProgram("stagewarden-recorder"), {}, studio.env);
        ASSERT_TRUE(waitUntil(
            [&] { return fs::exists(log) && readFile(log).find("\tSTART\t") != std::string::npos; }, 20s));
        ::kill(agent.pid(), SIGTERM);
        EXPECT_EQ(agent.finish(20s), 0);
    }
    // Only the named folder: the agent made none of its usual ones.
    EXPECT_FALSE(fs::exists(studio.home / "Library/Logs"));

    auto snapshot = runProcess(bundleProgram("Stagewarden"),
                               {"--snapshot", (studio.dir / "panel.png").string()}, studio.env);
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;
    EXPECT_EQ(studio.agentRows("START"), 1);
    EXPECT_EQ(studio.agentRows("STOP"), 1);

    // Without it, the application reads its usual folder, which holds nothing.
    fs::remove_all(studio.home / "Library/Application Support");
    studio.env["HUBTRAIL_DIR"] = "";
    snapshot = runProcess(bundleProgram("Stagewarden"), {"--snapshot", (studio.dir / "panel.png").string()},
                          studio.env);
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;
    EXPECT_EQ(studio.agentRows("START"), 0);
}

// The self-test registers the agent (an autostart entry here: no user service manager), which starts
// with the application's environment and so writes into HUBTRAIL_DIR's folder; the self-test looks there.
TEST(AgentLogFolder, TheSelftestFindsTheStartLineInHubtrailDirsFolder) {
    Studio studio;
    studio.env["ROOMTRACE_SIM"] = "";
    auto result = runProcess(bundleProgram("Stagewarden"), {"--recorder-selftest"}, studio.env);
    // An agent the self-test failed to stop is the test's to end.
    std::smatch pid;
    if (std::regex_search(result.out, pid, std::regex("\tSTART\tpid ([0-9]+)"))) {
        const pid_t agent = std::stoi(pid[1]);
        std::error_code ec;
        if (fs::read_symlink("/proc/" + pid[1].str() + "/exe", ec) ==
            fs::weakly_canonical(bundleProgram("stagewarden-recorder"))) {
            ADD_FAILURE() << "the agent the self-test started still runs";
            ::kill(agent, SIGTERM);
        }
    }
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nSTART_LINE "), std::string::npos) << result.out;
    EXPECT_NE(readFile(studio.logs / "hubtrail.log").find("\tSTART\t"), std::string::npos);
    EXPECT_FALSE(fs::exists(studio.home / "Library/Logs"));
}

}  // namespace
}  // namespace roomtrace::test
