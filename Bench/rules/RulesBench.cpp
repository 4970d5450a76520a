// Timeline and status cards over a day of a busy studio: the panel builds both on every refresh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "Quaylamp.hpp"
#include "Timeline.hpp"

using namespace roomtrace;

namespace {

// Sets both the length of the generated list and the spacing of its events: 86,400 s over 200,000
// events puts one every 0.432 s. It is printed with %d, so a change of type needs a change of
// format too.
constexpr int eventCount = 200'000;
constexpr double day = 86'400;
// Limit in milliseconds for the two builds together, not for each one.
constexpr double goalMs = 20;

// Returns the events oldest first, spread evenly over the day that ends at `end`. Kinds and fields
// come from one generator with a fixed seed, so repeated runs of the same build time the same
// list.
std::vector<Event> busyDay(double end) {
    std::mt19937 random(20261216);
    const std::vector<std::string> devices = {
        "Arturia KeyStep 37", "USB3.0 Hub",         "Scarlett 18i20",      "Push 2",
        "Composite Device",   "Panorama CS12",      "SanDisk Extreme Pro", "Realtek RTL8153",
        "Launchpad X",        "Moog Subsequent 37", "usb 3 device",        "Elektron Digitakt"};
    const std::vector<std::string> labels = {"Logic Pro", "MainStage", "Claude", "Ableton Live", "Kontakt"};
    const std::vector<std::string> who = {"Claude", "Logic Pro", "Audio MIDI Setup", "unknown"};
    // CC_ATTACH stands twice so that it is drawn in two of five picks.
    const std::vector<std::string> ccKinds = {"CC_ATTACH", "CC_ATTACH", "CC_REGISTER", "CC_UNREGISTER", "CC"};
    std::uniform_int_distribution<int> percent(0, 99);
    // Draws from the same generator as `percent`, so an added or removed pick shifts every later
    // event.
    auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };

    std::vector<Event> events;
    events.reserve(eventCount);
    for (int i = 0; i < eventCount; ++i) {
        // `day * i` is computed in double, so the product cannot overflow an int. Before rounding,
        // the first event falls on `end - day` and the last 0.432 s before `end`.
        double t = Event::ms(end - day + day * i / eventCount);
        // One draw decides the kind and, through its remainder, the variant. Each bound below is
        // cumulative, so the share of a branch is its bound less the previous one: 25 to 39 gives
        // 15%, of which the eight odd values become JOIN and the seven even ones LEAVE.
        int p = percent(random);
        const Source hub = Source::hubTrail;
        if (p < 25)
            events.emplace_back(
                t, hub, "AUDIO_OVERLOAD",
                std::vector<std::string>{std::to_string(p % 4), "CPU spike", "Scarlett 18i20"});
        else if (p < 40)
            events.emplace_back(t, hub, p % 2 ? "JOIN" : "LEAVE",
                                std::vector<std::string>{pick(devices), "1234:5678", "Bus 2"});
        else if (p < 55)
            events.emplace_back(t, Source::controlCore, pick(ccKinds),
                                std::vector<std::string>{"Attached client"});
        else if (p < 63)
            events.emplace_back(t, hub, "MIDI_WHO",
                                std::vector<std::string>{pick(who), "pid 812", "IAC Bus 2 added"});
        else if (p < 73)
            events.emplace_back(t, hub, p % 2 ? "PROC_START" : "PROC_END",
                                std::vector<std::string>{pick(labels)});
        else if (p < 78)
            events.emplace_back(
                t, hub, "CS12_TRANSPORT",
                std::vector<std::string>{"Play", "was stopped", p % 2 ? "STARTED" : "stayed stopped", "Start",
                                         "1.5 s window"});
        else if (p < 80)
            events.emplace_back(t, hub, "CS12_PRESS_FAILED",
                                std::vector<std::string>{"Play", "Logic open", "Stop"});
        else if (p < 85)
            events.emplace_back(t, hub, p % 2 ? "MIDI_ECHO" : "ECHO_TEST",
                                std::vector<std::string>{"Digitakt", "KeyStep", "12", "same device"});
        else if (p < 90)
            events.emplace_back(t, hub, p % 2 ? "USB_SLOW" : "USB_SPEED",
                                std::vector<std::string>{"SSD", "SSD runs at USB 2", "cable"});
        else if (p < 93)
            events.emplace_back(t, hub, p % 2 ? "STOP" : "START");
        else if (p < 95)
            events.emplace_back(t, hub, p % 2 ? "SLEEP" : "WAKE");
        else
            events.emplace_back(t, hub, "LOAD", std::vector<std::string>{"2.31", "41%", "60%"});
    }
    return events;
}

// Best of several runs of one call; the result is freed after the clock stops, as a caller keeps it.
template <typename Work>
double bestMs(Work work) {
    // Starts far above any real run, so the first run always replaces it.
    double best = 1e9;
    for (int run = 0; run < 15; ++run) {
        auto begin = std::chrono::steady_clock::now();
        auto result = work();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    // A fixed clock in seconds, used for both the events and the live state, keeps the result
    // independent of the day it is run.
    const double now = 1'765'900'000;
    std::vector<Event> events = busyDay(now);
    Quaylamp::Live live{now, true, now - 3600, true, std::nullopt, "Open Stagewarden.", true};

    // The counts come from separate, untimed calls, which also warm caches and the allocator
    // before the clock runs.
    std::size_t lines = Timeline::build(events).size();
    std::size_t cards = Quaylamp::evaluate(live, events, {}).cards.size();
    // The lambda captures the list by reference, so it adds no copy of 200,000 events to the time.
    double timelineMs = bestMs([&] { return Timeline::build(events); });
    double cardsMs = bestMs([&] { return Quaylamp::evaluate(live, events, {}); });
    // Adds two separate minimums, which need not come from the same moment: 8 ms and 9 ms count as
    // 17 ms.
    double total = timelineMs + cardsMs;
    std::printf("events: %d over 24 h; timeline lines: %zu; cards: %zu\n", eventCount, lines, cards);
    std::printf("Timeline::build      %8.2f ms\n", timelineMs);
    std::printf("Quaylamp::evaluate   %8.2f ms\n", cardsMs);
    // The comparison is strict and uses the unrounded total, so exactly 20 ms is MISSED while
    // 19.999 ms prints as 20.00 and is met.
    std::printf("together             %8.2f ms (goal: under %.0f ms) %s\n", total, goalMs,
                total < goalMs ? "met" : "MISSED");
    // The exit status is 0 for either verdict; only the printed line tells them apart.
    return 0;
}
