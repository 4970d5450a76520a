#include "OverloadParser.hpp"

#include <climits>

#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr std::string_view daemon = "coreaudiod";
constexpr std::string_view overloadMark = "\"issue_type\": overlo";
constexpr std::string_view noCause = "cause ?";
constexpr std::string_view noDevices = "devices ?";
constexpr std::string_view usbEngine = "AppleUSBAudioEngine:";
constexpr std::string_view rolandPrefix = "jp_co_ro";
constexpr std::string_view rolandName = "Roland USB";
constexpr std::string_view uidSuffix = "_UID";
constexpr std::size_t maxUidCharacters = 40;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first `characters` code points of UTF-8 text.
std::size_t codePointPrefix(std::string_view text, std::size_t characters) {
    std::size_t at = 0;
    while (at < text.size() && characters > 0) {
        ++at;
        while (at < text.size() && isContinuation(text[at])) ++at;
        --characters;
    }
    return at;
}

std::string join(const std::set<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

void OverloadParser::line(std::string_view line) {
    if (!contains(line, daemon) || !contains(line, overloadMark)) return;
    ++count_;
    // A log line is another program's text, read here whether it came from a stream, a replayed file or a
    // recorded script: each cause and device id it names takes the one clean form of outside names as it
    // is read, as the audio server's reports do where they enter, so that the agent's log and the
    // recorder's store hold the same text (a TAB becomes a blank in both, an escape a visible U+FFFD).
    if (auto cause = field(line, "cause")) {
        std::string_view rest = *cause;
        while (true) {
            auto comma = rest.find(',');
            auto piece = rest.substr(0, comma);
            if (!piece.empty()) causes_.insert(Text::cleanName(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (std::string_view key : {"input_device_uid_list", "output_device_uid_list"})
        if (auto uid = field(line, key)) devices_.insert(shortUID(Text::cleanName(*uid)));
}

void OverloadParser::report(const OverloadReport& report) {
    if (report.count <= 0) return;
    count_ = count_ > INT_MAX - report.count ? INT_MAX : count_ + report.count;
    std::string cause = report.program ? *report.program + " " + report.cause : report.cause;
    if (!cause.empty()) causes_.insert(std::move(cause));
    if (report.device)
        if (auto device = shortUID(*report.device); !device.empty()) devices_.insert(std::move(device));
}

std::optional<std::vector<std::string>> OverloadParser::take() {
    if (count_ <= 0) return std::nullopt;
    std::vector<std::string> fields{std::to_string(count_),
                                    causes_.empty() ? std::string(noCause) : join(causes_, ","),
                                    devices_.empty() ? std::string(noDevices) : join(devices_, ", ")};
    count_ = 0;
    causes_.clear();
    devices_.clear();
    return fields;
}

std::optional<std::string> OverloadParser::field(std::string_view line, std::string_view key) {
    std::string pattern = "\"" + std::string(key) + "\": ";
    auto at = line.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + pattern.size());
    value = value.substr(0, value.find_first_of("\"<]"));
    value = trimmed(value, ", ");
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::string OverloadParser::shortUID(std::string_view uid) {
    uid = trimmed(uid);
    if (uid.starts_with(usbEngine)) {
        std::vector<std::string_view> pieces;
        std::string_view rest = uid;
        while (true) {
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            if (!piece.empty()) pieces.push_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (pieces.size() > 2) return std::string(pieces[2]);
    }
    if (uid.starts_with(rolandPrefix)) return std::string(rolandName);
    if (uid.ends_with(uidSuffix)) return std::string(uid.substr(0, uid.size() - uidSuffix.size()));
    if (utf8Length(uid) > maxUidCharacters)
        return std::string(uid.substr(0, codePointPrefix(uid, maxUidCharacters)));
    return std::string(uid);
}

std::vector<std::string> OverloadParser::completeLines(std::string& partial, std::string_view text) {
    std::vector<std::string> lines;
    while (true) {
        auto newline = text.find('\n');
        if (newline == std::string_view::npos) break;
        partial.append(text.substr(0, newline));
        lines.push_back(std::move(partial));
        partial.clear();
        text.remove_prefix(newline + 1);
    }
    partial.append(text);
    // Bytes bound characters from above, so the count is only needed once the bytes pass the limit.
    if (partial.size() > maxPartialCharacters && utf8Length(partial) > maxPartialCharacters) partial.clear();
    return lines;
}

}  // namespace roomtrace
