/*
 * Runs the `usb` command as a child process on a simulated studio, a JSON file whose path goes in
 * through `ROOMTRACE_SIM`, and checks what it prints. The expected output is joined from a port
 * heading, the row constants and a closing block, so a change in column width or wording has to be
 * made in the constants and also in the rows spelled out inside the tests. The last test runs
 * without a studio file.
 */
#include <gtest/gtest.h>

#include "EventStore.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

namespace usbTests {

using namespace roomtrace;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {
const std::string kStudio = std::string(ROOMTRACE_FIXTURES) + "/studio/usb-dock.json";

const char* kHub =
    "  USB3.0 Hub [hub]                          rated 5 Gbps          now 5 Gbps    (USB limit)\n";
// Two leading spaces put this device directly on the port, beside the hub; the keyboard's rows in
// the tests have four, as it hangs below the hub.
const char* kAudio =
    "  Scarlett 18i20 USB [audio]                rated 12 or 480 Mbps  now 480 Mbps  (Not known)  release "
    "6.20\n";
const char* kAllClear = "\nAll links at the speed their devices can do.\n";

// GoogleTest builds a new fixture for each test, so no store or spec file carries over. `dir` has
// to stay declared before `store`, whose initializer uses it.
struct CliUsb : ::testing::Test {
    TempDir dir;
    std::string store = (dir / "store/events.sqlite").string();
    test::ProcessResult usb(std::vector<std::string> extra, const std::string& studio = kStudio) {
        std::vector<std::string> args{"usb", "--store", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(test::bundleProgram("roomtrace-cli"), args, {{"ROOMTRACE_SIM", studio}});
    }
};
}  // namespace

TEST_F(CliUsb, MidiGearAndTheHubsAboveItUnlessAll) {
    const std::string keys =
        "    KeyLab 61 MkII [midi]                   rated 12 or 480 Mbps  now 12 Mbps   (Not known)  "
        "release 1.10\n";
    auto midi = usb({});
    EXPECT_EQ(midi.status, 0);
    EXPECT_EQ(midi.out, "\nMac USB port 20\n" + std::string(kHub) + keys + kAllClear);
    auto all = usb({"--all"});
    EXPECT_EQ(all.out, "\nMac USB port 20\n" + std::string(kHub) + keys + kAudio + kAllClear);
    EXPECT_TRUE(std::filesystem::exists(store));  // --store is honoured
}

TEST_F(CliUsb, MakerSpecMarksASlowLinkAndItsFinding) {
    // The rating of 480 Mbps in the expected row comes from `speed` 2 here, in place of the "12 or
    // 480" shown without a spec. The link runs at 12, which is less, so the row says SLOW and the
    // closing block names the device instead of giving the all-clear. Release 1.10 is older than
    // 1.20, hence the UPDATE note.
    writeFile(
        dir / "home/Library/Application Support/Roomtrace/usb-specs.json",
        R"({"entries": [{"vendor": 7285, "product": 650, "name": "KeyLab 61 MkII", "source": "arturia.com",
                  "speed": 2, "latestFirmware": "1.2.0", "latestRelease": "1.20"}]})");
    auto r = usb({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nMac USB port 20\n" + std::string(kHub) +
                         "    KeyLab 61 MkII [midi]                   rated 480 Mbps        now 12 Mbps   "
                         "SLOW (Maker spec)"
                         "  release 1.10  latest 1.2.0  UPDATE: 1.20 is out\n"
                         "\nSLOW  KeyLab 61 MkII runs at 12 Mbps, rated 480 Mbps. Nothing between it and the "
                         "Mac is slower, "
                         "so the cable or port is the likely limit.\n");
}

TEST_F(CliUsb, BadSpecsAndMemoryCountAsEmpty) {
    writeFile(dir / "home/Library/Application Support/Roomtrace/usb-specs.json", "{not json");
    std::filesystem::create_directories(dir / "store");
    {
        // The inner scope closes this store before the child process opens the same file.
        EventStore s(store);
        s.setMeta("usb:memory", "[[[");
    }
    auto r = usb({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(kAllClear)) << r.out;
    EventStore s(store);
    EXPECT_EQ(s.meta("usb:memory"), "[[[");  // the tool never writes the memory
}

// An empty JSON object and a path that does not exist give the same output: no port heading, just
// the all-clear.
TEST_F(CliUsb, EmptyOrMissingStudioListsNothing) {
    writeFile(dir / "empty.json", "{}");
    EXPECT_EQ(usb({"--all"}, (dir / "empty.json").string()).out, kAllClear);
    EXPECT_EQ(usb({"--all"}, (dir / "missing.json").string()).out, kAllClear);
}

TEST(CliUsbRealMachine, RunsOnTheRealUsbTree) {
    TempDir dir;
    ::unsetenv("ROOMTRACE_SIM");
    auto r = runProcess(test::bundleProgram("roomtrace-cli"),
                        {"usb", "--all", "--store", (dir / "events.sqlite").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Either every link is fine or the closing block names the slow ones.
    EXPECT_TRUE(r.out.ends_with(kAllClear) || r.out.find("\nSLOW  ") != std::string::npos) << r.out;
}

}  // namespace usbTests
