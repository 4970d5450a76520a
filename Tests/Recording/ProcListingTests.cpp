/*
 * Checks process listing and command-line lookup against a proc tree in the test fixtures, so the
 * expected rows don't depend on what the machine is running.
 */
#include <gtest/gtest.h>

#include "Platform/linux/LinuxProcessTable.hpp"
#include "ProcListing.hpp"
#include "Support/ProcPrint.hpp"

namespace roomtrace {

namespace {

using ProcScan::Proc;

TEST(ProcListing, ListReadsTheProcFixture) {
    LinuxProcessTable table(std::string(ROOMTRACE_FIXTURES) + "/proc", 100);
    auto procs = ProcScan::list(table, false, 1'765'810'000);
    // Vector equality also fixes the order and the count, so a process added to the fixture and
    // listed needs its row here.
    EXPECT_EQ(procs, (std::vector<Proc>{
                         {1, 0, 9999, "/usr/lib/systemd/systemd"},
                         {812, 1, 5000, "-bash"},
                         {901, 1, 7000, "/usr/lib/systemd/systemd"},
                         {930, 812, 2000, "/opt/Studio/Logic Pro.app/Contents/MacOS/Logic Pro"},
                         {950, 812, 1000, "python3 /home/ana/.claude/hooks/notify.py --quiet"},
                     }));
    EXPECT_EQ(ProcScan::commandLine(table, 950), "python3 /home/ana/.claude/hooks/notify.py --quiet");
    // A pid absent from the list above gives no value, not an empty string.
    EXPECT_EQ(ProcScan::commandLine(table, 4242), std::nullopt);
}

}  // namespace
}  // namespace roomtrace
