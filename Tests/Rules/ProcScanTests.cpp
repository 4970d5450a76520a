#include <gtest/gtest.h>

#include <map>

#include "Platform/linux/LinuxProcessTable.hpp"
#include "Rules/ProcScan.hpp"

namespace roomtrace {

namespace ProcScan {
void PrintTo(const Proc& proc, std::ostream* out) {
    *out << "{" << proc.pid << ", " << proc.ppid << ", " << proc.secs << ", \"" << proc.cmd << "\"}";
}
}  // namespace ProcScan

namespace {

using ProcScan::Proc;
using Args = std::vector<std::string>;

// A process table held in memory that counts how often command lines are read.
class FakeTable : public ProcessTable {
  public:
    struct Entry {
        std::optional<ProcessInfo> info;
        std::optional<std::string> path;
        std::optional<Args> arguments;
        std::optional<double> cpu;
    };
    std::vector<std::pair<std::int32_t, Entry>> entries;
    mutable int argumentReads = 0;

    std::vector<std::int32_t> pids() const override {
        std::vector<std::int32_t> pids;
        for (auto& [pid, entry] : entries) pids.push_back(pid);
        return pids;
    }
    std::optional<ProcessInfo> info(std::int32_t pid) const override { return find(pid).info; }
    std::optional<std::string> executablePath(std::int32_t pid) const override { return find(pid).path; }
    std::optional<Args> arguments(std::int32_t pid) const override {
        ++argumentReads;
        return find(pid).arguments;
    }
    std::optional<double> cpuShare(std::int32_t pid) const override { return find(pid).cpu; }
    std::optional<CpuTicks> cpuTicks() const override { return std::nullopt; }
    std::optional<int> memoryAvailablePercent() const override { return std::nullopt; }
    std::optional<double> loadAverage() const override { return std::nullopt; }

  private:
    const Entry& find(std::int32_t pid) const {
        static const Entry none;
        for (auto& [id, entry] : entries)
            if (id == pid) return entry;
        return none;
    }
};

constexpr double now = 1'765'810'000;

TEST(ProcScan, ListTakesPathsAndReadsCommandLinesOnlyWhereTheyMatter) {
    FakeTable table;
    table.entries = {
        {1, {ProcessInfo{0, now - 5000, "systemd"}, "/usr/lib/systemd/systemd", Args{"/sbin/init"}, {}}},
        {2, {ProcessInfo{0, now - 5000, "kthreadd"}, std::nullopt, Args{}, {}}},
        {10, {ProcessInfo{1, now - 59.9, "bash"}, "/usr/bin/bash", Args{"bash", "-c", "make"}, {}}},
        // Started as python3, which is a link to a versioned file.
        {11, {ProcessInfo{10, now - 1, "python3"}, "/usr/bin/python3.11", Args{"python3", "x.py"}, {}}},
        // A clock that moved back still gives no negative age.
        {12, {ProcessInfo{10, now + 3, "node"}, "/usr/bin/node", std::nullopt, {}}},
        // Ended between the listing and the reads.
        {13, {std::nullopt, std::nullopt, std::nullopt, {}}},
        // No readable path, not worth reading arguments for.
        {14, {ProcessInfo{1, now - 10, "gvfsd"}, std::nullopt, Args{"/usr/libexec/gvfsd"}, {}}},
        // Invalid UTF-8 in the arguments.
        {15, {ProcessInfo{1, now - 10, "sh"}, "/usr/bin/dash", Args{"sh", "caf\xE9"}, {}}},
        {-1, {ProcessInfo{0, now, "bad"}, "/bad", Args{"/bad"}, {}}},
    };
    auto procs = ProcScan::list(table, false, now);
    EXPECT_EQ(procs, (std::vector<Proc>{{1, 0, 5000, "/usr/lib/systemd/systemd"},
                                        {10, 1, 59, "bash -c make"},
                                        {11, 10, 1, "python3 x.py"},
                                        {12, 10, 0, "/usr/bin/node"},
                                        {15, 1, 10, "sh caf\xEF\xBF\xBD"}}));
    EXPECT_EQ(table.argumentReads, 4);

    auto full = ProcScan::list(table, true, now);
    ASSERT_EQ(full.size(), 6u);
    EXPECT_EQ(full[0].cmd, "/sbin/init");
    EXPECT_EQ(full[4], (Proc{14, 1, 10, "/usr/libexec/gvfsd"}));

    EXPECT_TRUE(ProcScan::list(FakeTable{}, true, now).empty());
}

TEST(ProcScan, ListReadsTheProcFixture) {
    LinuxProcessTable table(std::string(ROOMTRACE_FIXTURES) + "/proc", 100);
    auto procs = ProcScan::list(table, false, 1'765'810'000);
    EXPECT_EQ(procs, (std::vector<Proc>{
                         {1, 0, 9999, "/usr/lib/systemd/systemd"},
                         {812, 1, 5000, "-bash"},
                         {901, 1, 7000, "/usr/lib/systemd/systemd"},
                         {930, 812, 2000, "/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro"},
                         {950, 812, 1000, "python3 /home/ana/.claude/hooks/notify.py --quiet"},
                     }));
}

TEST(ProcScan, CommandLineJoinsArguments) {
    FakeTable table;
    table.entries = {{1, {{}, {}, Args{"a", "", "b c"}, {}}}, {2, {{}, {}, Args{}, {}}}};
    EXPECT_EQ(ProcScan::commandLine(table, 1), "a  b c");
    EXPECT_EQ(ProcScan::commandLine(table, 2), std::nullopt);
    EXPECT_EQ(ProcScan::commandLine(table, 3), std::nullopt);
}

TEST(ProcScan, Label) {
    struct Case {
        const char* cmd;
        std::optional<std::string> label;
    } cases[] = {
        {"/Applications/Logic Pro X.app/Contents/MacOS/Logic Pro", "Logic Pro"},
        {"/Volumes/B/Logic Pro.app/Contents/MacOS/Logic Pro", "Logic Pro"},
        {"/Applications/Logic Pro.app/Contents/MacOS/Logic Pro -NSDocumentRevisionsDebugMode", std::nullopt},
        {"/Applications/Logic Pro.app/Contents/MacOS/Logic Pro Helper", std::nullopt},
        // A longer path that a later row would match is still not labelled.
        {"/x/Contents/MacOS/Logic Pro xcodebuild", std::nullopt},
        {"/usr/bin/ld -o app main.o", "Linking"},
        {"/usr/bin/ld", std::nullopt},
        {"/usr/bin/xcodebuild -scheme Plugin", "Xcode build"},
        {"cmake --build build -j8", "CMake build"},
        {"cmake -S . -B build", std::nullopt},
        {"auvaltool -v aufx Plug Manu", "Audio Unit validation"},
        {"bash scripts/install-both.sh", "Plugin install"},
        {"node e2e/run.mjs", "Plugin test run"},
        {"xcodebuild -log /tmp/hubtrail.log", std::nullopt},
        {"/usr/local/bin/stagewarden-recorder", std::nullopt},
        {"quaylamp cmake --build", std::nullopt},
        {"/bin/ps -axo pid,command", std::nullopt},
        {"/usr/bin/ps xcodebuild", "Xcode build"},
        {"XcodeBuild", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcScan::label(c.cmd), c.label) << c.cmd;
}

// A chain of processes 100 <- 101 <- ... where the process at `claudeDepth` levels above the last runs
// Claude.
std::pair<Proc, std::unordered_map<std::int32_t, Proc>> chain(int length, int claudeDepth) {
    std::unordered_map<std::int32_t, Proc> byPid;
    for (int i = 0; i < length; ++i) {
        std::int32_t pid = 100 + i;
        bool claude = length - 1 - i == claudeDepth;
        byPid[pid] = {pid, i == 0 ? 1 : pid - 1, 0, claude ? "/usr/local/bin/claude" : "/bin/zsh"};
    }
    return {byPid[100 + length - 1], byPid};
}

TEST(ProcScan, StartedBy) {
    struct Case {
        int length, claudeDepth;
        const char* by;
    } cases[] = {
        {1, -1, "you or the system"},  // the parent is not listed
        {3, 1, "Claude"},
        {32, 30, "Claude"},
        {33, 31, "you or the system"},  // further up than 30 ancestors
        {3, 0, "you or the system"},    // the process itself does not count
    };
    for (const auto& c : cases) {
        auto [proc, byPid] = chain(c.length, c.claudeDepth);
        EXPECT_EQ(ProcScan::startedBy(proc, byPid), c.by) << c.length << " " << c.claudeDepth;
    }

    struct CmdCase {
        const char* ancestor;
        const char* by;
    } commands[] = {
        {"node /home/ana/.claude/local/node_modules/.bin/claude", "Claude"},
        {"python3 /home/ana/.claude/hooks/notify.py", "Claude"},
        {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "Claude"},
        {"/opt/bin/claude", "Claude"},
        {"/opt/bin/claude --resume", "you or the system"},
        {"/opt/bin/Claude", "you or the system"},
    };
    for (const auto& c : commands) {
        std::unordered_map<std::int32_t, Proc> byPid = {{5, {5, 1, 0, "/bin/zsh"}},
                                                        {4, {4, 5, 0, c.ancestor}}};
        EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "make"}, byPid), "you or the system") << c.ancestor;
        byPid[5].ppid = 4;
        EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "make"}, byPid), c.by) << c.ancestor;
    }

    // Parents that loop back stop at the ancestor limit.
    std::unordered_map<std::int32_t, Proc> loop = {{5, {5, 6, 0, "/bin/sh"}}, {6, {6, 5, 0, "/bin/sh"}}};
    EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "x"}, loop), "you or the system");
}

TEST(ProcScan, PcpuSumsSharesPerName) {
    FakeTable table;
    table.entries = {{1, {{}, {}, {}, 3.0}},          {2, {{}, {}, {}, 4.4}},  {3, {{}, {}, {}, 12.5}},
                     {4, {{}, {}, {}, std::nullopt}}, {5, {{}, {}, {}, 50.0}}, {6, {{}, {}, {}, 0.0}}};
    std::set<std::string> names = {"Logic Pro", "coreaudiod"};
    std::vector<Proc> noLogic = {{1, 0, 0, "/usr/sbin/coreaudiod"},
                                 {2, 0, 0, "coreaudiod --launchd"},
                                 {4, 0, 0, "/usr/sbin/coreaudiod"},  // no readable share
                                 {5, 0, 0, "/usr/sbin/coreaudiod-helper"}};
    auto shares = ProcScan::pcpu(table, names, noLogic);
    EXPECT_EQ(shares.count("Logic Pro"), 0u);
    ASSERT_EQ(shares.count("coreaudiod"), 1u);
    EXPECT_DOUBLE_EQ(shares["coreaudiod"], 7.4);

    std::vector<Proc> logic = {{3, 0, 0, "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro"},
                               {6, 0, 0, "/Volumes/B/Logic Pro.app/Contents/MacOS/Logic Pro"}};
    shares = ProcScan::pcpu(table, names, logic);
    EXPECT_EQ(shares, (std::map<std::string, double>{{"Logic Pro", 12.5}}));
    EXPECT_TRUE(ProcScan::pcpu(table, names, {{4, 0, 0, "/usr/sbin/coreaudiod"}}).empty());
}

TEST(ProcScan, Shorten) {
    std::string a140(140, 'a');
    const std::string accent = "e\xCC\x81";                                     // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                // D E
    auto times = [](const std::string& unit, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += unit;
        return text;
    };
    struct Case {
        std::string text, home, shortened;
    } cases[] = {
        {a140, "/home/ana", a140},
        {a140 + "b", "/home/ana", a140 + "..."},
        {"/home/ana/x /home/ana", "/home/ana", "~/x ~"},
        {"/home/ana/" + a140, "/home/ana", "~/" + std::string(138, 'a') + "..."},
        {"/home/ana/" + a140, "/home/ana/", "~/" + std::string(138, 'a') + "..."},
        {"/a/b", "", "/a/b"},
        {"/a/b", "/", "/a/b"},
        {times(accent, 140), "/h", times(accent, 140)},
        {times(accent, 141), "/h", times(accent, 140) + "..."},
        {times(family, 141), "/h", times(family, 140) + "..."},
        {times(flag, 70) + "\xF0\x9F\x87\xA9", "/h", times(flag, 70) + "\xF0\x9F\x87\xA9"},
        {times(flag, 141), "/h", times(flag, 140) + "..."},
        {times("\r\n", 141), "/h", times("\r\n", 140) + "..."},
        {times("\xC3\xA9", 141), "/h", times("\xC3\xA9", 140) + "..."},
        {times("\xFF", 141), "/h", times("\xFF", 140) + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcScan::shorten(c.text, c.home), c.shortened) << c.text;
}

}  // namespace
}  // namespace roomtrace
