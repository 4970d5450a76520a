/*
 * Writes and reads the lines of the tab-separated log. On the way out, line joins a time text and
 * its parts and passes each part through clean, so that the separators it adds itself are the only
 * ones a reader meets in them. On the way in, cut splits off the time and the kind, and readTime
 * turns the time into numbers. Nothing here knows about time zones or keeps state.
 */
#include "LogLine.hpp"

#include <cstdio>

namespace roomtrace::LogLine {

namespace {
// Reads text[at] and text[at + 1] without a bounds check, so the caller must have checked the
// length. `out` is left alone on failure.
bool twoDigits(std::string_view text, std::size_t at, int& out) {
    unsigned char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = (a - '0') * 10 + (b - '0');
    return true;
}
}  // namespace

std::string timeText(const WallClock& clock, int millisecond) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(clock.year),
                  static_cast<int>(clock.month), static_cast<int>(clock.day), static_cast<int>(clock.hour),
                  static_cast<int>(clock.minute), static_cast<int>(clock.second), millisecond);
    return text;
}

void clean(std::string_view part, std::string& into) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        auto c = static_cast<unsigned char>(part[i]);
        // TAB, LF, VT, FF and CR; NEL (C2 85) and the line and paragraph separators (E2 80 A8/A9) also end a
        // line for the log's reader.
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            into += ' ';
        } else if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) == 0x85) {
            into += ' ';
            // Skips the second byte of the sequence, so the whole character becomes one blank. A
            // C2 or E2 that starts no listed sequence is copied unchanged.
            i += 1;
        } else if (c == 0xE2 && i + 2 < part.size() && static_cast<unsigned char>(part[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(part[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(part[i + 2]) == 0xA9)) {
            into += ' ';
            i += 2;
        } else {
            into += static_cast<char>(c);
        }
    }
}

std::string line(std::string_view timeText, const std::vector<std::string>& parts) {
    std::string text(timeText);
    // One byte for the line feed and one TAB per part. This is an upper bound, since clean never
    // makes a part longer.
    std::size_t size = text.size() + 1;
    for (const auto& part : parts) size += part.size() + 1;
    text.reserve(size);
    for (const auto& part : parts) {
        text += separator;
        clean(part, text);
    }
    text += end;
    return text;
}

std::optional<ReadTime> readTime(std::string_view text) {
    // The highest index read below is 18, so this check must come first.
    if (text.size() < 19) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // Only digits are checked, not ranges: month 13 passes here and is rolled over by
    // LogTime::fromLocal.
    int y1, y2, month, day, hour, minute, second;
    if (!twoDigits(text, 0, y1) || !twoDigits(text, 2, y2) || !twoDigits(text, 5, month) ||
        !twoDigits(text, 8, day) || !twoDigits(text, 11, hour) || !twoDigits(text, 14, minute) ||
        !twoDigits(text, 17, second))
        return std::nullopt;
    double fraction = 0;
    // Needs at least one character after the point. ".345" adds 0.3, 0.04 and 0.005; reading stops
    // at the first character that is not a digit.
    if (text.size() >= 21 && text[19] == '.') {
        double weight = 0.1;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            fraction += (text[i] - '0') * weight;
            weight /= 10;
        }
    }
    return ReadTime{{y1 * 100 + y2, month, day, hour, minute, second}, fraction};
}

// The returned views point into `line`, which must outlive them. "t TAB k" has no fields text,
// while "t TAB k TAB" has an empty one.
std::optional<Cut> cut(std::string_view line) {
    auto tab = line.find(separator);
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(tab + 1);
    auto fieldsTab = rest.find(separator);
    if (fieldsTab == std::string_view::npos) return Cut{line.substr(0, tab), rest, std::nullopt};
    return Cut{line.substr(0, tab), rest.substr(0, fieldsTab), rest.substr(fieldsTab + 1)};
}

}  // namespace roomtrace::LogLine
