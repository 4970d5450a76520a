#include "ProcScan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Text.hpp"

namespace roomtrace::ProcScan {

namespace {

constexpr std::size_t shortLimit = 140;
constexpr std::string_view ellipsis = "...";
constexpr int maxAncestors = 30;

// The code point at the start of `bytes` and its length; an invalid byte stands alone as U+FFFD.
std::pair<char32_t, std::size_t> decode(std::string_view bytes) {
    std::size_t consumed = 0;
    std::size_t length = utf8Sequence(bytes, 0, consumed);
    if (length == 0) return {0xFFFD, consumed};
    return {utf8CodePoint(bytes, length), length};
}

// Code points that belong to the character before them.
bool extendsCharacter(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0300, 0x036F},   {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
        {0x05C4, 0x05C5},   {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
        {0x06D6, 0x06DC},   {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0903},
        {0x093A, 0x094F},   {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
        {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D},   {0x20D0, 0x20FF},
        {0x3099, 0x309A},   {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
        {0xE0100, 0xE01EF},
    };
    for (auto [first, last] : ranges)
        if (c >= first && c <= last) return true;
    return false;
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// The byte length of the first `count` user-perceived characters of `text` (all of it when shorter).
std::size_t characterPrefix(std::string_view text, std::size_t count) {
    std::size_t at = 0, characters = 0;
    char32_t previous = 0;
    bool openFlag = false;  // the previous character is a lone regional indicator
    while (at < text.size()) {
        auto [c, length] = decode(text.substr(at));
        bool joins = at > 0 && (extendsCharacter(c) || previous == 0x200D ||
                                (previous == '\r' && c == '\n') || (openFlag && isRegionalIndicator(c)));
        if (!joins) {
            if (characters == count) return at;
            ++characters;
            openFlag = isRegionalIndicator(c);
        } else if (isRegionalIndicator(c))
            openFlag = false;
        previous = c;
        at += length;
    }
    return at;
}

std::string lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isArgsWorth(std::string_view name) {
    return !name.empty() && std::find(argsWorth.begin(), argsWorth.end(), name) != argsWorth.end();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

bool wantsArguments(std::string_view path, std::string_view name, bool full) {
    return full || isArgsWorth(lastComponent(path)) || isArgsWorth(name);
}

// Paths and arguments are any bytes a program chose: they take the clean form of outside text, not cut
// since matching looks at their ends, so that a command line stays one field of one log line.
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& arguments) {
    if (!arguments || arguments->empty()) return std::nullopt;
    std::string line = Text::cleanText(arguments->front());
    for (std::size_t i = 1; i < arguments->size(); ++i) line += ' ' + Text::cleanText((*arguments)[i]);
    return line;
}

std::optional<Proc> fromEntry(const ProcessEntry& entry, double now) {
    std::string path = Text::cleanText(entry.path);
    std::string cmd = entry.arguments ? joined(entry.arguments).value_or(path) : std::move(path);
    if (cmd.empty()) return std::nullopt;
    double age = std::trunc(now - entry.info.startTime);
    return Proc{entry.pid, entry.info.parent, static_cast<std::int64_t>(std::max(0.0, age)), std::move(cmd)};
}

std::optional<std::string> label(std::string_view cmd) {
    // The system's own tools and the process-status command are never labelled.
    for (std::string_view own : {"hubtrail", "stagewarden-recorder", "quaylamp"})
        if (contains(cmd, own)) return std::nullopt;
    if (cmd.starts_with("/bin/ps ")) return std::nullopt;
    if (contains(cmd, logicProSuffix) && !cmd.ends_with(logicProSuffix)) return std::nullopt;
    for (const auto& row : watched)
        if (contains(cmd, row.needle)) return std::string(row.label);
    return std::nullopt;
}

std::string startedBy(const Proc& proc, const std::unordered_map<std::int32_t, Proc>& byPid) {
    auto ancestor = byPid.find(proc.ppid);
    for (int level = 0; level < maxAncestors && ancestor != byPid.end(); ++level) {
        const std::string& cmd = ancestor->second.cmd;
        if (contains(cmd, "/.claude/") || contains(cmd, "claude-code") || cmd.ends_with("/claude"))
            return std::string(byClaude);
        if (ancestor->second.ppid < 2) break;
        ancestor = byPid.find(ancestor->second.ppid);
    }
    return std::string(byYouOrTheSystem);
}

std::vector<std::pair<std::int32_t, std::string>> runningNames(const std::set<std::string>& names,
                                                               const std::vector<Proc>& procs) {
    std::vector<std::pair<std::int32_t, std::string>> running;
    for (const auto& proc : procs) {
        std::string_view cmd = proc.cmd;
        std::string_view exe = cmd.substr(0, cmd.find(' '));
        // Logic Pro's path has a blank inside the application's folder name, so the whole command is
        // tried as well as its first word.
        auto matches = [&](const std::string& name) {
            std::string tail = "/" + name;
            return exe.ends_with(tail) || exe == name || cmd.ends_with(tail);
        };
        auto name = std::find_if(names.begin(), names.end(), matches);
        if (name != names.end()) running.emplace_back(proc.pid, *name);
    }
    return running;
}

std::map<std::string, double> sumShares(const std::vector<std::pair<std::int32_t, std::string>>& running,
                                        const std::map<std::int32_t, double>& shares) {
    std::map<std::string, double> sums;
    for (const auto& [pid, name] : running) {
        auto share = shares.find(pid);
        if (share != shares.end()) sums[name] += share->second;
    }
    return sums;
}

std::string shorten(std::string_view text, std::string_view home) {
    std::string result;
    // A home folder of "/" (or none) would turn every path into noise; only a real folder is written "~".
    while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
    if (home.empty() || home == "/") {
        result = text;
    } else {
        for (std::size_t at = 0;;) {
            auto found = text.find(home, at);
            result.append(text.substr(at, found == std::string_view::npos ? found : found - at));
            if (found == std::string_view::npos) break;
            result += '~';
            at = found + home.size();
        }
    }
    std::size_t cut = characterPrefix(result, shortLimit);
    if (cut == result.size()) return result;
    result.resize(cut);
    result += ellipsis;
    return result;
}

}  // namespace roomtrace::ProcScan
