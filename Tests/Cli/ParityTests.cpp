#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "EventStore.hpp"
#include "Support/Events.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::event;
using roomtrace::test::runProcess;

namespace {
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A USB device's fields, as a JOIN line carries them.
std::vector<std::string> joined(const std::string& name) {
    return {name, "0x14100000", "USB 2 bus", "1234:5678", "0x100000123"};
}

struct CliParity : ::testing::Test {
    TempDir dir;
    std::string store = (dir / "events.sqlite").string();
    test::ProcessResult parity(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"parity", "--store", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(test::bundleProgram("roomtrace-cli"), args);
    }
};
}  // namespace

TEST_F(CliParity, WindowEndsTwentySecondsAgoAndSpansTheGivenHours) {
    double t = now();
    {
        EventStore s(store);
        s.insert(
            {event({.time = t - 5400,
                    .kind = "JOIN",
                    .fields = joined("Old Keys")}),  // within 2 h, not within 1 h
             event({.time = t - 1800, .kind = "JOIN", .fields = joined("Keys")}),
             event({.time = t - 1799, .source = Source::recorder, .kind = "JOIN", .fields = joined("Keys")}),
             event({.time = t - 5,
                    .kind = "JOIN",
                    .fields = joined("Too New")})});  // inside the last 20 s: not compared
    }
    auto oneHour = parity({});
    EXPECT_EQ(oneHour.status, 0);
    EXPECT_EQ(oneHour.out.find("Old Keys"), std::string::npos) << oneHour.out;
    EXPECT_EQ(oneHour.out.find("Too New"), std::string::npos) << oneHour.out;
    EXPECT_NE(oneHour.out.find("JOIN: 1 matched"), std::string::npos) << oneHour.out;
    // The first line names the window by the minute each run was made in, and two runs may fall on either
    // side of a minute's end: the window's own minutes are left out of the comparison.
    const auto withoutMinutes = [](const std::string& out) {
        return std::regex_replace(out, std::regex("^Parity .* to [^:]*:[0-9]{2}"), "Parity");
    };
    EXPECT_EQ(withoutMinutes(parity({"--hours", "x"}).out), withoutMinutes(oneHour.out));
    auto twoHours = parity({"--hours", "2"});
    EXPECT_NE(twoHours.out.find("Old Keys"), std::string::npos) << twoHours.out;
}

TEST_F(CliParity, StartsAtTheRecordersLatestStart) {
    double t = now();
    {
        EventStore s(store);
        s.insert({event({.time = t - 3000, .kind = "JOIN", .fields = joined("Before Start")}),
                  Event(t - 2500, Source::recorder, "START"), Event(t - 2000, Source::recorder, "START"),
                  event({.time = t - 1000, .kind = "JOIN", .fields = joined("After Start")})});
    }
    auto r = parity({});
    EXPECT_EQ(r.out.find("Before Start"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("After Start"), std::string::npos) << r.out;
}

TEST_F(CliParity, HoursThatAreNotMoreThanNothingCountAsNotANumber) {
    double t = now();
    {
        EventStore s(store);
        s.insert(
            {event({.time = t - 1800, .kind = "JOIN", .fields = joined("Keys")}),
             event(
                 {.time = t - 1799, .source = Source::recorder, .kind = "JOIN", .fields = joined("Keys")})});
    }
    for (std::string hours : {"-1", "0", "-inf", "nan", "x", ""}) {
        // The report names its window to the minute; a run across a minute's end is tried once more.
        auto expected = parity({}).out;
        auto r = parity({"--hours", hours});
        if (r.out != expected) expected = parity({}).out;
        EXPECT_EQ(r.status, 0) << hours;
        EXPECT_EQ(r.out, expected) << hours;
    }
}

// Ten years is the longest window: a longer span covers ten years, and the report's first line says the
// hours asked for were limited.
TEST_F(CliParity, HoursPastTenYearsCoverTenYearsAndSaySo) {
    double t = now();
    {
        EventStore s(store);
        s.insert(
            {event({.time = t - 1800, .kind = "JOIN", .fields = joined("Keys")}),
             event({.time = t - 1799, .source = Source::recorder, .kind = "JOIN", .fields = joined("Keys")}),
             event({.time = t - 87000 * 3600.0, .kind = "JOIN", .fields = joined("Nine Years Ago")})});
    }
    auto tenYears = parity({"--hours", "87660"});
    EXPECT_EQ(tenYears.status, 0);
    EXPECT_TRUE(tenYears.out.starts_with("Parity ")) << tenYears.out;
    EXPECT_NE(tenYears.out.find("recorder missed: "), std::string::npos) << tenYears.out;
    EXPECT_NE(tenYears.out, parity({}).out);
    for (std::string hours : {"87661", "100000", "1e308", "1e400", "inf"}) {
        auto expected = parity({"--hours", "87660"}).out;
        auto r = parity({"--hours", hours});
        if (!r.out.ends_with(expected)) expected = parity({"--hours", "87660"}).out;
        EXPECT_EQ(r.status, 0) << hours;
        EXPECT_EQ(r.err, "") << hours;
        EXPECT_EQ(r.out,
                  "--hours " + hours +
                      " is past the longest window: the report covers at most 87660 hours (ten years)\n" +
                      expected)
            << hours;
    }
}
