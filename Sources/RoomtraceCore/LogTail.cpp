#include "LogTail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "FileRead.hpp"
#include "JsonText.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {
constexpr std::uint64_t kSearchWindow = 262144;

// Reads [from, end of file) or [from, from + length); a short read returns what came. `expected` is how
// much is likely to come, a hint for the first allocation only, and a bounded one.
std::string readRange(int fd, std::uint64_t from, std::optional<std::uint64_t> length = std::nullopt,
                      std::uint64_t expected = 0) {
    constexpr std::uint64_t kLargestHint = std::uint64_t(1) << 30;
    std::string out;
    std::uint64_t wanted = length.value_or(0);
    out.reserve(std::min(length ? wanted : expected, kLargestHint));
    char buffer[1 << 16];
    std::uint64_t pos = from;
    while (!length || out.size() < wanted) {
        std::size_t chunk = sizeof buffer;
        if (length) chunk = std::min<std::uint64_t>(chunk, wanted - out.size());
        ssize_t got = ::pread(fd, buffer, chunk, static_cast<off_t>(pos));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        pos += static_cast<std::uint64_t>(got);
    }
    return out;
}

// Where the last (up to three) lines of `bytes`, which end with a line feed, begin.
std::size_t lastLinesFrom(std::string_view bytes) {
    std::size_t from = 0;
    for (std::size_t lineEnd = bytes.size() - 1, lines = 0; lines < 3; ++lines) {
        auto lf = lineEnd == 0 ? std::string_view::npos : bytes.rfind('\n', lineEnd - 1);
        if (lf == std::string_view::npos) return 0;
        from = lf + 1;
        lineEnd = lf;
    }
    return from;
}

// A place's time as whole milliseconds: every event time is one, and an integer reads back exactly.
std::int64_t placeMs(const LogTail::Place& place) { return std::llround(place.newestBefore * 1000); }

// The places of a saved tail, oldest first; none when the list does not read as such.
std::vector<LogTail::Place> placesFrom(const nlohmann::json& list) {
    std::vector<LogTail::Place> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned() ||
            !item[1].is_number_integer())
            return {};
        // Far beyond any time a log holds, a count of milliseconds would not read back the same.
        constexpr std::int64_t kFarMs = 1'000'000'000'000'000;
        if (item[1].is_number_unsigned() && item[1].get<std::uint64_t>() > std::uint64_t(kFarMs)) return {};
        const auto ms = item[1].get<std::int64_t>();
        if (ms < -kFarMs || ms > kFarMs) return {};
        const LogTail::Place place{item[0].get<std::uint64_t>(), static_cast<double>(ms) / 1000.0};
        if (!out.empty() &&
            (place.offset <= out.back().offset || place.newestBefore < out.back().newestBefore))
            return {};
        out.push_back(place);
    }
    return out;
}

// The lines of a signature: the text without its final newline, cut at LF.
std::vector<std::string_view> signatureLines(std::string_view signature) {
    if (signature.empty()) return {};
    return cutAtLf(signature.substr(0, signature.size() - 1));
}
}  // namespace

std::optional<LogTail::Read> LogTail::read(const std::string& path) {
    auto read = readBytes(path, std::numeric_limits<std::uint64_t>::max());
    if (read) sanitizeUtf8InPlace(read->text);
    return read;
}

std::optional<LogTail::Read> LogTail::readBytes(const std::string& path, std::uint64_t limit, bool goOn) {
    // Only a regular file is a log: a folder or a device is skipped like a missing file.
    const UniqueFd file = openRegularFile(path);
    if (!file) return std::nullopt;
    off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(end);
    std::uint64_t cost = 0;

    const auto [start, how] = findPlace(file.get(), size, goOn, cost);
    if (how != Resume::appended) places.clear();  // they were places in the file as it stood
    if (how == Resume::fromStart) carry.clear();  // numbering of this file starts over

    auto [bytes, more] = readPiece(file.get(), start, size, limit);
    cost += bytes.size();
    auto lastLf = bytes.rfind('\n');
    if (lastLf == std::string::npos) {
        offset = start;
        return Read{"", how, cost, start, false};
    }
    bytes.resize(lastLf + 1);
    if (more) cost += endWithCleanLines(file.get(), start, bytes);
    offset = start + bytes.size();
    renewSignature(bytes);
    return Read{std::move(bytes), how, cost, start, more};
}

LogTail::Found LogTail::findPlace(int fd, std::uint64_t size, bool goOn, std::uint64_t& cost) const {
    const std::string_view sig = signature;
    if (goOn && offset <= size) return {offset, Resume::appended};
    if (!sig.empty() && offset >= 1 && offset <= size && offset >= sig.size()) {
        // With the byte before, which must end a line: remembered lines that end a longer line are not
        // the place.
        const std::uint64_t from = offset - sig.size();
        auto tail = readRange(fd, from == 0 ? 0 : from - 1, sig.size() + (from == 0 ? 0 : 1));
        cost += tail.size();
        if (from > 0 && !tail.empty() && tail.front() == '\n') tail.erase(0, 1);
        if (tail == sig) return {offset, Resume::appended};
    }
    if (sig.empty()) return {0, Resume::fromStart};
    // The window starts a byte early, so that whether its first line begins a line is known.
    const std::uint64_t windowStart = size > kSearchWindow ? size - kSearchWindow - 1 : 0;
    auto window = readRange(fd, windowStart);
    cost += window.size();
    // Only where a line begins: remembered lines found inside longer ones ("b" in "ab") are not the
    // place, and resuming after them would lose the lines before.
    auto at = window.rfind(sig);
    while (at != std::string::npos && !(at == 0 ? windowStart == 0 : window[at - 1] == '\n'))
        at = at == 0 ? std::string::npos : window.rfind(sig, at - 1);
    if (at != std::string::npos) return {windowStart + at + sig.size(), Resume::afterTrim};
    const std::string needle = "\n" + std::string(signatureLines(sig).back()) + "\n";
    if (auto line = window.rfind(needle); line != std::string::npos)
        return {windowStart + line + needle.size(), Resume::afterTrim};
    return {0, Resume::fromStart};
}

std::pair<std::string, bool> LogTail::readPiece(int fd, std::uint64_t start, std::uint64_t size,
                                                std::uint64_t limit) {
    const std::uint64_t left = size > start ? size - start : 0;
    if (left <= limit) return {readRange(fd, start, std::nullopt, left), false};
    // A piece of `limit` bytes, longer only when its first line is: the piece ends at a line's end.
    auto bytes = readRange(fd, start, limit);
    std::size_t lf;
    while ((lf = bytes.find('\n')) == std::string::npos) {
        auto further = readRange(fd, start + bytes.size(), std::clamp<std::uint64_t>(limit, 4096, 1 << 20));
        if (further.empty()) break;
        bytes += further;
    }
    if (bytes.size() > limit && lf != std::string::npos) bytes.resize(lf + 1);
    return {std::move(bytes), true};
}

std::uint64_t LogTail::endWithCleanLines(int fd, std::uint64_t start, std::string& bytes) {
    // A piece never ends where its remembered lines hold bytes that are not UTF-8: they are remembered
    // repaired, so the place would not be found again by them, and the next read would start over or,
    // worse, resume after a later line of the same text. It takes the following lines too until its last
    // lines are clean (or the complete lines end).
    const std::size_t before = bytes.size();
    while (!isValidUtf8(std::string_view(bytes).substr(lastLinesFrom(bytes)))) {
        auto line = readRange(fd, start + bytes.size(), 4096);
        auto lf = line.find('\n');
        while (lf == std::string::npos) {
            auto further = readRange(fd, start + bytes.size() + line.size(), 4096);
            if (further.empty()) break;
            line += further;
            lf = line.find('\n');
        }
        if (lf == std::string::npos) break;
        bytes.append(line, 0, lf + 1);
    }
    return bytes.size() - before;
}

void LogTail::renewSignature(std::string_view bytes) {
    // Only the last (up to three) lines matter for the signature: a long read is not cut up whole.
    auto pieces = cutAtLf(bytes.substr(lastLinesFrom(bytes)));
    pieces.pop_back();  // the empty piece after the final LF is not a line
    const std::size_t newCount = std::min<std::size_t>(3, pieces.size());
    const auto oldLines = signatureLines(signature);
    const std::size_t need = 3 - newCount;
    std::string next;
    for (std::size_t i = oldLines.size() > need ? oldLines.size() - need : 0; i < oldLines.size(); ++i)
        (next += oldLines[i]) += '\n';
    for (std::size_t i = pieces.size() - newCount; i < pieces.size(); ++i) (next += pieces[i]) += '\n';
    sanitizeUtf8InPlace(next);
    signature = std::move(next);
}

std::string LogTail::toJson() const {
    // The place is saved on every refresh, and the carry holds a key for each event of the last ten
    // seconds: written directly, in the library's key order and escaping, rather than built up as the
    // library's tree first. Text with invalid bytes (never what `read` leaves) goes through the library,
    // which replaces them.
    bool valid = isValidUtf8(signature);
    for (auto it = carry.begin(); valid && it != carry.end(); ++it) valid = isValidUtf8(it->first);
    if (valid) {
        std::string out = "{\"carry\":{";
        for (const auto& [key, count] : carry) {
            if (out.back() != '{') out += ',';
            JsonText::appendString(out, key, JsonText::Escapes::library);
            (out += ':') += std::to_string(count);
        }
        (out += "},\"offset\":") += std::to_string(offset);
        if (!places.empty()) {
            out += ",\"places\":[";
            for (const auto& place : places) {
                if (out.back() != '[') out += ',';
                (((out += '[') += std::to_string(place.offset)) += ',') += std::to_string(placeMs(place));
                out += ']';
            }
            out += ']';
        }
        (out += ",\"repeatKeys\":") += std::to_string(kRepeatKeyForm);
        out += ",\"signature\":";
        JsonText::appendString(out, signature, JsonText::Escapes::library);
        out += '}';
        return out;
    }
    nlohmann::json json = {
        {"offset", offset}, {"signature", signature}, {"carry", carry}, {"repeatKeys", kRepeatKeyForm}};
    if (!places.empty()) {
        auto& list = json["places"] = nlohmann::json::array();
        for (const auto& place : places) list.push_back({place.offset, placeMs(place)});
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LogTail> LogTail::fromJson(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto offsetIt = json.find("offset");
    auto signatureIt = json.find("signature");
    auto carryIt = json.find("carry");
    if (offsetIt == json.end() || signatureIt == json.end() || carryIt == json.end()) return std::nullopt;
    if (!offsetIt->is_number_integer() || !signatureIt->is_string() || !carryIt->is_object())
        return std::nullopt;
    if (!offsetIt->is_number_unsigned() && offsetIt->get<std::int64_t>() < 0) return std::nullopt;
    // Counts kept before the repeat key changed have no "repeatKeys" and are taken over in today's form; a
    // form this build does not know is no place at all.
    bool earlierKeys = true;
    if (auto form = json.find("repeatKeys"); form != json.end()) {
        if (!form->is_number_integer() || form->get<std::int64_t>() != kRepeatKeyForm) return std::nullopt;
        earlierKeys = false;
    }
    LogTail tail;
    tail.offset = offsetIt->get<std::uint64_t>();
    tail.signature = signatureIt->get<std::string>();
    for (const auto& [key, value] : carryIt->items()) {
        if (!value.is_number_integer()) return std::nullopt;
        const auto count = value.get<std::int64_t>();
        // Only a key that was never one can meet another's upgrade: the larger count is kept.
        auto [slot, fresh] = tail.carry.try_emplace(earlierKeys ? Event::upgradeRepeatKey(key) : key, count);
        if (!fresh) slot->second = std::max(slot->second, count);
    }
    if (auto list = json.find("places"); list != json.end()) tail.places = placesFrom(*list);
    return tail;
}

}  // namespace roomtrace
