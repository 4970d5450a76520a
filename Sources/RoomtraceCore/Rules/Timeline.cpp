/*
 * Turns a list of recorded events into readable timeline lines, each with a time, a level, a text
 * and perhaps a reason. Timeline::build passes the events one by one to a Builder, whose handle
 * sorts them by kind and sends them to small handlers that add at most one line per event. Some
 * lines depend on earlier events: attaches are gathered into groups, a quick recorder restart
 * rewrites the stop line, and a reset may be blamed on a recent port change. Builder::finish
 * closes the last group and puts the lines in time order.
 */
#include "Rules/Timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "AsciiCase.hpp"
#include "Importers.hpp"
#include "Rules/Card.hpp"
#include "Rules/EchoTest.hpp"
#include "Rules/PortCause.hpp"
#include "Rules/PressVerdict.hpp"
#include "Rules/USBSpeedCheck.hpp"

namespace roomtrace {

namespace {

// The position is the level's number: levelText indexes with it and levelFromText casts it back,
// so this order must follow that of the enumerators.
constexpr std::array<std::string_view, 4> levelTexts = {"info", "good", "warn", "bad"};

}  // namespace

std::string_view TimelineItem::levelText(Level level) { return levelTexts[static_cast<std::size_t>(level)]; }

std::optional<TimelineItem::Level> TimelineItem::levelFromText(std::string_view text) {
    for (std::size_t i = 0; i < levelTexts.size(); ++i) {
        if (levelTexts[i] == text) return static_cast<Level>(i);
    }
    return std::nullopt;
}

// Cuts the clock time out of the local text as eight characters from index 11, so it depends on
// the date and its separator filling the first eleven. The reason, if there is one, follows after
// a bar.
std::string TimelineItem::description() const {
    std::string line =
        Timeline::localText(LogTime(), time).substr(11, 8) + " " + std::string(levelText(level)) + " " + text;
    if (why) line += " | " + *why;
    return line;
}

namespace {

using Level = TimelineItem::Level;

// After the CS12 links, Logic re-attaches it for a while; that much is normal launch.
constexpr double settleWindow = 30;
// ControlCore may attach a moment before it reports the link.
constexpr double linkTolerance = 1;
// Both process watchers may report one quit.
constexpr double quitRepeat = 1;
// A recorder back within this long was restarted rather than stopped.
constexpr double restartGap = 30;

// Builder::add recognises a stop by this exact text and a quit by the text below as a prefix, so
// the handlers and add must share these constants.
constexpr std::string_view stoppedText = "Recorder stopped";
constexpr std::string_view quitText = "Logic quit";

// field returns a reference, so the empty text it gives for a missing field has to outlive the
// call.
const std::string noField;

// An index past the end reads as empty text, which lets handlers name all their fields before they
// check how many there are.
const std::string& field(const Event& event, std::size_t index) {
    return index < event.fields.size() ? event.fields[index] : noField;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One allocation for a text made of several parts.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (auto part : parts) text += part;
    return text;
}

// Every occurrence of `part` taken out, in one pass over the text.
std::string removeAll(const std::string& text, std::string_view part) {
    // `part` must not be empty, or the search would find the same place for ever. Text that closes
    // up around a removed part is not searched again: taking "ab" out of "aabb" leaves "ab".
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
        out.append(text, from, at - from);
        from = at + part.size();
    }
    out.append(text, from);
    return out;
}

// The kinds that give lines, looked up once per event.
enum class Tag {
    // Stands for any kind the timeline has no line for; handle drops such events.
    none,
    attach,
    link,
    unlink,
    transport,
    procStart,
    procRunning,
    procEnd,
    join,
    leave,
    overload,
    usbSlow,
    usbOk,
    usbSpeed,
    sleep,
    wake,
    stop,
    start,
    midiWho,
    midiEcho,
    midiLoop,
    echoTest,
    echoTestDone
};

// Every kind is told apart by its length and one or two characters, then confirmed whole: one comparison
// per event instead of a scan of the table.
Tag tagOf(std::string_view kind) {
    namespace k = Timeline::kind;
    using CC = ControlCoreLog::Kind;
    // The characters tested below merely choose a candidate; this comparison decides. A constant
    // whose length changes must move to the case of its new length, or its events silently become
    // Tag::none.
    auto is = [&](std::string_view name, Tag tag) { return kind == name ? tag : Tag::none; };
    // Also keeps kind[0] and kind[1] from being read in a text too short to have them.
    if (kind.size() < 4) return Tag::none;
    const char c = kind[0];
    switch (kind.size()) {
        case 4:
            return c == 'J'   ? is(k::join, Tag::join)
                   : c == 'W' ? is(k::wake, Tag::wake)
                              : is(k::stop, Tag::stop);
        case 5:
            return c == 'L'         ? is(k::leave, Tag::leave)
                   : kind[1] == 'L' ? is(k::sleep, Tag::sleep)
                                    : is(k::start, Tag::start);
        case 6:
            return is(USBSpeedCheck::okKind, Tag::usbOk);
        case 8:
            return c == 'P'   ? is(k::procEnd, Tag::procEnd)
                   : c == 'U' ? is(USBSpeedCheck::slowKind, Tag::usbSlow)
                              : is(k::midiWho, Tag::midiWho);
        case 9:
            if (c == 'C') return is(ControlCoreLog::rawValue(CC::attach), Tag::attach);
            if (c == 'U') return is(USBSpeedCheck::speedKind, Tag::usbSpeed);
            if (c == 'E') return is(k::echoTest, Tag::echoTest);
            // The two kinds left at this length share their beginning and are told apart by the
            // sixth character.
            return kind[5] == 'E' ? is(k::midiEcho, Tag::midiEcho) : is(k::midiLoop, Tag::midiLoop);
        case 10:
            return is(k::procStart, Tag::procStart);
        case 11:
            return is(ControlCoreLog::rawValue(CC::registerLogic), Tag::link);
        case 12:
            return is(k::procRunning, Tag::procRunning);
        case 13:
            return is(ControlCoreLog::rawValue(CC::unregister), Tag::unlink);
        case 14:
            return c == 'C'   ? is(press::transportKind, Tag::transport)
                   : c == 'A' ? is(k::audioOverload, Tag::overload)
                              : is(k::echoTestDone, Tag::echoTestDone);
        default:
            return Tag::none;
    }
}

// A change of MIDI ports that flushResets can name as the reason for a reset: when it came, who
// made it and which ports it touched.
struct Cause {
    double time;
    std::string who;
    std::string ports;
};

// Made for one pass: handle is called for the events in order, then finish once, which moves the
// lines out. The handlers share what earlier events left behind, so the order of the calls shapes
// the result.
class Builder {
  public:
    // One slot per event is enough for both lists together: an attach gives no line of its own,
    // and a whole group of them gives one.
    explicit Builder(std::size_t events) { lines_.reserve(events); }
    void handle(const Event& event);
    void flushResets();
    std::vector<TimelineItem> finish();

  private:
    void add(double time, Level level, std::string text, std::optional<std::string> why = std::nullopt);
    void addReset(double time, Level level, std::string text, std::optional<std::string> why);
    std::vector<TimelineItem> inProductionOrder();
    bool infraName(const std::string& name);
    void transport(const Event& event);
    void overload(const Event& event);
    void logicQuit(const Event& event);
    void recorderStart(const Event& event);
    void midi(const Event& event, Tag tag);
    void usb(const Event& event, Tag tag);

    // Lines at their events' times, in production order, and apart from them the reset-group lines,
    // which are made only when their group has ended, at its first attach: both usually stay in time
    // order, and merging them is then all the sorting the timeline needs.
    std::vector<TimelineItem> lines_;
    // A reset line is dated at its group's first attach but made later, so in lines_ it would
    // often break the time order.
    std::vector<TimelineItem> resets_;
    // For each reset line, how many lines of `lines_` were made before it.
    std::vector<std::size_t> resetAfter_;
    // Once a line is made with an earlier time than the one before it in its list, the flag stays
    // false and finish takes the sorting path.
    bool linesInOrder_ = true, resetsInOrder_ = true;
    // The most recently made line of either list: whether it is a quit line, and its time.
    bool lastWasQuit_ = false;
    double lastTime_ = 0;
    // Times of the attaches in the group still open; empty when there is none.
    std::vector<double> group_;
    std::vector<Cause> causes_;
    bool causesInOrder_ = true;
    // Time of the latest link. An unlink does not clear it.
    std::optional<double> link_;
    // Since when Logic is known to run; empty after a quit, so a quit without a known opening
    // states no duration.
    std::optional<double> logicOpen_;
    // Lines reading "Recorder stopped", oldest first; a restart merges into the newest and takes it off.
    std::vector<std::size_t> stops_;
    // Device names repeat all day; the expression runs once per distinct name.
    std::unordered_map<std::string, bool> infraNames_;
};

// Apart from addReset the one way to make a line, so the order flag, the quit memory and the list
// of stops stay in step with lines_.
void Builder::add(double time, Level level, std::string text, std::optional<std::string> why) {
    // Some lines begin with a field from the event, so any line may read like a stop or a quit.
    const bool byL = !text.empty() && text[0] == 'L', byR = !text.empty() && text[0] == 'R';
    // The index is taken before the push and stays right, as lines_ is not reordered or shortened
    // before finish.
    if (byR && text == stoppedText) stops_.push_back(lines_.size());
    if (!lines_.empty() && time < lines_.back().time) linesInOrder_ = false;
    lastWasQuit_ = byL && startsWith(text, quitText);
    lastTime_ = time;
    lines_.push_back(TimelineItem{time, level, std::move(text), std::move(why)});
}

// Notes how many ordinary lines exist already, which is what later settles ties and rebuilds the
// order in which lines were made. It also ends the quit memory: a quit after a reset line is not
// taken for a repeat.
void Builder::addReset(double time, Level level, std::string text, std::optional<std::string> why) {
    if (!resets_.empty() && time < resets_.back().time) resetsInOrder_ = false;
    lastWasQuit_ = false;
    lastTime_ = time;
    resetAfter_.push_back(lines_.size());
    resets_.push_back(TimelineItem{time, level, std::move(text), std::move(why)});
}

bool Builder::infraName(const std::string& name) {
    // The false is a placeholder, replaced at once when the name is new.
    auto [it, inserted] = infraNames_.try_emplace(name, false);
    if (inserted) it->second = Timeline::isInfra(name);
    return it->second;
}

// Makes one line for the open group and empties it; without a group it does nothing. handle calls
// it when a group has gone quiet, finish for the last one.
void Builder::flushResets() {
    if (group_.empty()) return;
    double first = group_.front();
    auto n = static_cast<std::int64_t>(group_.size());
    group_.clear();
    // Only the first attach is compared with the link. With a link at 100, a group that starts
    // between 99 and 130 counts as settling in; one that starts at 131 is reported as a reset.
    if (link_ && first - *link_ >= -linkTolerance && first - *link_ <= settleWindow) {
        addReset(first, Level::info, "CS12 settling in while Logic loads",
                 n == 1 ? "normal at launch" : std::to_string(n) + " re-attaches, normal at launch");
        return;
    }
    std::optional<std::string> why;
    // Walks back from the newest port change and takes the first that came at or before the
    // group's start and within the window. A change after the start cannot have caused the reset
    // and is passed over.
    for (auto cause = causes_.rbegin(); cause != causes_.rend(); ++cause) {
        if (cause->time <= first && first - cause->time <= Timeline::causeWindow) {
            why = "right after MIDI ports changed (" + cause->ports + "), by " + cause->who;
            break;
        }
        // In time order, every older cause lies even further back.
        if (causesInOrder_ && cause->time <= first) break;
    }
    addReset(first, Level::warn,
             n == 1 ? "Logic reset the CS12" : "Logic reset the CS12 " + std::to_string(n) + " times",
             std::move(why));
}

// Field 0 is the button and field 2 the outcome. The order of the tests matters: the form with two
// fields must be caught before events with fewer than three are dropped.
void Builder::transport(const Event& event) {
    const std::string& button = field(event, 0);
    const std::string& outcome = field(event, 2);
    // The short form carries its reason in field 1: "Play" with "not checked: Logic is closed"
    // gives "Play pressed, not checked" and the reason "Logic is closed".
    if (event.fields.size() == 2 && startsWith(field(event, 1), "not ")) {
        add(event.time, Level::info, cat({button, " pressed, not checked"}),
            removeAll(removeAll(field(event, 1), "not checked: "), "not judged: "));
    } else if (event.fields.size() < 3) {
        return;
    } else if (outcome == press::started) {
        add(event.time, Level::good, cat({button, " worked: Logic started"}));
    } else if (outcome == press::restarted) {
        add(event.time, Level::good, cat({button, " worked: Logic restarted"}));
    } else if (outcome == press::stopped) {
        // The next test holds for the Stop button alone, since a stop that finds Logic stopped is
        // no failure; with another button the same outcome goes on to the tests after it.
        add(event.time, Level::good, cat({button, " worked: Logic stopped"}));
    } else if (outcome == press::stayedStopped && button == press::stop) {
        add(event.time, Level::info, "Stop pressed, Logic was already stopped");
    } else if (startsWith(outcome, "not ")) {
        add(event.time, Level::info, cat({button, " pressed, not checked"}),
            removeAll(outcome, "not checked: "));
    } else {
        // Whatever outcome is left counts as a failure, and its text becomes the reason.
        add(event.time, Level::bad, cat({button, " did nothing in Logic"}), outcome);
    }
}

// Fields are the count, the causes and the devices, the last two optional. "3", "late" and "Desk"
// give "Audio overload x3" with the reason "late on Desk"; without a cause the reason is "on
// Desk".
void Builder::overload(const Event& event) {
    std::int64_t count = Timeline::overloadCount(event);
    const std::string &causes = field(event, 1), &devices = field(event, 2);
    std::optional<std::string> why;
    if (!devices.empty())
        why = cat({causes, causes.empty() ? "" : " ", "on ", devices});
    else if (!causes.empty())
        why = causes;
    add(event.time, Level::bad,
        count >= 2 ? cat({"Audio overload x", std::to_string(count)}) : "Audio overload", std::move(why));
}

void Builder::logicQuit(const Event& event) {
    // Holds only if nothing else made a line in between. After a quit line at 3000, one at 3000.4
    // is dropped.
    if (lastWasQuit_ && event.time - lastTime_ < quitRepeat) return;
    std::string text(quitText);
    // The text still begins with quitText, which add needs in order to notice the next repeat.
    // Opened at 0 and ended at 3000 reads "Logic quit after 50 mins".
    if (logicOpen_)
        text += " after " + Timeline::plural(wholeSeconds((event.time - *logicOpen_) / 60), "min");
    add(event.time, Level::info, std::move(text));
    logicOpen_.reset();
}

// Looks at the newest stop not yet used. Within 30 seconds its line is rewritten where it stands
// and keeps the time of the stop, so a restart shows as one line: a gap of 12.34 gives "off for
// 12.3 s". After a longer gap the stop line stays and a start line is added.
void Builder::recorderStart(const Event& event) {
    if (!stops_.empty()) {
        TimelineItem& stop = lines_[stops_.back()];
        double gap = event.time - stop.time;
        if (gap <= restartGap) {
            char off[64];
            std::snprintf(off, sizeof off, "off for %.1f s", gap);
            stop.level = Level::info;
            stop.text = "Recorder restarted";
            stop.why = off;
            // Taken off so that a later start cannot rewrite the same line again.
            stops_.pop_back();
            return;
        }
    }
    add(event.time, Level::info, "Recorder started");
}

// What the fields mean depends on the tag. An event with fewer fields than its branch asks for
// matches none of them and gives no line.
void Builder::midi(const Event& event, Tag tag) {
    const std::size_t n = event.fields.size();
    const std::string &f0 = field(event, 0), &f1 = field(event, 1), &f2 = field(event, 2),
                      &f3 = field(event, 3);
    if (tag == Tag::midiWho && n >= 3) {
        add(event.time, f0 == PortCause::claudeClass ? Level::warn : Level::info,
            cat({"MIDI ports changed: ", f2}), cat({f0, ": ", f1}));
        // Tested before the push, as it compares with the newest cause so far; flushResets may
        // stop its search early only while this order holds.
        if (!causes_.empty() && event.time < causes_.back().time) causesInOrder_ = false;
        causes_.push_back(Cause{event.time, f1, f2});
    } else if (tag == Tag::midiEcho && n >= 4) {
        // Field 0 is the device that echoes and field 1 the one whose notes return. With "12/15"
        // and "8 ms" the reason begins "12/15 notes came back within a minute, 8 ms later".
        add(event.time, Level::warn, cat({f0, " is sending back what ", f1, " plays: a MIDI loop"}),
            cat({f2, " notes came back within a minute, ", f3, " later. Turn off MIDI Thru or Soft Thru on ",
                 f0, ", or stop Logic sending ", f1, " to it"}));
    } else if (tag == Tag::midiLoop && n >= 2) {
        add(event.time, Level::warn, cat({f0, " repeated one message ", f1, ": MIDI going round in a loop"}),
            cat({"Something sends ", f0,
                 "'s output back into it. Check MIDI Thru on the device and Logic's MIDI thru"}));
    } else if (tag == Tag::echoTest && n >= 4 && f3 == EchoTest::sameDeviceField) {
        // Has to stand before the general echo test branch, which would otherwise also take a
        // device that answers itself and blame a cable.
        add(event.time, Level::warn, cat({"Loop check: ", f0, " sends back what it receives"}),
            "MIDI Thru, Soft Thru or USB Thru is on. With Logic's MIDI thru on, notes sent to it come "
            "straight back");
    } else if (tag == Tag::echoTest && n >= 4) {
        add(event.time, Level::warn, cat({"Loop check: what goes to ", f0, " comes back from ", f1}),
            "A cable or thru chain links them");
    } else if (tag == Tag::echoTestDone && n >= 2 && startsWith(f1, "0 ")) {
        // The space after the 0 makes sure the whole number is zero: "0 loops" passes, "10 loops"
        // goes on to the neutral line.
        add(event.time, Level::good, cat({"Loop check: no device sends MIDI back (", f0, ")"}));
    } else if (tag == Tag::echoTestDone && n >= 2) {
        add(event.time, Level::info, cat({"Loop check done: ", f1, " in ", f0}));
    }
}

// All three kinds need three fields. For a slow device the event brings the finished line and its
// reason; the other two build their line from the device name.
void Builder::usb(const Event& event, Tag tag) {
    if (event.fields.size() < 3) return;
    const std::string &name = event.fields[0], &f1 = event.fields[1], &f2 = event.fields[2];
    if (tag == Tag::usbSlow) {
        add(event.time, Level::warn, f1, f2);
    } else if (tag == Tag::usbOk) {
        // Any other word in field 2 means the slow device went away without being fixed, which is
        // worth an info line but not a good one.
        bool fixed = f2 == "fixed";
        add(event.time, fixed ? Level::good : Level::info,
            cat({name, fixed ? " back to full speed" : " unplugged (it was running slow)"}));
    } else {
        add(event.time, Level::info, cat({name, " changed speed: ", f1, " to ", f2}));
    }
}

// An old group is closed before the event is looked at, even if its kind gives no line. The reset
// line is thus judged by the links and port changes known so far, before this event can add to
// them.
void Builder::handle(const Event& event) {
    // The gap is measured from the latest attach, so a group can last longer than the limit as
    // long as no single pause exceeds it.
    if (!group_.empty() && event.time - group_.back() > Timeline::resetGroup) flushResets();
    const Tag tag = tagOf(event.kind);
    const std::string& name = field(event, 0);
    switch (tag) {
        case Tag::none:
            return;
        case Tag::attach:
            // No line yet: how many attaches belong together is known only when the group ends.
            group_.push_back(event.time);
            return;
        case Tag::link:
            add(event.time, Level::good, "CS12 linked to Logic");
            // Kept for flushResets, which tells attaches at launch from real resets by it.
            link_ = event.time;
            return;
        case Tag::unlink:
            return add(event.time, Level::info, "CS12 unlinked from Logic");
        case Tag::transport:
            return transport(event);
        case Tag::procStart:
        case Tag::procRunning:
            // Other watched programs give no line when they start or are found running.
            if (name != Timeline::logicLabel) return;
            add(event.time, Level::info, tag == Tag::procStart ? "Logic opened" : "Logic was already open");
            // Logic found already running counts from now, so the duration at its quit is then a
            // lower bound.
            logicOpen_ = event.time;
            return;
        case Tag::procEnd:
            if (name == Timeline::logicLabel) logicQuit(event);
            return;
        case Tag::join:
            if (!infraName(name)) add(event.time, Level::info, cat({name, " connected"}));
            return;
        case Tag::leave:
            if (!infraName(name)) add(event.time, Level::warn, cat({name, " disconnected"}));
            return;
        case Tag::overload:
            return overload(event);
        case Tag::usbSlow:
        case Tag::usbOk:
        case Tag::usbSpeed:
            return usb(event, tag);
        case Tag::sleep:
            return add(event.time, Level::info, "Mac went to sleep");
        case Tag::wake:
            return add(event.time, Level::info, "Mac woke up");
        case Tag::stop:
            return add(event.time, Level::warn, std::string(stoppedText));
        case Tag::start:
            return recorderStart(event);
        default:
            return midi(event, tag);
    }
}

// Usually both lists are in time order and one merge does it; otherwise the lines are sorted. The
// Builder's lists are used up afterwards.
std::vector<TimelineItem> Builder::finish() {
    flushResets();
    if (linesInOrder_ && resetsInOrder_) {
        // A stable merge in place, from the back: of two lines at one time, the one made first comes
        // first. The list has room for both (each event makes at most one line).
        std::size_t i = lines_.size(), j = resets_.size();
        lines_.resize(i + j);
        // Example: lines at 5 and 12, a reset at 10. The 12 moves to the last slot, the reset to
        // the middle, and the 5 is already in place, so the loop can end once no reset is left.
        // With a reset left, the slot written lies at or behind the last unmoved line, so none is
        // overwritten before it is moved.
        for (std::size_t k = lines_.size(); j > 0;) {
            const TimelineItem& reset = resets_[j - 1];
            // At equal times the line goes last if it was made after the reset, which its index
            // shows when compared with the count noted by addReset.
            bool lineLast = i > 0 && (lines_[i - 1].time > reset.time ||
                                      (lines_[i - 1].time == reset.time && i - 1 >= resetAfter_[j - 1]));
            lines_[--k] = std::move(lineLast ? lines_[--i] : resets_[--j]);
        }
        // lines_ is a member, so without the move the whole list would be copied.
        return std::move(lines_);
    }
    // Events out of time order: sort small (time, position) pairs and move each line once, which is much
    // cheaper than a stable sort of the lines themselves; the position keeps production order.
    std::vector<TimelineItem> lines = inProductionOrder();
    // After the sort, slot i holds in `second` the index of the line that belongs there.
    std::vector<std::pair<double, std::size_t>> order(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) order[i] = {lines[i].time, i};
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Put each line in its place by following the cycles of the permutation.
    for (std::size_t start = 0; start < order.size(); ++start) {
        // The line is in place already, either from the start or because an earlier cycle settled
        // it.
        if (order[start].second == start) continue;
        TimelineItem held = std::move(lines[start]);
        std::size_t at = start;
        while (order[at].second != start) {
            std::size_t from = order[at].second;
            lines[at] = std::move(lines[from]);
            // Marks the slot as done, so the outer loop does not walk this cycle again.
            order[at].second = at;
            at = from;
        }
        lines[at] = std::move(held);
        order[at].second = at;
    }
    return lines;
}

std::vector<TimelineItem> Builder::inProductionOrder() {
    std::vector<TimelineItem> out;
    out.reserve(lines_.size() + resets_.size());
    std::size_t i = 0;
    for (std::size_t j = 0; j < resets_.size(); ++j) {
        for (; i < resetAfter_[j]; ++i) out.push_back(std::move(lines_[i]));
        out.push_back(std::move(resets_[j]));
    }
    for (; i < lines_.size(); ++i) out.push_back(std::move(lines_[i]));
    return out;
}

}  // namespace

namespace Timeline {

// Tells hubs, adapters and similar devices from those worth a line when they join or leave. Each
// position tries just the patterns that begin with its character, so a new pattern belongs under
// its own first letter in lower case.
bool isInfra(std::string_view name) {
    using ascii::isDigit;
    using ascii::matchesAt;
    auto digitAt = [&](std::size_t at) { return at < name.size() && isDigit(name[at]); };
    // Counts at the start of the name alone and needs the digit: "usb 3" passes.
    if (matchesAt(name, 0, "usb ") && digitAt(4)) return true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool found = false;
        switch (ascii::lower(name[i])) {
            case 'h':
                found = matchesAt(name, i, "hub");
                break;
            case 'x':
                found = matchesAt(name, i, "xhci");
                break;
            case 'r':
                // The digit after "rtl" keeps out ordinary words such as "turtle"; likewise the
                // "lan" test below passes over "island".
                found = matchesAt(name, i, "root") || (matchesAt(name, i, "rtl") && digitAt(i + 3));
                break;
            case 'l':
                // "lan" ending a word: what follows is not a letter, digit or underscore.
                found = matchesAt(name, i, "lan") && !(i + 3 < name.size() && ascii::isWordChar(name[i + 3]));
                break;
            case '1':
                found = matchesAt(name, i, "10_100") || matchesAt(name, i, "10/100");
                break;
            case 'c':
                found = matchesAt(name, i, "composite");
                break;
            case 'i':
                found = matchesAt(name, i, "iousbhostdevice");
                break;
            case 'e':
                found = matchesAt(name, i, "extreme pro");
                break;
            case 'g':
                found = matchesAt(name, i, "gnet");
                break;
            case 'u':
                found = matchesAt(name, i, "unnamed");
                break;
            default:
                break;
        }
        if (found) return true;
    }
    return false;
}

// Anything but exactly 1 takes the s, so 0 gives "0 mins".
std::string plural(std::int64_t n, std::string_view word) {
    std::string text = std::to_string(n) + " " + std::string(word);
    if (n != 1) text += "s";
    return text;
}

// A missing or unreadable count reads as 1, since the event itself stands for an overload. "+3"
// gives 3, "-2" gives -2, "3x" gives 1.
std::int64_t overloadCount(const Event& event) {
    if (event.fields.empty()) return 1;
    std::string_view text = event.fields[0];
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus; the digit test
    // after it then refuses a second sign, as in "--5".
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    if (text.empty() || text[0] < '0' || text[0] > '9') return 1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits to hold is as unreadable as letters.
    if (error != std::errc() || end != text.data() + text.size()) return 1;
    return negative ? -value : value;
}

std::string localText(const LogTime& calendar, double time) {
    // Years 1 to 9999 in any zone; NaN reads as the epoch.
    constexpr double earliest = -62'135'596'800 + 86'400, latest = 253'402'300'799 - 86'400;
    // Has to come before the clamp, which would pass NaN through because every comparison with it
    // is false. Infinities end at the limits.
    if (std::isnan(time)) time = 0;
    return calendar.format(std::clamp(time, earliest, latest));
}

// The events need not be in time order, but groups, restarts and repeated quits are recognised in
// the order given; just the finished lines are sorted by time.
std::vector<TimelineItem> build(const std::vector<Event>& events) {
    Builder builder(events.size());
    for (const Event& event : events) builder.handle(event);
    return builder.finish();
}

}  // namespace Timeline

}  // namespace roomtrace
