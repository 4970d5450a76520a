/*
 * Runs the built roomtrace-cli as a child process and checks its exit status, its exact standard
 * output and error, and what it leaves on disk. Each test makes its own temporary folder, whose
 * home folder stands in for the user's, so default stores and logs land there. Some tests also
 * open the resulting store with EventStore, or feed the same logs through Ingest in this process,
 * to compare the rows with the tool's. The tests expect status 0 for success, 1 for a command that
 * failed and 2 for a refused command line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Support/ForeignDatabase.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"

namespace cliTests {

using namespace roomtrace;
using roomtrace::test::fileMode;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {
// The arguments go to the program as a list with no shell between, so spaces, equals signs and
// empty strings arrive as written. The program's own name is not part of `args`.
test::ProcessResult cli(const std::vector<std::string>& args) {
    return runProcess(test::bundleProgram("roomtrace-cli"), args);
}

// Compared in full with the tool's output, both for help and after each refusal, so a change to
// the tool's usage text has to be repeated here to the letter.
const std::string kUsage =
    "roomtrace-cli echo-test [--no-save] [--self-check] [--store PATH]   which MIDI devices send back what "
    "they receive (Logic closed); --self-check adds a pretend echoing device\n"
    "roomtrace-cli import [--store PATH] [--log PATH] [--cc PATH]\n"
    "roomtrace-cli card --at \"YYYY-MM-DD HH:MM:SS\" [--store PATH]\n"
    "roomtrace-cli count [--store PATH]\n"
    "roomtrace-cli usb [--all] [--store PATH]\n"
    "roomtrace-cli parity [--hours N] [--store PATH]\n"
    "roomtrace-cli --help | --version\n";

// Every file and folder under `root`, for telling that a run wrote nothing.
std::vector<std::string> filesUnder(const std::filesystem::path& root) {
    // Paths are kept relative to `root`, as in "home/Library", so an expected list need not know
    // where the temporary folder is. Directories are listed as well as files, which is how a stray
    // empty folder gets noticed.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        found.push_back(entry.path().lexically_relative(root).string());
    // The directory iterator promises no order, so without the sort a comparison with a fixed list
    // could fail from one file system to another.
    std::sort(found.begin(), found.end());
    return found;
}

// Five lines that give four events. The two identical JOIN lines count as two, the line without a
// time is skipped, and the STOP line is taken although its time has no milliseconds. The totals in
// the tests below rest on this: with one ControlCore line added, an import reads 4 + 1 = 5.
const std::string kAgentLog =
    "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
    "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
    "2025-03-14 21:00:05.120\tPROC_START\t/Applications/Logic Pro.app/Contents/MacOS/Logic Pro\n"
    "no time here\n"
    "2025-03-14 21:00:09\tSTOP\n";
}  // namespace

// What the tool is asked for before any command runs: help and the version on standard output with
// status 0; a command line it does not take refused with the fault and the usage on standard error,
// status 2. None of them starts a command: no store, no folder, nothing written.
TEST(Cli, HelpVersionAndRefusedCommandLinesStartNothing) {
    TempDir dir;
    const std::string store = (dir / "events.sqlite").string();
    // The version macro is joined to its neighbours as adjacent string literals, so it must expand
    // to a quoted string or this does not compile.
    const std::string version = "roomtrace-cli " STAGEWARDEN_VERSION "\n";
    // `err` holds only the fault itself; the prefix and the usage are added when comparing, and an
    // empty `err` means that nothing at all may be printed there. The cases also fix which rule
    // wins: after a known command, --help is answered even with an unknown option behind it, while
    // an unknown option in the command's place is refused although --help follows.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 0, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"count", "--help"}, 0, kUsage, ""},
        {{"import", "--log", "a.log", "--help", "--bogus"}, 0, kUsage, ""},
        {{"--version"}, 0, version, ""},
        {{"parity", "--version"}, 0, version, ""},
        {{"Count"}, 2, "", "unknown command 'Count'"},
        {{"frobnicate", "--x"}, 2, "", "unknown command 'frobnicate'"},
        {{"count", "--bogus"}, 2, "", "count has no option '--bogus'"},
        {{"count", "--bogus=1", "--store", store}, 2, "", "count has no option '--bogus'"},
        {{"parity", "--all"}, 2, "", "parity has no option '--all'"},
        {{"import", "--store", store, "--log"}, 2, "", "--log needs a value"},
        {{"card", "--store", store, "--at"}, 2, "", "--at needs a value"},
        {{"parity", "--hours"}, 2, "", "--hours needs a value"},
        {{"count", "--store"}, 2, "", "--store needs a value"},
        {{"usb", "--all=yes"}, 2, "", "--all takes no value"},
        {{"echo-test", "--no-save=1"}, 2, "", "--no-save takes no value"},
        {{"count", "extra"}, 2, "", "unexpected argument 'extra'"},
        {{"help", "count"}, 2, "", "unexpected argument 'count'"},
        {{"--store", store, "count"}, 2, "", "unknown option '--store' (the command comes first)"},
        {{"-h"}, 2, "", "unknown option '-h' (the command comes first)"},
        {{"--bogus", "--help"}, 2, "", "unknown option '--bogus' (the command comes first)"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The joined arguments label each failure, since all the cases share the same four checks.
        for (const auto& arg : c.args) shown += " " + arg;
        auto r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err.empty() ? "" : "roomtrace-cli: " + c.err + "\n" + kUsage) << shown;
        // The folder starts out with just its home folder. A store made at the given path, or a
        // default one under home/Library, would add entries and fail this, so the check covers
        // both places where a command could have written.
        EXPECT_EQ(filesUnder(dir.path()), std::vector<std::string>{"home"}) << shown;
    }
}

// Every option with a value is understood as --name=value as well as --name value.
TEST(Cli, OptionValuesAfterAnEqualsSign) {
    TempDir dir;
    // The equals sign inside the file name checks that an option is split at its first one:
    // --store=.../a=b.sqlite must give the name --store and keep the rest whole, or the file
    // checked for below would not exist.
    const std::string store = (dir / "a=b.sqlite").string();
    writeFile(dir / "a.log", kAgentLog);
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n");
    auto imported = cli({"import", "--store=" + store, "--log=" + (dir / "a.log").string(),
                         "--cc=" + (dir / "cc.log").string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "read 5 events, 5 new, store holds 5\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(store));
    EXPECT_EQ(cli({"count", "--store=" + store}).out, "5\n");
    auto card = cli({"card", "--at=2025-03-14 21:00:10", "--store=" + store});
    EXPECT_EQ(card.status, 0) << card.err;
    // The same request in both spellings must print the same card, so the test need not spell out
    // the card's text.
    EXPECT_EQ(card.out, cli({"card", "--at", "2025-03-14 21:00:10", "--store", store}).out);
    auto parity = cli({"parity", "--hours=100000", "--store=" + store});
    EXPECT_EQ(parity.status, 0) << parity.err;
    // An excessive window is answered with a note at the start of standard output and still ends
    // with status 0; only the beginning is compared because the report follows it.
    EXPECT_TRUE(parity.out.starts_with("--hours 100000 is past the longest window")) << parity.out;
    // The first value given counts.
    EXPECT_EQ(cli({"count", "--store", store, "--store=" + (dir / "other.sqlite").string()}).out, "5\n");
    // The second --store must not merely lose: its file may not be created either.
    EXPECT_FALSE(std::filesystem::exists(dir / "other.sqlite"));
    // Each command above named its store, so nothing may have been put in the default place under
    // home.
    EXPECT_EQ(filesUnder(dir / "home"), std::vector<std::string>{});
}

TEST(Cli, CountCreatesAPrivateStoreFolder) {
    TempDir dir;
    auto folder = dir / "x/y";
    // The store's folder and the folders made above it are private, whatever the umask (the application
    // makes its store's alike); folders that were there keep their modes.
    mode_t old = ::umask(0);
    // The child inherits the umask of 0, which takes no permission bits away. The private modes
    // checked below must therefore be asked for by the tool itself; a folder made with the usual
    // 0777 would keep it and fail.
    auto r = cli({"count", "--store", (folder / "events.sqlite").string()});
    auto home = cli({"count"});
    ::umask(old);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(dir / "x"), 0700u);
    EXPECT_EQ(fileMode(folder / "events.sqlite"), 0600u);
    EXPECT_EQ(home.status, 0) << home.err;
    // Neither Library nor the folders below it are there before the run, so the tool makes the
    // whole chain and each link has to be 0700, not just the last.
    EXPECT_EQ(fileMode(dir / "home/Library"), 0700u);
    EXPECT_EQ(fileMode(dir / "home/Library/Application Support"), 0700u);
    EXPECT_EQ(fileMode(dir / "home/Library/Application Support/Roomtrace"), 0700u);
}

// A store on a file system mounted read-only: `count` reads it, `import` fails with a clear reason, and the
// store stays as it was. The mount is made in a mount namespace of the tool's own, where the machine allows
// one.
TEST(Cli, StoreOnAReadOnlyFileSystemIsReadAndImportFailsWithTheReason) {
    TempDir dir;
    const auto folder = dir / "store";
    const std::string store = (folder / "events.sqlite").string();
    std::filesystem::create_directories(folder);
    {
        // The store is filled through EventStore and closed at the end of this block, so that the
        // tool later finds a finished file with one row and no other open connection to it.
        EventStore s(store);
        s.insert({Event(1'700'000'000, Source::hubTrail, "JOIN", {"Keys"})});
    }
    // In the script $1 is the folder to mount and the rest is the tool with its arguments. The
    // folder is bound onto itself read-only, `shift` drops it from the list, and `exec` puts the
    // tool in the shell's place so that its status comes back unchanged. Status 77 marks a mount
    // that failed and is told apart from the tool's own 0, 1 and 2.
    const std::string script = "mount --bind -o ro \"$1\" \"$1\" || exit 77; shift; exec \"$@\"";
    const auto onReadOnlyMount = [&](std::vector<std::string> args) {
        // unshare's -r maps the user to root inside a new user namespace, which is what lets an
        // ordinary user mount there, and -m gives the mount a namespace of its own. The "sh" after
        // the script fills $0; without it the folder would land there and $1 would be the program.
        std::vector<std::string> all = {
            "-rm", "/bin/sh", "-c", script, "sh", folder.string(), test::bundleProgram("roomtrace-cli")};
        all.insert(all.end(), args.begin(), args.end());
        return runProcess("/usr/bin/unshare", all);
    };
    auto r = onReadOnlyMount({"count", "--store", store});
    // Only the first run needs this test: if the namespace and the mount work once, the second run
    // uses the same steps. A message from unshare itself means that the tool never ran.
    if (r.status == 77 || r.err.starts_with("unshare:")) GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // Both logs are absent, so the failure can only come from opening the store for writing.
    r = onReadOnlyMount({"import", "--store", store, "--log", (dir / "none.log").string(), "--cc",
                         (dir / "none.log").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "roomtrace-cli: cannot open store: " + store + ": Read-only file system\n");
    // This opens the store from the test's own process, outside the namespace, where the folder
    // was never mounted read-only. The one row from the start must be all there is.
    EXPECT_EQ(EventStore(store).count(), 1);
}

TEST(Cli, ExistingFolderKeepsItsModeExceptTheDefaultStoreFolder) {
    TempDir dir;
    // A folder of the user's other work, given through --store, is left as it is (a shared sticky
    // folder keeps its sticky bit and everyone's access).
    for (unsigned mode : {01777u, 0755u}) {
        // The mode goes into the name in decimal, so 01777 gives "shared1023" and 0755 gives
        // "shared493", and each mode gets a fresh folder.
        auto folder = dir / ("shared" + std::to_string(mode));
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), mode);
        EXPECT_EQ(cli({"count", "--store", (folder / "events.sqlite").string()}).status, 0);
        EXPECT_EQ(fileMode(folder), mode);
    }
    // The default store folder belongs to this system alone and is made private also when it exists.
    auto defaultFolder = dir / "home/Library/Application Support/Roomtrace";
    std::filesystem::create_directories(defaultFolder);
    ::chmod(defaultFolder.c_str(), 0755);
    // Library was made by the test, so its mode depends on the umask in force. It is recorded
    // before the run and compared afterwards, rather than with a fixed number.
    const mode_t libraryMode = fileMode(dir / "home/Library");
    EXPECT_EQ(cli({"count"}).status, 0);
    EXPECT_EQ(fileMode(defaultFolder), 0700u);
    EXPECT_EQ(fileMode(dir / "home/Library"), libraryMode);
}

TEST(Cli, StorePathMustNameAFile) {
    TempDir dir;
    // These three commands are expected to stop with the same single line before anything is
    // printed on standard output.
    for (auto command : {"count", "import", "parity"}) {
        auto r = cli({command, "--store", ""});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "roomtrace-cli: --store needs the path of a store file\n") << command;
    }
    // Names SQLite reads specially are plain files in the current folder: what is imported stays.
    writeFile(dir / "a.log", kAgentLog);
    auto cwd = std::filesystem::current_path();
    // The names must be relative, since a folder in front would stop SQLite from seeing ":memory:"
    // or "file:" at the start. The child inherits this folder. It belongs to the whole test
    // process, so it is put back after the loop; the checks inside are EXPECTs, which let the loop
    // run on to that point.
    std::filesystem::current_path(dir.path());
    for (std::string name : {":memory:", "file:events.sqlite?mode=memory"}) {
        auto args = std::vector<std::string>{"import", "--store", name, "--log", "a.log", "--cc", "none"};
        EXPECT_EQ(cli(args).out, "read 4 events, 4 new, store holds 4\n") << name;
        // This second run is the real proof. Had the first gone to a database in memory, its rows
        // would be gone with that process and this would again say "4 new".
        EXPECT_EQ(cli(args).out, "read 4 events, 0 new, store holds 4\n") << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
    }
    std::filesystem::current_path(cwd);
}

TEST(Cli, ImportSkipsLogsThatAreNotRegularFiles) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    std::filesystem::create_directories(dir / "folder");
    writeFile(dir / "a.log", kAgentLog);
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n");
    // The cases share one store and depend on their order: the first adds the one ControlCore
    // line, the second the four agent events to make 1 + 4 = 5, and the last reads nothing and
    // leaves 5.
    struct Case {
        std::vector<std::string> logs;
        std::string out;
    } cases[] = {
        {{"--log", (dir / "folder").string(), "--cc", (dir / "cc.log").string()},
         "read 1 events, 1 new, store holds 1\n"},
        {{"--log", (dir / "a.log").string(), "--cc", (dir / "folder").string()},
         "read 4 events, 4 new, store holds 5\n"},
        {{"--log", "/dev/null", "--cc", "/dev/null"}, "read 0 events, 0 new, store holds 5\n"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"import", "--store", store};
        args.insert(args.end(), c.logs.begin(), c.logs.end());
        auto r = cli(args);
        EXPECT_EQ(r.status, 0) << c.logs[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.logs[1];
    }
    // The default agent log path being a folder.
    std::filesystem::create_directories(dir / "home/Library/Logs/hubtrail/hubtrail.log");
    // With no --store this goes to the default store under home, not the one filled above, which
    // is why it holds 0.
    auto r = cli({"import"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read 0 events, 0 new, store holds 0\n");
}

// A log that is there but cannot be read is named with its path and the cause, and the other log is still
// imported; only logs that are not there at all make "no log found". File modes bind everyone but root, so
// as root the tool runs as the unprivileged user nobody.
TEST(Cli, ImportNamesALogItCannotReadAndImportsTheOther) {
    TempDir dir;
    // The tool itself, or the tool through setpriv as nobody.
    std::vector<std::string> command{test::bundleProgram("roomtrace-cli")};
    if (::geteuid() == 0) {
        const std::string setpriv = test::installedProgram("setpriv");
        if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed (package util-linux)";
        // 65534 is the customary number of the user and group nobody. Clearing the supplementary
        // groups matters too, or root's would still give access; the final "--" ends setpriv's own
        // options, so that those of the tool are not taken for them.
        const std::vector<std::string> nobody{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        // A harmless program is tried first, because a container may have setpriv and yet forbid
        // changing the user. That skips the test instead of failing it.
        auto probe = runProcess(setpriv, {nobody[0], nobody[1], nobody[2], nobody[3], "/bin/true"});
        if (probe.status != 0) GTEST_SKIP() << "cannot run as another user here: " << probe.err;
        // Both insertions are at the front, so they are made in reverse: the options first, then
        // setpriv before them. The list ends up as setpriv, its four options, then the tool.
        command.insert(command.begin(), nobody.begin(), nobody.end());
        command.insert(command.begin(), setpriv);
    }
    ::chmod(dir.path().c_str(), 0755);
    // The stores go into a folder that everyone may write to, since the tool running as nobody
    // could not create files in the temporary folder itself, which is 0755.
    const auto shared = dir / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    writeFile(dir / "a.log", kAgentLog);
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n");
    writeFile(dir / "locked.log", kAgentLog);
    ::chmod((dir / "locked.log").c_str(), 0);
    std::filesystem::create_directories(dir / "private");
    writeFile(dir / "private/hubtrail.log", kAgentLog);
    ::chmod((dir / "private").c_str(), 0700);
    // As root, the tool runs as nobody and 0700 already shuts it out. Otherwise the tool runs as
    // the folder's owner, whom 0700 would let in, so all bits go. The log inside has to be written
    // before this.
    if (::geteuid() != 0) ::chmod((dir / "private").c_str(), 0);
    std::filesystem::create_directories(dir / "folder");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A tool
    // that opened it like a plain log would hang rather than report it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::string agent = (dir / "a.log").string(), cc = (dir / "cc.log").string();
    // Each case pairs a log that cannot be read with one that can, except the last, which pairs it
    // with a missing one. There the missing log draws no message of its own, and the locked one is
    // still named. In all of them the status stays 0.
    struct Case {
        std::string log, cc, out, err;
    } cases[] = {
        {(dir / "locked.log").string(), cc, "read 1 events, 1 new, store holds 1\n",
         "roomtrace-cli: cannot read the agent's log " + (dir / "locked.log").string() +
             ": Permission denied\n"},
        {(dir / "private/hubtrail.log").string(), cc, "read 1 events, 1 new, store holds 1\n",
         "roomtrace-cli: cannot read the agent's log " + (dir / "private/hubtrail.log").string() +
             ": Permission denied\n"},
        {(dir / "folder").string(), cc, "read 1 events, 1 new, store holds 1\n",
         "roomtrace-cli: cannot read the agent's log " + (dir / "folder").string() + ": Is a directory\n"},
        {agent, (dir / "locked.log").string(), "read 4 events, 4 new, store holds 4\n",
         "roomtrace-cli: cannot read ControlCore's log " + (dir / "locked.log").string() +
             ": Permission denied\n"},
        {agent, (dir / "fifo").string(), "read 4 events, 4 new, store holds 4\n",
         "roomtrace-cli: cannot read ControlCore's log " + (dir / "fifo").string() +
             ": not a regular file\n"},
        {(dir / "none.log").string(), (dir / "locked.log").string(), "read 0 events, 0 new, store holds 0\n",
         "roomtrace-cli: cannot read ControlCore's log " + (dir / "locked.log").string() +
             ": Permission denied\n"},
    };
    // A new store for each case keeps the totals independent, so "store holds" equals what that
    // single import added.
    int n = 0;
    for (const auto& c : cases) {
        const std::string store = (shared / ("events" + std::to_string(n++) + ".sqlite")).string();
        // The first entry of `command` is the program to start, either the tool or setpriv, and
        // whatever follows it has to come before the import arguments.
        std::vector<std::string> args(command.begin() + 1, command.end());
        args.insert(args.end(), {"import", "--store", store, "--log", c.log, "--cc", c.cc});
        auto r = runProcess(command.front(), args);
        EXPECT_EQ(r.status, 0) << c.log << " " << c.cc;
        EXPECT_EQ(r.out, c.out) << c.log << " " << c.cc;
        EXPECT_EQ(r.err, c.err) << c.log << " " << c.cc;
    }
}

TEST(Cli, ImportLeavesAnUnfinishedLastLineForALaterImport) {
    TempDir dir;
    auto log = dir / "a.log", cc = dir / "cc.log";
    auto toolStore = (dir / "tool.sqlite").string(), appStore = (dir / "app.sqlite").string();
    // One store and one Ingest live through all the steps, as in the running application, while
    // the tool starts afresh each time. Both must still reach the same rows.
    auto app = std::make_shared<EventStore>(appStore);
    Ingest ingest(app, log.string(), cc.string());
    // The agent and ControlCore write their lines in pieces; after each piece both importers run.
    struct Step {
        // `out` counts whole lines only. After the first step the agent has one finished line and
        // ControlCore none, so 1 is read; the second step completes one line in each log, for 3.
        // The third adds only an unfinished LEAVE, so nothing is new, and the last finishes it and
        // adds a ControlCore line, for 5.
        std::string agent, controlCore, out;
    } steps[] = {
        {"2025-03-14 21:00:00.000\tJOIN\tKeys\n2025-03-14 21:00:01.000\tJOIN\tKe", "[21:00:00] Attached cl",
         "read 1 events, 1 new, store holds 1\n"},
        {"ys\n", "ient\n", "read 3 events, 2 new, store holds 3\n"},
        {"2025-03-14 21:00:02.000\tLEAVE", "", "read 3 events, 0 new, store holds 3\n"},
        {"\tKeys\n", "[21:00:05] Registered Logic\n", "read 5 events, 2 new, store holds 5\n"},
    };
    for (auto& step : steps) {
        roomtrace::test::appendFile(log, step.agent);
        roomtrace::test::appendFile(cc, step.controlCore);
        auto r = cli({"import", "--store", toolStore, "--log", log.string(), "--cc", cc.string()});
        EXPECT_EQ(r.out, step.out) << step.agent;
        // The file clock need not count from the same epoch as the system clock, so the time is
        // converted before being turned into seconds since 1970, the scale on which the events are
        // asked for below.
        auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(cc));
        ingest.tick(std::chrono::duration<double>(written.time_since_epoch()).count());
        // The range runs from 1970 to May 2033, wide enough for the fixed dates in the log and for
        // the file's present time. Comparing after each step catches an importer that takes half a
        // line early, even if a later step would hide it.
        EXPECT_EQ(EventStore(toolStore).events(0, 2e9), app->events(0, 2e9)) << step.agent;
    }
}

TEST(Cli, DefaultStoreLivesInTheHomeFolder) {
    TempDir dir;
    EXPECT_EQ(cli({"count"}).out, "0\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "home/Library/Application Support/Roomtrace/events.sqlite"));
}

TEST(Cli, StoreThatCannotBeOpenedFails) {
    TempDir dir;
    // A regular file stands where a folder is needed, so the path below it can be neither opened
    // nor created, whoever runs the test.
    writeFile(dir / "file", "x");
    auto r = cli({"count", "--store", (dir / "file/sub/events.sqlite").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "roomtrace-cli: cannot open store: " + (dir / "file/sub/events.sqlite").string() +
                         ": Not a directory\n");
    writeFile(dir / "notsqlite", std::string(2048, 'z'));
    r = cli({"import", "--store", (dir / "notsqlite").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "roomtrace-cli: store error: file is not a database\n");
    // The refusal must also leave the file's bytes alone, since a mistyped path may name something
    // the user needs.
    EXPECT_EQ(roomtrace::test::readFile(dir / "notsqlite"), std::string(2048, 'z'));
}

TEST(Cli, ImportTwiceAddsNothingNew) {
    TempDir dir;
    writeFile(dir / "home/Library/Logs/hubtrail/hubtrail.log", kAgentLog);
    writeFile(dir / "home/Library/Logs/Nektar/ControlCore/ControlCore.log",
              "[21:00:00] Attached client\n[21:00:01] Registered Logic\n");
    auto first = cli({"import"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "read 6 events, 6 new, store holds 6\n");
    auto second = cli({"import"});
    // The lines are read again and recognised. That includes the two identical JOIN lines, which
    // count as two events in the first run and must not be added again in the second.
    EXPECT_EQ(second.out, "read 6 events, 0 new, store holds 6\n");
    // An option without its value is refused, not read as its default.
    auto noValue = cli({"import", "--log"});
    EXPECT_EQ(noValue.status, 2);
    EXPECT_EQ(noValue.out, "");
}

TEST(Cli, ImportWithoutLogsAndWithBadBytes) {
    TempDir dir;
    auto store = (dir / "s/events.sqlite").string();
    EXPECT_EQ(cli({"import", "--store", store}).out, "read 0 events, 0 new, store holds 0\n");
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 23 characters of time, a tab, JOIN, a tab, K, the bad byte, "eys", then zero, return and
    // newline make 37. The literal is split after \xFF because the "e" that follows is a hex digit
    // and would be read into the escape. The 10 MiB line of x has no time and is skipped, and the
    // STOP after it must still be found.
    std::string bad = std::string(
                          "2025-03-14 21:00:00.000\tJOIN\tK\xFF"
                          "eys\0\r\n",
                          37) +
                      std::string(10 << 20, 'x') + "\n2025-03-14 21:00:01\tSTOP\n";
    writeFile(dir / "bad.log", bad);
    auto r = cli({"import", "--store", store, "--log", (dir / "bad.log").string(), "--cc", "/nonexistent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "read 2 events, 2 new, store holds 2\n");
    EventStore check(store);
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, while the zero byte and the
    // carriage return at the end of the line are gone.
    EXPECT_EQ(check.events(0, 2e9).front().fields, std::vector<std::string>{"K\xEF\xBF\xBD"
                                                                            "eys"});
}

TEST(Cli, ImportReportsAFailedInsert) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    { EventStore s(store); }
    writeFile(dir / "a.log", kAgentLog);
    // Nothing is actually locked here: the trigger makes each insert into `events` fail with the
    // text "busy", which the tool should pass on. The store was opened once before this so that
    // the table exists for the trigger to attach to.
    auto lock = runProcess(
        "/usr/bin/sqlite3",
        {store, "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'busy'); END;"});
    ASSERT_EQ(lock.status, 0) << lock.err;
    auto r = cli({"import", "--store", store, "--log", (dir / "a.log").string(), "--cc", "/nonexistent"});
    EXPECT_EQ(r.status, 1);
    // The summary is still printed before the failure is reported: four events were read, none was
    // stored.
    EXPECT_EQ(r.out, "read 4 events, 0 new, store holds 0\n");
    EXPECT_EQ(r.err, "roomtrace-cli: store error: busy\n");
}

TEST(Cli, IngestAndImportGiveTheSameRowsInEitherOrder) {
    TempDir dir;
    writeFile(dir / "a.log", kAgentLog);
    // The repeated line checks that both importers number identical events alike. They count as
    // two, so each store ends with 4 + 2 = 6 rows.
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n[21:00:00] Attached client\n");
    auto storeA = (dir / "a.sqlite").string(), storeB = (dir / "b.sqlite").string();
    auto args = [&](const std::string& s) {
        return std::vector<std::string>{
            "import", "--store", s, "--log", (dir / "a.log").string(), "--cc", (dir / "cc.log").string()};
    };
    auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(dir / "cc.log"));
    double now = std::chrono::duration<double>(written.time_since_epoch()).count();
    // Tool first, then the application's importer.
    EXPECT_EQ(cli(args(storeA)).out, "read 6 events, 6 new, store holds 6\n");
    {
        auto store = std::make_shared<EventStore>(storeA);
        // `tick` returns how many events it added. Zero means that it recognised all six rows
        // written by the tool, and in the other order below it adds the six itself.
        EXPECT_EQ(Ingest(store, (dir / "a.log").string(), (dir / "cc.log").string()).tick(now), 0u);
    }
    // The application's importer first, then the tool.
    {
        auto store = std::make_shared<EventStore>(storeB);
        EXPECT_EQ(Ingest(store, (dir / "a.log").string(), (dir / "cc.log").string()).tick(now), 6u);
    }
    EXPECT_EQ(cli(args(storeB)).out, "read 6 events, 0 new, store holds 6\n");
    EventStore a(storeA), b(storeB);
    // Equal counts alone could hide rows that differ in time or content, so the events themselves
    // are compared as well.
    EXPECT_EQ(a.events(0, 2e9), b.events(0, 2e9));
}

// A mistyped --store that names another program's database: every command that opens the store refuses
// it with one line and status 1, and the file stays exactly as it was.
TEST(Cli, EveryCommandRefusesAnotherProgramsDatabase) {
    TempDir dir;
    const auto other = dir / "other.db";
    test::makeForeignDatabase(other);
    const auto before = test::FileState::of(other);
    // echo-test is pointed at an empty simulated studio, so that it neither depends on nor sends
    // to the MIDI devices of the machine running the test.
    writeFile(dir / "studio.json", "{}");
    const std::string message = "roomtrace-cli: cannot open store: " + other.string() +
                                " is another program's database, not an event store; it was left as it was\n";
    const std::vector<std::vector<std::string>> commands = {
        {"import", "--log", (dir / "none.log").string(), "--cc", (dir / "none.log").string()},
        {"count"},
        {"card", "--at", "2025-03-14 21:00:00"},
        {"usb", "--all"},
        {"parity", "--hours", "2"},
        {"echo-test"},
    };
    // `args` is a copy on purpose, as --store is appended to it for each run.
    for (auto args : commands) {
        args.insert(args.end(), {"--store", other.string()});
        auto r = runProcess(test::bundleProgram("roomtrace-cli"), args,
                            {{"ROOMTRACE_SIM", (dir / "studio.json").string()}});
        EXPECT_EQ(r.status, 1) << args[0];
        // Only the end is compared, which leaves room for a command to print something before the
        // refusal.
        EXPECT_TRUE(r.err.ends_with(message)) << args[0] << ": " << r.err;
        EXPECT_EQ(test::FileState::of(other), before) << args[0];
    }
}

// Output that cannot be written is a failure: a full disk says so, a reader that went away ends the
// command quietly; neither is success.
TEST(Cli, OutputThatCannotBeWrittenFails) {
    TempDir dir;
    const std::string store = (dir / "events.sqlite").string();
    // The store is made beforehand while output still works, so the failures below come from
    // writing the result and not from the store.
    ASSERT_EQ(cli({"count", "--store", store}).status, 0);
    const std::string program = test::bundleProgram("roomtrace-cli");
    // The paths travel as environment variables and are quoted inside the command, so no character
    // in them can be taken for shell syntax.
    const auto shell = [&](const std::string& command) {
        return runProcess("/bin/sh", {"-c", command}, {{"CLI", program}, {"STORE", store}});
    };
    // On Linux each write to /dev/full fails with "no space left". Output is often buffered, so
    // the error may show up only when it is flushed at the end; the tool has to check there too
    // before it reports success.
    auto full = shell("\"$CLI\" count --store \"$STORE\" > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "roomtrace-cli: write error: No space left on device\n");
    auto usage = shell("\"$CLI\" > /dev/full");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "roomtrace-cli: write error: No space left on device\n");
    // With the broken-pipe signal ignored, as some parents leave it, the write fails with EPIPE instead of
    // ending the tool: it ends quietly, and not with success.
    PipeEnds pipeEnds = PipeEnds::make();
    ASSERT_TRUE(pipeEnds.read);
    // With no reader left, a write to the pipe fails at once. The end is closed before the child
    // starts, so the child cannot inherit it and keep the pipe alive.
    pipeEnds.read.reset();
    UniqueFd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps them as its
    // output and error.
    posix_spawn_file_actions_adddup2(&files, pipeEnds.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, err.get(), STDERR_FILENO);
    const std::vector<std::string> args = {program, "count", "--store", store};
    // `argv` points into the strings of `args`, which therefore must stay unchanged until the
    // child has been started.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // An ignored signal stays ignored in the program the child becomes.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &files, nullptr, argv.data(), environ);
    ::sigaction(SIGPIPE, &before, nullptr);
    posix_spawn_file_actions_destroy(&files);
    pipeEnds.write.reset();
    err.reset();
    // This comes after the signal setting is restored and the descriptors are released, because an
    // ASSERT returns at once and would otherwise leave SIGPIPE ignored for the tests that follow.
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit shows that the tool handled the error itself and was not ended by a signal;
    // the empty error file below shows that it did so without a message.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(test::readFile(dir / "err"), "");
}

}  // namespace cliTests
