/*
 * Checks how a JSON description of a studio becomes simulated USB devices, processes and host
 * figures, and when the platform services use it. One shared text is parsed directly in the first
 * test and written to a file in the last, where ROOMTRACE_SIM names it and its values are read
 * back through the service interfaces. The text mixes full, sparse and malformed entries, and the
 * expected counts and absent fields follow from that mix.
 */
#include <gtest/gtest.h>

#include "Platform/Platform.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/sim/SimStudio.hpp"
#include "Support/TestEnv.hpp"
#include "Support/UsbEntries.hpp"

namespace roomtrace {
namespace {

using test::writeFile;

// An entry without a usable id or pid is dropped, while a bad optional field only leaves that
// field unset. Changing an entry here changes the counts and pids expected in both tests that use
// the text.
constexpr const char* studioJson = R"({
  "usb": [
    {"id": "0x100000005", "registryName": "Launchkey 49 MK3", "productName": "Launchkey 49 MK3",
     "vendorName": "Focusrite", "vendorId": "0x1235", "productId": "0x0135", "locationId": "0x14112000",
     "bcdUSB": "0x0200", "bcdDevice": "0x0412", "speed": 1, "deviceClass": 0,
     "interfaces": [{"class": 1, "subclass": 3}, {"class": 3}, {"subclass": 1}]},
    {"id": 7, "serial": "A1", "speed": "fast", "locationId": -1},
    {"registryName": "no id, left out"}
  ],
  "processes": [
    {"pid": 1, "ppid": 0, "started": 1765800000.5, "name": "launchd", "path": "/sbin/launchd",
     "arguments": ["/sbin/launchd"], "cpu": 0.5},
    {"pid": 930, "ppid": 1, "started": 1765808000, "path": "/Applications/Logic Pro X.app/Contents/MacOS/Logic Pro"},
    {"pid": "x"}
  ],
  "host": {"cpuTicks": {"user": 10, "system": 5, "idle": 85, "nice": 0}, "memoryAvailablePercent": 42,
           "loadAverage": 2.5}
})";

TEST(SimStudio, ReadsDevicesProcessesAndHost) {
    SimStudio studio = SimStudio::parse(studioJson);
    ASSERT_EQ(studio.usbDevices.size(), 2u);
    EXPECT_EQ(studio.usbDevices[0], test::usbEntry({.id = 0x100000005,
                                                    .name = "Launchkey 49 MK3",
                                                    .vendorName = "Focusrite",
                                                    .vendorId = 0x1235,
                                                    .productId = 0x0135,
                                                    .locationId = 0x14112000,
                                                    .bcdUsb = 0x0200,
                                                    .bcdDevice = 0x0412,
                                                    .speed = 1,
                                                    .deviceClass = 0,
                                                    .interfaces = {{1, 3}, {3, std::nullopt}}}));
    // The speed given as text and the location of -1 count as not given: the entry equals one made
    // from id and serial alone.
    EXPECT_EQ(studio.usbDevices[1], test::usbEntry({.id = 7, .serial = "A1"}));

    ASSERT_EQ(studio.processes.size(), 2u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(studio.processes[0].info, (ProcessInfo{0, 1765800000.5, "launchd"}));
    EXPECT_EQ(studio.processes[0].cpuShare, 0.5);
    // Process 930 gives no name, and the name stays empty instead of being taken from its path.
    EXPECT_EQ(studio.processes[1].info, (ProcessInfo{1, 1765808000, ""}));
    EXPECT_EQ(studio.processes[1].arguments, std::nullopt);
    EXPECT_EQ(studio.cpuTicks, (CpuTicks{10, 5, 85, 0}));
    EXPECT_EQ(studio.memoryAvailablePercent, 42);
    EXPECT_EQ(studio.loadAverage, 2.5);
}

TEST(SimStudio, UnreadableStudiosAreEmpty) {
    // Empty or cut-off text, a wrong top-level type and a wrong type under each key must all give
    // an empty studio without throwing.
    for (const char* text : {"", "{", "[]", "{\"usb\": 3, \"processes\": {}, \"host\": []}"})
        EXPECT_EQ(SimStudio::parse(text), SimStudio{}) << text;
    EXPECT_EQ(SimStudio::load("/nonexistent/studio.json"), SimStudio{});
}

TEST(Platform, ROOMTRACE_SIMChoosesTheSimulatedStudio) {
    TempDir dir;
    writeFile(dir / "studio.json", studioJson);
    {
        ScopedEnv sim("ROOMTRACE_SIM", (dir / "studio.json").string());
        const auto platform = PlatformServices::fromEnvironment(nullptr);
        auto table = platform.processTable();
        EXPECT_EQ(table->pids(), (std::vector<std::int32_t>{1, 930}));
        EXPECT_EQ(table->executablePath(930), "/Applications/Logic Pro X.app/Contents/MacOS/Logic Pro");
        EXPECT_EQ(table->arguments(1), std::vector<std::string>{"/sbin/launchd"});
        // A process without cpu in the JSON has an unknown share, not a share of 0.
        EXPECT_EQ(table->cpuShare(930), std::nullopt);
        EXPECT_EQ(table->info(4), std::nullopt);
        EXPECT_EQ(table->loadAverage(), 2.5);
        EXPECT_EQ(platform.usbRegistry()->devices().size(), 2u);
    }
    {
        // A named file that cannot be read still selects the simulation, so the result is an empty
        // studio and not the machine's own processes.
        ScopedEnv sim("ROOMTRACE_SIM", (dir / "missing.json").string());
        const auto platform = PlatformServices::fromEnvironment(nullptr);
        EXPECT_TRUE(platform.processTable()->pids().empty());
        EXPECT_TRUE(platform.usbRegistry()->devices().empty());
    }
    {
        ScopedEnv sim("ROOMTRACE_SIM", "");
        const auto platform = PlatformServices::fromEnvironment(nullptr);
        EXPECT_NE(dynamic_cast<LinuxProcessTable*>(platform.processTable().get()), nullptr);
        EXPECT_NE(dynamic_cast<LinuxUsbRegistry*>(platform.usbRegistry().get()), nullptr);
    }
}

}  // namespace
}  // namespace roomtrace
