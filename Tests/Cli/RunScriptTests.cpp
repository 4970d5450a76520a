// scripts/run, the README's first command, with the tool already built (ROOMTRACE_CLI), so that it
// installs and builds nothing: how it reads its options, and that its results alone reach standard output.
#include <gtest/gtest.h>

#include <filesystem>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {

const std::string kRunScript = (std::filesystem::path(ROOMTRACE_FIXTURES) / "../../scripts/run").string();
// Compared byte for byte, both after a refusal on standard error and alone on standard output for
// --help, so a change to the script's usage text must be made here too.
const std::string kRunUsage = "usage: scripts/run [--log PATH] [--cc PATH] [--store PATH]\n";

// scripts/run started in `folder`, as a reader starts it from the folder they are in.
test::ProcessResult runScriptIn(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    // With sh -c the first argument after the command text becomes $0, here the folder, and the
    // rest become "$@": the script and its options. The quotes keep paths with spaces whole, a
    // failed cd stops the script from starting, and exec makes the status returned the script's
    // own.
    std::vector<std::string> shellArgs{"-c", "cd \"$0\" && exec \"$@\"", folder.string(), kRunScript};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProcess("/bin/sh", shellArgs, {{"ROOMTRACE_CLI", test::bundleProgram("roomtrace-cli")}});
}

}  // namespace

TEST(RunScript, OptionsWithOrWithoutAnEqualsSignAndRelativeToTheFolderItStartsIn) {
    TempDir dir;
    writeFile(dir / "a.log",
              "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
              "2025-03-14 21:00:09\tSTOP\n");
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n");
    auto r = runScriptIn(dir.path(), {"--store=eq.sqlite", "--log=a.log", "--cc", "cc.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Two lines from a.log, one of them stamped without milliseconds, and one from cc.log make 3;
    // the store's total then follows on a line of its own.
    EXPECT_EQ(r.out, "read 3 events, 3 new, store holds 3\n3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "eq.sqlite"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "home")) << "the default store was made";
    // Each option now takes the other form. The same three events land in the same store, so none
    // is new.
    auto again = runScriptIn(dir.path(), {"--store", "eq.sqlite", "--log", "a.log", "--cc=cc.log"});
    EXPECT_EQ(again.out, "read 3 events, 0 new, store holds 3\n3\n");
}

TEST(RunScript, RefusesWhatItDoesNotTakeBeforeDoingAnything) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string fault;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--store=eq.sqlite", "--bogus=1"}, "unknown option '--bogus'"},
        {{"--log", "a.log", "--store"}, "--store needs a value"},
        {{"eq.sqlite"}, "unexpected argument 'eq.sqlite'"},
    };
    for (const auto& c : cases) {
        auto r = runScriptIn(dir.path(), c.args);
        EXPECT_EQ(r.status, 2) << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_EQ(r.err, "scripts/run: " + c.fault + "\n" + kRunUsage);
        EXPECT_FALSE(std::filesystem::exists(dir / "eq.sqlite")) << c.fault;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "home")) << c.fault;
    }
    // Asking for help is no fault: status 0 instead of 2, and the usage goes to standard output.
    auto help = runScriptIn(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kRunUsage);
    EXPECT_EQ(help.err, "");
}
