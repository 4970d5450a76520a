/*
 * Runs the loop test, prints what came back and then stores the outcome as events. The printing
 * comes first, so a store that fails to open cannot hide the results. Each loop found becomes one
 * event, and a closing event holds the totals, also when no loop was found.
 */
#include <chrono>
#include <iostream>

#include "Cli.hpp"
#include "EchoRun.hpp"
#include "Platform/Platform.hpp"
#include "EventKinds.hpp"

namespace roomtrace::cli {

int runEchoTest(const Context& ctx, const PlatformServices& platform) {
    bool selfCheck = ctx.flag("--self-check");
    auto midi = platform.midiSystem();
    auto processes = platform.processTable();
    // The 0.35 is the wait in seconds after each send. With 10 ports the pauses add up to 0.2 + 10
    // × 0.35 + 0.35 = 4.05 s, during which the command prints nothing.
    auto outcome = EchoRun::run(*midi, *processes, 0.35, selfCheck);
    if (!outcome) fail(outcome.error().message());
    const EchoRun::Findings& result = *outcome;
    std::cout << "Sent a harmless test message (SysEx F0 7D) to " << result.sent
              << " MIDI ports, one at a time. The CS12 and app ports were skipped.\n";
    if (result.paths.empty()) {
        std::cout << "Nothing came back: no device sends its input back to the Mac.\n";
    } else {
        std::string item;
        for (const auto& path : result.paths) {
            if (!item.empty()) item += "\n";
            item += "LOOP  " + path.text() + "\n      " + path.why();
        }
        std::cout << item << "\n";
    }
    // A self-check finds the loop through its own pretend device, which must not enter the store
    // as a finding about real hardware.
    if (!ctx.flag("--no-save") && !selfCheck) {
        // One time serves all rows of this run, so the number passed last tells them apart: two
        // loops get 0 and 1, and the closing event gets the count, 2.
        double now = Event::ms(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        std::vector<Event> events;
        for (std::size_t i = 0; i < result.paths.size(); ++i)
            events.emplace_back(now, Source::roomTrace, std::string(EventKind::echoTest),
                                result.paths[i].fields(), static_cast<std::int64_t>(i));
        auto loops = static_cast<std::int64_t>(result.paths.size());
        events.emplace_back(now, Source::roomTrace, std::string(EventKind::echoTestDone),
                            std::vector<std::string>{std::to_string(result.sent) + " ports",
                                                     std::to_string(loops) + " loops"},
                            loops);
        // A store that cannot be opened fails the command as everywhere (the results are printed by then);
        // one that cannot take the rows changes nothing for the user.
        auto store = ctx.openStore();
        try {
            store->insert(events);
        } catch (const EventStore::StoreError&) {
        }
    }
    return 0;
}

}  // namespace roomtrace::cli
