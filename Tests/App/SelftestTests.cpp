// The agent's registration self-test on a machine without a user service manager: the real agent is
// registered through an autostart entry and started at once, its START line is found, and it is
// unregistered and stopped again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;

TEST(RecorderSelftest, RegistersTheAgentFindsItsStartLineAndUnregisters) {
    if (::access(bundleProgram("stagewarden-recorder").c_str(), X_OK) != 0)
        GTEST_SKIP() << "the agent program is not built";
    TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    // No ROOMTRACE_SIM: the system's login items, and no user bus, so the autostart path.
    std::map<std::string, std::string> env = {
        {"HOME", (dir / "home").string()},
        {"TZ", "Europe/Berlin"},
        {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
        {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"ROOMTRACE_SIM", ""}};
    auto result = runProcess(bundleProgram("Stagewarden"), {"--recorder-selftest"}, env);

    // The self-test stops the agent its registration started; one left running is a failure, which the
    // test then ends itself.
    std::smatch pid;
    bool leftRunning = false;
    if (std::regex_search(result.out, pid, std::regex("\tSTART\tpid ([0-9]+)"))) {
        // Not our child: a descriptor of it turns readable once it has ended (none: it is gone).
        pid_t agent = std::stoi(pid[1]);
        const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
        pollfd watch{ended.get(), POLLIN, 0};
        leftRunning = ended && ::poll(&watch, 1, 0) != 1;
        if (leftRunning) {
            ::kill(agent, SIGTERM);
            if (::poll(&watch, 1, 5000) != 1) ::kill(agent, SIGKILL);
        }
    }
    EXPECT_FALSE(leftRunning) << "the agent the self-test started still runs";

    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string log = (dir / "home/Library/Logs/Stagewarden/hubtrail.log").string();
    std::istringstream lines(result.out);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    ASSERT_EQ(out.size(), 3u) << result.out;
    EXPECT_EQ(out[0], "STATUS_AFTER_REGISTER 1");
    EXPECT_TRUE(out[1].starts_with("START_LINE ")) << out[1];
    EXPECT_NE(out[1].find("\tSTART\tpid "), std::string::npos) << out[1];
    EXPECT_EQ(out[2], "STATUS_AFTER_UNREGISTER 0 (0 = not registered)");
    EXPECT_FALSE(fs::exists(dir / "home/.config/autostart/stagewarden-recorder.desktop"));
    EXPECT_TRUE(fs::is_empty(dir / "home/.config/autostart"));
}

}  // namespace
}  // namespace roomtrace::test
