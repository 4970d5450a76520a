// Telling a session bus that has stopped answering from one that answers and from none, and what a
// connection to a silent one costs later callers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/live/SdBus.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace::test {
namespace sdbustests {

using namespace std::chrono_literals;

TEST(SdBus, ASilentBusIsToldFromOneThatAnswersAndFromNone) {
    enum class Kind { mute, greets, answers, none };
    TempDir dir;
    PrivateBus answering(dir / "answering");
    ASSERT_FALSE(answering.address().empty());
    for (Kind kind : {Kind::mute, Kind::greets, Kind::answers, Kind::none}) {
        const std::string socket = (dir / ("bus" + std::to_string(int(kind)))).string();
        const std::string address = kind == Kind::answers ? answering.address() : "unix:path=" + socket;
        std::optional<ChildProcess> silentBus;
        if (kind == Kind::mute || kind == Kind::greets) {
            std::vector<std::string> args{socket};
            if (kind == Kind::greets) args.push_back("greets");
            silentBus.emplace(supportProgram("silent-bus"), args);
            ASSERT_EQ(silentBus->readLine(10s), "READY");
        }
        const bool silent = kind == Kind::mute || kind == Kind::greets;
        EXPECT_EQ(sdbus::silent(address, sdbus::Which::user, 500'000), silent) << int(kind);
        if (silent) {
            // Later callers are not made to wait for it again, however long they would wait (an hour here:
            // the test's own time limit ends a wait).
            EXPECT_EQ(sdbus::open(address, sdbus::Which::user, 3'600'000'000), nullptr) << int(kind);
            EXPECT_TRUE(sdbus::silent(address, sdbus::Which::user, 3'600'000'000)) << int(kind);
        } else {
            EXPECT_EQ(sdbus::open(address, sdbus::Which::user, 5'000'000) != nullptr, kind == Kind::answers)
                << int(kind);
        }
    }
}

}  // namespace sdbustests
}  // namespace roomtrace::test
