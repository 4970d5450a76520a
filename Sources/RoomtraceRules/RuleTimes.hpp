#pragma once

// Fixed stretches of time, in seconds, that the rules go by.
namespace roomtrace::RuleTimes {

// After the CS12 links to Logic, Logic re-attaches it for a while; that much is normal launch.
inline constexpr double settleWindow = 30;
// A recorder back within this long after it stopped was restarted rather than stopped.
inline constexpr double restartGap = 30;

}  // namespace roomtrace::RuleTimes
