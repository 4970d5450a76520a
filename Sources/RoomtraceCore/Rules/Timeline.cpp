#include "Rules/Timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "Importers.hpp"
#include "Rules/Card.hpp"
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

std::string removeAll(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

struct Cause {
    double time;
    std::string who;
    std::string ports;
};

class Builder {
  public:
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
    void midi(const Event& event);
    bool controlCore(const Event& event);

    std::vector<TimelineItem> lines_;
    std::vector<double> group_;
    std::vector<Cause> causes_;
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
    std::string why = field(event, 1);
    if (!field(event, 2).empty()) why += (why.empty() ? "on " : " on ") + field(event, 2);
    add(event.time, Level::bad, count >= 2 ? "Audio overload x" + std::to_string(count) : "Audio overload",
        why.empty() ? std::nullopt : std::optional(why));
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

bool Builder::controlCore(const Event& event) {
    auto cc = ControlCoreLog::kindFromRaw(event.kind);
    if (!cc || *cc == ControlCoreLog::Kind::other) return false;
    if (*cc == ControlCoreLog::Kind::attach) {
        group_.push_back(event.time);
    } else if (*cc == ControlCoreLog::Kind::registerLogic) {
        add(event.time, Level::good, "CS12 linked to Logic");
        link_ = event.time;
    } else {
        add(event.time, Level::info, "CS12 unlinked from Logic");
    }
    return true;
}

void Builder::midi(const Event& event) {
    namespace kind = Timeline::kind;
    const std::size_t n = event.fields.size();
    const std::string &f0 = field(event, 0), &f1 = field(event, 1), &f2 = field(event, 2),
                      &f3 = field(event, 3);
    if (event.kind == kind::midiWho && n >= 3) {
        add(event.time, f0 == "Claude" ? Level::warn : Level::info, "MIDI ports changed: " + f2,
            f0 + ": " + f1);
        causes_.push_back(Cause{event.time, f1, f2});
    } else if (event.kind == kind::midiEcho && n >= 4) {
        add(event.time, Level::warn, f0 + " is sending back what " + f1 + " plays: a MIDI loop",
            f2 + " notes came back within a minute, " + f3 + " later. Turn off MIDI Thru or Soft Thru on " +
                f0 + ", or stop Logic sending " + f1 + " to it");
    } else if (event.kind == kind::midiLoop && n >= 2) {
        add(event.time, Level::warn, f0 + " repeated one message " + f1 + ": MIDI going round in a loop",
            "Something sends " + f0 +
                "'s output back into it. Check MIDI Thru on the device and Logic's MIDI thru");
    } else if (event.kind == kind::echoTest && n >= 4 && f3 == "same device") {
        add(event.time, Level::warn, "Loop check: " + f0 + " sends back what it receives",
            "MIDI Thru, Soft Thru or USB Thru is on. With Logic's MIDI thru on, notes sent to it come "
            "straight back");
    } else if (event.kind == kind::echoTest && n >= 4) {
        add(event.time, Level::warn, "Loop check: what goes to " + f0 + " comes back from " + f1,
            "A cable or thru chain links them");
    } else if (event.kind == kind::echoTestDone && n >= 2 && startsWith(f1, "0 ")) {
        add(event.time, Level::good, "Loop check: no device sends MIDI back (" + f0 + ")");
    } else if (event.kind == kind::echoTestDone && n >= 2) {
        add(event.time, Level::info, "Loop check done: " + f1 + " in " + f0);
    }
}

void Builder::handle(const Event& event) {
    namespace kind = Timeline::kind;
    if (!group_.empty() && event.time - group_.back() > Timeline::resetGroup) flushResets();
    if (controlCore(event)) return;

    const std::string& name = field(event, 0);
    const std::size_t n = event.fields.size();
    const std::string &f1 = field(event, 1), &f2 = field(event, 2);
    const std::string_view k = event.kind;
    if (k == press::transportKind) {
        transport(event);
    } else if (k == kind::procStart && name == Timeline::logicLabel) {
        add(event.time, Level::info, "Logic opened");
        logicOpen_ = event.time;
    } else if (k == kind::procRunning && name == Timeline::logicLabel) {
        add(event.time, Level::info, "Logic was already open");
        logicOpen_ = event.time;
    } else if (k == kind::procEnd && name == Timeline::logicLabel) {
        logicQuit(event);
    } else if (k == kind::join && !infraName(name)) {
        add(event.time, Level::info, name + " connected");
    } else if (k == kind::leave && !infraName(name)) {
        add(event.time, Level::warn, name + " disconnected");
    } else if (k == kind::audioOverload) {
        overload(event);
    } else if (k == USBSpeedCheck::slowKind && n >= 3) {
        add(event.time, Level::warn, f1, f2);
    } else if (k == USBSpeedCheck::okKind && n >= 3) {
        bool fixed = f2 == "fixed";
        add(event.time, fixed ? Level::good : Level::info,
            fixed ? name + " back to full speed" : name + " unplugged (it was running slow)");
    } else if (k == USBSpeedCheck::speedKind && n >= 3) {
        add(event.time, Level::info, name + " changed speed: " + f1 + " to " + f2);
    } else if (k == kind::sleep) {
        add(event.time, Level::info, "Mac went to sleep");
    } else if (k == kind::wake) {
        add(event.time, Level::info, "Mac woke up");
    } else if (k == kind::stop) {
        add(event.time, Level::warn, std::string(stoppedText));
    } else if (k == kind::start) {
        recorderStart(event);
    } else {
        midi(event);
    }
}

std::vector<TimelineItem> Builder::finish() {
    flushResets();
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const TimelineItem& a, const TimelineItem& b) { return a.time < b.time; });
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
    Builder builder;
    for (const Event& event : events) builder.handle(event);
    return builder.finish();
}

}  // namespace Timeline

}  // namespace roomtrace
