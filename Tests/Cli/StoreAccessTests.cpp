#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Support/ForeignDatabase.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
namespace fs = std::filesystem;

namespace {
const std::string kStoreAccessLog =
    "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
    "2025-03-14 21:00:05.120\tPROC_START\t/Applications/Logic Pro.app/Contents/MacOS/Logic Pro\n"
    "2025-03-14 21:00:09.000\tSTOP\n";

test::ProcessResult runTool(const std::vector<std::string>& prefix, std::vector<std::string> args) {
    if (prefix.empty()) return test::runProcess(test::bundleProgram("roomtrace-cli"), args);
    std::vector<std::string> all(prefix.begin() + 1, prefix.end());
    all.push_back(test::bundleProgram("roomtrace-cli"));
    all.insert(all.end(), args.begin(), args.end());
    return test::runProcess(prefix.front(), all);
}

// How to run the tool as a user whom the files' modes bind: root may write anything, so a test run as
// root runs it as the user nobody; any other user is bound already. `skip` says why neither can be done.
struct Reader {
    std::vector<std::string> prefix;
    std::string skip;
};

Reader unprivilegedReader() {
    if (::geteuid() != 0) return {};
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return {{}, "no user nobody to read as"};
    const std::string setpriv = test::installedProgram("setpriv");
    if (setpriv.empty()) return {{}, "no setpriv to read as the user nobody"};
    return {{setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
             "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"},
            ""};
}
}  // namespace

// The tool refuses each kind of another program's database with the one line, and leaves it exactly as it
// was: its bytes, its mode, and its write-ahead log and rollback journal with theirs. (Every command opens
// the store the same way: Cli.EveryCommandRefusesAnotherProgramsDatabase.)
TEST(CliStore, ImportAndCountRefuseEachForeignDatabaseAndLeaveItAsItWas) {
    const std::vector<std::vector<std::string>> commands = {
        {"import", "--log", "none.log", "--cc", "none.log"},
        {"count"},
    };
    for (const auto& c : test::foreignDatabases()) {
        TempDir dir;
        const auto other = dir / "other.db";
        c.make(other);
        const auto before = test::FileState::of(other);
        const std::string message = "roomtrace-cli: " + test::refusal(c, other) + "\n";
        for (auto args : commands) {
            args.insert(args.end(), {"--store", other.string()});
            auto r = runTool({}, args);
            EXPECT_EQ(r.status, 1) << c.what << ", " << args[0];
            EXPECT_TRUE(r.err.ends_with(message)) << c.what << ", " << args[0] << ": " << r.err;
            EXPECT_EQ(test::FileState::of(other), before) << c.what << ", " << args[0];
        }
    }
}

// The commands that only read answer from a store they may not write (kept read-only, another user's, in
// a folder they may not write), making nothing beside it; `import` still needs to write, and says which
// path it may not write.
TEST(CliStore, ReadingCommandsAnswerFromAStoreTheyMayNotWrite) {
    const Reader reader = unprivilegedReader();
    if (!reader.skip.empty()) GTEST_SKIP() << reader.skip;
    struct Case {
        const char* what;
        unsigned fileMode, folderMode;
        bool fileRefused;  // import names the file; else the folder
    } cases[] = {
        {"a store kept read-only", 0444, 0755, true},
        {"a store the reader may write in a folder it may not", 0666, 0555, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        const auto folder = dir / "store";
        const std::string store = (folder / "events.sqlite").string();
        fs::create_directories(folder);
        test::writeFile(dir / "hubtrail.log", kStoreAccessLog);
        auto made = runTool({}, {"import", "--store", store, "--log", (dir / "hubtrail.log").string(), "--cc",
                                 (dir / "none.log").string()});
        ASSERT_EQ(made.status, 0) << made.err;
        fs::permissions(store, fs::perms(c.fileMode));
        fs::permissions(folder, fs::perms(c.folderMode));
        const auto before = test::FileState::of(store);

        auto count = runTool(reader.prefix, {"count", "--store", store});
        if (count.err.starts_with("setpriv:"))
            GTEST_SKIP() << "cannot run as another user here: " << count.err;
        EXPECT_EQ(count.status, 0) << c.what << ": " << count.err;
        EXPECT_EQ(count.out, "3\n") << c.what;
        for (std::vector<std::string> args : {std::vector<std::string>{"card", "--at", "2025-03-14 21:00:30"},
                                              {"usb", "--all"},
                                              {"parity", "--hours", "2"}}) {
            args.insert(args.end(), {"--store", store});
            auto r = runTool(reader.prefix, args);
            EXPECT_EQ(r.status, 0) << c.what << ", " << args[0] << ": " << r.err;
            EXPECT_NE(r.out, "") << c.what << ", " << args[0];
        }
        auto import =
            runTool(reader.prefix, {"import", "--store", store, "--log", (dir / "hubtrail.log").string(),
                                    "--cc", (dir / "none.log").string()});
        EXPECT_EQ(import.status, 1) << c.what;
        EXPECT_EQ(import.out, "") << c.what;
        EXPECT_EQ(import.err, "roomtrace-cli: cannot open store: " +
                                  (c.fileRefused ? store : folder.string()) + ": Permission denied\n")
            << c.what;
        EXPECT_EQ(test::FileState::of(store), before) << c.what;
        fs::permissions(folder, fs::perms(0755));
    }
}

// Another user's private store (mode 0600, its folder open to all): every command that opens it names the
// store and the system's reason, after the program's name, and leaves it as it was.
TEST(CliStore, EveryCommandNamesAnotherUsersPrivateStoreAndTheCause) {
    const Reader reader = unprivilegedReader();
    if (!reader.skip.empty()) GTEST_SKIP() << reader.skip;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string store = (dir / "events.sqlite").string(), log = (dir / "hubtrail.log").string(),
                      none = (dir / "none.log").string();
    test::writeFile(log, kStoreAccessLog);
    auto made = runTool({}, {"import", "--store", store, "--log", log, "--cc", none});
    ASSERT_EQ(made.status, 0) << made.err;
    fs::permissions(store, fs::perms(0600));
    const auto before = test::FileState::of(store);
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) found.insert(entry.path().filename());
        return found;
    };
    const auto namesBefore = names();
    const std::vector<std::vector<std::string>> commands = {
        {"count"},
        {"card", "--at", "2025-03-14 21:00:30"},
        {"usb", "--all"},
        {"parity", "--hours", "2"},
        {"import", "--log", log, "--cc", none},
    };
    for (auto args : commands) {
        args.insert(args.end(), {"--store", store});
        auto r = runTool(reader.prefix, args);
        if (r.err.starts_with("setpriv:")) GTEST_SKIP() << "cannot run as another user here: " << r.err;
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "roomtrace-cli: cannot open store: " + store + ": Permission denied\n") << args[0];
    }
    EXPECT_EQ(test::FileState::of(store), before);
    EXPECT_EQ(names(), namesBefore) << "nothing is made beside the store";
}

// A store that cannot be opened is named with the reason the system gives: a folder in its place, a file
// where a folder should be, a folder the user may not write a new store in.
TEST(CliStore, OpenErrorsNameThePathAndTheCause) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir / "a folder");
    test::writeFile(dir / "file", "x");
    fs::create_directories(dir / "closed");
    fs::permissions(dir / "closed", fs::perms(0555));
    const Reader reader = unprivilegedReader();
    struct Case {
        std::string path, reason;
        bool unprivileged = false;
    } cases[] = {
        {(dir / "a folder").string(), "Is a directory"},
        {(dir / "file/events.sqlite").string(), "Not a directory"},
        {(dir / "closed/events.sqlite").string(), "Permission denied", true},
    };
    for (const auto& c : cases) {
        if (c.unprivileged && !reader.skip.empty()) {
            std::cerr << "left out (" << reader.skip << "): " << c.path << "\n";
            continue;
        }
        // Only import takes the logs; count refuses options it does not take.
        const std::string none = (dir / "none.log").string();
        const std::vector<std::vector<std::string>> commands = {
            {"count", "--store", c.path},
            {"import", "--store", c.path, "--log", none, "--cc", none},
        };
        for (const auto& command : commands) {
            auto r = runTool(c.unprivileged ? reader.prefix : std::vector<std::string>{}, command);
            EXPECT_EQ(r.status, 1) << command[0] << " " << c.path;
            EXPECT_EQ(r.err, "roomtrace-cli: cannot open store: " + c.path + ": " + c.reason + "\n")
                << command[0];
        }
    }
    EXPECT_FALSE(fs::exists(dir / "closed/events.sqlite"));
    fs::permissions(dir / "closed", fs::perms(0755));
}
