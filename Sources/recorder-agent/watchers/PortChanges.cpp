#include "watchers/PortChanges.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "Rules/ProcScan.hpp"

namespace roomtrace::agent {

namespace {
constexpr std::string_view shellSnapshots = "/.claude/shell-snapshots/";
constexpr int maxParentSteps = 40;
constexpr int maxCommandsPerShell = 12;

std::string lowerWithoutBlanks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == ' ') continue;
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

std::string sessionFallback(std::int32_t pid) { return "Claude session " + std::to_string(pid); }
}  // namespace

PortChanges::PortChanges(Log& log, Runtime& runtime, const ProcessTable& processes, std::string home)
    : log_(log), runtime_(runtime), processes_(processes), home_(std::move(home)) {}

bool PortChanges::isClaudeProc(std::string_view command) {
    return command.find("/MacOS/claude ") != std::string_view::npos || command.ends_with("/MacOS/claude") ||
           command.find("claude-code/cli") != std::string_view::npos;
}

std::map<std::int32_t, std::string> PortChanges::claudeSessionNames(const std::string& home) {
    std::map<std::int32_t, std::string> names;
    if (home.empty()) return names;
    std::error_code error;
    std::filesystem::directory_iterator folder(std::filesystem::path(home) / ".claude/sessions", error);
    if (error) return names;
    for (const auto& entry : folder) {
        const auto& path = entry.path();
        if (!path.filename().string().ends_with(".json")) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (!json.is_object()) continue;
        auto pid = json.find("pid");
        if (pid == json.end() || !pid->is_number()) continue;
        double value = pid->get<double>();
        if (!(value >= std::numeric_limits<std::int32_t>::min() &&
              value <= std::numeric_limits<std::int32_t>::max()))
            continue;
        auto id = static_cast<std::int32_t>(value);
        auto name = json.find("name");
        names[id] = name != json.end() && name->is_string() ? name->get<std::string>() : sessionFallback(id);
    }
    return names;
}

void PortChanges::noteChange(const std::string& name, const std::string& driver) {
    runtime_.post([this, change = PortCause::Change{name, driver}] {
        burst_.push_back(change);
        if (pending_) return;
        pending_ = true;
        runtime_.later(burstDelay, [this] { attributeBurst(); });
    });
}

void PortChanges::attributeBurst() {
    auto burst = std::move(burst_);
    burst_.clear();
    pending_ = false;
    if (burst.empty()) return;
    double now = runtime_.now();
    auto procs = ProcScan::list(processes_, true, now);
    std::unordered_map<std::int32_t, const ProcScan::Proc*> byPid;
    std::unordered_map<std::int32_t, std::vector<const ProcScan::Proc*>> children;
    for (const auto& p : procs) {
        byPid.emplace(p.pid, &p);
        children[p.ppid].push_back(&p);
    }
    auto names = claudeSessionNames(home_);

    std::map<std::string, std::vector<std::string>> summary;
    std::map<std::string, std::string> commands;
    std::map<std::string, std::int64_t> youngest;
    for (const auto& shell : procs) {
        if (shell.cmd.find(shellSnapshots) == std::string::npos) continue;
        const ProcScan::Proc* claude = nullptr;
        const ProcScan::Proc* current = &shell;
        for (int step = 0; step < maxParentSteps; ++step) {
            if (isClaudeProc(current->cmd)) {
                claude = current;
                break;
            }
            auto parent = byPid.find(current->ppid);
            if (current->ppid <= 1 || parent == byPid.end()) break;
            current = parent->second;
        }
        if (!claude) continue;
        auto named = names.find(claude->pid);
        std::string session = named != names.end() ? named->second : sessionFallback(claude->pid);
        std::vector<const ProcScan::Proc*> stack;
        if (auto kids = children.find(shell.pid); kids != children.end()) stack = kids->second;
        int recorded = 0;
        while (!stack.empty()) {
            const ProcScan::Proc* c = stack.back();
            stack.pop_back();
            if (recorded == maxCommandsPerShell) break;
            std::string exe = PortCause::exeName(c->cmd);
            if (!PortCause::isHarmless(exe)) {
                summary[session].push_back(exe + "[" + std::to_string(c->pid) + "] " +
                                           std::to_string(c->secs) + "s");
                commands[session] += " " + lowerWithoutBlanks(c->cmd);
                auto& young =
                    youngest.try_emplace(session, std::numeric_limits<std::int64_t>::max()).first->second;
                young = std::min(young, c->secs);
                ++recorded;
            }
            if (auto kids = children.find(c->pid); kids != children.end())
                stack.insert(stack.end(), kids->second.begin(), kids->second.end());
        }
    }

    PortCause::Context context;
    context.now = now;
    for (const auto& [name, items] : summary) {
        auto young = youngest.find(name);
        context.sessions.push_back(
            {name, young != youngest.end() ? young->second : std::numeric_limits<std::int64_t>::max(),
             commands[name], items});
    }
    for (const auto& p : procs)
        if (std::string_view(p.cmd).ends_with(ProcScan::logicProSuffix)) {
            context.logicRunningSecs = p.secs;
            break;
        }
    for (const auto& line : PortCause::attribute(burst, context, memory_)) {
        std::vector<std::string> parts{"MIDI_WHO"};
        auto fields = line.fields();
        parts.insert(parts.end(), fields.begin(), fields.end());
        log_.write(parts);
    }
}

}  // namespace roomtrace::agent
