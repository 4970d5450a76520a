/*
 * Compares two sources' events over one stretch of time and prints where they differ. compare
 * keeps the events inside the range, splits them by source and pairs them kind by kind, using the
 * kinds, key positions and slack that stageA lists. What finds no partner becomes a line of text
 * in that kind's Row, unless it lies too near an end of the range. Overload sums and LOAD counts
 * are taken separately, by kind name. The finished Report holds only numbers and strings, and its
 * text method turns them into the printed lines.
 */
#include "Parity.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "EventKinds.hpp"
#include "ProcWatch.hpp"
#include "Text.hpp"

namespace roomtrace::Parity {

namespace {
// Caps the lines printed per side of a row, not the counts: with seven misses the row still says 7
// and five of them are listed.
constexpr std::size_t listedMisses = 5;
// Fields after the second are dropped from a description, so two misses that differ only in a
// later field read alike.
constexpr std::size_t describedFields = 2;

struct Record {
    std::vector<const Event*> events;
};

// The kinds found by looking at the process table now and then rather than told when they happen.
bool polled(std::string_view kind) { return kind == EventKind::procStart || kind == EventKind::procEnd; }

// Whether two event times lie at most `reach` seconds apart. Both are stamped to the millisecond, so they
// are compared in whole milliseconds: the difference of two such times far from 1970 is off by a fraction
// of a microsecond in binary, which must not decide a pair at exactly the window's end.
bool within(double a, double b, double reach) {
    // With a reach of 2, a gap of 2.0000002 s rounds to 2000 ms and pairs, while 2.001 s gives
    // 2001 ms and does not.
    return std::round(std::fabs(a - b) * 1000) <= std::round(reach * 1000);
}

// A position past the event's last field adds nothing, but its separator stays: positions 0 and 2
// on an event with the single field "a" give "a|".
std::string keyOf(const Event& event, const std::vector<std::size_t>& positions) {
    std::string key;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i > 0) key += '|';
        if (positions[i] < event.fields.size()) key += event.fields[positions[i]];
    }
    return key;
}

// A cut of the local time text; the text is always long enough, but a short one must not throw.
std::string localPart(const LogTime& local, double time, std::size_t at, std::size_t length) {
    const std::string text = local.format(time);
    return at < text.size() ? text.substr(at, length) : std::string();
}

// The fields are shown terminal-safe: a store written before names were cleaned where they enter may
// still hold a name with a line feed or an escape sequence, which must not break or reprogram the report.
std::string describe(const Event& event, const LogTime& local) {
    std::string text = localPart(local, event.time, 11, 8) + " " + event.kind + " ";
    const std::size_t n = std::min(event.fields.size(), describedFields);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ' ';
        text += Text::terminalSafe(event.fields[i]);
    }
    return text;
}

// A decimal integer with an optional sign and nothing else; anything else counts as 0.
std::int64_t countOf(const Event& event) {
    if (event.fields.empty()) return 0;
    std::string_view text = event.fields.front();
    // from_chars reads a minus but not a plus, so "+5" loses its plus here. "+-5" and a lone "+"
    // keep theirs, fail to parse and count as 0.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters ("12x") and values outside 64 bits also end as 0.
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Signed overflow is undefined in C++, hence the builtin. A sum can only overflow when both
    // numbers have the same sign, so the sign of b tells which limit was passed.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string withCount(std::string_view text, std::int64_t count) {
    return std::string(text) + std::to_string(count);
}
}  // namespace

const std::vector<StageKind>& stageA() {
    // Built once, on the first call, and shared by reference afterwards. StageKind holds the kind
    // as a view, so the names in eventKinds must outlive the list.
    static const std::vector<StageKind> kinds = [] {
        std::vector<StageKind> compared;
        // Kinds that are compared but not paired are listed too, and compare skips them when it
        // builds rows. Only the polled kinds get slack.
        for (const auto& info : eventKinds)
            if (info.parity != ParityCompare::none)
                compared.push_back({info.name, info.keyPositions(), info.parity == ParityCompare::paired,
                                    polled(info.name) ? ProcWatch::period : 0.0});
        std::sort(compared.begin(), compared.end(),
                  [](const StageKind& a, const StageKind& b) { return a.kind < b.kind; });
        return compared;
    }();
    return kinds;
}

std::string Row::description() const {
    // "OK  " is padded to the width of "DIFF" so that the kinds line up. An event only the logger
    // has is one the recorder missed, and the other way round.
    std::string text =
        std::string(ok() ? "OK  " : "DIFF") + " " + kind + ": " + std::to_string(matched) + " matched";
    if (!onlyLogger.empty())
        text += withCount(", recorder missed ", static_cast<std::int64_t>(onlyLogger.size()));
    if (!onlyRecorder.empty())
        text += withCount(", logger missed ", static_cast<std::int64_t>(onlyRecorder.size()));
    return text;
}

bool Report::ok() const {
    // Without any rows all_of is true, and the overload totals alone decide.
    return overloadTotals.first == overloadTotals.second &&
           std::all_of(rows.begin(), rows.end(), [](const Row& row) { return row.ok(); });
}

std::string Report::text(const LogTime& local) const {
    std::vector<std::string> lines;
    lines.push_back("Parity " + localPart(local, from, 0, 16) + " to " + localPart(local, to, 0, 16) + ": " +
                    (ok() ? "the recorder matches the logger" : "differences found"));
    for (const auto& row : rows) lines.push_back(row.description());
    lines.push_back(withCount("AUDIO_OVERLOAD totals: logger ", overloadTotals.first) +
                    withCount(", recorder ", overloadTotals.second));
    lines.push_back(withCount("LOAD lines: logger ", loadLines.first) +
                    withCount(", recorder ", loadLines.second) + " (one a minute each)");
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < std::min(row.onlyLogger.size(), listedMisses); ++i)
            lines.push_back("  recorder missed: " + row.onlyLogger[i]);
        for (std::size_t i = 0; i < std::min(row.onlyRecorder.size(), listedMisses); ++i)
            lines.push_back("  logger missed:   " + row.onlyRecorder[i]);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

Report compare(const std::vector<Event>& events, double from, double to, double window,
               const LogTime& local) {
    // These point into `events`, which must stay unchanged until the descriptions have been made.
    std::vector<const Event*> logger, recorder;
    for (const auto& event : events) {
        // Both ends of the range are included. Infinite and NaN times are dropped first, since no
        // distance to them can be measured.
        if (!std::isfinite(event.time) || !(from <= event.time && event.time <= to)) continue;
        if (event.source == Source::hubTrail) logger.push_back(&event);
        if (event.source == Source::recorder) recorder.push_back(&event);
    }
    // The comparison is strict: for a range of 0 to 100 and a reach of 2, a miss at 1.9 is left
    // out and one at 2 is reported. In a range shorter than twice the reach nothing is reported as
    // missed.
    auto nearEdge = [&](const Event* event, double reach) {
        return event->time - from < reach || to - event->time < reach;
    };
    auto ofKind = [](const std::vector<const Event*>& record, std::string_view kind) {
        std::vector<const Event*> out;
        for (const Event* event : record)
            if (event->kind == kind) out.push_back(event);
        return out;
    };
    auto missed = [&](const std::vector<const Event*>& left, double reach) {
        std::vector<std::string> out;
        for (const Event* event : left)
            if (!nearEdge(event, reach)) out.push_back(describe(*event, local));
        return out;
    };

    Report report{from, to, {}, {0, 0}, {0, 0}};
    for (const auto& stage : stageA()) {
        if (!stage.paired) continue;
        auto left = ofKind(logger, stage.kind), right = ofKind(recorder, stage.kind);
        const double reach = window + stage.slack;
        std::int64_t matched = 0;
        // Greedy pairing: each logger event, in input order, takes the first recorder event that
        // fits, not the nearest in time. The index moves on only after a failure, because erasing
        // a matched event brings the next one into slot i.
        for (std::size_t i = 0; i < left.size();) {
            const std::string key = keyOf(*left[i], stage.keyPositions);
            auto partner = std::find_if(right.begin(), right.end(), [&](const Event* event) {
                return within(event->time, left[i]->time, reach) && keyOf(*event, stage.keyPositions) == key;
            });
            if (partner == right.end()) {
                ++i;
                continue;
            }
            ++matched;
            // Both partners leave their lists, so no event is matched twice: two equal logger
            // events against one recorder event give one match and one miss. The search reads
            // left[i], so the erasing has to come after it.
            right.erase(partner);
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
        }
        report.rows.push_back(
            Row{std::string(stage.kind), matched, missed(left, reach), missed(right, reach)});
    }
    std::sort(report.rows.begin(), report.rows.end(),
              [](const Row& a, const Row& b) { return a.kind < b.kind; });

    // Applies the same edge rule to both sources, with the plain window and no slack, so an
    // overload near an end counts for neither.
    auto overloads = [&](const std::vector<const Event*>& record) {
        std::int64_t sum = 0;
        for (const Event* event : ofKind(record, EventKind::audioOverload))
            if (!nearEdge(event, window)) sum = saturatingAdd(sum, countOf(*event));
        return sum;
    };
    report.overloadTotals = {overloads(logger), overloads(recorder)};
    // These counts cover the whole range, with nothing left out near its ends.
    report.loadLines = {static_cast<std::int64_t>(ofKind(logger, EventKind::load).size()),
                        static_cast<std::int64_t>(ofKind(recorder, EventKind::load).size())};
    return report;
}

}  // namespace roomtrace::Parity
