// The tray application's life on a desktop: one copy per user (a second start opens the first one's
// panel and ends, also while the first is still starting or after it was killed), the signals a logout or
// a terminal sends end it as Quit does and it leaves nothing behind; a start that can show no tray, and
// one that only asks for help, starts nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "AppSupport.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string examples = std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples";

// The program's full path, or empty when it is not installed.
std::string onPath(const std::string& program) {
    auto found = runProcess("/bin/sh", {"-c", "command -v " + program});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
}

// The checks here start programs or read the store, so they run at a calmer pace than the default.
constexpr auto calmly = 50ms;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether some process holds the lock file's lock.
bool lockHeld(const fs::path& lock) {
    const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// Everything under a folder with its kind, size and time of change, to tell that nothing was written.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto status = entry.symlink_status();
        std::string line = fs::relative(entry.path(), folder).string() + " " +
                           std::to_string(static_cast<int>(status.type()));
        if (fs::is_regular_file(status))
            line += " " + std::to_string(entry.file_size()) + " " +
                    std::to_string(entry.last_write_time().time_since_epoch().count());
        found.insert(line);
    }
    return found;
}

// A running copy as a later start finds it: the lock held and a socket listening beside it. It notes
// whether anyone asked it for anything.
struct RunningCopy {
    UniqueFd lock, listener;

    explicit RunningCopy(const fs::path& runtime) {
        lock = UniqueFd(::open((runtime / "stagewarden.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock) ::flock(lock.get(), LOCK_EX);
        listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (runtime / "stagewarden.socket").string();
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 8) != 0)
            listener.reset();
    }
    bool ready() const { return lock && listener; }
    // A start that asked for the panel has connected by the time it ended.
    bool asked() const {
        const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(connection);
    }
};

// A home for the application with the simulated studio, whose overload stream is a script that notes
// its process id and then waits to be ended.
struct Desk {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path streamPid = dir / "stream.pid";
    std::map<std::string, std::string> env;

    explicit Desk(const std::string& display = "") {
        fs::create_directories(home / "Library/Logs/Stagewarden");
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        writeFile(home / ".config/Fernwick/Stagewarden.conf", "[General]\nsetupDone=true\n");
        writeFile(dir / "stream.sh", "#!/bin/sh\necho $$ > '" + streamPid.string() + "'\nexec sleep 600\n");
        ::chmod((dir / "stream.sh").c_str(), 0755);
        nlohmann::json studio;
        std::ifstream(examples + "/studio.json") >> studio;
        studio["overloadStream"] = {{"program", (dir / "stream.sh").string()}};
        writeFile(dir / "studio.json", studio.dump());
        env = {{"HOME", home.string()},
               {"TZ", "Europe/Berlin"},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
               {"ROOMTRACE_SIM", (dir / "studio.json").string()}};
        if (display.empty()) {
            env["QT_QPA_PLATFORM"] = "offscreen";
        } else {
            env["QT_QPA_PLATFORM"] = "";
            env["DISPLAY"] = display;
        }
    }

    // The in-process recorder's rows of one kind.
    int recorderRows(const std::string& kind) const {
        return test::storedRows(home / "Library/Application Support/Roomtrace/events.sqlite", "recorder",
                                kind);
    }

    std::optional<pid_t> stream() const {
        std::string text = fs::exists(streamPid) ? readFile(streamPid) : "";
        if (!text.ends_with('\n')) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }

    ProcessResult start() const { return runProcess(bundleProgram("Stagewarden"), {}, env); }
};

// A private X server with a tray host.
struct XSession {
    std::optional<ChildProcess> server, tray;
    std::string display;

    XSession() {
        server.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"});
        if (auto number = server->readLine(10s)) display = ":" + *number;
        if (display.empty()) return;
        tray.emplace("trayer",
                     std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                              "--width", "120", "--height", "32"},
                     std::map<std::string, std::string>{{"DISPLAY", display}});
    }
    // Whether a window of the application is shown at the panel's width.
    bool panelShown() const {
        const std::string xdotool = onPath("xdotool");
        auto ids = runProcess(xdotool, {"search", "--onlyvisible", "--classname", "stagewarden"},
                              {{"DISPLAY", display}})
                       .out;
        std::istringstream list(ids);
        for (std::string id; list >> id;) {
            auto shape =
                runProcess(xdotool, {"getwindowgeometry", "--shell", id}, {{"DISPLAY", display}}).out;
            if (shape.find("\nWIDTH=400\n") != std::string::npos) return true;
        }
        return false;
    }
};

TEST(DesktopLife, SecondStartOpensTheFirstOnesPanelAndEnds) {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"})
        if (onPath(tool).empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    XSession x;
    ASSERT_FALSE(x.display.empty());
    Desk desk(x.display);
    ChildProcess first(bundleProgram("Stagewarden"), {}, desk.env);
    // As soon as the first holds its lock, usually while it is still starting: the second waits for it
    // to listen. How far the first has got by then depends on the machine, so it is not asserted.
    ASSERT_TRUE(waitUntil([&] { return lockHeld(desk.dir / "runtime/stagewarden.lock"); }, 20s, calmly));
    auto second = desk.start();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(waitUntil([&] { return x.panelShown(); }, 20s, calmly))
        << "the first copy's panel did not open";
    EXPECT_TRUE(first.running());
    // Started again once it runs: still one copy.
    ASSERT_TRUE(waitUntil([&] { return desk.recorderRows("START") == 1; }, 20s, calmly));
    EXPECT_EQ(desk.start().status, 0);

    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.finish(20s), 0);
    EXPECT_EQ(desk.recorderRows("START"), 1);
    EXPECT_EQ(desk.recorderRows("STOP"), 1);
}

TEST(DesktopLife, QuitSignalsStoreStopEndTheStreamChildAndExitZero) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Desk desk;
        ChildProcess app(bundleProgram("Stagewarden"), {}, desk.env);
        std::optional<pid_t> stream;
        ASSERT_TRUE(waitUntil([&] { return desk.recorderRows("START") == 1 && (stream = desk.stream()); },
                              20s, calmly))
            << "the recorder did not start, signal " << signal;
        ::kill(app.pid(), signal);
        EXPECT_EQ(app.finish(20s), 0) << "signal " << signal;
        EXPECT_EQ(desk.recorderRows("STOP"), 1) << "signal " << signal;
        // Nothing is left in the runtime folder: the lock's file went while the lock was held.
        EXPECT_TRUE(fs::is_empty(desk.dir / "runtime")) << "signal " << signal;
        EXPECT_FALSE(alive(*stream)) << "the overload stream outlived the application, signal " << signal;
        if (alive(*stream)) ::kill(*stream, SIGKILL);
    }
}

TEST(DesktopLife, AKilledCopysSocketIsTakenOverByTheNextStart) {
    Desk desk;
    const fs::path socket = desk.dir / "runtime/stagewarden.socket";
    std::optional<pid_t> stream;
    {
        ChildProcess killed(bundleProgram("Stagewarden"), {}, desk.env);
        // Killed only once its recorder's START is stored, so that the next start's START is the second.
        ASSERT_TRUE(waitUntil(
            [&] { return fs::exists(socket) && (stream = desk.stream()) && desk.recorderRows("START") == 1; },
            20s, calmly));
        ::kill(killed.pid(), SIGKILL);
        killed.finish(5s);
    }
    // A killed copy ends nothing; its stream child is the test's to end.
    if (stream) ::kill(*stream, SIGKILL);
    ASSERT_TRUE(fs::exists(socket));
    fs::remove(desk.streamPid);

    ChildProcess next(bundleProgram("Stagewarden"), {}, desk.env);
    ASSERT_TRUE(waitUntil([&] { return desk.recorderRows("START") == 2; }, 20s, calmly));
    auto third = desk.start();
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(next.running());
    EXPECT_EQ(desk.recorderRows("START"), 2);
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.finish(20s), 0);
}

// Asked for help or the version, or given an argument it does not take, the application answers at once
// with or without a display: it starts no tray, takes no lock, asks no running copy for its panel and
// writes nothing under the home folder.
TEST(DesktopLife, HelpVersionAndRefusedArgumentsStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a regular expression for the whole output
        std::string err;  // the same for standard error
    };
    const std::string usage = "Usage: Stagewarden \\[OPTION\\]\n(.|\n)*--version +show the version\n";
    const std::vector<Case> cases{
        {{"--help"}, 0, usage, ""},
        {{"--version"}, 0, "Stagewarden [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
        {{"--snapshot", "panel.png", "--help"}, 0, usage, ""},
        {{"--bogus"}, 2, "", "Stagewarden: unknown argument --bogus\n" + usage},
        {{"--help=yes"}, 2, "", "Stagewarden: unknown argument --help=yes\n" + usage},
        {{"panel"}, 2, "", "Stagewarden: unknown argument panel\n" + usage},
        {{"--bogus", "--help"}, 2, "", "Stagewarden: unknown argument --bogus\n" + usage},
        {{"--snapshot"}, 2, "", "Stagewarden: --snapshot needs a PNG path\n" + usage},
        {{"--snapshot", "panel.png", "--at"}, 2, "", "Stagewarden: --at needs a time\n" + usage},
        {{"--all"}, 2, "", "Stagewarden: --all goes with --map-snapshot\n" + usage},
        {{"--snapshot", "panel.png", "--example-slow"},
         2,
         "",
         "Stagewarden: --example-slow goes with --map-snapshot\n" + usage},
    };
    std::optional<XSession> x;
    for (bool display : {false, true}) {
        if (display) {
            if (onPath("Xvfb").empty() || onPath("trayer").empty())
                GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps installs them)";
            x.emplace();
            ASSERT_FALSE(x->display.empty());
        }
        Desk desk(display ? x->display : "");
        desk.env["QT_QPA_PLATFORM"] = "";
        desk.env["WAYLAND_DISPLAY"] = "";
        if (!display) desk.env["DISPLAY"] = "";
        RunningCopy running(desk.dir / "runtime");
        ASSERT_TRUE(running.ready());
        const auto home = listing(desk.home), runtime = listing(desk.dir / "runtime");
        for (const auto& c : cases) {
            std::vector<std::string> args = c.args;
            for (auto& a : args)
                if (a == "panel.png") a = (desk.dir / a).string();
            const std::string name = args[0] + (display ? " on a display" : " without a display");
            auto result = runProcess(bundleProgram("Stagewarden"), args, desk.env);
            EXPECT_EQ(result.status, c.status) << name << "\n" << result.err;
            EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << name << ":\n" << result.out;
            EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << name << ":\n" << result.err;
            EXPECT_FALSE(running.asked()) << name << " asked the running copy for its panel";
            EXPECT_FALSE(fs::exists(desk.dir / "panel.png")) << name;
            EXPECT_EQ(listing(desk.home), home) << name << " wrote under the home folder";
            EXPECT_EQ(listing(desk.dir / "runtime"), runtime) << name;
        }
    }
}

// A session bus that takes connections and never answers (silent from the first byte, or past the greeting
// and silent after): within a few seconds the start goes on to the X tray, or says in its one line that
// no tray shows the icon; a second start gets the panel; the quit signals end it in order with STOP
// stored, also one that comes while the start still waits for the bus. The toolkit says nothing of it.
TEST(DesktopLife, ASilentSessionBusHoldsNeitherTheStartNorTheEnd) {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"})
        if (onPath(tool).empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    enum class Moment { running, waiting, noTrayHost };  // when the signal comes
    struct Case {
        bool greets;
        int signal;
        Moment moment;
    };
    const std::vector<Case> cases{{false, SIGTERM, Moment::running},
                                  {true, SIGHUP, Moment::running},
                                  {false, SIGHUP, Moment::waiting},
                                  {true, SIGTERM, Moment::waiting},
                                  {false, SIGTERM, Moment::noTrayHost}};
    XSession x, bare;
    ASSERT_FALSE(x.display.empty());
    ASSERT_FALSE(bare.display.empty());
    bare.tray.reset();
    for (const Case& c : cases) {
        const std::string name = std::string(c.greets ? "greets" : "mute") + ", signal " +
                                 std::to_string(c.signal) + ", moment " + std::to_string(int(c.moment));
        Desk desk(c.moment == Moment::noTrayHost ? bare.display : x.display);
        const std::string socket = (desk.dir / "bus").string(), err = (desk.dir / "err").string();
        std::vector<std::string> busArgs{socket};
        if (c.greets) busArgs.push_back("greets");
        ChildProcess bus(supportProgram("silent-bus"), busArgs);
        ASSERT_EQ(bus.readLine(10s), "READY") << name;
        desk.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket;
        std::optional<pid_t> stream;
        auto up = [&] {
            return desk.recorderRows("START") == 1 && lockHeld(desk.dir / "runtime/stagewarden.lock") &&
                   (stream = desk.stream());
        };
        {
            ChildProcess app("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", bundleProgram("Stagewarden"), err},
                             desk.env);
            if (c.moment == Moment::waiting) {
                ASSERT_EQ(bus.readLine(10s), "ACCEPTED") << name;
            } else if (c.moment == Moment::noTrayHost) {
                EXPECT_TRUE(waitUntil(
                    [&] {
                        return up() && readFile(err).find("no system tray is running") != std::string::npos;
                    },
                    10s, calmly))
                    << name << ": " << readFile(err);
            } else {
                // Up and answering a later start within a few seconds, not held until the bus answers.
                EXPECT_TRUE(waitUntil(up, 10s, calmly)) << name;
                const auto asked = std::chrono::steady_clock::now();
                const auto second = desk.start();
                EXPECT_EQ(second.status, 0) << name << ": " << second.err;
                EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << name;
                EXPECT_TRUE(waitUntil([&] { return x.panelShown(); }, 10s, calmly)) << name << ": no panel";
            }
            ::kill(app.pid(), c.signal);
            EXPECT_EQ(app.finish(10s), 0) << name;
        }
        EXPECT_EQ(desk.recorderRows("START"), 1) << name;
        EXPECT_EQ(desk.recorderRows("STOP"), 1) << name;
        EXPECT_TRUE(fs::is_empty(desk.dir / "runtime")) << name;
        EXPECT_EQ(readFile(err).find("DBus"), std::string::npos) << name << ": " << readFile(err);
        if (!stream) stream = desk.stream();
        if (stream && alive(*stream)) ::kill(*stream, SIGKILL);
    }
}

// A WAYLAND_DISPLAY left from a session that ended, with no DISPLAY: no copy runs on unseen off screen
// holding the lock. The start says so in one line and ends, and the next start on a display that works
// is the one that runs.
TEST(DesktopLife, AStaleWaylandDisplayEndsInOneLineAndTheNextStartRuns) {
    Desk desk;
    desk.env["QT_QPA_PLATFORM"] = "";
    desk.env["DISPLAY"] = "";
    const auto home = listing(desk.home);
    // By name in the runtime folder, and as a whole path; no compositor listens at either.
    for (const std::string& stale :
         {std::string("wayland-gone"), (desk.dir / "runtime/wayland-1").string()}) {
        desk.env["WAYLAND_DISPLAY"] = stale;
        auto result = desk.start();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "Stagewarden: cannot open the Wayland display " + stale + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(fs::is_empty(desk.dir / "runtime")) << "the lock was taken";
        EXPECT_EQ(listing(desk.home), home);
    }

    for (const char* tool : {"Xvfb", "trayer"})
        if (onPath(tool).empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    XSession x;
    ASSERT_FALSE(x.display.empty());
    // The user's next start, in a session whose X display works (the stale name still set beside it).
    desk.env["DISPLAY"] = x.display;
    ChildProcess app(bundleProgram("Stagewarden"), {}, desk.env);
    std::optional<pid_t> stream;
    ASSERT_TRUE(waitUntil(
        [&] {
            return desk.recorderRows("START") == 1 && lockHeld(desk.dir / "runtime/stagewarden.lock") &&
                   (stream = desk.stream());
        },
        20s, calmly));
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.finish(20s), 0);
    EXPECT_EQ(desk.recorderRows("STOP"), 1);
    EXPECT_TRUE(fs::is_empty(desk.dir / "runtime"));
    if (stream && alive(*stream)) ::kill(*stream, SIGKILL);
}

}  // namespace
}  // namespace roomtrace::test
