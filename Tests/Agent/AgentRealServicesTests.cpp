// The agent on real services started here in a temporary folder: PipeWire with WirePlumber, a session
// bus, and a system bus with a logind stand-in. What the simulated studio cannot show: the power
// registration surviving a restart of the system bus, the MIDI status where the machine has no
// sequencer, and a stop that still works while PipeWire is frozen and the system bus is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Agent/AgentProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/PrivatePipeWire.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace::agent::test;
using roomtrace::test::bundleProgram;
using roomtrace::test::ChildProcess;
using roomtrace::test::PrivateBus;
using roomtrace::test::readFile;
using roomtrace::test::supportProgram;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether a process is stopped (state T in /proc/<pid>/stat).
bool stopped(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

struct Services {
    TempDir dir;
    std::string systemAddress = "unix:path=" + (dir / "system/bus").string();
    // A session bus, PipeWire and WirePlumber.
    roomtrace::test::PrivatePipeWire pipewire{dir.path()};
    const std::map<std::string, std::string>& env = pipewire.env();
    std::optional<PrivateBus> system;
    std::unique_ptr<ChildProcess> login;

    Services() {
        EXPECT_EQ(pipewire.failure(), "");
        startSystemBus();
    }
    ~Services() { pipewire.signalServer(SIGCONT); }

    void startSystemBus() {
        system.emplace(dir / "system");
        EXPECT_FALSE(system->address().empty());
        login = std::make_unique<ChildProcess>(supportProgram("fake-bus-service"),
                                               std::vector<std::string>{systemAddress, "login1"});
        EXPECT_EQ(login->readLine(10s), "READY");
    }
    void stopSystemBus() {
        login.reset();
        system.reset();
    }
    // The logind stand-in's next line that starts with `prefix`, waiting up to `seconds`.
    std::string loginLine(const std::string& prefix, std::chrono::seconds seconds = 30s) {
        std::string found;
        waitUntil(
            [&] {
                auto line = login->readLine(100ms);
                if (line && line->rfind(prefix, 0) == 0) found = *line;
                return !found.empty();
            },
            seconds);
        return found;
    }
};

}  // namespace

TEST(AgentOnRealServices, PowerSurvivesABusRestartAndAStopNeverHangs) {
    Services services;
    auto log = services.dir / "logs/hubtrail.log";
    std::string home = (services.dir / "home").string(), logDir = (services.dir / "logs").string(),
                cc = (services.dir / "cc.log").string();
    std::map<std::string, const char*> env{
        {"ROOMTRACE_SIM", nullptr},     {"HUBTRAIL_NO_MIDI", nullptr},
        {"HUBTRAIL_NO_AUDIO", nullptr}, {"HUBTRAIL_OV_FILE", nullptr},
        {"HOME", home.c_str()},         {"HUBTRAIL_DIR", logDir.c_str()},
        {"HUBTRAIL_CC", cc.c_str()},    {"DBUS_SYSTEM_BUS_ADDRESS", services.systemAddress.c_str()}};
    for (const auto& [name, value] : services.env) env[name] = value.c_str();
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env, services.dir / "agent.err");
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("\tAUDIO_DEFAULTS\t") != std::string::npos; },
                          std::chrono::seconds(30)))
        << readFile(log) << readFile(services.dir / "agent.err");
    EXPECT_FALSE(services.loginLine("INHIBIT 1 ").empty());

    std::string text = readFile(log);
    EXPECT_NE(text.find("\tpower-events on\t"), std::string::npos) << text;
    // On a machine without a sequencer the client's own status is in both lines.
    if (!fs::exists("/dev/snd/seq")) {
        EXPECT_NE(text.find("\tmidi FAILED -2\t"), std::string::npos) << text;
        EXPECT_NE(text.find("\tCS12_LISTEN\tFAILED -2\n"), std::string::npos) << text;
    }

    // The system bus restarts: the agent registers again by itself, and the next sleep is logged.
    services.stopSystemBus();
    services.startSystemBus();
    ASSERT_FALSE(services.loginLine("INHIBIT 1 ").empty()) << "the agent did not take the lock again";
    services.login->writeLine("sleep");
    EXPECT_FALSE(services.loginLine("RELEASED 1 ").empty());
    services.login->writeLine("wake");
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("\tWAKE\n") != std::string::npos; }));
    text = readFile(log);
    EXPECT_LT(text.find("\tSLEEP\n"), text.find("\tWAKE\n")) << text;

    // The system bus gone for good and PipeWire frozen: SIGTERM still ends the agent at once, with STOP.
    services.stopSystemBus();
    ASSERT_EQ(::kill(services.pipewire.serverPid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return stopped(services.pipewire.serverPid()); }));
    EXPECT_EQ(agent.stop(), 0);
    text = readFile(log);
    EXPECT_TRUE(text.ends_with("\tSTOP\n")) << text;
    EXPECT_EQ(readFile(services.dir / "agent.err"), "");
}
