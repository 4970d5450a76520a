/*
 * Turns file bytes into text, lines and finally events. Line cutting and UTF-8 repair are general
 * helpers; the two log namespaces build on splitLines, which hands out views into the caller's
 * text, so that text must outlive them. The hubtrail side reads a full time from each line and
 * sorts, while the ControlCore side has only a time of day and walks the lines from last to first
 * to work out their dates. Both number repeats, when asked, only once the events are in their
 * final order.
 */
#include "Importers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace roomtrace {

namespace {
// Length of the line break starting at `i`, or 0 when there is none.
std::size_t breakLength(std::string_view text, std::size_t i) {
    // Reads the byte at `i` unchecked, so `i` must lie inside the text; the later bytes are
    // bounds-checked, and a sequence cut off by the end of the text is no break.
    unsigned char c = text[i];
    if (c == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        unsigned char d = text[i + 2];
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Tried in order by kind(), the first match winning, so a prefix that begins with another one here
// would have to stand before it.
constexpr std::array<std::pair<std::string_view, ControlCoreLog::Kind>, 3> kPrefixes = {{
    {"Attached client", ControlCoreLog::Kind::attach},
    {"Registered Logic", ControlCoreLog::Kind::registerLogic},
    {"Unregistering", ControlCoreLog::Kind::unregister},
}};
}  // namespace

// The byte test repeats the one in splitLines and spares most bytes the full check; a new break
// character needs both tests widened if it starts with another byte.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    unsigned char c = text[at];
    if (c >= 0x20 && c != 0xC2 && c != 0xE2) return 0;
    return breakLength(text, at);
}

// `start` marks the first byte of the current line. In "a", CR LF, LF, "b" the first break pushes
// "a" and moves `start` to 3; the LF there finds nothing between, so no empty line is pushed, and
// "b" is added after the loop.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Every break character starts with a byte below 0x20 or with 0xC2 / 0xE2.
        unsigned char c = text[i];
        if (c >= 0x20 && c != 0xC2 && c != 0xE2) {
            ++i;
            continue;
        }
        std::size_t len = breakLength(text, i);
        // 0xC2 and 0xE2 also begin ordinary characters, which stay part of the line.
        if (!len) {
            ++i;
            continue;
        }
        if (i > start) lines.push_back(text.substr(start, i - start));
        i += len;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::size_t utf8Sequence(std::string_view bytes, std::size_t at, std::size_t& consumed) {
    unsigned char c = bytes[at];
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // The range allowed for the second byte. It is narrowed below for four lead bytes, to refuse
    // overlong forms (0xE0, 0xF0), surrogates (0xED) and values above U+10FFFF (0xF4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up can start no sequence;
        // `consumed` stays 1, so a caller still moves forward.
        return 0;
    }
    std::size_t good = 1;
    while (good < len && at + good < bytes.size()) {
        unsigned char d = bytes[at + good];
        // Stops before the offending byte, which is then looked at afresh: for E2 82 41 `consumed`
        // becomes 2 and the 41 survives as "A".
        if (good == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
        ++good;
    }
    consumed = good;
    return good == len ? len : 0;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t len = utf8Sequence(bytes, i, consumed);
        if (!len) return false;
        i += len;
    }
    return true;
}

void sanitizeUtf8InPlace(std::string& text) {
    // sanitizeUtf8 builds a separate string while it reads the view, so `text` is replaced only
    // after its last byte has been read.
    if (!isValidUtf8(text)) text = sanitizeUtf8(std::string_view(text));
}

std::optional<int> openRegularFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang; the flag changes nothing for a
    // regular file, the only kind that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    auto fd = openRegularFile(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // The size is only a hint for the first allocation, and a bounded one: the file may change while it
    // is read (reading goes on to its actual end), and a sparse file can claim any size.
    constexpr off_t kLargestHint = off_t(1) << 30;
    // A failing fstat or a size of 0 merely skips the reservation; the loop below does not depend
    // on it.
    if (::fstat(*fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(std::min(st.st_size, kLargestHint)));
    char buffer[1 << 16];
    bool failed = false;
    while (true) {
        ssize_t got = ::read(*fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrives is no error, so the read is
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(*fd);
    // Bytes read before an error are dropped, so that a truncated file cannot pass for a whole
    // one.
    if (failed) return std::nullopt;
    return bytes;
}

// There is at least one piece, even for empty text: "a\nb\n" gives "a", "b" and "". A CR before
// the LF stays in its piece.
std::vector<std::string_view> cutAtLf(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

std::string sanitizeUtf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // A starting size only: one invalid byte grows to the three bytes of the replacement
    // character, so the result can be longer than the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            // Runs of ASCII are by far the most common; copy them in one go.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t len = utf8Sequence(bytes, i, consumed);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The longest valid start of a sequence is replaced by one replacement character.
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

namespace HubtrailLog {

// NULs are removed before anything is split, so they can spoil neither the time nor a field. Empty
// fields are kept: after time and keyword, "a", TAB, TAB, "b" gives the three fields "a", "" and
// "b".
std::optional<Event> parseLine(std::string_view raw, const LogTime& time) {
    std::string line;
    line.reserve(raw.size());
    for (char c : raw)
        if (c != '\0') line += c;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto tab = line.find('\t', start);
        if (tab == std::string::npos) {
            parts.emplace_back(line.substr(start));
            break;
        }
        parts.emplace_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    // Without a TAB there is no keyword. The check also keeps `parts.begin() + 2` below within the
    // vector; with exactly two parts the field list is empty.
    if (parts.size() < 2) return std::nullopt;
    auto when = time.parse(parts[0]);
    if (!when) return std::nullopt;
    std::vector<std::string> fields(std::make_move_iterator(parts.begin() + 2),
                                    std::make_move_iterator(parts.end()));
    return Event(*when, Source::hubTrail, std::move(parts[1]), std::move(fields));
}

std::vector<Event> parse(std::string_view text, const LogTime& time, bool numbered) {
    std::vector<Event> events;
    for (auto line : splitLines(text))
        if (auto event = parseLine(line, time)) events.push_back(std::move(*event));
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    return numbered ? Event::numberRepeats(std::move(events)) : events;
}

// Must accept the same lines as parseLine and order them as parse does, so a change to either has
// to be made here too. The sort key goes through Event::ms and has to match the time the finished
// event carries.
std::vector<TimedLine> sortedLines(std::string_view text, const LogTime& time) {
    std::vector<TimedLine> lines;
    for (auto line : splitLines(text)) {
        // The same test as parseLine's: a TAB after the time part and a time that reads (NULs removed).
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view head = line.substr(0, tab);
        // Declared outside the `if` because `head` may point into it until the time is parsed. The
        // stored line keeps its NULs, which parseLine removes later.
        std::string cleaned;
        if (head.find('\0') != std::string_view::npos) {
            for (char c : head)
                if (c != '\0') cleaned += c;
            head = cleaned;
        }
        if (auto when = time.parse(head)) lines.push_back({Event::ms(*when), line});
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TimedLine& a, const TimedLine& b) { return a.time < b.time; });
    return lines;
}

}  // namespace HubtrailLog

namespace ControlCoreLog {

std::string_view rawValue(Kind kind) {
    switch (kind) {
        case Kind::attach:
            return "CC_ATTACH";
        case Kind::registerLogic:
            return "CC_REGISTER";
        case Kind::unregister:
            return "CC_UNREGISTER";
        case Kind::other:
            break;
    }
    return "CC";
}

// The inverse of rawValue, by exact comparison; a kind added to the enum must join this list to be
// found.
std::optional<Kind> kindFromRaw(std::string_view raw) {
    for (Kind k : {Kind::attach, Kind::registerLogic, Kind::unregister, Kind::other})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

Kind kind(std::string_view message) {
    for (const auto& [prefix, k] : kPrefixes)
        if (message.starts_with(prefix)) return k;
    return Kind::other;
}

std::vector<Event> parse(std::string_view text, double now, double hours, const LogTime& calendar,
                         bool numbered) {
    return parse(splitLines(text), now, hours, calendar, numbered);
}

std::vector<Event> parse(const std::vector<std::string_view>& lines, double now, double hours,
                         const LogTime& calendar, bool numbered) {
    // Midnight of the day the walk is currently in. It only moves back, and a moved day holds for
    // all the earlier lines still to come.
    double day = calendar.startOfDay(now);
    std::optional<double> prev;
    const double limit = hours * 3600;
    std::vector<Event> collected;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        // The length test comes first because it makes the indexes up to 10 valid; it also keeps
        // substr(11) in range, which yields an empty message for a line of exactly 11 bytes.
        if (line.size() <= 10 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']' ||
            line[10] != ' ')
            continue;
        if (!digit(line[1]) || !digit(line[2]) || !digit(line[4]) || !digit(line[5]) || !digit(line[7]) ||
            !digit(line[8]))
            continue;
        // Seconds since midnight: [23:50:07] gives 82800 + 3000 + 7 = 85807.
        int secs = ((line[1] - '0') * 10 + (line[2] - '0')) * 3600 +
                   ((line[4] - '0') * 10 + (line[5] - '0')) * 60 + (line[7] - '0') * 10 + (line[8] - '0');
        std::string_view message = line.substr(11);
        double t = day + secs;
        // A line cannot come from the future, apart from a minute's tolerance. Read at 00:10, a
        // last line of 23:50 would lie ahead of `now`, so it and the lines before it go to the
        // previous day.
        if (t > now + 60) {
            day = calendar.addingDays(day, -1);
            t = calendar.addingDays(t, -1);
        }
        // Walking backwards, a line more than an hour later than the one after it lies before midnight.
        if (prev && t > *prev + 3600) {
            day = calendar.addingDays(day, -1);
            t = calendar.addingDays(t, -1);
        }
        prev = t;
        collected.emplace_back(t, Source::controlCore, std::string(rawValue(kind(message))),
                               std::vector<std::string>{std::string(message)});
        // Tested after the line is added, so the first line older than the limit is still
        // collected and ends the walk.
        if (now - t > limit) break;
    }
    // Collected newest first; turned round before numbering, so that repeats are counted in file
    // order.
    std::reverse(collected.begin(), collected.end());
    return numbered ? Event::numberRepeats(std::move(collected)) : collected;
}

}  // namespace ControlCoreLog

}  // namespace roomtrace
