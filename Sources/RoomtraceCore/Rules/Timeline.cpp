#include "Rules/Timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "Importers.hpp"
#include "Rules/Card.hpp"
#include "Rules/EchoTest.hpp"
#include "Rules/PortCause.hpp"
#include "Rules/PressVerdict.hpp"
#include "Rules/USBSpeedCheck.hpp"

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

constexpr std::string_view stoppedText = "Recorder stopped";
constexpr std::string_view quitText = "Logic quit";

const std::string& field(const Event& event, std::size_t index) {
    static const std::string none;
    return index < event.fields.size() ? event.fields[index] : none;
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

std::string removeAll(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

// The kinds that give lines, looked up once per event.
enum class Tag {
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

Tag tagOf(std::string_view kind) {
    namespace k = Timeline::kind;
    using CC = ControlCoreLog::Kind;
    // A short scan that mostly compares lengths beats hashing every kind.
    static const std::array<std::pair<std::string_view, Tag>, 22> tags = {{
        {ControlCoreLog::rawValue(CC::attach), Tag::attach},
        {ControlCoreLog::rawValue(CC::registerLogic), Tag::link},
        {ControlCoreLog::rawValue(CC::unregister), Tag::unlink},
        {press::transportKind, Tag::transport},
        {k::procStart, Tag::procStart},
        {k::procRunning, Tag::procRunning},
        {k::procEnd, Tag::procEnd},
        {k::join, Tag::join},
        {k::leave, Tag::leave},
        {k::audioOverload, Tag::overload},
        {USBSpeedCheck::slowKind, Tag::usbSlow},
        {USBSpeedCheck::okKind, Tag::usbOk},
        {USBSpeedCheck::speedKind, Tag::usbSpeed},
        {k::sleep, Tag::sleep},
        {k::wake, Tag::wake},
        {k::stop, Tag::stop},
        {k::start, Tag::start},
        {k::midiWho, Tag::midiWho},
        {k::midiEcho, Tag::midiEcho},
        {k::midiLoop, Tag::midiLoop},
        {k::echoTest, Tag::echoTest},
        {k::echoTestDone, Tag::echoTestDone},
    }};
    for (const auto& [text, tag] : tags) {
        if (text == kind) return tag;
    }
    return Tag::none;
}

struct Cause {
    double time;
    std::string who;
    std::string ports;
};

class Builder {
  public:
    explicit Builder(std::size_t events) { lines_.reserve(events); }
    void handle(const Event& event);
    void flushResets();
    std::vector<TimelineItem> finish();

  private:
    void add(double time, Level level, std::string text, std::optional<std::string> why = std::nullopt);
    bool infraName(const std::string& name);
    void transport(const Event& event);
    void overload(const Event& event);
    void logicQuit(const Event& event);
    void recorderStart(const Event& event);
    void midi(const Event& event, Tag tag);
    void usb(const Event& event, Tag tag);

    std::vector<TimelineItem> lines_;
    std::vector<double> group_;
    std::vector<Cause> causes_;
    bool causesInOrder_ = true;
    std::optional<double> link_;
    std::optional<double> logicOpen_;
    // Lines reading "Recorder stopped", oldest first; a restart merges into the newest and takes it off.
    std::vector<std::size_t> stops_;
    // Device names repeat all day; the expression runs once per distinct name.
    std::unordered_map<std::string, bool> infraNames_;
};

void Builder::add(double time, Level level, std::string text, std::optional<std::string> why) {
    if (text == stoppedText) stops_.push_back(lines_.size());
    lines_.push_back(TimelineItem{time, level, std::move(text), std::move(why)});
}

bool Builder::infraName(const std::string& name) {
    auto [it, inserted] = infraNames_.try_emplace(name, false);
    if (inserted) it->second = Timeline::isInfra(name);
    return it->second;
}

void Builder::flushResets() {
    if (group_.empty()) return;
    double first = group_.front();
    auto n = static_cast<std::int64_t>(group_.size());
    group_.clear();
    if (link_ && first - *link_ >= -linkTolerance && first - *link_ <= settleWindow) {
        add(first, Level::info, "CS12 settling in while Logic loads",
            n == 1 ? "normal at launch" : std::to_string(n) + " re-attaches, normal at launch");
        return;
    }
    std::optional<std::string> why;
    for (auto cause = causes_.rbegin(); cause != causes_.rend(); ++cause) {
        if (cause->time <= first && first - cause->time <= Timeline::causeWindow) {
            why = "right after MIDI ports changed (" + cause->ports + "), by " + cause->who;
            break;
        }
        // In time order, every older cause lies even further back.
        if (causesInOrder_ && cause->time <= first) break;
    }
    add(first, Level::warn,
        n == 1 ? "Logic reset the CS12" : "Logic reset the CS12 " + std::to_string(n) + " times",
        std::move(why));
}

void Builder::transport(const Event& event) {
    const std::string& button = field(event, 0);
    const std::string& outcome = field(event, 2);
    if (event.fields.size() == 2 && startsWith(field(event, 1), "not ")) {
        add(event.time, Level::info, button + " pressed, not checked",
            removeAll(removeAll(field(event, 1), "not checked: "), "not judged: "));
    } else if (event.fields.size() < 3) {
        return;
    } else if (outcome == press::started) {
        add(event.time, Level::good, button + " worked: Logic started");
    } else if (outcome == press::restarted) {
        add(event.time, Level::good, button + " worked: Logic restarted");
    } else if (outcome == press::stopped) {
        add(event.time, Level::good, button + " worked: Logic stopped");
    } else if (outcome == press::stayedStopped && button == press::stop) {
        add(event.time, Level::info, "Stop pressed, Logic was already stopped");
    } else if (startsWith(outcome, "not ")) {
        add(event.time, Level::info, button + " pressed, not checked", removeAll(outcome, "not checked: "));
    } else {
        add(event.time, Level::bad, button + " did nothing in Logic", outcome);
    }
}

void Builder::overload(const Event& event) {
    std::int64_t count = Timeline::overloadCount(event);
    const std::string &causes = field(event, 1), &devices = field(event, 2);
    std::optional<std::string> why;
    if (!devices.empty())
        why = cat({causes, causes.empty() ? "" : " ", "on ", devices});
    else if (!causes.empty())
        why = causes;
    add(event.time, Level::bad, count >= 2 ? "Audio overload x" + std::to_string(count) : "Audio overload",
        std::move(why));
}

void Builder::logicQuit(const Event& event) {
    if (!lines_.empty() && startsWith(lines_.back().text, quitText) &&
        event.time - lines_.back().time < quitRepeat)
        return;
    std::string text(quitText);
    if (logicOpen_)
        text += " after " + Timeline::plural(wholeSeconds((event.time - *logicOpen_) / 60), "min");
    add(event.time, Level::info, std::move(text));
    logicOpen_.reset();
}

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
            stops_.pop_back();
            return;
        }
    }
    add(event.time, Level::info, "Recorder started");
}

void Builder::midi(const Event& event, Tag tag) {
    const std::size_t n = event.fields.size();
    const std::string &f0 = field(event, 0), &f1 = field(event, 1), &f2 = field(event, 2),
                      &f3 = field(event, 3);
    if (tag == Tag::midiWho && n >= 3) {
        add(event.time, f0 == PortCause::claudeClass ? Level::warn : Level::info,
            cat({"MIDI ports changed: ", f2}), cat({f0, ": ", f1}));
        if (!causes_.empty() && event.time < causes_.back().time) causesInOrder_ = false;
        causes_.push_back(Cause{event.time, f1, f2});
    } else if (tag == Tag::midiEcho && n >= 4) {
        add(event.time, Level::warn, f0 + " is sending back what " + f1 + " plays: a MIDI loop",
            f2 + " notes came back within a minute, " + f3 + " later. Turn off MIDI Thru or Soft Thru on " +
                f0 + ", or stop Logic sending " + f1 + " to it");
    } else if (tag == Tag::midiLoop && n >= 2) {
        add(event.time, Level::warn, f0 + " repeated one message " + f1 + ": MIDI going round in a loop",
            "Something sends " + f0 +
                "'s output back into it. Check MIDI Thru on the device and Logic's MIDI thru");
    } else if (tag == Tag::echoTest && n >= 4 && f3 == EchoTest::sameDeviceField) {
        add(event.time, Level::warn, "Loop check: " + f0 + " sends back what it receives",
            "MIDI Thru, Soft Thru or USB Thru is on. With Logic's MIDI thru on, notes sent to it come "
            "straight back");
    } else if (tag == Tag::echoTest && n >= 4) {
        add(event.time, Level::warn, "Loop check: what goes to " + f0 + " comes back from " + f1,
            "A cable or thru chain links them");
    } else if (tag == Tag::echoTestDone && n >= 2 && startsWith(f1, "0 ")) {
        add(event.time, Level::good, "Loop check: no device sends MIDI back (" + f0 + ")");
    } else if (tag == Tag::echoTestDone && n >= 2) {
        add(event.time, Level::info, "Loop check done: " + f1 + " in " + f0);
    }
}

void Builder::usb(const Event& event, Tag tag) {
    if (event.fields.size() < 3) return;
    const std::string &name = event.fields[0], &f1 = event.fields[1], &f2 = event.fields[2];
    if (tag == Tag::usbSlow) {
        add(event.time, Level::warn, f1, f2);
    } else if (tag == Tag::usbOk) {
        bool fixed = f2 == "fixed";
        add(event.time, fixed ? Level::good : Level::info,
            fixed ? name + " back to full speed" : name + " unplugged (it was running slow)");
    } else {
        add(event.time, Level::info, name + " changed speed: " + f1 + " to " + f2);
    }
}

void Builder::handle(const Event& event) {
    if (!group_.empty() && event.time - group_.back() > Timeline::resetGroup) flushResets();
    const Tag tag = tagOf(event.kind);
    const std::string& name = field(event, 0);
    switch (tag) {
        case Tag::none:
            return;
        case Tag::attach:
            group_.push_back(event.time);
            return;
        case Tag::link:
            add(event.time, Level::good, "CS12 linked to Logic");
            link_ = event.time;
            return;
        case Tag::unlink:
            return add(event.time, Level::info, "CS12 unlinked from Logic");
        case Tag::transport:
            return transport(event);
        case Tag::procStart:
        case Tag::procRunning:
            if (name != Timeline::logicLabel) return;
            add(event.time, Level::info, tag == Tag::procStart ? "Logic opened" : "Logic was already open");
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

std::vector<TimelineItem> Builder::finish() {
    flushResets();
    // Sorting small (time, position) pairs and moving each line once is much cheaper than a stable sort
    // of the lines themselves; the position keeps equal times in production order.
    std::vector<std::pair<double, std::size_t>> order(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) order[i] = {lines_[i].time, i};
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Put each line in its place by following the cycles of the permutation.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start].second == start) continue;
        TimelineItem held = std::move(lines_[start]);
        std::size_t at = start;
        while (order[at].second != start) {
            std::size_t from = order[at].second;
            lines_[at] = std::move(lines_[from]);
            order[at].second = at;
            at = from;
        }
        lines_[at] = std::move(held);
        order[at].second = at;
    }
    return std::move(lines_);
}

}  // namespace

namespace Timeline {

const std::regex& infra() {
    static const std::regex expression(
        R"(hub|xhci|root|lan\b|10_100|10/100|rtl\d|composite|iousbhostdevice|extreme pro|gnet|unnamed|^usb \d)",
        std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    return expression;
}

bool isInfra(const std::string& name) { return std::regex_search(name, infra()); }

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
