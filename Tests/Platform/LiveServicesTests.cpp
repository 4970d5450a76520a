/*
 * Builds PlatformServices twice, with the Qt loop and live services and then with neither, and
 * checks by dynamic_cast which class each maker returns. A null result fails the checks for an
 * expected class, so they also prove that an object was made.
 */
#include <gtest/gtest.h>

#include "Platform/Platform.hpp"
#include "Platform/Unavailable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"
#include "Platform/linux/update/LinuxUpdateFeed.hpp"
#include "Platform/linux/update/LinuxUpdateFeedService.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/TestEnv.hpp"
#include "Support/QtLoop.hpp"

using roomtrace::test::qtLoop;

using namespace roomtrace;

// Given the live services, as the agent's and the application's main give them, outside a simulated
// studio every maker gives this system's implementation; without them (roomtrace-cli), the plain USB
// listing and the unavailable services.
TEST(LiveServices, MakersGiveTheLinuxImplementations) {
    // Must come before fromEnvironment, so that a value inherited from the shell running the tests
    // does not decide the outcome.
    ScopedEnv real(simStudioVariable, "");
    LiveServices live = linuxLiveServices(qtLoop);
    // The update feed's maker is set separately, on top of what linuxLiveServices returns.
    live.updateFeed = linuxUpdateFeedMaker(qtLoop);
    const auto platform = PlatformServices::fromEnvironment(&qtLoop, live);
    EXPECT_NE(dynamic_cast<LinuxUsbHotplugRegistry*>(platform.usbRegistry().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxPowerEvents*>(platform.powerEvents().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxLoginItems*>(platform.loginItems("/opt/stagewarden-recorder").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<LinuxNotifier*>(platform.notifier().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxUpdateFeed*>(platform.updateFeed().get()), nullptr);

    const auto plain = PlatformServices::fromEnvironment(nullptr);
    // Ruled out separately because the next cast would also accept a class derived from
    // LinuxUsbRegistry.
    EXPECT_EQ(dynamic_cast<LinuxUsbHotplugRegistry*>(plain.usbRegistry().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxUsbRegistry*>(plain.usbRegistry().get()), nullptr);
    // Without live services the makers still return objects, of the unavailable kinds, rather than
    // null.
    EXPECT_NE(dynamic_cast<UnavailablePowerEvents*>(plain.powerEvents().get()), nullptr);
    EXPECT_NE(dynamic_cast<UnavailableLoginItems*>(plain.loginItems("/opt/stagewarden-recorder").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<UnavailableNotifier*>(plain.notifier().get()), nullptr);
    EXPECT_NE(dynamic_cast<UnavailableUpdateFeed*>(plain.updateFeed().get()), nullptr);
}
