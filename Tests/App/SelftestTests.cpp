// The agent's registration self-test on a machine without a user service manager: the real agent is
// registered through an autostart entry and started at once, its START line is found, and it is
// unregistered and stopped again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <regex>

#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/Spawn.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home of its own for one run of the self-test, on the system's login items: no user manager unless
// the test gives the bus one answers on.
struct SelftestHome {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path entry = home / ".config/autostart/stagewarden-recorder.desktop";
    fs::path unit = home / ".config/systemd/user/stagewarden-recorder.service";
    fs::path log = home / "Library/Logs/Stagewarden/hubtrail.log";
    std::map<std::string, std::string> env;

    explicit SelftestHome(const std::string& userBus = {}) {
        fs::create_directories(home);
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        env = {{"HOME", home.string()},
               {"TZ", "Europe/Berlin"},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
               {"DBUS_SESSION_BUS_ADDRESS",
                userBus.empty() ? "unix:path=" + (dir / "no-bus").string() : userBus},
               {"QT_QPA_PLATFORM", "offscreen"},
               {"ROOMTRACE_SIM", ""}};
    }
    ProcessResult selftest() const {
        return runProcess(bundleProgram("Stagewarden"), {"--recorder-selftest"}, env);
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream lines(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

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

// A registration the self-test did not make (an autostart entry, switched on or off, its agent running
// or not) is left exactly as it was: the entry's bytes, the agent running on. Nothing is registered,
// unregistered, started or stopped; the status before is the status after.
TEST(RecorderSelftest, RegistrationMadeBeforeIsLeftAsItWas) {
    const std::string agent = bundleProgram("stagewarden-recorder");
    struct Case {
        const char* what;
        std::string entry;
        bool running;
        int status;
    } cases[] = {
        {"an entry, the agent not running", "[Desktop Entry]\nType=Application\nExec=" + agent + "\n", false,
         1},
        {"an entry switched off", "[Desktop Entry]\nType=Application\nExec=" + agent + "\nHidden=true\n",
         false, 0},
        {"an entry, the agent running", "[Desktop Entry]\nType=Application\nExec=" + agent + "\n", true, 1},
    };
    struct Run {
        SelftestHome place;
        pid_t agent = -1;
        std::future<ProcessResult> result;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const auto& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<Run>());
        writeFile(run.place.entry, c.entry);
        if (c.running) {
            SpawnSetup setup{.input = "/dev/null", .output = "/dev/null", .errors = "/dev/null"};
            setup.environment = {"HOME=" + run.place.home.string(),
                                 "ROOMTRACE_SIM=" + std::string(ROOMTRACE_FIXTURES) + "/agent/quiet.json",
                                 "HUBTRAIL_CC=" + (run.place.dir / "cc.log").string(), "HUBTRAIL_DIR"};
            run.agent = spawn({agent}, setup);
            ASSERT_TRUE(waitUntil([&] {
                return readFile(run.place.log).find("\tPRESENT\t") != std::string::npos;
            })) << c.what;
        }
    }
    // Each run waits its 20 s for a START line that does not come: side by side.
    for (auto& run : runs)
        run->result = std::async(std::launch::async, [&place = run->place] { return place.selftest(); });
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        Run& run = *runs[i];
        const std::string logBefore = readFile(run.place.log);
        const ProcessResult result = run.result.get();
        EXPECT_EQ(result.status, 0) << c.what << result.err;
        const std::string status = std::to_string(c.status);
        EXPECT_EQ(linesOf(result.out),
                  (std::vector<std::string>{"STATUS_AFTER_REGISTER " + status,
                                            "NO_START_LINE in " + run.place.log.string(),
                                            "STATUS_AFTER_UNREGISTER " + status + " (0 = not registered)"}))
            << c.what;
        EXPECT_NE(result.err.find("registered already"), std::string::npos) << c.what << result.err;
        EXPECT_EQ(readFile(run.place.entry), c.entry) << c.what;
        EXPECT_FALSE(fs::exists(run.place.unit)) << c.what;
        if (run.agent > 0) {
            EXPECT_FALSE(processEnded(run.agent)) << c.what << ": the agent running before was stopped";
            EXPECT_EQ(readFile(run.place.log).find("\tSTOP"), std::string::npos) << c.what;
            ::kill(run.agent, SIGTERM);
            ::waitpid(run.agent, nullptr, 0);
        } else {
            EXPECT_EQ(readFile(run.place.log), logBefore) << c.what << ": an agent was started";
        }
    }
}

// Through a user service manager, an agent that hangs before it records: the self-test fails at its
// wait, which is the unit's own start limit, and takes back all it did: the hung agent stopped, the unit
// disabled and its file removed, nothing reading as registered.
TEST(RecorderSelftest, HungStartThroughTheUserManagerLeavesNothing) {
    TempDir scratch;
    const fs::path hung = scratch / "hung", ran = scratch / "ran";
    writeFile(hung, "#!/bin/sh\necho $$ >" + ran.string() + "\nexec sleep 120\n");
    fs::permissions(hung, fs::perms::owner_all);
    PrivateBus bus(scratch / "bus");
    ChildProcess manager(supportProgram("fake-bus-service"),
                         {bus.address(), "systemd1", "run", hung.string()});
    ASSERT_EQ(manager.readLine(10s), "READY");
    SelftestHome place(bus.address());

    const ProcessResult result = place.selftest();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.out,
              "REGISTER_FAILED the service manager did not finish starting the recorder within 30 s\n");
    std::vector<std::string> calls;
    while (auto line = manager.tryReadLine()) calls.push_back(*line);
    EXPECT_EQ(calls, (std::vector<std::string>{"Reload", "EnableUnitFiles stagewarden-recorder.service",
                                               "StartUnit stagewarden-recorder.service replace",
                                               "StopUnit stagewarden-recorder.service replace",
                                               "DisableUnitFiles stagewarden-recorder.service", "Reload"}));
    EXPECT_FALSE(fs::exists(place.unit));
    ASSERT_TRUE(fs::exists(ran));
    const int pid = std::stoi(readFile(ran));
    EXPECT_TRUE(waitUntil([&] { return processEnded(pid); })) << "the hung agent still runs";
}

}  // namespace
}  // namespace roomtrace::test
