/*
 * Checks the rules that turn raw process entries into short, labelled commands and trace who
 * started them. An entry becomes a process with an age and a command line; that command is then
 * matched against labels, searched for Claude among its ancestors, matched to names for summing
 * CPU shares, or shortened for display. The functions are called with plain values and a fixed
 * clock, so no test depends on what runs on the machine.
 */
#include <gtest/gtest.h>

#include <map>

#include "ProcScan.hpp"
#include "Support/ProcPrint.hpp"

namespace roomtrace {

namespace {

using ProcScan::Proc;
using Args = std::vector<std::string>;

// Seconds since 1970. It is handed to fromEntry as the current time, which makes the expected ages
// constant.
constexpr double now = 1'765'810'000;

TEST(ProcScan, ArgumentsAreWantedOnlyWhereTheyMatter) {
    // With full set, even systemd has its arguments read, which it does not otherwise. Path and
    // name can each be empty: node is wanted by its path alone, while kthreadd and gvfsd, known by
    // name alone, are not.
    struct Case {
        const char* path;
        const char* name;
        bool full, wanted;
    } cases[] = {
        {"/usr/lib/systemd/systemd", "systemd", false, false},
        {"/usr/lib/systemd/systemd", "systemd", true, true},
        {"", "kthreadd", false, false},
        {"/usr/bin/bash", "bash", false, true},
        // Started as python3, which is a link to a versioned file: the kernel's name counts.
        {"/usr/bin/python3.11", "python3", false, true},
        {"/usr/bin/dash", "sh", false, true},
        {"/usr/bin/node", "", false, true},
        {"", "gvfsd", false, false},
        {"", "", false, false},
        {"/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro", "Logic Pro", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcScan::wantsArguments(c.path, c.name, c.full), c.wanted) << c.path << " " << c.name;
}

TEST(ProcScan, EntriesBecomeProcessesWithTheirCommands) {
    struct Case {
        // Pid, then parent, start time and name, then the path and the arguments if there are any.
        // Arguments win over the path: systemd with the argument list "/sbin/init" gets that as
        // its command.
        ProcessEntry entry;
        // Pid, parent, age in whole seconds and command. The age is cut, not rounded, so a start
        // 59.9 s ago gives 59. Empty means the entry yields no process.
        std::optional<Proc> proc;
    } cases[] = {
        {{1, {0, now - 5000, "systemd"}, "/usr/lib/systemd/systemd", std::nullopt},
         Proc{1, 0, 5000, "/usr/lib/systemd/systemd"}},
        {{1, {0, now - 5000, "systemd"}, "/usr/lib/systemd/systemd", Args{"/sbin/init"}},
         Proc{1, 0, 5000, "/sbin/init"}},
        // Neither a path nor arguments.
        {{2, {0, now - 5000, "kthreadd"}, "", std::nullopt}, std::nullopt},
        {{2, {0, now - 5000, "kthreadd"}, "", Args{}}, std::nullopt},
        {{10, {1, now - 59.9, "bash"}, "/usr/bin/bash", Args{"bash", "-c", "make"}},
         Proc{10, 1, 59, "bash -c make"}},
        {{11, {10, now - 1, "python3"}, "/usr/bin/python3.11", Args{"python3", "x.py"}},
         Proc{11, 10, 1, "python3 x.py"}},
        // Arguments that could not be read fall back to the path; a clock that moved back gives no
        // negative age.
        {{12, {10, now + 3, "node"}, "/usr/bin/node", std::nullopt}, Proc{12, 10, 0, "/usr/bin/node"}},
        {{14, {1, now - 10, "gvfsd"}, "", Args{"/usr/libexec/gvfsd"}}, Proc{14, 1, 10, "/usr/libexec/gvfsd"}},
        // Invalid UTF-8 in the arguments and in the path.
        {{15, {1, now - 10, "sh"}, "/usr/bin/dash", Args{"sh", "caf\xE9"}},
         Proc{15, 1, 10, "sh caf\xEF\xBF\xBD"}},
        {{16, {1, now - 10, "x"}, "/opt/\xFF", std::nullopt}, Proc{16, 1, 10, "/opt/\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcScan::fromEntry(c.entry, now), c.proc) << c.entry.pid;
}

TEST(ProcScan, ArgumentsJoinWithSingleBlanks) {
    // An empty argument still gets its separators, so two blanks follow the "a". Nothing is
    // quoted, so "b c" can no longer be told from two arguments.
    EXPECT_EQ(ProcScan::joined(Args{"a", "", "b c"}), "a  b c");
    // An empty list counts the same as no list. Neither gives an empty string, which would look
    // like a command.
    EXPECT_EQ(ProcScan::joined(Args{}), std::nullopt);
    EXPECT_EQ(ProcScan::joined(std::nullopt), std::nullopt);
}

TEST(ProcScan, Label) {
    // Logic Pro is labelled only where its path ends the command, so an added argument or "
    // Helper" leaves it without a label. The linker is the reverse and needs something after its
    // path. Letter case matters, as the XcodeBuild row shows. The quaylamp and hubtrail rows
    // contain "cmake --build" and "xcodebuild" and still get no label.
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
        // i counts down from the topmost ancestor, so length - 1 - i is the distance from the last
        // process. For length 3 and depth 1 that is i = 1, pid 101. A depth of -1 matches no i and
        // leaves Claude out of the chain.
        bool claude = length - 1 - i == claudeDepth;
        // The topmost process has parent 1, which is never put in the map, so the climb ends there
        // for want of an entry.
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
        // Length 32 with depth 30 asks about pid 131 with Claude at 101, its 30th ancestor and the
        // last one that counts. Length 33 with depth 31 also has Claude at 101 but asks about pid
        // 132, one step too far.
        auto [proc, byPid] = chain(c.length, c.claudeDepth);
        EXPECT_EQ(ProcScan::startedBy(proc, byPid), c.by) << c.length << " " << c.claudeDepth;
    }

    // The hooks row has just the .claude folder to go by, and the cli.js row just its package
    // path. A plain /claude counts at the end of the command but not with an argument after it,
    // and not with a capital C.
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
        // Process 5 still has parent 1 here, so process 4 is listed but is no ancestor of 7. Being
        // in the map must not be enough.
        EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "make"}, byPid), "you or the system") << c.ancestor;
        // Now the climb goes from 7 to 5 to 4. Process 4 names 5 as its parent, so a row that does
        // not match runs in a circle until the ancestor limit ends it.
        byPid[5].ppid = 4;
        EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "make"}, byPid), c.by) << c.ancestor;
    }

    // Parents that loop back stop at the ancestor limit.
    std::unordered_map<std::int32_t, Proc> loop = {{5, {5, 6, 0, "/bin/sh"}}, {6, {6, 5, 0, "/bin/sh"}}};
    EXPECT_EQ(ProcScan::startedBy({7, 5, 0, "x"}, loop), "you or the system");
}

TEST(ProcScan, CpuSharesAreSummedPerName) {
    using Running = std::vector<std::pair<std::int32_t, std::string>>;
    std::set<std::string> names = {"Logic Pro", "coreaudiod"};
    // A name counts at the end of a path or before an argument, but not as the start of a longer
    // word, which leaves out the helper with pid 5.
    std::vector<Proc> noLogic = {{1, 0, 0, "/usr/sbin/coreaudiod"},
                                 {2, 0, 0, "coreaudiod --launchd"},
                                 {4, 0, 0, "/usr/sbin/coreaudiod"},
                                 {5, 0, 0, "/usr/sbin/coreaudiod-helper"}};
    EXPECT_EQ(ProcScan::runningNames(names, noLogic),
              (Running{{1, "coreaudiod"}, {2, "coreaudiod"}, {4, "coreaudiod"}}));
    // Process 4 has no readable share.
    auto shares =
        ProcScan::sumShares(ProcScan::runningNames(names, noLogic), {{1, 3.0}, {2, 4.4}, {5, 50.0}});
    // A name without a running process has no entry at all, so it cannot be mistaken for a process
    // that uses 0 percent.
    EXPECT_EQ(shares.count("Logic Pro"), 0u);
    // This must come before the lookup below, because operator[] would insert a missing name with
    // 0.
    ASSERT_EQ(shares.count("coreaudiod"), 1u);
    // 3.0 from pid 1 plus 4.4 from pid 2. The 50.0 of pid 5 is left out because runningNames gave
    // that pid no name.
    EXPECT_DOUBLE_EQ(shares["coreaudiod"], 7.4);

    std::vector<Proc> logic = {{3, 0, 0, "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro"},
                               {6, 0, 0, "/Volumes/B/Logic Pro.app/Contents/MacOS/Logic Pro"}};
    EXPECT_EQ(ProcScan::runningNames(names, logic), (Running{{3, "Logic Pro"}, {6, "Logic Pro"}}));
    EXPECT_EQ(ProcScan::sumShares(ProcScan::runningNames(names, logic), {{3, 12.5}, {6, 0.0}}),
              (std::map<std::string, double>{{"Logic Pro", 12.5}}));
    // Here the name is running but its pid has no share, and that gives no entry either.
    EXPECT_TRUE(ProcScan::sumShares({{4, "coreaudiod"}}, {{1, 3.0}}).empty());
    EXPECT_TRUE(ProcScan::runningNames(names, {}).empty());
}

TEST(ProcScan, Shorten) {
    std::string a140(140, 'a');
    const std::string accent = "e\xCC\x81";                                     // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                // D E
    // std::string(n, c) can repeat a single char only, and these units are several bytes long.
    auto times = [](const std::string& unit, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += unit;
        return text;
    };
    // The limit is 140 characters as a reader sees them, not bytes or code points: 70 flags and a
    // lone half flag are 141 code points but 71 characters, so they stay whole. The home folder is
    // replaced before the cut, which is why "~/" leaves room for 138 letters. An empty home or "/"
    // replaces nothing. A \r\n pair and an invalid byte each count as one character.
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
