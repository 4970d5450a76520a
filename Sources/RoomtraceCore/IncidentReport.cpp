/*
 * Composes a plain-text incident report from the status cards and the recent events, and stores it
 * in a folder beside an index of the saved reports. text() only builds the string, which the
 * caller then hands to save(). save() makes the folder, creates a report file under a free name,
 * writes it, and only then appends to the index, so a report that could not be written in full
 * gets no index entry. Both should be given the same `now` and kind, since the heading, the file
 * name and the index line are each derived from them.
 */
#include "IncidentReport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Folders.hpp"
#include "Text.hpp"
#include "Timeline.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::IncidentReport {

namespace {

// Name suffixes tried after the plain name, for reports of one kind within one second.
constexpr int lastSuffix = 99;
constexpr std::string_view indexName = "incidents.log";

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string cardLine(const Card& card) {
    std::string level = upper(Card::levelText(card.level));
    // Pads short levels to five columns so that the titles line up: a two-letter level gets three
    // spaces. The max keeps resize from cutting a longer one.
    level.resize(std::max<std::size_t>(level.size(), 5), ' ');
    return level + " " + card.title + ": " + card.headline + ". " + card.detail;
}

// Skips the date and the space after it, 11 characters, but keeps whatever localText puts after
// the seconds, unlike the other sections, which take just 8 characters.
std::string agentLine(const LogTime& calendar, const Event& event) {
    std::string line = Timeline::localText(calendar, event.time).substr(11) + "  " + event.kind + "  ";
    for (std::size_t i = 0; i < event.fields.size(); ++i) line += (i > 0 ? "  " : "") + event.fields[i];
    return line;
}

// Events that list what is present rather than what changed. They are left out of the hubtrail
// section only; Timeline::build still receives them.
bool inventory(const Event& event) {
    return event.kind == EventKind::present || event.kind == EventKind::midiPresent ||
           event.kind == EventKind::audioPresent;
}

// EIO is given explicitly because a short write counts as a failure here, yet sets no errno.
Error writeFailed() { return Error::fromErrno("could not write the incident report", EIO); }

// Carries the name along with the open file, as only the creation loop knows which suffix was
// free.
struct NewReport {
    UniqueFd file;
    std::string name;
};

// Exclusive creation never replaces a report, also one saved by a second copy of the app at this moment.
Result<NewReport> createReport(const std::filesystem::path& dir, const std::string& base) {
    for (int n = 1; n <= lastSuffix; ++n) {
        // For a base of "b" the names tried are b.txt, b2.txt, b3.txt and so on up to b99.txt.
        std::string name = base + (n > 1 ? std::to_string(n) : "") + ".txt";
        UniqueFd file(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file) return NewReport{std::move(file), std::move(name)};
        // Only a taken name is worth another try; any other error, such as a missing permission,
        // ends the loop at once.
        if (errno != EEXIST) break;
    }
    return writeFailed();
}

Result<void> appendIndex(const std::filesystem::path& dir, const std::string& line) {
    std::filesystem::path path = dir / indexName;
    // Creates the index on first use, readable and writable by its owner only. An index that
    // already exists is the normal case, so EEXIST passes.
    if (UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        !made && errno != EEXIST)
        return Error::fromErrno("could not create " + path.string());
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!file) return Error::fromErrno("could not open " + path.string());
    // The whole line goes out in one write on an O_APPEND descriptor, which puts it at the current
    // end of the file even when another process has appended meanwhile.
    ssize_t written = ::write(file.get(), line.data(), line.size());
    if (written < 0) return Error::fromErrno("could not write " + path.string());
    if (static_cast<std::size_t>(written) != line.size()) return writeFailed();
    return {};
}

}  // namespace

std::string label(std::string_view key) {
    for (const Kind& kind : kinds) {
        if (kind.key == key) return std::string(kind.label);
    }
    // An unknown key stands for itself, so the heading is never left without a kind.
    return std::string(key);
}

std::string text(double now, std::string_view kind, const Quaylamp& status,
                 const std::vector<Event>& events) {
    LogTime calendar;
    std::vector<Event> recent;
    for (const Event& event : events) {
        // Both ends count: an event at `now` or exactly `window` before it is kept, and a later
        // one is dropped. The headings below spell out the span, so they must change along with
        // `window`.
        if (event.time <= now && now - event.time <= window) recent.push_back(event);
    }
    std::vector<std::string> lines;
    // 19 characters are the date, a space and the time down to the seconds.
    lines.push_back("INCIDENT " + Timeline::localText(calendar, now).substr(0, 19) + ": " + label(kind));
    lines.push_back("");
    lines.push_back("== Status at the click ==");
    for (const Card& card : status.cards) lines.push_back(cardLine(card));
    lines.push_back("");
    lines.push_back("== What happened, last 10 min ==");
    auto timeline = Timeline::build(recent);
    if (timeline.empty()) lines.push_back("nothing notable");
    for (const auto& item : timeline) {
        std::string line = Timeline::localText(calendar, item.time).substr(11, 8) + "  " + item.text;
        if (item.why) line += "  (" + *item.why + ")";
        lines.push_back(line);
    }
    lines.push_back("");
    lines.push_back("== hubtrail, last 10 min ==");
    for (const Event& event : recent) {
        if (event.source == Source::hubTrail && !inventory(event))
            lines.push_back(agentLine(calendar, event));
    }
    lines.push_back("");
    lines.push_back("== ControlCore (CS12 helper), last 10 min ==");
    for (const Event& event : recent) {
        if (event.source == Source::controlCore)
            lines.push_back(Timeline::localText(calendar, event.time).substr(11, 8) + "  " + event.subject());
    }
    lines.push_back("");
    lines.push_back("Saved by Stagewarden.");

    // Device names, fields and card texts come from outside and from stores written before names were
    // cleaned where they enter: each line is made terminal-safe, so that the report stays one line per
    // entry and can be read in a terminal.
    std::string report;
    for (const auto& line : lines) report += Text::terminalSafe(line) + "\n";
    return report;
}

Result<std::string> save(const std::filesystem::path& dir, double now, std::string_view kind,
                         const std::string& text) {
    if (auto made = Folders::make(dir); !made)
        return Error("could not create " + dir.string() + ": " + made.error().message());

    std::string clicked = Timeline::localText(LogTime(), now).substr(0, 19);
    std::string stamp = clicked;
    // Makes the time fit for a file name: the space becomes an underscore and the colons go, so a
    // time part of 10:15:00 ends up as 101500. `clicked` keeps the readable form for the index.
    std::replace(stamp.begin(), stamp.end(), ' ', '_');
    std::erase(stamp, ':');
    auto report = createReport(dir, stamp + "_" + std::string(kind));
    if (!report) return report.error();
    ssize_t written = ::write(report->file.get(), text.data(), text.size());
    report->file.reset();
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) return writeFailed();

    // One line per saved report: time, kind and file name, separated by TABs. It takes the name
    // from createReport, which may carry a suffix.
    if (auto indexed = appendIndex(dir, clicked + "\t" + std::string(kind) + "\t" + report->name + "\n");
        !indexed)
        return indexed.error();
    // The bare file name, without the folder. Moving it out has to come last, as the index line
    // above still needs it.
    return std::move(report->name);
}

}  // namespace roomtrace::IncidentReport
