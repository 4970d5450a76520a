// The README's steps for removing everything, run as printed against a home folder that the real programs
// filled: the command-line tool's import, the agent inside and outside the bundle, the registration
// self-test, and a tray application that was killed and so left its lock and socket. Afterwards nothing
// of theirs is left. The service manager and pkill are stand-ins, so the machine's own are not touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sourceRoot = fs::path(ROOMTRACE_FIXTURES) / "../..";

// The indented block that follows the README's marker of the removal steps, without its indent.
std::string removalSteps() {
    std::ifstream readme(sourceRoot / "README.md");
    std::string line, steps;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (!inside) {
            inside = line.starts_with("<!-- removal steps:");
            continue;
        }
        if (line.empty() && steps.empty()) continue;
        if (!line.starts_with("    ")) break;
        steps += line.substr(4) + "\n";
    }
    return steps;
}

// Everything under a folder, by path relative to it.
// Everything under `folder`. A program still starting makes and removes folders of its own there, so a
// walk that meets one vanishing starts over.
std::vector<std::string> contents(const fs::path& folder) {
    for (;;) {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error))
            found.push_back(fs::relative(entry->path(), folder).string());
        if (error && fs::exists(folder)) continue;
        std::sort(found.begin(), found.end());
        return found;
    }
}

bool logHasStart(const fs::path& log) {
    return fs::exists(log) && readFile(log).find("\tSTART\t") != std::string::npos;
}

TEST(Removal, TheReadmesStepsLeaveNothingOfOurs) {
    std::string steps = removalSteps();
    ASSERT_NE(steps.find("rm -rf"), std::string::npos) << "no removal steps found in the README";
    TempDir dir;
    const fs::path home = dir / "home", runtime = dir / "runtime", tmp = dir / "tmp";
    // An account's home as a desktop has it, with its settings folder; everything else is the programs'.
    fs::create_directories(home / ".config");
    fs::create_directories(runtime);
    fs::create_directories(tmp);
    ::chmod(runtime.c_str(), 0700);
    writeFile(dir / "studio.json", "{}");
    std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"USER", "studio"},
        {"TZ", "Europe/Berlin"},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"HUBTRAIL_DIR", ""},
        {"HUBTRAIL_CC", (dir / "ControlCore.log").string()},
        {"ROOMTRACE_SIM", (dir / "studio.json").string()}};

    // The tool's store.
    auto imported =
        runProcess(bundleProgram("roomtrace-cli"),
                   {"import", "--log", (sourceRoot / "Docs/examples/hubtrail.log").string()}, env);
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The agent outside a bundle writes the earlier logger's folder.
    fs::create_directories(dir / "bin");
    fs::copy_file(bundleProgram("stagewarden-recorder"), dir / "bin/stagewarden-recorder");
    {
        ChildProcess agent((dir / "bin/stagewarden-recorder").string(), {}, env);
        ASSERT_TRUE(waitUntil([&] { return logHasStart(home / "Library/Logs/hubtrail/hubtrail.log"); }, 20s));
        ::kill(agent.pid(), SIGTERM);
        EXPECT_EQ(agent.finish(20s), 0);
    }
    // The registration: an autostart entry (no user service manager here), the bundled agent's log.
    {
        auto live = env;
        live["ROOMTRACE_SIM"] = "";
        auto selftest = runProcess(bundleProgram("Stagewarden"), {"--recorder-selftest"}, live);
        ASSERT_EQ(selftest.status, 0) << selftest.err;
        ASSERT_TRUE(logHasStart(home / "Library/Logs/Stagewarden/hubtrail.log")) << selftest.out;
    }
    // A tray application killed outright leaves its lock and socket, as does a copy that used the folder
    // under /tmp.
    {
        ChildProcess app(bundleProgram("Stagewarden"), {}, env);
        // Once it listens (the toolkit's socket folder made while it starts is gone again).
        const std::vector<std::string> listening{"stagewarden.lock", "stagewarden.socket"};
        ASSERT_TRUE(waitUntil([&] { return contents(runtime) == listening; }, 20s));
        ::kill(app.pid(), SIGKILL);
        app.finish(5s);
    }
    const fs::path own = tmp / ("stagewarden-" + std::to_string(::getuid()));
    writeFile(own / "stagewarden.lock", "");
    // The settings the user writes.
    writeFile(home / ".config/Fernwick/Stagewarden.conf", "[General]\nupdateFeed=https://example.org/feed\n");
    ASSERT_TRUE(fs::exists(home / "Library/Application Support/Roomtrace/events.sqlite"));
    ASSERT_FALSE(fs::is_empty(runtime));

    // The steps, with the test's own folder in the place of /tmp and stand-ins that find no service
    // manager and no agent.
    const std::string systemTmp = "\"/tmp/stagewarden-";
    ASSERT_NE(steps.find(systemTmp), std::string::npos) << steps;
    steps.replace(steps.find(systemTmp), systemTmp.size(), "\"" + (tmp / "stagewarden-").string());
    fs::create_directories(dir / "stand-ins");
    for (const char* tool : {"systemctl", "pkill"}) {
        writeFile(dir / "stand-ins" / tool,
                  "#!/bin/sh\necho \"$0 $*\" >> '" + (dir / "calls").string() + "'\nexit 1\n");
        ::chmod((dir / "stand-ins" / tool).c_str(), 0755);
    }
    env["PATH"] = (dir / "stand-ins").string() + ":" + std::getenv("PATH");
    auto removed = runProcess("/bin/sh", {"-c", steps}, env);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(contents(home), std::vector<std::string>{".config"});
    EXPECT_TRUE(fs::is_empty(runtime)) << contents(runtime).front();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_NE(readFile(dir / "calls").find("pkill -u studio -x stagewarden-rec"), std::string::npos);
}

}  // namespace
}  // namespace roomtrace::test
