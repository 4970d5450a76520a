/*
 * Builds status cards from the live state, the logged events and the USB findings. One pass over
 * the events puts pointers to the relevant ones into a shared Recent, which the card builders then
 * read together with the live facts. Fields holding a latest event are overwritten during that
 * pass, so the events must come oldest first. The pointers lead into the caller's vector, which
 * must stay unchanged until the cards are built. Recorder, Logic and audio cards are always
 * produced; the others depend on what was found.
 */
#include "Quaylamp.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "CS12Card.hpp"
#include "EchoTest.hpp"
#include "PortCause.hpp"
#include "Timeline.hpp"

namespace roomtrace {

namespace {

using Level = Card::Level;

// The agent logs load every minute, so three minutes of silence is unusual.
constexpr double quietAfter = 180;
// The audio card's texts say "10 min", so they have to change together with this value.
constexpr double overloadWindow = 600;
constexpr double dropWindow = 3600;
// Also the outer age filter in gather, so it must stay at least as long as the other windows used
// there.
constexpr double loopWindow = 3600;
// Port changes by Claude matter while they can still explain a CS12 reset.
constexpr double claudeWindow = 120;

// What the cards need from the events, gathered in one pass.
struct Recent {
    // Time of the latest hubTrail event whatever its kind or age; it serves as a sign of life for
    // the recorder.
    std::optional<double> lastWatch;
    std::vector<const Event*> overloads;
    std::vector<const Event*> drops;
    const Event* lastLoop = nullptr;
    const Event* lastDone = nullptr;
    // Paths from all loop checks in the list; midiLoopCard picks those of the latest finished one.
    std::vector<const Event*> echoTests;
    const Event* lastClaude = nullptr;
    std::vector<const Event*> cs12Watch;
    std::vector<const Event*> cs12ControlCore;
};

// The limit itself still counts, and so does an event stamped later than `now`, whose age is
// negative.
bool within(double now, const Event& event, double window) { return now - event.time <= window; }

// A missing field reads as empty text; the static string keeps the returned reference valid in
// that case.
const std::string& field(const Event& event, std::size_t index) {
    static const std::string none;
    return index < event.fields.size() ? event.fields[index] : none;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

// Most events of a day are older than every window and of kinds no card reads: they are told apart by
// their first letter and their age before any kind is compared whole, so that each event costs few
// branches whose outcome follows the mix of kinds.
Recent gather(const Quaylamp::Live& live, const std::vector<Event>& events) {
    Recent recent;
    const double now = live.now;
    for (const Event& event : events) {
        const std::string& k = event.kind;
        const char first = k.empty() ? '\0' : k[0];
        const bool watch = event.source == Source::hubTrail;
        if (watch) recent.lastWatch = event.time;
        if (first == 'C') {
            // CS12 events are kept without an age limit, split by source because the card takes
            // the two lists separately. Events from other sources are dropped.
            if (watch ? CS12Card::reads(event)
                      : event.source == Source::controlCore && CS12Card::reads(event))
                (watch ? recent.cs12Watch : recent.cs12ControlCore).push_back(&event);
        } else if (first == 'E') {
            // Loop check results have no age limit either, so a finished check counts until a
            // later one replaces it.
            if (k == EventKind::echoTestDone)
                recent.lastDone = &event;
            else if (k == EventKind::echoTest)
                recent.echoTests.push_back(&event);
        } else if (within(now, event, loopWindow)) {
            // Every other kind read here counts only inside a window, none longer than this one.
            static_assert(overloadWindow <= loopWindow && dropWindow <= loopWindow &&
                          claudeWindow <= loopWindow);
            // An echo or loop is accepted from whichever source logged it, hence its place before
            // the source test below.
            if (first == 'M' && (k == EventKind::midiEcho || k == EventKind::midiLoop))
                recent.lastLoop = &event;
            if (!watch) continue;
            // The narrower windows are tested again here: an overload 700 s old passes the outer
            // 3600 s but not its own 600 s.
            if (first == 'A' && k == EventKind::audioOverload && within(now, event, overloadWindow))
                recent.overloads.push_back(&event);
            else if (first == 'L' && k == EventKind::leave && within(now, event, dropWindow))
                recent.drops.push_back(&event);
            else if (first == 'M' && k == EventKind::midiWho && within(now, event, claudeWindow) &&
                     event.subject() == PortCause::claudeClass)
                recent.lastClaude = &event;
        }
    }
    return recent;
}

Card recorderCard(const Quaylamp::Live& live, const Recent& recent) {
    std::optional<double> last = live.lastRecorderEvent;
    // Takes the later of the two times, or the one that is present.
    if (recent.lastWatch && (!last || *recent.lastWatch > *last)) last = recent.lastWatch;
    // Tested before the age, so that a recent last event cannot hide a stopped logger.
    if (!live.loggerRunning)
        return Card{"Recorder", Level::bad, "Not running", "Nothing is being recorded. " + live.recorderFix};
    // Exactly 180 s still counts as recording. With no known event at all the card does not warn.
    if (last && live.now - *last > quietAfter) {
        std::string quiet = ago(live.now, last);
        // The age follows the word "for" in the sentence, where "ago" would not fit.
        for (auto at = quiet.find(" ago"); at != std::string::npos; at = quiet.find(" ago", at))
            quiet.erase(at, 4);
        return Card{
            "Recorder", Level::warn, "Quiet",
            "Running, but nothing logged for " + quiet + ". It logs load every minute, so this is unusual."};
    }
    return Card{"Recorder", Level::ok, "Recording", "Last event " + ago(live.now, last) + "."};
}

Card logicCard(const Quaylamp::Live& live) {
    if (!live.logicStarted) return Card{"Logic", Level::idle, "Closed", "Safe to install or update plugins."};
    return Card{"Logic", Level::ok, "Open", "Started " + ago(live.now, live.logicStarted) + "."};
}

// Large or many counts saturate instead of overflowing.
std::int64_t add(std::int64_t a, std::int64_t b) {
    // A sum can overflow only when both numbers have the same sign, so the sign of `b` tells which
    // end to stop at: INT64_MAX plus 1 stays INT64_MAX.
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

Card audioCard(const Quaylamp::Live& live, const Recent& recent) {
    std::int64_t total = 0;
    // A set names a device once however many overloads it had, and lists the devices in text
    // order.
    std::set<std::string> devices;
    for (const Event* overload : recent.overloads) {
        total = add(total, Timeline::overloadCount(*overload));
        if (!field(*overload, 2).empty()) devices.insert(overload->fields[2]);
    }
    // Past this return there is at least one overload event, which makes the `back()` below valid.
    if (total <= 0) return Card{"Audio", Level::ok, "No overloads", "None in the last 10 min."};
    std::string on =
        devices.empty()
            ? "."
            : " on " + joined(std::vector<std::string>(devices.begin(), devices.end()), ", ") + ".";
    return Card{"Audio", Level::bad,
                std::to_string(total) + " overload" + (total == 1 ? "" : "s") + " in 10 min",
                "Last " + ago(live.now, recent.overloads.back()->time) + on +
                    " Raise Logic's buffer or close what is using CPU."};
}

std::optional<Card> usbCard(const Recent& recent) {
    struct Group {
        std::string subject;
        int count = 0;
        const Event* last = nullptr;
    };
    // Ordered by subject, which gives the stable sort below its text order for equal counts. If
    // all reach the threshold, counts of A 3, B 5 and C 5 come out as B, C, A.
    std::map<std::string, Group> bySubject;
    std::unordered_map<std::string, bool> infra;
    for (const Event* drop : recent.drops) {
        const std::string& subject = drop->subject();
        // Remembers the answer per subject, so isInfra runs once for a device that dropped many
        // times.
        auto [known, fresh] = infra.try_emplace(subject, false);
        if (fresh) known->second = Timeline::isInfra(subject);
        if (known->second) continue;
        Group& group = bySubject[subject];
        group.subject = subject;
        ++group.count;
        group.last = drop;
    }
    std::vector<Group> groups;
    for (auto& [subject, group] : bySubject) {
        if (group.count >= Quaylamp::unstableDrops) groups.push_back(group);
    }
    if (groups.empty()) return std::nullopt;
    // Most drops first; equal counts keep the subjects' text order, so the card does not flicker.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.count > b.count; });

    std::vector<std::string> list;
    for (const auto& group : groups)
        list.push_back(group.subject + " " + std::to_string(group.count) + " times");
    std::string headline =
        groups.size() == 1 ? groups[0].subject + " keeps dropping" : "Devices keep dropping";
    std::string detail = "Dropped in the last hour: " + joined(list, ", ") + ".";
    // Only the device with the most drops gets its place named, taken from its latest drop.
    if (groups[0].last->fields.size() >= 3) detail += " On " + groups[0].last->fields[2] + ".";
    detail += " Try another port or cable; a device that drops can take others on the same hub with it.";
    return Card{"USB", Level::warn, std::move(headline), std::move(detail)};
}

std::optional<Card> usbSpeedCard(const std::vector<USBFinding>& usb) {
    if (usb.empty()) return std::nullopt;
    // A single finding shows its own reason; with several, the reasons are left out and only the
    // texts are listed.
    if (usb.size() == 1) return Card{"USB speed", Level::warn, usb[0].text, usb[0].why};
    std::vector<std::string> texts;
    for (const auto& finding : usb) texts.push_back(finding.text + ".");
    return Card{"USB speed", Level::warn, std::to_string(usb.size()) + " devices running slow",
                joined(texts, " ")};
}

std::optional<Card> midiLoopCard(const Quaylamp::Live& live, const Recent& recent) {
    // A loop heard within the last hour takes precedence over the result of a loop check.
    if (const Event* loop = recent.lastLoop) {
        std::string headline;
        if (loop->kind == EventKind::midiEcho && loop->fields.size() >= 2)
            headline = loop->fields[0] + " echoes " + loop->fields[1];
        else
            headline = (loop->subject().empty() ? std::string("A device") : loop->subject()) + " is looping";
        return Card{"MIDI loop", Level::warn, std::move(headline),
                    "Heard " + ago(live.now, loop->time) +
                        ". Turn off MIDI Thru or Soft Thru on the device, or stop Logic routing it back. Run "
                        "the loop "
                        "check with Logic closed to see every path."};
    }
    if (!recent.lastDone) return std::nullopt;
    std::vector<std::string> paths;
    // Paths belong to the latest finished check only if they carry exactly its time. With a finish
    // at 1000, a path logged at 900 is ignored, so a newer check without paths clears the card.
    for (const Event* path : recent.echoTests) {
        // A path line without its kind of link cannot be described; the agent never writes one.
        if (path->time != recent.lastDone->time || path->fields.size() < 4) continue;
        if (path->fields[3] == EchoTest::sameDeviceField)
            paths.push_back(path->fields[0] + " echoes its input");
        else
            paths.push_back(path->fields[0] + " comes back from " + path->fields[1]);
    }
    if (paths.empty()) return std::nullopt;
    std::string headline = paths.size() == 1 ? paths[0] : std::to_string(paths.size()) + " loop paths";
    return Card{"MIDI loop", Level::warn, std::move(headline),
                "Loop check " + ago(live.now, recent.lastDone->time) + ": " + joined(paths, "; ") +
                    ". Fine while Logic's MIDI thru doesn't send to it; otherwise turn its Thru off."};
}

// The change was already limited to the last 120 s in gather; with Logic closed it raises no card.
std::optional<Card> midiPortsCard(const Quaylamp::Live& live, const Recent& recent) {
    if (!live.logicStarted || !recent.lastClaude) return std::nullopt;
    const Event& change = *recent.lastClaude;
    std::string ports = change.fields.size() >= 3 ? change.fields[2] : "ports";
    return Card{
        "MIDI ports", Level::warn, "Changed by Claude",
        ago(live.now, change.time) + ": " + ports + ". Port changes with Logic open can reset the CS12."};
}

}  // namespace

Quaylamp Quaylamp::evaluate(const Live& live, const std::vector<Event>& events,
                            const std::vector<USBFinding>& usb) {
    Recent recent = gather(live, events);
    Quaylamp lamp;
    lamp.cards.push_back(recorderCard(live, recent));
    lamp.cards.push_back(logicCard(live));
    // A CS12 that is expected but unplugged still gets its card, as does one that is plugged in
    // without being expected.
    if (live.expectsCS12 || live.cs12OnUSB) {
        lamp.cards.push_back(CS12Card::evaluate(live.now, live.cs12OnUSB, live.logicStarted, recent.cs12Watch,
                                                recent.cs12ControlCore));
    }
    lamp.cards.push_back(audioCard(live, recent));
    // Elements of a braced list are const, so the loop variable is a copy that can be moved from.
    // The list's order is the order of the cards.
    for (auto card :
         {usbCard(recent), usbSpeedCard(usb), midiLoopCard(live, recent), midiPortsCard(live, recent)}) {
        if (card) lamp.cards.push_back(std::move(*card));
    }
    return lamp;
}

// Idle ranks no higher than ok: a closed Logic beside ok cards gives ok, as does an empty list of
// cards.
Card::Level Quaylamp::worst() const {
    auto has = [&](Card::Level level) {
        return std::any_of(cards.begin(), cards.end(), [&](const Card& card) { return card.level == level; });
    };
    if (has(Card::Level::bad)) return Card::Level::bad;
    if (has(Card::Level::warn)) return Card::Level::warn;
    return Card::Level::ok;
}

}  // namespace roomtrace
