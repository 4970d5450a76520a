#include <gtest/gtest.h>

#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/linux/update/LinuxUpdateFeed.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;

// This binary links the live services, as the agent and the application do: outside a simulated
// studio every factory gives this system's implementation.
TEST(LiveServices, FactoriesGiveTheLinuxImplementations) {
    ScopedEnv real(simStudioVariable, "");
    EXPECT_NE(dynamic_cast<LinuxUsbHotplugRegistry*>(makeUsbRegistry().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxPowerEvents*>(makePowerEvents().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxLoginItems*>(makeLoginItems("/opt/stagewarden-recorder").get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxNotifier*>(makeNotifier().get()), nullptr);
    EXPECT_NE(dynamic_cast<LinuxUpdateFeed*>(makeUpdateFeed().get()), nullptr);
}
