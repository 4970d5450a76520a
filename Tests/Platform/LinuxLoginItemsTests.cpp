#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/ManualEventLoop.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

using namespace roomtrace;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What registrations wait on: the manager and the agent answer in real time, read as they come, while
// the limit of a start passes on the loop's clock only when a test moves it.
ManualEventLoop loginLoop;

// Registers the agent and turns the loop until the answer comes (a minute at most).
Result<void> registerNow(LinuxLoginItems& items) {
    std::optional<Result<void>> answer;
    items.registerAgent([&](Result<void> result) { answer = std::move(result); });
    test::waitUntil([&] { return answer.has_value(); }, 60s,
                    [] {
                        loginLoop.runReady(10ms);
                        loginLoop.advance(0);
                    });
    return answer.value_or(Error("no answer within a minute"));
}

// No user manager answers here, so registration takes the autostart path.
struct Home {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home/.config").string()};
    std::string noManager = "unix:path=" + (dir / "no-user-bus").string();
    fs::path entry = dir / "home/.config/autostart/stagewarden-recorder.desktop";
    fs::path started = dir / "home/agent-started";
    fs::path appEntry = dir / "home/.config/autostart/stagewarden.desktop";
};

// A user service manager on a bus of its own (fake-bus-service as systemd1, given `more` arguments) when
// `wanted`, else none; `address` is the bus the login items are handed either way.
struct MaybeManager {
    std::optional<test::PrivateBus> bus;
    std::optional<test::ChildProcess> manager;
    std::string address;

    MaybeManager(const Home& home, bool wanted, const std::vector<std::string>& more = {})
        : address(home.noManager) {
        if (!wanted) return;
        bus.emplace(home.dir / "bus");
        std::vector<std::string> arguments{bus->address(), "systemd1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        manager.emplace(test::supportProgram("fake-bus-service"), arguments);
        address = bus->address();
    }
};

// The file's text once it holds a whole line, or empty when none came within 10 s.
std::string waitForLine(const fs::path& path) {
    std::string text;
    test::waitUntil([&] {
        std::error_code ec;
        text = fs::exists(path, ec) ? test::readFile(path) : "";
        return text.ends_with('\n');
    });
    return text;
}

fs::path unitFilePath(const Home& home) {
    return home.dir / "home/.config/systemd/user/stagewarden-recorder.service";
}

// A failed registration through the manager takes back all it did: the unit is stopped, disabled and
// its file removed.
void expectUnitWithdrawn(test::ChildProcess& manager, const Home& home, const std::string& what) {
    for (const char* call : {"StopUnit stagewarden-recorder.service replace",
                             "DisableUnitFiles stagewarden-recorder.service", "Reload"})
        EXPECT_EQ(manager.readLine(5s), call) << what;
    EXPECT_FALSE(fs::exists(unitFilePath(home))) << what;
}

}  // namespace

TEST(LinuxLoginItems, AutostartEntryRegistersStartsTheAgentDetachedAndUnregisters) {
    Home home;
    std::string agent = test::supportProgram("fake-agent");
    LinuxLoginItems items(loginLoop, agent, LinuxLoginItems::defaultConfigHome(), home.noManager);
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);

    EXPECT_EQ(registerNow(items), Result<void>());
    EXPECT_NE(test::readFile(home.entry).find("\nExec=" + agent + "\n"), std::string::npos);
    EXPECT_EQ(items.status(), LoginStatus::enabled);
    std::string started = waitForLine(home.started);
    // Started once, without arguments, in a session other than the caller's.
    int pid = 0, session = 0;
    char rest[16] = {};
    ASSERT_EQ(std::sscanf(started.c_str(), "pid %d session %d %15s", &pid, &session, rest), 3) << started;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(started, "pid " + std::to_string(pid) + " session " + std::to_string(session) + " args\n");

    EXPECT_EQ(items.unregisterAgent(), Result<void>());
    EXPECT_FALSE(fs::exists(home.entry));
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(items.unregisterAgent(), Result<void>());
}

TEST(LinuxLoginItems, EntrySwitchedOffByTheDesktopReadsNotRegistered) {
    Home home;
    LinuxLoginItems items(loginLoop, test::supportProgram("fake-agent"), LinuxLoginItems::defaultConfigHome(),
                          home.noManager);
    test::writeFile(home.entry,
                    "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
    test::writeFile(home.entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
}

TEST(LinuxLoginItems, MissingAgentIsNotFoundAndRegistersNothing) {
    Home home;
    LinuxLoginItems items(loginLoop, (home.dir / "no-such-agent").string(),
                          LinuxLoginItems::defaultConfigHome(), home.noManager);
    EXPECT_EQ(items.status(), LoginStatus::notFound);
    auto failed = registerNow(items);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("no-such-agent"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.entry));
}

TEST(LinuxLoginItems, AgentPathIsQuotedForTheEntryAndTheUnit) {
    struct Case {
        std::string path, exec, execStart;
    } cases[] = {
        {"/opt/Stagewarden.app/Contents/MacOS/stagewarden-recorder",
         "Exec=/opt/Stagewarden.app/Contents/MacOS/stagewarden-recorder",
         "ExecStart=:\"/opt/Stagewarden.app/Contents/MacOS/stagewarden-recorder\""},
        {"/home/a b/rec", "Exec=\"/home/a b/rec\"", "ExecStart=:\"/home/a b/rec\""},
        {"/x/100%/$HOME/r", "Exec=\"/x/100%%/\\\\$HOME/r\"", "ExecStart=:\"/x/100%%/$HOME/r\""},
        // The manager runs no executable path with a quote or a backslash in it; the shell does.
        {"/x/a\"b\\c", "Exec=\"/x/a\\\\\"b\\\\\\\\c\"",
         "ExecStart=:/bin/sh -c \"exec \\\"$0\\\"\" \"/x/a\\\"b\\\\c\""},
        {"/x/it's", "Exec=\"/x/it's\"", "ExecStart=:/bin/sh -c \"exec \\\"$0\\\"\" \"/x/it's\""},
    };
    for (auto& c : cases) {
        auto entry = linuxlogin::desktopEntry(c.path);
        auto unit = linuxlogin::unitFile(c.path);
        ASSERT_TRUE(entry && unit);
        EXPECT_NE(entry->find("\n" + c.exec + "\n"), std::string::npos) << *entry;
        EXPECT_NE(unit->find("\n" + c.execStart + "\n"), std::string::npos) << *unit;
    }
    EXPECT_FALSE(linuxlogin::desktopEntry("/x/a\nb"));
    EXPECT_FALSE(linuxlogin::unitFile("/x/a\nb"));
}

namespace {

// Install folders whose names the unit's and the entry's quoting must carry whole.
struct OddPlace {
    const char* what;
    std::string folder;
};
const OddPlace oddPlaces[] = {
    {"a space", "Stage warden"},        {"a dollar", "Stage$HOME$$x"},      {"an apostrophe", "Stage'warden"},
    {"a double quote", "Stage\"w\""},   {"a backslash", "Stage\\warden\\"}, {"a percent", "Stage%h%%n"},
    {"all of them", "a b$c'd\"e\\f%g"},
};

// The stand-in agent copied into an install folder named `folder`, under the agent's own name.
std::string agentIn(const fs::path& root, const std::string& folder) {
    fs::path place = root / folder / "Contents/MacOS";
    fs::create_directories(place);
    fs::copy_file(test::supportProgram("fake-agent"), place / "stagewarden-recorder");
    return (place / "stagewarden-recorder").string();
}

// The words of a command line as the service manager prints it: bare, or in double quotes with
// backslash escapes.
std::vector<std::string> commandWords(const std::string& line) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::string word;
        bool quoted = false;
        for (; at < line.size() && (quoted || line[at] != ' '); ++at) {
            if (line[at] == '"')
                quoted = !quoted;
            else if (line[at] == '\\' && at + 1 < line.size())
                word += line[++at];
            else
                word += line[at];
        }
        words.push_back(word);
    }
    return words;
}

}  // namespace

// systemd's own reader takes the unit apart: it must load, and its command must run the agent at its
// path, byte for byte.
TEST(LinuxLoginItems, ServiceManagerReadsTheUnitForOddInstallPaths) {
    const std::string analyze = test::installedProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps installs it)";
    TempDir dir;
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                 {"SYSTEMD_LOG_LEVEL", "debug"}};
    int n = 0;
    for (auto& place : oddPlaces) {
        const std::string agent = agentIn(dir / "opt", place.folder);
        auto unit = linuxlogin::unitFile(agent);
        ASSERT_TRUE(unit) << place.what;
        fs::path file = dir / ("units" + std::to_string(++n)) / linuxlogin::unitName;
        test::writeFile(file, *unit);
        auto verified = test::runProcess(analyze, {"--user", "verify", "--man=no", file.string()}, env);
        if (n == 1 && verified.err.find("Failed to initialize manager") != std::string::npos)
            GTEST_SKIP() << "systemd-analyze cannot run here: " << verified.err;
        EXPECT_EQ(verified.status, 0) << place.what << "\n" << *unit << verified.err;
        // The manager shows the command it read, once the unit is loaded.
        auto shown = verified.out.find("Command Line: ");
        ASSERT_NE(shown, std::string::npos) << place.what << "\n" << verified.out;
        shown += std::string_view("Command Line: ").size();
        auto words = commandWords(verified.out.substr(shown, verified.out.find('\n', shown) - shown));
        ASSERT_FALSE(words.empty()) << place.what;
        EXPECT_EQ(words.back(), agent) << place.what;
        std::vector<std::string> direct{agent}, throughShell{"/bin/sh", "-c", "exec \"$0\"", agent};
        EXPECT_TRUE(words == direct || words == throughShell) << place.what << "\n" << *unit;
        // A '$' in the path must reach the program as it is: the command runs without the manager's
        // variable expansion, which its listing does not show.
        EXPECT_NE(unit->find("\nExecStart=:"), std::string::npos) << place.what;
    }
}

// GLib's reader of desktop entries, as GNOME's session and many others use it, runs the agent from its
// autostart entry.
TEST(LinuxLoginItems, DesktopRunsTheAutostartEntryForOddInstallPaths) {
    const std::string gio = test::installedProgram("gio");
    if (gio.empty()) GTEST_SKIP() << "gio is not installed (scripts/install-deps installs it)";
    TempDir dir;
    // GLib announces each launch on the session bus when there is one; here there is none.
    const std::map<std::string, std::string> env{
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}, {"DISPLAY", ""}};
    int n = 0;
    for (auto& place : oddPlaces) {
        // GLib looks the program up before it expands "%%" to '%', so it refuses every entry whose
        // program holds a '%', however the entry is written; the quoting table above covers those.
        if (place.folder.find('%') != std::string::npos) continue;
        const std::string agent = agentIn(dir / "opt", place.folder);
        auto entry = linuxlogin::desktopEntry(agent);
        ASSERT_TRUE(entry) << place.what;
        fs::path file = dir / ("entries" + std::to_string(++n)) / linuxlogin::autostartName;
        test::writeFile(file, *entry);
        auto launched = test::runProcess(gio, {"launch", file.string()}, env);
        EXPECT_EQ(launched.status, 0) << place.what << "\n" << *entry << launched.err;
        std::string started;
        EXPECT_TRUE(test::waitUntil([&] {
            std::error_code ec;
            started =
                fs::exists(dir / "home/agent-started", ec) ? test::readFile(dir / "home/agent-started") : "";
            return std::count(started.begin(), started.end(), '\n') == n;
        })) << place.what
            << "\n"
            << started;
    }
}

// No user manager can run here; a stand-in on a private bus answers as one.
TEST(LinuxLoginItems, UserManagerEnablesStartsStopsAndDisablesTheUnit) {
    Home home;
    test::PrivateBus bus(home.dir / "bus");
    test::ChildProcess manager(test::supportProgram("fake-bus-service"), {bus.address(), "systemd1"});
    ASSERT_EQ(manager.readLine(10s), "READY");
    std::string agent = test::supportProgram("fake-agent");
    fs::path unit = home.dir / "home/.config/systemd/user/stagewarden-recorder.service";
    // An entry from a time without a user manager would start a second agent at login.
    test::writeFile(home.entry, *linuxlogin::desktopEntry(agent));

    LinuxLoginItems items(loginLoop, agent, LinuxLoginItems::defaultConfigHome(), bus.address());
    EXPECT_EQ(registerNow(items), Result<void>());
    for (const char* call : {"Reload", "EnableUnitFiles stagewarden-recorder.service",
                             "StartUnit stagewarden-recorder.service replace"})
        EXPECT_EQ(manager.readLine(5s), call);
    EXPECT_NE(test::readFile(unit).find("\nExecStart=:\"" + agent + "\"\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.entry));
    EXPECT_FALSE(fs::exists(home.started)) << "the manager starts the agent, not the caller";
    EXPECT_EQ(items.status(), LoginStatus::enabled);

    EXPECT_EQ(items.unregisterAgent(), Result<void>());
    for (const char* call : {"StopUnit stagewarden-recorder.service replace",
                             "DisableUnitFiles stagewarden-recorder.service", "Reload"})
        EXPECT_EQ(manager.readLine(5s), call);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
}

// The manager takes the unit but its start job ends otherwise than "done": registering says so, and the
// agent does not read as enabled while its unit has failed.
TEST(LinuxLoginItems, StartJobThatDoesNotFinishDoneIsAFailure) {
    for (const char* result : {"failed", "dependency", "timeout", "canceled"}) {
        Home home;
        test::PrivateBus bus(home.dir / "bus");
        test::ChildProcess manager(test::supportProgram("fake-bus-service"),
                                   {bus.address(), "systemd1", result});
        ASSERT_EQ(manager.readLine(10s), "READY");
        LinuxLoginItems items(loginLoop, test::supportProgram("fake-agent"),
                              LinuxLoginItems::defaultConfigHome(), bus.address());
        auto failed = registerNow(items);
        ASSERT_FALSE(failed.ok()) << result;
        EXPECT_NE(failed.error().message().find(std::string("\"") + result + "\""), std::string::npos)
            << failed.error().message();
        EXPECT_EQ(manager.readLine(5s), "Reload");
        EXPECT_EQ(manager.readLine(5s), "EnableUnitFiles stagewarden-recorder.service");
        EXPECT_EQ(manager.readLine(5s), "StartUnit stagewarden-recorder.service replace");
        // Nothing stays to fail again at the next login.
        expectUnitWithdrawn(manager, home, result);
        EXPECT_EQ(items.status(), LoginStatus::notRegistered) << result;
    }
}

TEST(LinuxLoginItems, AppAutostartEntryIsWrittenReadAndRemoved) {
    Home home;
    // Any executable stands in for the application; nothing is started by registering it.
    const std::string app = test::supportProgram("fake-agent");
    LinuxLoginItems items(loginLoop, test::supportProgram("fake-agent"), LinuxLoginItems::defaultConfigHome(),
                          home.noManager, app);
    EXPECT_EQ(items.appStatus(), LoginStatus::notRegistered);

    EXPECT_EQ(items.registerApp(), Result<void>());
    const std::string entry = test::readFile(home.appEntry);
    EXPECT_NE(entry.find("\nExec=" + app + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=Stagewarden\n"), std::string::npos) << entry;
    EXPECT_EQ(items.appStatus(), LoginStatus::enabled);
    // The agent's registration is a thing of its own.
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
    EXPECT_FALSE(fs::exists(home.started));

    // Switched off in the desktop's settings, or left by a copy of the bundle somewhere else.
    test::writeFile(home.appEntry, entry + "Hidden=true\n");
    EXPECT_EQ(items.appStatus(), LoginStatus::notRegistered);
    test::writeFile(home.appEntry, "[Desktop Entry]\nType=Application\nExec=/old/place/Stagewarden\n");
    EXPECT_EQ(items.appStatus(), LoginStatus::notRegistered);

    EXPECT_EQ(items.unregisterApp(), Result<void>());
    EXPECT_FALSE(fs::exists(home.appEntry));
    EXPECT_EQ(items.appStatus(), LoginStatus::notRegistered);
    EXPECT_EQ(items.unregisterApp(), Result<void>());

    // A missing program is not found and gets no entry.
    LinuxLoginItems moved(loginLoop, test::supportProgram("fake-agent"), LinuxLoginItems::defaultConfigHome(),
                          home.noManager, (home.dir / "gone/Stagewarden").string());
    EXPECT_EQ(moved.appStatus(), LoginStatus::notFound);
    auto notMoved = moved.registerApp();
    ASSERT_FALSE(notMoved.ok());
    EXPECT_NE(notMoved.error().message().find("gone/Stagewarden"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.appEntry));
}

TEST(LinuxLoginItems, AppIsFoundBesideTheAgent) {
    Home home;
    fs::create_directories(home.dir / "bundle");
    for (const char* name : {"stagewarden-recorder", "Stagewarden"}) {
        fs::copy_file(test::supportProgram("fake-agent"), home.dir / "bundle" / name);
    }
    LinuxLoginItems items(loginLoop, (home.dir / "bundle/stagewarden-recorder").string(),
                          LinuxLoginItems::defaultConfigHome(), home.noManager);
    EXPECT_EQ(items.registerApp(), Result<void>());
    EXPECT_NE(test::readFile(home.appEntry).find("\nExec=" + (home.dir / "bundle/Stagewarden").string()),
              std::string::npos);
    EXPECT_EQ(items.appStatus(), LoginStatus::enabled);
}

namespace {

// A stand-in manager that runs the real agent as a unit of Type=notify, in a quiet simulated studio
// with its log in `logs`.
struct RunningManager {
    Home home;
    fs::path logs = home.dir / "logs";
    fs::path log = logs / "hubtrail.log";
    test::PrivateBus bus{home.dir / "bus"};
    std::string agent = test::bundleProgram("stagewarden-recorder");
    std::optional<test::ChildProcess> manager;

    explicit RunningManager(std::string logFolder = {}) {
        if (logFolder.empty()) logFolder = logs.string();
        manager.emplace(test::supportProgram("fake-bus-service"),
                        std::vector<std::string>{bus.address(), "systemd1", "run", agent},
                        std::map<std::string, std::string>{
                            {"HOME", (home.dir / "home").string()},
                            {"ROOMTRACE_SIM", std::string(ROOMTRACE_FIXTURES) + "/agent/quiet.json"},
                            {"HUBTRAIL_DIR", logFolder},
                            {"HUBTRAIL_CC", (home.dir / "cc.log").string()}});
    }
};

}  // namespace

// The start job ends once the agent records: registering returns with its START line in the log.
TEST(LinuxLoginItems, UnitIsRegisteredOnceTheAgentRecords) {
    RunningManager run;
    ASSERT_EQ(run.manager->readLine(10s), "READY");
    LinuxLoginItems items(loginLoop, run.agent, LinuxLoginItems::defaultConfigHome(), run.bus.address());
    EXPECT_EQ(registerNow(items), Result<void>());
    EXPECT_NE(test::readFile(run.log).find("\tSTART\tpid "), std::string::npos) << test::readFile(run.log);
    const std::string unit =
        test::readFile(run.home.dir / "home/.config/systemd/user/stagewarden-recorder.service");
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    // The manager gives up on a start when the registration does.
    EXPECT_NE(unit.find("\nTimeoutStartSec=30\n"), std::string::npos) << unit;
    EXPECT_EQ(items.status(), LoginStatus::enabled);
    EXPECT_EQ(items.unregisterAgent(), Result<void>());
    EXPECT_TRUE(test::waitUntil([&] { return test::readFile(run.log).ends_with("\tSTOP\n"); }))
        << test::readFile(run.log);
}

// An agent that cannot run exits at once: the registration fails with the agent's own reason, and the
// unit does not read as registered.
TEST(LinuxLoginItems, UnitWhoseAgentExitsAtOnceReadsNotRegisteredWithItsReason) {
    struct Case {
        const char* what;
        bool holdTheLog;
        const char* logFolderUnder;
        std::string reason;
    } cases[] = {
        {"a second copy", true, "", "stagewarden-recorder: another copy is already writing the log "},
        {"a log folder under a file", false, "afile", "stagewarden-recorder: cannot make folder "},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        std::string logFolder;
        if (*c.logFolderUnder) {
            test::writeFile(scratch / c.logFolderUnder, "x");
            logFolder = (scratch / c.logFolderUnder / "logs").string();
        }
        RunningManager run(logFolder);
        ASSERT_EQ(run.manager->readLine(10s), "READY") << c.what;
        UniqueFd held;
        if (c.holdTheLog) {
            fs::create_directories(run.logs);
            held = UniqueFd(::open(run.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
        LinuxLoginItems items(loginLoop, run.agent, LinuxLoginItems::defaultConfigHome(), run.bus.address());
        auto failed = registerNow(items);
        ASSERT_FALSE(failed.ok()) << c.what;
        const std::string& message = failed.error().message();
        EXPECT_TRUE(
            message.starts_with("the service manager's start job ended in \"failed\": the recorder "
                                "ended at once with exit status 1: " +
                                c.reason))
            << c.what << ": " << message;
        EXPECT_EQ(items.status(), LoginStatus::notRegistered) << c.what;
        for (const char* call : {"Reload", "EnableUnitFiles stagewarden-recorder.service",
                                 "StartUnit stagewarden-recorder.service replace"})
            EXPECT_EQ(run.manager->readLine(5s), call) << c.what;
        expectUnitWithdrawn(*run.manager, run.home, c.what);
        if (c.holdTheLog) {
            EXPECT_EQ(test::readFile(run.log), "") << c.what;
        }
    }
}

// Desktop entries are UTF-8 text: an install folder whose name is not, or holds a control character,
// cannot start anything at login, so nothing is registered, through the manager or without one.
TEST(LinuxLoginItems, InstallFolderNameLoginItemsCannotHoldIsRefusedBeforeAnythingIsWritten) {
    for (const char* folder : {"Stage\xff"
                               "warden",
                               "Stage\x01warden"}) {
        for (bool withManager : {false, true}) {
            Home home;
            MaybeManager user(home, withManager);
            auto& manager = user.manager;
            if (manager) {
                ASSERT_EQ(manager->readLine(10s), "READY");
            }
            const std::string& address = user.address;
            fs::path place = home.dir / "opt" / folder;
            fs::create_directories(place);
            for (const char* name : {"stagewarden-recorder", "Stagewarden"})
                fs::copy_file(test::supportProgram("fake-agent"), place / name);
            LinuxLoginItems items(loginLoop, (place / "stagewarden-recorder").string(),
                                  LinuxLoginItems::defaultConfigHome(), address);
            auto refused = registerNow(items);
            ASSERT_FALSE(refused.ok());
            EXPECT_TRUE(refused.error().message().starts_with(
                "the install folder's name cannot be used to start programs at login"))
                << refused.error().message();
            EXPECT_FALSE(items.registerApp().ok());
            EXPECT_FALSE(fs::exists(home.dir / "home/.config")) << "something was written";
            EXPECT_FALSE(fs::exists(home.started));
            if (manager) {
                EXPECT_EQ(manager->tryReadLine(), std::nullopt) << "the manager was asked";
            }
            EXPECT_EQ(items.status(), LoginStatus::notRegistered);
        }
    }
}

namespace {

// An agent that never says it records, started by the manager or by the registration itself: the
// registration returns at once and waits through the loop, which goes on meanwhile, until its limit.
TEST(LinuxLoginItems, StartThatNeverAnswersFailsAtTheLimitWithoutHoldingTheLoop) {
    for (bool withManager : {true, false}) {
        Home home;
        const fs::path silent = home.dir / "silent", ran = home.dir / "ran";
        test::writeFile(silent, "#!/bin/sh\necho $$ >" + ran.string() + "\nexec sleep 60\n");
        fs::permissions(silent, fs::perms::owner_all);
        MaybeManager user(home, withManager, {"run", silent.string()});
        auto& manager = user.manager;
        if (manager) {
            ASSERT_EQ(manager->readLine(10s), "READY");
        }
        const std::string& address = user.address;
        LinuxLoginItems items(loginLoop, silent.string(), LinuxLoginItems::defaultConfigHome(), address);
        std::optional<Result<void>> answer;
        items.registerAgent([&](Result<void> result) { answer = std::move(result); });
        EXPECT_FALSE(answer) << withManager;
        if (withManager) {
            EXPECT_EQ(manager->readLine(5s), "Reload");
            EXPECT_EQ(manager->readLine(5s), "EnableUnitFiles stagewarden-recorder.service");
            EXPECT_EQ(manager->readLine(5s), "StartUnit stagewarden-recorder.service replace");
        }
        std::optional<Result<void>> second;
        items.registerAgent([&](Result<void> result) { second = std::move(result); });
        ASSERT_TRUE(second) << withManager;
        EXPECT_EQ(*second, Result<void>(Error("the recorder is being registered already"))) << withManager;
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(ran); }, 10s, [] { loginLoop.runReady(10ms); }))
            << withManager;
        for (int turn = 0; turn < 5; ++turn) loginLoop.runReady(10ms);
        loginLoop.advance(29.999);
        EXPECT_FALSE(answer) << withManager;
        loginLoop.advance(0.001);
        ASSERT_TRUE(answer) << withManager;
        EXPECT_EQ(*answer, Result<void>(Error(withManager ? "the service manager did not finish starting the "
                                                            "recorder within 30 s"
                                                          : "the recorder did not start recording within 30 "
                                                            "s, and was stopped")))
            << withManager;
        EXPECT_FALSE(fs::exists(home.entry)) << withManager;
        // The agent that hung is stopped, and nothing reads as registered afterwards.
        const int pid = std::stoi(waitForLine(ran));
        EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(pid); })) << withManager;
        if (manager) expectUnitWithdrawn(*manager, home, "hung");
        EXPECT_EQ(items.status(), LoginStatus::notRegistered) << withManager;
    }
}

// The real agent in a quiet simulated studio, registered where no user manager answers. The private
// folder registration listens in goes under `runtime`, so a test sees it is gone afterwards.
struct AgentWithoutManager {
    Home home;
    fs::path logs = home.dir / "logs";
    fs::path log = logs / "hubtrail.log";
    fs::path runtime = home.dir / "runtime";
    std::string agent = test::bundleProgram("stagewarden-recorder");
    ScopedEnv sim{"ROOMTRACE_SIM", std::string(ROOMTRACE_FIXTURES) + "/agent/quiet.json"};
    ScopedEnv controlCore{"HUBTRAIL_CC", (home.dir / "cc.log").string()};
    ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.string()};
    std::optional<ScopedEnv> logFolder;
    LinuxLoginItems items{loginLoop, agent, LinuxLoginItems::defaultConfigHome(), home.noManager};

    // The log goes to `logs` unless `homeLog`, when the agent finds its folder under HOME.
    explicit AgentWithoutManager(bool homeLog = false) {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        if (!homeLog) logFolder.emplace("HUBTRAIL_DIR", logs.string());
    }
    bool runtimeEmpty() const { return fs::is_empty(runtime); }
};

}  // namespace

// Registration returns once the agent records: its START line is in the log, it reads as registered,
// and it runs on, detached, after the registration has returned.
TEST(LinuxLoginItems, AutostartPathRegistersOnceTheAgentRecordsAndLeavesItRunning) {
    AgentWithoutManager run;
    ASSERT_EQ(registerNow(run.items), Result<void>());
    const std::string log = test::readFile(run.log);
    auto start = log.find("\tSTART\tpid ");
    ASSERT_NE(start, std::string::npos) << log;
    const pid_t pid = std::stoi(log.substr(start + std::string_view("\tSTART\tpid ").size()));
    EXPECT_EQ(run.items.status(), LoginStatus::enabled);
    EXPECT_TRUE(fs::exists(run.home.entry));
    EXPECT_TRUE(run.runtimeEmpty()) << "the private folder stays behind";
    EXPECT_FALSE(test::processEnded(pid));
    EXPECT_NE(::getsid(pid), ::getsid(0));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(pid); })) << "the agent did not stop";
    EXPECT_TRUE(test::readFile(run.log).ends_with("\tSTOP\n")) << test::readFile(run.log);
}

// An agent that cannot run ends at once: registering fails with its own reason, it does not read as
// registered, and no entry is left to start it at the next login.
TEST(LinuxLoginItems, AutostartPathAgentThatExitsAtOnceReadsNotRegisteredWithItsReason) {
    struct Case {
        const char* what;
        bool holdTheLog, homeLogUnderAFile;
    } cases[] = {
        {"a second copy", true, false},
        {"HOME's log folder under a file", false, true},
    };
    for (const auto& c : cases) {
        AgentWithoutManager run(c.homeLogUnderAFile);
        UniqueFd held;
        std::string reason;
        if (c.holdTheLog) {
            fs::create_directories(run.logs);
            held = UniqueFd(::open(run.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
            reason = "stagewarden-recorder: another copy is already writing the log " + run.log.string();
        } else {
            test::writeFile(run.home.dir / "home/Library", "not a folder");
            reason = "stagewarden-recorder: cannot make folder " +
                     (run.home.dir / "home/Library/Logs/Stagewarden").string() + ": Not a directory";
        }
        // A registration left from before goes with the failed one.
        test::writeFile(run.home.entry, *linuxlogin::desktopEntry(run.agent));
        auto failed = registerNow(run.items);
        ASSERT_FALSE(failed.ok()) << c.what;
        EXPECT_EQ(failed.error().message(), "the recorder ended at once with exit status 1: " + reason)
            << c.what;
        EXPECT_EQ(run.items.status(), LoginStatus::notRegistered) << c.what;
        EXPECT_FALSE(fs::exists(run.home.entry)) << c.what;
        EXPECT_TRUE(run.runtimeEmpty()) << c.what;
        if (c.holdTheLog) {
            EXPECT_EQ(test::readFile(run.log), "") << c.what;
        }
    }
}

// The agent's children inherit its NOTIFY_SOCKET: a READY=1 from any process but the agent is not
// believed, and the agent's own end and reason decide.
TEST(LinuxLoginItems, AutostartPathBelievesOnlyTheStartedAgent) {
    Home home;
    ScopedEnv forged("FAKE_AGENT_FORGED_READY", "cannot run here");
    LinuxLoginItems items(loginLoop, test::supportProgram("fake-agent"), LinuxLoginItems::defaultConfigHome(),
                          home.noManager);
    auto failed = registerNow(items);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "the recorder ended at once with exit status 1: cannot run here");
    EXPECT_EQ(items.status(), LoginStatus::notRegistered);
    EXPECT_FALSE(fs::exists(home.entry));
    const std::string started = test::readFile(home.started);
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
}
