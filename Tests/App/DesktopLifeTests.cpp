// The tray application's life on a desktop: one copy per user (a second start opens the first one's
// panel and ends, also while the first is still starting or after it was killed), and the signals a
// logout or a terminal sends end it as Quit does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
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
        const fs::path store = home / "Library/Application Support/Roomtrace/events.sqlite";
        std::error_code ec;
        if (!fs::exists(store, ec)) return 0;
        sqlite3* db = nullptr;
        int count = 0;
        if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events WHERE source = 'recorder' AND kind = ?",
                                   -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return count;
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

}  // namespace
}  // namespace roomtrace::test
