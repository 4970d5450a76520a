/*
 * Boils two lists of events down to a few facts and picks one card from them. `readPresses` and
 * `readControlCore` fill `Facts`, then `evaluate` tries the states in a fixed order and the first
 * that fits wins, so a press that failed outranks a link that looks good. The events are passed as
 * pointers and not copied, so they must stay in place until the card is returned. Presses and
 * attaches are expected oldest first.
 */
#include "CS12Card.hpp"

#include <algorithm>
#include <array>

#include "Importers.hpp"
#include "PressVerdict.hpp"
#include "Text.hpp"

namespace roomtrace::CS12Card {

namespace {

using CCKind = ControlCoreLog::Kind;

// Attaches further apart than this are separate resets.
constexpr double burstGap = 3;
// A reset storm's bursts must be spread over at least this long.
constexpr double stormSpread = 40;
// ControlCore may register Logic a moment before the process watcher sees Logic start.
constexpr double registerLead = 5;
// An unlink this soon after Logic's start belongs to its launch, not to a drop.
constexpr double launchUnlink = 5;

struct Press {
    double time = 0;
    std::string button;
    std::string outcome;
};

// `failed` is set only while no later press has worked. `attaches` holds the attaches from before
// Logic's start too, while the two link times keep just the newest of each.
struct Facts {
    std::optional<Press> failed;
    std::optional<Press> worked;
    std::vector<double> attaches;
    std::optional<double> lastRegister;
    std::optional<double> lastUnregister;
};

using Refs = std::vector<const Event*>;

// The ControlCore kinds the card reads. A day holds many thousands of ControlCore events, so the names
// are fetched once and filed by their lengths, which differ: a kind is found by its length and compared
// once.
std::optional<CCKind> readKind(std::string_view kind) {
    struct Read {
        std::string_view name;
        std::optional<CCKind> value;
    };
    static const std::array<Read, 16> byLength = [] {
        std::array<Read, 16> table{};
        for (CCKind value : {CCKind::attach, CCKind::registerLogic, CCKind::unregister}) {
            std::string_view name = ControlCoreLog::rawValue(value);
            // A name of 16 or more characters would be left out here, and two names of one length
            // would overwrite each other, so a kind added to the list must fit both limits.
            if (name.size() < table.size()) table[name.size()] = Read{name, value};
        }
        return table;
    }();
    if (kind.size() >= byLength.size()) return std::nullopt;
    const Read& read = byLength[kind.size()];
    // An unused slot has no value, so an empty or unknown kind gives none instead of matching the
    // slot's empty name.
    return read.value && kind == read.name ? read.value : std::nullopt;
}

void readPresses(std::optional<double> logicStarted, const Refs& watch, Facts& facts) {
    for (const Event* ref : watch) {
        const Event& event = *ref;
        // Presses from before this run of Logic say nothing about the present link; one at the
        // very moment of the start counts.
        if (logicStarted && event.time < *logicStarted) continue;
        if (event.kind == EventKind::cs12PressFailed) {
            // The headline needs a button name even when the line lost it.
            const std::string& button = event.subject();
            facts.failed = Press{event.time, button.empty() ? std::string(press::play) : button, ""};
        } else if (event.kind == EventKind::cs12Transport && event.fields.size() >= 3 &&
                   press::worked(event.fields[2])) {
            facts.worked = Press{event.time, event.fields[0], event.fields[2]};
            // A failure at 100 is cleared by a working press at 130, but a failure at 160 stands
            // again. At equal times the failure stays.
            if (facts.failed && event.time > facts.failed->time) facts.failed.reset();
        }
    }
}

// Keeps the greatest time whatever the order of the events, so the link times do not depend on a
// sorted list.
void latest(std::optional<double>& slot, double time) {
    if (!slot || time > *slot) slot = time;
}

void readControlCore(std::optional<double> logicStarted, const Refs& controlCore, Facts& facts) {
    for (const Event* ref : controlCore) {
        const Event& event = *ref;
        auto kind = readKind(event.kind);
        if (kind == CCKind::attach) {
            facts.attaches.push_back(event.time);
        } else if (kind == CCKind::registerLogic) {
            // With Logic started at 1000, a registration at 996 still counts, while one at 990
            // belongs to an earlier run.
            if (!logicStarted || event.time >= *logicStarted - registerLead)
                latest(facts.lastRegister, event.time);
        } else if (kind == CCKind::unregister) {
            // Taken without a check against Logic's start, because `evaluate` compares it with
            // both the registration and the start.
            latest(facts.lastUnregister, event.time);
        }
    }
}

Card card(Card::Level level, std::string headline, std::string detail) {
    return Card{title, level, std::move(headline), std::move(detail)};
}

// Needs `lastRegister` to be set; `evaluate` calls it only after testing that.
Card linkedCard(double now, const Facts& facts) {
    double link = *facts.lastRegister;
    std::string linkText = "Connected " + ago(now, link) + ".";

    int resets = 0;
    double latestReset = 0;
    for (double time : facts.attaches) {
        // Attaches up to `settle` seconds after the link are taken as part of linking, not as
        // resets.
        if (time > link + settle) {
            ++resets;
            latestReset = time;
        }
    }
    std::string pressText;
    if (facts.worked) {
        pressText = " Last press: " + facts.worked->button + " " + ago(now, facts.worked->time) + ", Logic " +
                    ascii::lowered(facts.worked->outcome) + ".";
    }
    if (resets == 0)
        return card(Card::Level::ok, "Connected to Logic",
                    linkText + " No reset since Logic started." + pressText);

    std::string resetText = " Reset " + std::to_string(resets) + " time" + (resets == 1 ? "" : "s") +
                            " since, last " + ago(now, latestReset) + ".";
    // Only a press that worked after the last reset proves the link again: with a reset at 1200, a
    // press at 1300 gives the good card and one at 1100 the warning. A press at exactly 1200 is
    // not enough.
    if (facts.worked && facts.worked->time > latestReset)
        return card(Card::Level::ok, "Connected to Logic", linkText + resetText + pressText);
    return card(Card::Level::warn, "Linked, but reset since",
                linkText + resetText + " No press checked since the reset. Press Play to check it.");
}

}  // namespace

// Must accept whatever kinds `readPresses` and `readControlCore` use, so a kind added there has to
// be added here. It looks at the kind alone, so a transport event passes even if its press did not
// work.
bool reads(const Event& event) {
    if (event.kind == EventKind::cs12Transport || event.kind == EventKind::cs12PressFailed) return true;
    return readKind(event.kind).has_value();
}

Card evaluate(const Input& input) {
    Refs watch, controlCore;
    for (const Event& event : input.watch) watch.push_back(&event);
    for (const Event& event : input.controlCore) controlCore.push_back(&event);
    return evaluate(input.now, input.cs12OnUSB, input.logicStarted, watch, controlCore);
}

Card evaluate(double now, bool cs12OnUSB, std::optional<double> logicStarted,
              const std::vector<const Event*>& watch, const std::vector<const Event*>& controlCore) {
    if (!cs12OnUSB)
        return card(Card::Level::bad, "Not on USB",
                    "Unplug it at the Mac end for 10 s, then plug it back in.");
    if (!logicStarted)
        return card(Card::Level::idle, "Waiting for Logic", "On USB. Open Logic to connect it.");

    Facts facts;
    readPresses(logicStarted, watch, facts);
    readControlCore(logicStarted, controlCore, facts);

    // Comes before the link checks because a registered link can still ignore presses, and only a
    // press shows that.
    if (facts.failed) {
        const std::string& button = facts.failed->button;
        return card(
            Card::Level::bad, button + " did nothing",
            ago(now, facts.failed->time) + " a CS12 " + button +
                " press changed nothing in Logic, and no press has worked since. " +
                "Save and reopen Logic. If that does not bring it back, unplug the CS12 at the Mac for "
                "10 s. " +
                "(If MIDI Clock is off in this project, the check cannot see Logic: turn it on or ignore "
                "this.)");
    }

    // Older attaches are left out, so a storm that has ended stops turning the card bad once it
    // leaves the window. The text below says 2 min outright and does not follow a change to
    // `churnWindow`.
    std::vector<double> recent;
    std::copy_if(facts.attaches.begin(), facts.attaches.end(), std::back_inserter(recent),
                 [&](double time) { return time >= now - churnWindow; });
    if (storm(recent, resetStormBursts, stormSpread)) {
        return card(
            Card::Level::bad, "Logic keeps resetting it",
            std::to_string(bursts(recent, burstGap)) +
                " resets in the last 2 min. Find what is changing MIDI ports below, stop it, then save and "
                "reopen Logic.");
    }

    // The newer of the two events decides. Registered at 500 and unlinked at 400 is linked;
    // unlinked at 600 is not, and neither is a tie.
    if (facts.lastRegister && (!facts.lastUnregister || *facts.lastRegister > *facts.lastUnregister))
        return linkedCard(now, facts);

    // With Logic started at 1000, an unlink at 1006 is a drop, but one at 1003 is part of the
    // launch. That one, like an unlink from before the start, falls through to the warning below.
    if (facts.lastUnregister && *logicStarted < *facts.lastUnregister - launchUnlink) {
        return card(Card::Level::bad, "Dropped, Logic still open",
                    "Logic unlinked the CS12 " + ago(now, *facts.lastUnregister) +
                        " and Logic is still running. Save and reopen Logic.");
    }
    // What remains is a Logic that has not registered the CS12 in this run, or only unlinked it
    // while launching, so the advice is to wait first.
    return card(
        Card::Level::warn, "Not connected to Logic",
        "Logic is open but has not linked the CS12 yet. If this lasts past a minute, save and reopen Logic.");
}

}  // namespace roomtrace::CS12Card
