#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/linux/LinuxProcessTable.hpp"
#include "ProcListing.hpp"
#include "ProcWatch.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {
namespace {

using test::writeFile;
using Args = std::vector<std::string>;

const std::string fixture = std::string(ROOMTRACE_FIXTURES) + "/proc";
constexpr double boot = 1765800000;

TEST(LinuxProcessTable, ReadsProcessesFromTheFixture) {
    LinuxProcessTable table(fixture, 100);
    EXPECT_EQ(table.pids(), (std::vector<std::int32_t>{1, 2, 812, 901, 930, 950}));

    struct Case {
        std::int32_t pid;
        ProcessInfo info;
        std::optional<std::string> path;
        Args arguments;
    } cases[] = {
        {1, {0, boot + 0.02, "systemd"}, "/usr/lib/systemd/systemd", {"/sbin/init", "splash"}},
        {2, {0, boot + 0.02, "kthreadd"}, std::nullopt, {}},  // a kernel thread
        {901, {1, boot + 3000, "(sd-pam)"}, "/usr/lib/systemd/systemd", {"(sd-pam)"}},
        {930,
         {812, boot + 8000, "Logic Pro"},
         "/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro",
         {"/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro"}},
        {950,
         {812, boot + 9000, "python3"},
         "/usr/bin/python3.11",
         {"python3", "/home/ana/.claude/hooks/notify.py", "--quiet"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.info(c.pid), c.info) << c.pid;
        EXPECT_EQ(table.executablePath(c.pid), c.path) << c.pid;
        EXPECT_EQ(table.arguments(c.pid), c.arguments) << c.pid;
    }
    // 400 s of CPU over the 2000 s since it started.
    ASSERT_TRUE(table.cpuShare(930));
    EXPECT_DOUBLE_EQ(*table.cpuShare(930), 20.0);
}

TEST(LinuxProcessTable, ReadsHostLoadFromTheFixture) {
    LinuxProcessTable table(fixture, 100);
    // I/O wait counts as idle; interrupts and stolen time as system.
    EXPECT_EQ(table.cpuTicks(), (CpuTicks{4705, 584 + 23 + 5, 3699176 + 1710, 356}));
    EXPECT_EQ(table.memoryAvailablePercent(), 70);
    EXPECT_EQ(table.loadAverage(), 1.25);
}

TEST(LinuxProcessTable, MissingEmptyOrGarbageFilesGiveAbsentValues) {
    TempDir dir;
    auto root = dir / "proc";
    writeFile(root / "stat", "cpu  1 2 x 4\nbtime soon\n");
    writeFile(root / "meminfo", "MemTotal: 0 kB\nMemAvailable: 10 kB\n");
    writeFile(root / "loadavg", "\n");
    writeFile(root / "7/stat", "7 (cut short) S 1 7\n");
    writeFile(root / "7/cmdline", "");
    writeFile(root / "8/stat", "garbage\n");
    writeFile(root / "self/stat", "not a pid\n");
    writeFile(root / "0/stat", "0 (none) S 0\n");
    LinuxProcessTable table(root, 100);

    EXPECT_EQ(table.pids(), (std::vector<std::int32_t>{7, 8}));
    for (std::int32_t pid : {7, 8, 9}) {
        EXPECT_EQ(table.info(pid), std::nullopt) << pid;
        EXPECT_EQ(table.executablePath(pid), std::nullopt) << pid;
        EXPECT_EQ(table.cpuShare(pid), std::nullopt) << pid;
    }
    EXPECT_EQ(table.arguments(7), Args{});
    EXPECT_EQ(table.arguments(9), std::nullopt);
    EXPECT_EQ(table.cpuTicks(), std::nullopt);
    EXPECT_EQ(table.memoryAvailablePercent(), std::nullopt);
    EXPECT_EQ(table.loadAverage(), std::nullopt);

    LinuxProcessTable missing(dir / "nothing", 100);
    EXPECT_TRUE(missing.pids().empty());
    EXPECT_EQ(missing.cpuTicks(), std::nullopt);
    EXPECT_EQ(missing.memoryAvailablePercent(), std::nullopt);
    EXPECT_EQ(missing.loadAverage(), std::nullopt);
}

TEST(LinuxProcessTable, AProcessThatEndsAfterTheListingIsAbsent) {
    TempDir dir;
    auto root = dir / "proc";
    std::filesystem::copy(
        fixture, root,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    LinuxProcessTable table(root, 100);
    auto pids = table.pids();
    ASSERT_EQ(pids.size(), 6u);
    std::filesystem::remove_all(root / "930");
    EXPECT_EQ(table.info(930), std::nullopt);
    EXPECT_EQ(table.executablePath(930), std::nullopt);
    EXPECT_EQ(table.arguments(930), std::nullopt);
    EXPECT_EQ(table.cpuShare(930), std::nullopt);
    EXPECT_TRUE(table.info(950));
}

TEST(LinuxProcessTable, AReplacedExecutableKeepsItsPath) {
    TempDir dir;
    auto root = dir / "proc";
    std::filesystem::create_directories(root / "5");
    std::filesystem::create_symlink("/usr/bin/node (deleted)", root / "5/exe");
    EXPECT_EQ(LinuxProcessTable(root, 100).executablePath(5), "/usr/bin/node");
}

// A stat line of a process started `start` ticks after boot that has used `user` + `system` ticks.
std::string statLine(int pid, const std::string& name, int user, int system, long start) {
    return std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(user) +
           " " + std::to_string(system) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1234 99\n";
}

TEST(LinuxProcessTable, CpuShareIsMeasuredSinceTheLastReading) {
    TempDir dir;
    auto root = dir / "proc";
    writeFile(root / "stat", "cpu  1 2 3 4\nbtime 1765800000\n");
    struct Step {
        const char* what;
        const char* uptime;
        int user, system;
        long start;
        double share;
    } steps[] = {
        // Slept for most of an hour: 36 s of CPU over 3600 s since it started.
        {"first reading: the average since it started", "3600.00 1", 3000, 600, 0, 1.0},
        {"then spins: 8 s of CPU in the next 10 s", "3610.00 1", 3500, 900, 0, 80.0},
        {"readings closer than the clock's step repeat the share", "3610.00 1", 3500, 900, 0, 80.0},
        {"idle again: 0.1 s in 10 s", "3620.00 1", 3510, 900, 0, 1.0},
        {"a new process under the same pid starts over", "3640.00 1", 100, 100, 362000, 10.0},
    };
    LinuxProcessTable table(root, 100);
    for (const auto& step : steps) {
        writeFile(root / "uptime", std::string(step.uptime) + "\n");
        writeFile(root / "42/stat", statLine(42, "worker", step.user, step.system, step.start));
        auto share = table.cpuShare(42);
        ASSERT_TRUE(share) << step.what;
        EXPECT_NEAR(*share, step.share, 1e-9) << step.what;
    }
    // Another table has not read the process before: the average since it started.
    EXPECT_NEAR(*LinuxProcessTable(root, 100).cpuShare(42), 10.0, 1e-9);
}

TEST(LinuxProcessTable, OtherUsersProcessesAndRewrittenTitles) {
    TempDir dir;
    auto root = dir / "proc";
    writeFile(root / "stat", "cpu  1 2 3 4\nbtime 1765800000\n");
    writeFile(root / "uptime", "5000.00 1\n");
    struct Case {
        int pid;
        std::string cmdline;
        std::optional<std::string> path;
        Args arguments;
    } cases[] = {
        // No readable executable link (another user's process): the absolute first argument.
        {61,
         std::string("/usr/lib/pipewire/pipewire\0-c\0conf\0", 35),
         "/usr/lib/pipewire/pipewire",
         {"/usr/lib/pipewire/pipewire", "-c", "conf"}},
        {62, std::string("pipewire\0", 9), std::nullopt, {"pipewire"}},
        {63, "", std::nullopt, {}},
        // A title rewritten over the old arguments, padded with NUL bytes.
        {64,
         std::string("/usr/bin/node: worker 3\0\0\0\0\0\0", 29),
         "/usr/bin/node: worker 3",
         {"/usr/bin/node: worker 3"}},
        {65, std::string("bash\0-c\0\0", 10), std::nullopt, {"bash", "-c"}},
    };
    for (const auto& c : cases) {
        writeFile(root / std::to_string(c.pid) / "stat", statLine(c.pid, "x", 1, 1, 100));
        writeFile(root / std::to_string(c.pid) / "cmdline", c.cmdline);
    }
    LinuxProcessTable table(root, 100);
    for (const auto& c : cases) {
        EXPECT_EQ(table.executablePath(c.pid), c.path) << c.pid;
        EXPECT_EQ(table.arguments(c.pid), c.arguments) << c.pid;
    }
    // The process scanner lists the other user's process and shows the title without trailing blanks.
    auto procs = ProcScan::list(table, true, 1765800000 + 5000);
    std::vector<std::pair<std::int32_t, std::string>> listed;
    for (const auto& p : procs) listed.push_back({p.pid, p.cmd});
    EXPECT_EQ(listed,
              (std::vector<std::pair<std::int32_t, std::string>>{{61, "/usr/lib/pipewire/pipewire -c conf"},
                                                                 {62, "pipewire"},
                                                                 {64, "/usr/bin/node: worker 3"},
                                                                 {65, "bash -c"}}));
    auto paths = ProcScan::list(table, false, 1765800000 + 5000);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front().cmd, "/usr/lib/pipewire/pipewire");
}

// A stat line with the kernel's flags word; 0x00200000 marks a kernel thread.
std::string statWithFlags(int pid, unsigned long flags, long start) {
    return std::to_string(pid) + " (p" + std::to_string(pid) + ") S 1 1 1 0 -1 " + std::to_string(flags) +
           " 0 0 0 0 5 5 0 0 20 0 1 0 " + std::to_string(start) + " 1234 99\n";
}

// A process folder under `root`: its stat line, and an executable link and command line when given.
void makeProcess(const std::filesystem::path& folder, int pid, unsigned long flags, long start,
                 const std::optional<std::string>& exe, const std::string& cmdline) {
    writeFile(folder / "stat", statWithFlags(pid, flags, start));
    writeFile(folder / "cmdline", cmdline);
    if (exe) std::filesystem::create_symlink(*exe, folder / "exe");
}

TEST(LinuxProcessTable, ListingAgreesWithTheQuestionsOneAtATime) {
    TempDir dir;
    auto built = dir / "proc";
    writeFile(built / "stat", "cpu  1 2 3 4\nbtime 1765800000\n");
    constexpr unsigned long kernelThread = 0x00200000, plain = 0x00400100;
    makeProcess(built / "2", 2, kernelThread | 0x8040, 2, std::nullopt, "");
    makeProcess(built / "3", 3, plain, 5, std::nullopt, "");  // no link, no arguments, not marked
    makeProcess(built / "10", 10, plain, 300, "/usr/bin/node (deleted)", std::string("node\0x.js\0", 10));
    makeProcess(built / "11", 11, plain, 400, std::nullopt, std::string("/usr/sbin/cupsd\0-l\0", 19));
    makeProcess(built / "12", 12, plain, 500, std::nullopt, std::string("cupsd\0", 6));
    makeProcess(built / "13", 13, plain, 600, std::nullopt, std::string("\0\0\0", 3));
    writeFile(built / "15/stat", "15 (half written");  // unreadable start time
    std::filesystem::create_symlink("/usr/bin/true", built / "15/exe");

    struct Case {
        std::string root;
        std::vector<ProcessImage> listed;
    } cases[] = {
        {fixture,
         {{1, "/usr/lib/systemd/systemd", boot + 0.02},
          {812, "/usr/bin/bash", boot + 5000},
          {901, "/usr/lib/systemd/systemd", boot + 3000},
          {930, "/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro", boot + 8000},
          {950, "/usr/bin/python3.11", boot + 9000}}},
        {built.string(), {{10, "/usr/bin/node", boot + 3}, {11, "/usr/sbin/cupsd", boot + 4}}},
    };
    for (const auto& c : cases) {
        LinuxProcessTable table(c.root, 100);
        EXPECT_EQ(table.executables(), c.listed) << c.root;
        // The second listing, from what the first remembered, is the same.
        EXPECT_EQ(table.executables(), c.listed) << c.root;
        EXPECT_EQ(table.ProcessTable::executables(), c.listed) << c.root;
    }
}

TEST(LinuxProcessTable, ListingFollowsANewProgramAndAReusedPid) {
    TempDir dir;
    auto root = dir / "proc";
    writeFile(root / "stat", "cpu  1 2 3 4\nbtime 1765800000\n");
    makeProcess(root / "42", 42, 0, 100, "/usr/bin/dash", "sh");
    LinuxProcessTable table(root, 100);
    EXPECT_EQ(table.executables(), (std::vector<ProcessImage>{{42, "/usr/bin/dash", boot + 1}}));

    // The shell starts another program in its place: same process, same start, another executable.
    std::filesystem::remove(root / "42/exe");
    std::filesystem::create_symlink("/usr/bin/sleep", root / "42/exe");
    EXPECT_EQ(table.executables(), (std::vector<ProcessImage>{{42, "/usr/bin/sleep", boot + 1}}));

    // It ends and a new process gets its pid (a new folder: made before the old one goes, so the two
    // cannot share an inode).
    makeProcess(root / "42.new", 42, 0, 900, "/usr/bin/python3", "python3");
    std::filesystem::remove_all(root / "42");
    std::filesystem::rename(root / "42.new", root / "42");
    EXPECT_EQ(table.executables(), (std::vector<ProcessImage>{{42, "/usr/bin/python3", boot + 9}}));

    std::filesystem::remove_all(root / "42");
    EXPECT_TRUE(table.executables().empty());
}

// The listing of the running system sees a child start one program, then replace itself with another,
// then end.
TEST(LinuxProcessTable, ListingFollowsARealProcessThroughExec) {
    namespace fs = std::filesystem;
    PipeEnds go = PipeEnds::make();
    ASSERT_TRUE(go.read);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(go.read.get(), 0);
        ::execl("/bin/sh", "sh", "-c", "read line; exec /bin/sleep 30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    go.read.reset();
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};

    LinuxProcessTable table;
    auto pathOf = [&]() -> std::optional<ProcessImage> {
        for (auto& image : table.executables())
            if (image.pid == child) return image;
        return std::nullopt;
    };
    // Polls, since the child takes a moment to reach each program on a busy machine.
    auto waitFor = [&](const std::string& path) {
        std::optional<ProcessImage> image;
        test::waitUntil([&] { return (image = pathOf()) && image->path == path; }, std::chrono::seconds(20));
        return image;
    };
    auto shell = waitFor(fs::canonical("/bin/sh").string());
    ASSERT_TRUE(shell);
    ASSERT_TRUE(table.info(child));
    EXPECT_EQ(shell->startTime, table.info(child)->startTime);

    ASSERT_EQ(::write(go.write.get(), "go\n", 3), 3);
    go.write.reset();
    auto sleeper = waitFor(fs::canonical("/bin/sleep").string());
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->path, fs::canonical("/bin/sleep").string());
    EXPECT_EQ(sleeper->startTime, shell->startTime);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    reap.pid = 0;
    EXPECT_FALSE(pathOf());
}

TEST(LinuxProcessTable, ReadsTheRunningSystem) {
    LinuxProcessTable table;
    auto pids = table.pids();
    ASSERT_FALSE(pids.empty());
    auto self = static_cast<std::int32_t>(::getpid());
    ASSERT_TRUE(table.info(self));
    EXPECT_EQ(table.info(self)->parent, static_cast<std::int32_t>(::getppid()));
    EXPECT_EQ(table.executablePath(self), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(table.cpuTicks());
}

// A stat line with a name, a parent and a start in ticks since boot.
std::string statOf(int pid, const std::string& name, int parent, long start) {
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
           " 1 1 0 -1 4194560 0 0 0 0 5 5 0 0 20 0 1 0 " + std::to_string(start) + " 1234 99\n";
}

// A /proc tree of the test's own; processes are made and changed as the kernel would show them.
class ProcTree {
  public:
    // `bootAgo`: the seconds since boot, so that a start of `bootAgo * 100 - 50` ticks is half a second ago.
    explicit ProcTree(const std::filesystem::path& root, double bootAgo = 100000) : root_(root) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        writeFile(root_ / "stat",
                  "cpu  1 2 3 4\nbtime " + std::to_string(static_cast<long>(now - bootAgo)) + "\n");
    }
    // A new process: a new folder, so a new identity even under a pid used before.
    void start(int pid, const std::string& exe, const std::string& cmdline, int parent = 1,
               long start = 100) {
        auto fresh = root_ / (std::to_string(pid) + ".new");
        std::filesystem::remove_all(fresh);
        auto name = std::filesystem::path(exe).filename().string();
        writeFile(fresh / "stat", statOf(pid, name, parent, start));
        writeFile(fresh / "cmdline", cmdline);
        std::filesystem::create_symlink(exe, fresh / "exe");
        end(pid);
        std::filesystem::rename(fresh, root_ / std::to_string(pid));
    }
    // The process starts another program in its own place: same folder, same start.
    void exec(int pid, const std::string& exe, const std::string& cmdline) {
        auto folder = root_ / std::to_string(pid);
        std::filesystem::remove(folder / "exe");
        std::filesystem::create_symlink(exe, folder / "exe");
        writeFile(folder / "cmdline", cmdline);
        auto stat = readStat(pid);
        auto open = stat.find('('), close = stat.rfind(')');
        writeFile(folder / "stat", stat.substr(0, open + 1) + std::filesystem::path(exe).filename().string() +
                                       stat.substr(close));
    }
    void reparent(int pid, int parent) {
        auto stat = readStat(pid);
        auto close = stat.rfind(')');
        auto ppidAt = close + 4, ppidEnd = stat.find(' ', ppidAt);
        writeFile(root_ / std::to_string(pid) / "stat",
                  stat.substr(0, ppidAt) + std::to_string(parent) + stat.substr(ppidEnd));
    }
    void end(int pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

  private:
    std::string readStat(int pid) {
        std::ifstream in(root_ / std::to_string(pid) / "stat");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path root_;
};

bool shellsAndNode(std::string_view path, std::string_view name) {
    return name == "sh" || name == "bash" || path.ends_with("/node");
}

// The listing that reuses what it read before agrees with the one-at-a-time questions, in both trees and
// on the second listing, when nothing changed.
TEST(LinuxProcessTable, ListingReusedAgreesWithTheQuestionsOneAtATime) {
    TempDir dir;
    ProcTree tree(dir / "proc");
    tree.start(10, "/usr/bin/node", std::string("node\0x.js\0", 10));
    tree.start(11, "/usr/bin/bash", std::string("bash\0-c\0make\0", 13), 10);
    tree.start(12, "/usr/bin/cat", "cat");
    for (const std::string& root : {fixture, (dir / "proc").string()}) {
        LinuxProcessTable table(root, 100);
        auto expected = table.ProcessTable::listing(shellsAndNode, true);
        ASSERT_FALSE(expected.empty());
        for (bool reuse : {true, true, false, true})
            EXPECT_EQ(table.listing(shellsAndNode, reuse), expected)
                << root << (reuse ? " reused" : " fresh");
    }
}

const ProcessEntry* entryOf(const std::vector<ProcessEntry>& list, int pid) {
    for (const auto& entry : list)
        if (entry.pid == pid) return &entry;
    return nullptr;
}

// Starts and ends show at the next listing; so does a pid reused by a new process and a new parent.
// A program started in a process's own place shows within `checkEvery` listings, and at once in a full
// listing.
TEST(LinuxProcessTable, ReusedListingSeesStartsEndsNewParentsAndExec) {
    TempDir dir;
    ProcTree tree(dir / "proc");
    tree.start(40, "/usr/bin/bash", "bash");
    tree.start(41, "/usr/bin/dash", std::string("sh\0build.sh\0", 12), 40);
    LinuxProcessTable table(dir / "proc", 100);
    auto list = table.listing(shellsAndNode, true);
    ASSERT_EQ(list.size(), 2u);

    tree.start(42, "/usr/bin/cmake", "cmake", 41);
    tree.end(40);
    tree.reparent(41, 1);
    list = table.listing(shellsAndNode, true);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(entryOf(list, 40));
    ASSERT_TRUE(entryOf(list, 42));
    EXPECT_EQ(entryOf(list, 42)->path, "/usr/bin/cmake");
    EXPECT_EQ(entryOf(list, 41)->info.parent, 1);

    tree.start(42, "/usr/bin/xcodebuild", "xcodebuild", 41, 900);
    list = table.listing(shellsAndNode, true);
    ASSERT_TRUE(entryOf(list, 42));
    EXPECT_EQ(entryOf(list, 42)->path, "/usr/bin/xcodebuild");
    EXPECT_EQ(entryOf(list, 42)->info.startTime,
              entryOf(table.ProcessTable::listing(shellsAndNode, true), 42)->info.startTime);

    tree.exec(41, "/usr/bin/node", std::string("node\0e2e/run.mjs\0", 17));
    unsigned listings = 0;
    while (listings < LinuxProcessTable::checkEvery && entryOf(list, 41)->path != "/usr/bin/node") {
        list = table.listing(shellsAndNode, true);
        ++listings;
    }
    EXPECT_EQ(*entryOf(list, 41), *entryOf(table.ProcessTable::listing(shellsAndNode, true), 41));

    tree.exec(41, "/usr/bin/python3", "python3");
    EXPECT_EQ(entryOf(table.listing(shellsAndNode, false), 41)->path, "/usr/bin/python3");
}

// A process caught before it started its own program (a fresh fork) is read again at the next listing.
TEST(LinuxProcessTable, AYoungProcessIsReadAgainAtTheNextListing) {
    TempDir dir;
    const double bootAgo = 100000;
    ProcTree tree(dir / "proc", bootAgo);
    const long halfASecondAgo = static_cast<long>(bootAgo * 100) - 50;
    tree.start(77, "/usr/bin/bash", "bash", 1, halfASecondAgo);
    LinuxProcessTable table(dir / "proc", 100);
    ASSERT_EQ(table.listing(shellsAndNode, true).at(0).path, "/usr/bin/bash");
    tree.exec(77, "/usr/bin/cmake", std::string("cmake\0--build\0.\0", 16));
    auto list = table.listing(shellsAndNode, true);
    EXPECT_EQ(list.at(0).path, "/usr/bin/cmake");
    EXPECT_EQ(list.at(0).info.name, "cmake");
}

// The process watch over reused listings: a watched build that starts, one started in a young shell's
// place, and their ends.
TEST(LinuxProcessTable, ProcessWatchSeesStartsExecAndEndsOverReusedListings) {
    TempDir dir;
    const double bootAgo = 100000;
    ProcTree tree(dir / "proc", bootAgo);
    tree.start(1, "/usr/lib/systemd/systemd", "/sbin/init", 0);
    LinuxProcessTable table(dir / "proc", 100);
    ProcWatch watch("/home/me");
    auto look = [&] {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::vector<std::string> kinds;
        for (const auto& change : watch.look(ProcScan::list(table, false, now), now))
            kinds.push_back(change.kind + " " + change.fields.at(0));
        return kinds;
    };
    EXPECT_TRUE(look().empty());
    tree.start(50, "/usr/bin/cmake", std::string("cmake\0--build\0.\0", 16));
    EXPECT_EQ(look(), (std::vector<std::string>{"PROC_START CMake build"}));
    tree.start(51, "/usr/bin/bash", "bash", 1, static_cast<long>(bootAgo * 100) - 50);
    EXPECT_TRUE(look().empty());
    tree.exec(51, "/usr/bin/xcodebuild", "xcodebuild");
    // The label of a process is judged once per process; the listing shows the new program at once.
    auto procs = ProcScan::list(table, false, 0);
    EXPECT_TRUE(std::any_of(procs.begin(), procs.end(),
                            [](const auto& p) { return p.pid == 51 && p.cmd == "xcodebuild"; }));
    tree.end(50);
    EXPECT_EQ(look(), (std::vector<std::string>{"PROC_END CMake build"}));
}

// A big table of which half is replaced between listings stays what the one-at-a-time questions give.
TEST(LinuxProcessTable, ABigTableThatKeepsChangingStaysCorrect) {
    TempDir dir;
    ProcTree tree(dir / "proc");
    constexpr int first = 100, count = 500;
    for (int pid = first; pid < first + count; ++pid)
        tree.start(pid, pid % 7 ? "/usr/bin/sleep" : "/usr/bin/bash", "x");
    LinuxProcessTable table(dir / "proc", 100);
    for (int round = 0; round < 3; ++round) {
        auto listed = table.listing(shellsAndNode, true);
        EXPECT_EQ(listed, table.ProcessTable::listing(shellsAndNode, true)) << round;
        EXPECT_GT(listed.size(), static_cast<std::size_t>(count / 2)) << round;
        for (int pid = first + round % 2; pid < first + count; pid += 2)
            if (pid % 3)
                tree.start(pid, pid % 5 ? "/usr/bin/node" : "/usr/bin/cat", "y", 1, 200 + round);
            else
                tree.end(pid);
    }
}

}  // namespace
}  // namespace roomtrace
