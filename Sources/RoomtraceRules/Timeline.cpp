#include "Timeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "Card.hpp"
#include "EchoTest.hpp"
#include "LogicRuns.hpp"
#include "PortCause.hpp"
#include "PressVerdict.hpp"
#include "RuleTimes.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr std::array<std::string_view, 4> levelTexts = {"info", "good", "warn", "bad"};

}  // namespace

std::string_view TimelineItem::levelText(Level level) { return levelTexts[static_cast<std::size_t>(level)]; }

std::optional<TimelineItem::Level> TimelineItem::levelFromText(std::string_view text) {
    for (std::size_t i = 0; i < levelTexts.size(); ++i) {
        if (levelTexts[i] == text) return static_cast<Level>(i);
    }
    return std::nullopt;
}

std::string TimelineItem::description(const LogTime& calendar) const {
    std::string line =
        Timeline::localText(calendar, time).substr(11, 8) + " " + std::string(levelText(level)) + " " + text;
    if (why) line += " | " + *why;
    return line;
}

namespace {

using Level = TimelineItem::Level;

using RuleTimes::settleWindow;
// ControlCore may attach a moment before it reports the link.
constexpr double linkTolerance = 1;
// Both process watchers may report one quit.
constexpr double quitRepeat = 1;
using RuleTimes::restartGap;

constexpr std::string_view stoppedText = "Recorder stopped";
constexpr std::string_view quitText = "Logic quit";

const std::string noField;

const std::string& field(const Event& event, std::size_t index) {
    return index < event.fields.size() ? event.fields[index] : noField;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Writes a text made of several parts into the empty `out` with one allocation at most. A line's parts are
// gathered on the stack first: making the string from one piece is much cheaper than appending to it
// part by part.
void assign(std::string& out, std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    char gathered[256];
    if (size > sizeof gathered) {
        out.reserve(size);
        for (auto part : parts) out.append(part.data(), part.size());
        return;
    }
    char* at = gathered;
    for (auto part : parts) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    out = std::string(gathered, size);
}

// Every occurrence of `part` taken out, in one pass over the text.
std::string removeAll(const std::string& text, std::string_view part) {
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

// A count as decimal digits, in a buffer that lives as long as the value.
class Digits {
  public:
    explicit Digits(std::int64_t n) : end_(std::to_chars(text_, text_ + sizeof text_, n).ptr) {}
    std::string_view view() const { return {text_, static_cast<std::size_t>(end_ - text_)}; }

  private:
    char text_[24];
    char* end_;
};

// The kinds the table gives a line, ordered by the length of their names, with where each length begins:
// an event's kind is compared with the few of its own length, never scanned against the whole table.
struct TaggedKind {
    std::string_view name;
    TimelineTag tag = TimelineTag::none;
};

constexpr std::size_t longestTagged() {
    std::size_t longest = 0;
    for (const auto& info : eventKinds)
        if (info.timeline != TimelineTag::none) longest = std::max(longest, info.name.size());
    return longest;
}

constexpr std::size_t taggedCount() {
    std::size_t n = 0;
    for (const auto& info : eventKinds) n += info.timeline != TimelineTag::none;
    return n;
}

struct TagIndex {
    std::array<TaggedKind, taggedCount()> kinds{};
    // The kinds of length n are kinds[from[n]] up to kinds[from[n + 1]].
    std::array<std::size_t, longestTagged() + 2> from{};
};

constexpr TagIndex tagIndex = [] {
    TagIndex index;
    std::size_t at = 0;
    for (std::size_t length = 0; length <= longestTagged(); ++length) {
        index.from[length] = at;
        for (const auto& info : eventKinds)
            if (info.timeline != TimelineTag::none && info.name.size() == length)
                index.kinds[at++] = {info.name, info.timeline};
    }
    index.from[longestTagged() + 1] = at;
    return index;
}();

TimelineTag tagOf(std::string_view kind) {
    if (kind.empty() || kind.size() > longestTagged()) return TimelineTag::none;
    for (std::size_t i = tagIndex.from[kind.size()]; i < tagIndex.from[kind.size() + 1]; ++i) {
        const TaggedKind& tagged = tagIndex.kinds[i];
        if (tagged.name[0] == kind[0] && tagged.name == kind) return tagged.tag;
    }
    return TimelineTag::none;
}

// A port change that may explain a later reset; the texts stay in the caller's events.
struct Cause {
    double time;
    const std::string* who;
    const std::string* ports;
};

// Lines are written once, in place, into the list that is returned. A reset group's line takes its place
// when the group's first attach arrives and gets its words when the group has ended; so when the events
// come in time order, the lines already are in time order and nothing is sorted or moved.
class Builder {
  public:
    explicit Builder(std::size_t events) { lines_.reserve(events); }
    void handle(const Event& event);
    std::vector<TimelineItem> finish();

  private:
    TimelineItem& add(double time, Level level, std::initializer_list<std::string_view> text);
    void openGroup(double time);
    void flushResets();
    std::vector<TimelineItem> inProductionOrder();
    bool infraName(const std::string& name);
    void transport(const Event& event);
    void overload(const Event& event);
    void logicQuit(const Event& event, std::optional<double> opened);
    void recorderStart(const Event& event);
    void midi(const Event& event, TimelineTag tag);
    void usb(const Event& event, TimelineTag tag);

    // Every line, each reset line at its group's place. Each event makes one line at most (the attaches of
    // a group make one between them), so the list never grows beyond its first reservation.
    std::vector<TimelineItem> lines_;
    // Whether each line is no earlier than the one before it, and lines of one time stand in the order in
    // which they were made.
    bool inOrder_ = true;
    // Where the reset lines stand, oldest group first, and for each how many other lines were made before
    // it: when the events are out of order, the two give the order in which the lines were made.
    std::vector<std::size_t> slots_;
    std::vector<std::size_t> resetAfter_;
    // The most recently made line: whether it is a quit line, and its time.
    bool lastWasQuit_ = false;
    double lastTime_ = 0;
    // The open reset group: how many attaches, the first and the latest.
    std::size_t groupSize_ = 0;
    double groupFirst_ = 0, groupLast_ = 0;
    std::vector<Cause> causes_;
    bool causesInOrder_ = true;
    std::optional<double> link_;
    LogicRuns logic_;
    // Lines reading "Recorder stopped", oldest first; a restart merges into the newest and takes it off.
    std::vector<std::size_t> stops_;
    // Device names repeat all day; the expression runs once per distinct name.
    std::unordered_map<std::string, bool> infraNames_;
};

TimelineItem& Builder::add(double time, Level level, std::initializer_list<std::string_view> text) {
    if (!lines_.empty() && time < lines_.back().time) inOrder_ = false;
    TimelineItem& line = lines_.emplace_back(TimelineItem{time, level, {}, {}});
    assign(line.text, text);
    // Some lines begin with a field from the event, so any line may read like a stop or a quit.
    const char first = line.text.empty() ? '\0' : line.text[0];
    if (first == 'R' && line.text == stoppedText) stops_.push_back(lines_.size() - 1);
    lastWasQuit_ = first == 'L' && startsWith(line.text, quitText);
    lastTime_ = time;
    return line;
}

// The reason of a line, written in place.
void because(TimelineItem& line, std::initializer_list<std::string_view> why) {
    assign(line.why.emplace(), why);
}

void Builder::openGroup(double time) {
    if (!lines_.empty() && time < lines_.back().time) inOrder_ = false;
    slots_.push_back(lines_.size());
    lines_.emplace_back(TimelineItem{time, Level::info, {}, {}});
    groupFirst_ = time;
}

bool Builder::infraName(const std::string& name) {
    auto [it, inserted] = infraNames_.try_emplace(name, false);
    if (inserted) it->second = Timeline::isInfra(name);
    return it->second;
}

void Builder::flushResets() {
    if (groupSize_ == 0) return;
    const double first = groupFirst_;
    const auto n = static_cast<std::int64_t>(groupSize_);
    groupSize_ = 0;
    std::size_t slot = slots_.back();
    resetAfter_.push_back(lines_.size() - slots_.size());
    lastWasQuit_ = false;
    lastTime_ = first;
    TimelineItem& line = lines_[slot];
    if (link_ && first - *link_ >= -linkTolerance && first - *link_ <= settleWindow) {
        line.level = Level::info;
        assign(line.text, {"CS12 settling in while Logic loads"});
        if (n == 1)
            because(line, {"normal at launch"});
        else
            because(line, {Digits(n).view(), " re-attaches, normal at launch"});
    } else {
        line.level = Level::warn;
        if (n == 1)
            assign(line.text, {"Logic reset the CS12"});
        else
            assign(line.text, {"Logic reset the CS12 ", Digits(n).view(), " times"});
        for (auto cause = causes_.rbegin(); cause != causes_.rend(); ++cause) {
            if (cause->time <= first && first - cause->time <= Timeline::causeWindow) {
                because(line, {"right after MIDI ports changed (", *cause->ports, "), by ", *cause->who});
                break;
            }
            // In time order, every older cause lies even further back.
            if (causesInOrder_ && cause->time <= first) break;
        }
    }
    if (!inOrder_) return;
    // Lines of the same time made while the group was open were made before its line, so they come first.
    std::size_t end = slot + 1;
    while (end < lines_.size() && lines_[end].time == first) ++end;
    if (end == slot + 1) return;
    std::rotate(lines_.begin() + static_cast<std::ptrdiff_t>(slot),
                lines_.begin() + static_cast<std::ptrdiff_t>(slot) + 1,
                lines_.begin() + static_cast<std::ptrdiff_t>(end));
    slots_.back() = end - 1;
    for (auto stop = stops_.rbegin(); stop != stops_.rend() && *stop > slot; ++stop) {
        if (*stop < end) --*stop;
    }
}

void Builder::transport(const Event& event) {
    const std::string& button = field(event, 0);
    const std::string& outcome = field(event, 2);
    if (event.fields.size() == 2 && startsWith(field(event, 1), "not ")) {
        because(add(event.time, Level::info, {button, " pressed, not checked"}),
                {removeAll(removeAll(field(event, 1), "not checked: "), "not judged: ")});
    } else if (event.fields.size() < 3) {
        return;
    } else if (outcome == press::started) {
        add(event.time, Level::good, {button, " worked: Logic started"});
    } else if (outcome == press::restarted) {
        add(event.time, Level::good, {button, " worked: Logic restarted"});
    } else if (outcome == press::stopped) {
        add(event.time, Level::good, {button, " worked: Logic stopped"});
    } else if (outcome == press::stayedStopped && button == press::stop) {
        add(event.time, Level::info, {"Stop pressed, Logic was already stopped"});
    } else if (startsWith(outcome, "not ")) {
        because(add(event.time, Level::info, {button, " pressed, not checked"}),
                {removeAll(outcome, "not checked: ")});
    } else {
        because(add(event.time, Level::bad, {button, " did nothing in Logic"}), {outcome});
    }
}

void Builder::overload(const Event& event) {
    const std::int64_t count = Timeline::overloadCount(event);
    TimelineItem& line = count >= 2 ? add(event.time, Level::bad, {"Audio overload x", Digits(count).view()})
                                    : add(event.time, Level::bad, {"Audio overload"});
    const std::string &causes = field(event, 1), &devices = field(event, 2);
    if (!devices.empty())
        because(line, {causes, causes.empty() ? "" : " ", "on ", devices});
    else if (!causes.empty())
        because(line, {causes});
}

// `opened`: when the run that quit had started.
void Builder::logicQuit(const Event& event, std::optional<double> opened) {
    if (lastWasQuit_ && event.time - lastTime_ < quitRepeat) return;
    if (opened) {
        const std::string after = Timeline::plural(wholeSeconds((event.time - *opened) / 60), "min");
        add(event.time, Level::info, {quitText, " after ", after});
    } else {
        add(event.time, Level::info, {quitText});
    }
}

void Builder::recorderStart(const Event& event) {
    if (!stops_.empty()) {
        TimelineItem& stop = lines_[stops_.back()];
        double gap = event.time - stop.time;
        if (gap <= restartGap) {
            // Tenths of a second, as printf's "%.1f" writes them; any double fits the buffer.
            char tenths[400];
            auto end = std::to_chars(tenths, tenths + sizeof tenths, gap, std::chars_format::fixed, 1).ptr;
            stop.level = Level::info;
            stop.text = "Recorder restarted";
            stop.why.emplace();
            assign(*stop.why,
                   {"off for ", std::string_view(tenths, static_cast<std::size_t>(end - tenths)), " s"});
            // The text has always been held to 63 characters.
            if (stop.why->size() > 63) stop.why->resize(63);
            stops_.pop_back();
            return;
        }
    }
    add(event.time, Level::info, {"Recorder started"});
}

void Builder::midi(const Event& event, TimelineTag tag) {
    const std::size_t n = event.fields.size();
    const std::string &f0 = field(event, 0), &f1 = field(event, 1), &f2 = field(event, 2),
                      &f3 = field(event, 3);
    if (tag == TimelineTag::midiWho && n >= 3) {
        because(add(event.time, f0 == PortCause::claudeClass ? Level::warn : Level::info,
                    {"MIDI ports changed: ", f2}),
                {f0, ": ", f1});
        if (!causes_.empty() && event.time < causes_.back().time) causesInOrder_ = false;
        causes_.push_back(Cause{event.time, &f1, &f2});
    } else if (tag == TimelineTag::midiEcho && n >= 4) {
        because(add(event.time, Level::warn, {f0, " is sending back what ", f1, " plays: a MIDI loop"}),
                {f2, " notes came back within a minute, ", f3, " later. Turn off MIDI Thru or Soft Thru on ",
                 f0, ", or stop Logic sending ", f1, " to it"});
    } else if (tag == TimelineTag::midiLoop && n >= 2) {
        because(
            add(event.time, Level::warn, {f0, " repeated one message ", f1, ": MIDI going round in a loop"}),
            {"Something sends ", f0,
             "'s output back into it. Check MIDI Thru on the device and Logic's MIDI thru"});
    } else if (tag == TimelineTag::echoTest && n >= 4 && f3 == EchoTest::sameDeviceField) {
        because(add(event.time, Level::warn, {"Loop check: ", f0, " sends back what it receives"}),
                {"MIDI Thru, Soft Thru or USB Thru is on. With Logic's MIDI thru on, notes sent to it come "
                 "straight back"});
    } else if (tag == TimelineTag::echoTest && n >= 4) {
        because(add(event.time, Level::warn, {"Loop check: what goes to ", f0, " comes back from ", f1}),
                {"A cable or thru chain links them"});
    } else if (tag == TimelineTag::echoTestDone && n >= 2 && startsWith(f1, "0 ")) {
        add(event.time, Level::good, {"Loop check: no device sends MIDI back (", f0, ")"});
    } else if (tag == TimelineTag::echoTestDone && n >= 2) {
        add(event.time, Level::info, {"Loop check done: ", f1, " in ", f0});
    }
}

void Builder::usb(const Event& event, TimelineTag tag) {
    if (event.fields.size() < 3) return;
    const std::string &name = event.fields[0], &f1 = event.fields[1], &f2 = event.fields[2];
    if (tag == TimelineTag::usbSlow) {
        because(add(event.time, Level::warn, {f1}), {f2});
    } else if (tag == TimelineTag::usbOk) {
        bool fixed = f2 == "fixed";
        add(event.time, fixed ? Level::good : Level::info,
            {name, fixed ? " back to full speed" : " unplugged (it was running slow)"});
    } else {
        add(event.time, Level::info, {name, " changed speed: ", f1, " to ", f2});
    }
}

void Builder::handle(const Event& event) {
    if (groupSize_ > 0 && event.time - groupLast_ > Timeline::resetGroup) flushResets();
    const TimelineTag tag = tagOf(event.kind);
    const std::string& name = field(event, 0);
    switch (tag) {
        case TimelineTag::none:
            return;
        case TimelineTag::attach:
            if (groupSize_++ == 0) openGroup(event.time);
            groupLast_ = event.time;
            return;
        case TimelineTag::link:
            add(event.time, Level::good, {"CS12 linked to Logic"});
            link_ = event.time;
            return;
        case TimelineTag::unlink:
            add(event.time, Level::info, {"CS12 unlinked from Logic"});
            return;
        case TimelineTag::transport:
            return transport(event);
        case TimelineTag::procStart:
        case TimelineTag::procRunning:
            if (name != Timeline::logicLabel) return;
            add(event.time, Level::info,
                {tag == TimelineTag::procStart ? "Logic opened" : "Logic was already open"});
            logic_.take(event);
            return;
        case TimelineTag::procEnd:
            // Every end is taken, also one whose line a second watcher's report of the same quit drops.
            if (name == Timeline::logicLabel) logicQuit(event, logic_.take(event));
            return;
        case TimelineTag::join:
            if (!infraName(name)) add(event.time, Level::info, {name, " connected"});
            return;
        case TimelineTag::leave:
            if (!infraName(name)) add(event.time, Level::warn, {name, " disconnected"});
            return;
        case TimelineTag::overload:
            return overload(event);
        case TimelineTag::usbSlow:
        case TimelineTag::usbOk:
        case TimelineTag::usbSpeed:
            return usb(event, tag);
        case TimelineTag::sleep:
            add(event.time, Level::info, {"Mac went to sleep"});
            return;
        case TimelineTag::wake:
            add(event.time, Level::info, {"Mac woke up"});
            return;
        case TimelineTag::stop:
            add(event.time, Level::warn, {stoppedText});
            return;
        case TimelineTag::start:
            logic_.take(event);
            return recorderStart(event);
        default:
            return midi(event, tag);
    }
}

std::vector<TimelineItem> Builder::finish() {
    flushResets();
    if (inOrder_) return std::move(lines_);
    // Events out of time order: sort small (time, position) pairs and move each line once, which is much
    // cheaper than a stable sort of the lines themselves; the position keeps production order.
    std::vector<TimelineItem> lines = inProductionOrder();
    std::vector<std::pair<double, std::size_t>> order(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) order[i] = {lines[i].time, i};
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Put each line in its place by following the cycles of the permutation.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start].second == start) continue;
        TimelineItem held = std::move(lines[start]);
        std::size_t at = start;
        while (order[at].second != start) {
            std::size_t from = order[at].second;
            lines[at] = std::move(lines[from]);
            order[at].second = at;
            at = from;
        }
        lines[at] = std::move(held);
        order[at].second = at;
    }
    return lines;
}

// The lines in the order they were made: each reset line after the lines made before its group ended.
std::vector<TimelineItem> Builder::inProductionOrder() {
    std::vector<TimelineItem> out;
    out.reserve(lines_.size());
    std::size_t skip = 0, reset = 0, others = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (skip < slots_.size() && slots_[skip] == i) {
            ++skip;
            continue;
        }
        for (; reset < slots_.size() && resetAfter_[reset] <= others; ++reset)
            out.push_back(std::move(lines_[slots_[reset]]));
        out.push_back(std::move(lines_[i]));
        ++others;
    }
    for (; reset < slots_.size(); ++reset) out.push_back(std::move(lines_[slots_[reset]]));
    return out;
}

}  // namespace

namespace Timeline {

bool isInfra(std::string_view name) {
    using ascii::isDigit;
    using ascii::matchesAt;
    auto digitAt = [&](std::size_t at) { return at < name.size() && isDigit(name[at]); };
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

std::string plural(std::int64_t n, std::string_view word) {
    std::string text = std::to_string(n) + " " + std::string(word);
    if (n != 1) text += "s";
    return text;
}

std::int64_t overloadCount(const Event& event) {
    if (event.fields.empty()) return 1;
    std::string_view text = event.fields[0];
    bool negative = false;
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
    if (std::isnan(time)) time = 0;
    return calendar.format(std::clamp(time, earliest, latest));
}

std::vector<TimelineItem> build(const std::vector<Event>& events) {
    Builder builder(events.size());
    for (const Event& event : events) builder.handle(event);
    return builder.finish();
}

}  // namespace Timeline

}  // namespace roomtrace
