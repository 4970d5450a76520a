// The tray application's idle cost, against a minimal Qt program with a tray icon in the same run: both
// on a private X server with a tray host, the application in a busy simulated studio whose agent keeps
// logging. Prints the share of a core each uses (panel closed and open) and their resident memory.
//   bench-app [seconds per window]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// A program running beside the benchmark; ended and reaped when the object goes.
struct Child {
    // Stays at -1 when the pipe or the fork fails; the destructor tests for it, since kill with
    // pid -1 would signal every process the user may signal.
    pid_t pid = -1;
    // Read end of the child's standard output, owned by this object; -1 unless pipeOut was asked
    // for.
    int out = -1;
    Child(const std::vector<std::string>& args, const Env& env, bool pipeOut = false) {
        int fds[2] = {-1, -1};
        if (pipeOut && ::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // Runs in the forked child, so the benchmark's own environment stays as it is; the
            // given names override inherited ones and the rest is passed on.
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(pipeOut ? fds[1] : null, 1);
            ::dup2(null, 2);
            // The pointers borrow the strings in args, which live on in the child's copy of memory
            // until execvp replaces it; execvp needs the closing null pointer.
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        // The parent must drop its write end, or a read would never see end of file after the
        // child has exited.
        if (pipeOut) {
            ::close(fds[1]);
            out = fds[0];
        }
    }
    // Waits until the child has really gone, so a scope that ends in main leaves no process
    // running into the next measurement. A child that ignores SIGTERM would block here.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads byte by byte, so nothing after the newline is consumed. End of file or an error ends
    // the line too, which gives an empty string when the child exits without writing.
    std::string readLine() const {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};

// Passes the variables as shell assignments before the command, so they reach only its first
// simple command, and a value must not contain a single quote. Error output and exit status are
// dropped: a failed command shows only as missing output.
std::string run(const std::string& command, const Env& env) {
    std::string prefix;
    for (const auto& [name, value] : env) prefix += name + "='" + value + "' ";
    std::string out;
    if (FILE* pipe = ::popen((prefix + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Polls every 100 ms and looks once more after the deadline, so a condition that comes true during
// the last sleep still counts. A slow check can stretch the wait beyond the given seconds.
bool waitFor(const std::function<bool()>& done, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// CPU time of every thread of a process, in nanoseconds: from the process's CPU clock, which also counts
// threads that have ended (a thread started and ended between two looks would be missed by the task list),
// else summed over the threads running now.
double cpuNanoseconds(pid_t pid) {
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &used) == 0)
        return static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // With the error code overload a process that has gone gives an empty loop and a total of 0
    // instead of an exception.
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        // The first number in schedstat is the thread's time on a core in nanoseconds; a thread
        // that ended since the listing fails to read and adds nothing.
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

// Takes the number after the six characters of "VmRSS:"; atol skips the blanks before it and stops
// at the unit. Returns 0 when the process has gone.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::string logTime(double t) {
    std::time_t whole = static_cast<std::time_t>(t);
    std::tm local{};
    ::localtime_r(&whole, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char out[80];
    // The fraction is cut, not rounded, so it stays within three digits: .9996 s gives 999, never
    // 1000.
    std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>((t - whole) * 1000));
    return out;
}

// Wall clock time, because the log lines carry a date; the measurements use the steady Clock
// instead.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void append(const fs::path& log, const std::string& line) {
    std::ofstream(log, std::ios::app) << logTime(now()) << "\t" << line << "\n";
}

struct Sample {
    double corePercent = 0;
    long rssKiB = 0;
};

// The share of one core a process used over `seconds`, while `during` runs every second.
Sample measure(pid_t pid, double seconds, const std::function<void(int)>& during) {
    const double before = cpuNanoseconds(pid);
    const auto start = Clock::now();
    // Each wake-up is set from the start, not from the last one, so the time spent in `during`
    // doesn't add up to a drift. The loop runs whole seconds: a window of 2.5 lasts 3.
    for (int second = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++second) {
        if (during) during(second);
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    }
    // Divides by the time that really passed, not by the window asked for: 0.03 s of CPU over 30 s
    // gives 0.1 %.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {100.0 * (cpuNanoseconds(pid) - before) / 1e9 / wall, residentKiB(pid)};
}

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::atof(argv[1]) : 30;
    char pattern[] = "/tmp/bench-app-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    // With -displayfd Xvfb picks a free display and writes its number once it is ready, so reading
    // that line also waits for the start. Declared before the other children, it is ended after
    // them.
    Child server({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, true);
    const std::string display = ":" + server.readLine();
    if (display == ":") {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const Env x = {{"DISPLAY", display}};
    Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                "--height", "32", "--transparent", "true", "--alpha", "0", "--tint", "0x1f1f1f"},
               x);
    if (!waitFor([&] { return !run("xdotool search --classname trayer", x).empty(); }, 15)) {
        std::fprintf(stderr, "the tray host did not start\n");
        return 1;
    }

    // A home whose agent has logged a busy half hour and goes on logging.
    const fs::path home = dir / "home";
    const fs::path log = home / "Library/Logs/Stagewarden/hubtrail.log";
    fs::create_directories(log.parent_path());
    fs::create_directories(home / ".config/Fernwick");
    fs::create_directories(dir / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    std::ofstream(home / ".config/Fernwick/Stagewarden.conf") << "[General]\nsetupDone=true\n";
    append(log, "START\tpid 77\tpower-events on\tmidi on, 14 objects");
    for (int i = 0; i < 40; ++i)
        append(log, std::string(i % 2 ? "JOIN" : "LEAVE") +
                        "\tKeystep 37\t0x14300000\tbus14 Studio Dock\t1c75:0288\t0x7");
    append(log, "AUDIO_OVERLOAD\t3\tio_cycle_late\tScarlett 18i20 USB");
    // Both the reference and the application get this environment. Nothing here creates the socket
    // no-bus, so they can't reach the desktop's real session bus.
    Env env = x;
    env.insert({{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"ROOMTRACE_SIM", std::string(ROOMTRACE_EXAMPLES) + "/studio.json"}});
    // A 30 s window gets 15 LOAD lines and 5 LEAVE lines (seconds 0, 6, 12, 18, 24); the count
    // starts again at 0 in the next window.
    auto busy = [&](int second) {
        if (second % 2 == 0) append(log, "LOAD\t1.2\t12\t48");
        if (second % 6 == 0)
            append(log, "LEAVE\tPad " + std::to_string(second) + "\t0x1\tbus1\t0001:0001\t0x9");
    };

    const std::string bin = ROOMTRACE_BUNDLE_BIN;
    const std::string benchBin = fs::path(argv[0]).parent_path().string();
    std::printf("idle cost over %.0f s windows, display %s with a tray host\n", window, display.c_str());

    Sample minimal;
    {
        Child reference({benchBin + "/bench-app-minimal"}, env);
        // Lets the start-up work finish, so that the window holds idle cost only.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        minimal = measure(reference.pid, window, {});
    }
    // The same program with a popup of text the panel's size: what drawing any panel costs.
    Sample withPopup;
    {
        Child reference({benchBin + "/bench-app-minimal", "--popup"}, env);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        withPopup = measure(reference.pid, window, {});
    }
    Sample closed, open;
    bool opened = false;
    {
        Child app({bin + "/Stagewarden"}, env);
        std::string icon;
        waitFor(
            [&] {
                std::istringstream ids(run("xdotool search --onlyvisible --classname stagewarden", x));
                for (std::string id; ids >> id;) {
                    std::string shape = run("xdotool getwindowgeometry " + id, x);
                    // The icon is recognised by its window's width, 22 or 24 pixels; if several
                    // match, the last one is taken. If none appears in time, icon stays empty and
                    // the clicks below are skipped.
                    if (shape.find("Geometry: 22x") != std::string::npos ||
                        shape.find("Geometry: 24x") != std::string::npos)
                        icon = id;
                }
                return !icon.empty();
            },
            20);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        closed = measure(app.pid, window, busy);
        // A click on the icon opens the panel; it stays open while it is measured.
        for (int attempt = 0; attempt < 3 && !opened && !icon.empty(); ++attempt) {
            run("xdotool mousemove --window " + icon + " 10 10 click 1", x);
            // Another click follows only after 5 s without a panel, which is recognised by its
            // width of 400 pixels.
            opened = waitFor(
                [&] {
                    std::istringstream ids(run("xdotool search --onlyvisible --classname stagewarden", x));
                    for (std::string id; ids >> id;)
                        if (run("xdotool getwindowgeometry " + id, x).find("Geometry: 400x") !=
                            std::string::npos)
                            return true;
                    return false;
                },
                5);
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Measured even if no panel opened; the printed line and the exit status then say so.
        open = measure(app.pid, window, busy);
    }

    std::printf("minimal Qt tray program: %.3f %% of a core, %ld KiB resident\n", minimal.corePercent,
                minimal.rssKiB);
    // The lower bound keeps the ratio finite when the reference used no measurable CPU time.
    std::printf("Stagewarden, panel closed: %.3f %% of a core (%.1f x the minimal), %ld KiB resident\n",
                closed.corePercent, closed.corePercent / std::max(minimal.corePercent, 1e-6), closed.rssKiB);
    std::printf("Stagewarden, panel open%s: %.3f %% of a core (goal under 0.1), %ld KiB resident\n",
                opened ? "" : " (THE PANEL DID NOT OPEN)", open.corePercent, open.rssKiB);
    std::printf("resident memory: %.2f x the minimal program's (goal at most 1.2)\n",
                static_cast<double>(std::max(closed.rssKiB, open.rssKiB)) / std::max(minimal.rssKiB, 1L));
    std::printf(
        "minimal Qt tray program with a popup of text the panel's size: %.3f %% of a core, %ld KiB "
        "resident; Stagewarden's panel open: %.2f x its memory\n",
        withPopup.corePercent, withPopup.rssKiB,
        static_cast<double>(open.rssKiB) / std::max(withPopup.rssKiB, 1L));
    std::error_code error;
    fs::remove_all(dir, error);
    // Only a panel that failed to open makes the run fail here; missed goals show in the printed
    // figures alone.
    return opened ? 0 : 1;
}
