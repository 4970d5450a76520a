/*
 * Finds out which commands may be behind a change in the MIDI ports. noteChange() gathers changes
 * into a burst, and one delayed call to attributeBurst() handles them together. That call lists
 * the processes, climbs from each marked shell to the session process above it, collects the
 * commands running below the shell, and hands all this to PortCause, whose lines go to the log.
 */
#include "watchers/PortChanges.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ProcListing.hpp"
#include "EventKinds.hpp"
#include "Text.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::agent {

namespace {
constexpr std::string_view shellSnapshots = "/.claude/shell-snapshots/";
// Bounds the climb, so that a parent chain that runs in a circle still ends.
constexpr int maxParentSteps = 40;
constexpr int maxCommandsPerShell = 12;

// "My Port 1" becomes "myport1". Only the blank itself is dropped; tabs and line breaks stay.
std::string lowerWithoutBlanks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == ' ') continue;
        result += ascii::lower(c);
    }
    return result;
}

std::string sessionFallback(std::int32_t pid) { return "Claude session " + std::to_string(pid); }

// A sessions file is a small JSON record; anything larger is not one.
constexpr std::size_t maxSessionFileBytes = 1 << 20;
// What one run reads of the sessions folder at most, so that a folder of many files never holds up the
// agent's main thread for long; files past it are skipped for this run.
constexpr std::size_t maxSessionBytesPerRun = 16 << 20;

// Reads one sessions file of the folder into `text`. Only a regular file is read, and never through a
// link: opening a FIFO or a device could block the agent for good. False for anything else, for a file
// larger than the cap or than what is left of `budget`, and for one that cannot be read.
bool readSessionFile(int folder, const char* name, std::string& text, std::size_t& budget) {
    // Opened relative to the folder's descriptor, and checked through the file's own descriptor,
    // so the file that is checked is the one that is read.
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A file too big for what is left is skipped without using up any of it, so a smaller one
    // later in the folder can still be read.
    if (size > maxSessionFileBytes || size > budget) return false;
    text.resize(size + 1);  // one more byte than the size shows a file that grew meanwhile
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
        // A signal interrupted the read before any data came; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // With a size of 100 the buffer holds 101 bytes: 101 read means the file grew and is refused,
    // while 80 read means it shrank, and the text is cut to 80.
    if (got > size) return false;
    text.resize(got);
    budget -= got;
    return true;
}
}  // namespace

PortChanges::PortChanges(Log& log, Runtime& runtime, const ProcessTable& processes, std::string home)
    : log_(log), runtime_(runtime), processes_(processes), home_(std::move(home)) {}

// The blank after the first pattern ends the program's name, so "/MacOS/claude-helper" does not
// match. A command without arguments has no such blank, hence the test of the ending.
bool PortChanges::isClaudeProc(std::string_view command) {
    return command.find("/MacOS/claude ") != std::string_view::npos || command.ends_with("/MacOS/claude") ||
           command.find("claude-code/cli") != std::string_view::npos;
}

std::map<std::int32_t, std::string> PortChanges::claudeSessionNames(const std::string& home) {
    std::map<std::int32_t, std::string> names;
    // With an empty home the path below would start at the root of the disk.
    if (home.empty()) return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir((home + "/.claude/sessions").c_str()),
                                                     ::closedir);
    if (!folder) return names;
    std::size_t budget = maxSessionBytesPerRun;
    std::string text;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view fileName = entry->d_name;
        if (!fileName.ends_with(".json")) continue;
        if (!readSessionFile(::dirfd(folder.get()), entry->d_name, text, budget)) continue;
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and is skipped on the next line.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object()) continue;
        auto pid = json.find("pid");
        if (pid == json.end() || !pid->is_number()) continue;
        double value = pid->get<double>();
        // Checked before the cast, because converting a double that does not fit the integer is
        // undefined. A pid of 4294967296 is skipped; a fraction would be cut off.
        if (!(value >= std::numeric_limits<std::int32_t>::min() &&
              value <= std::numeric_limits<std::int32_t>::max()))
            continue;
        auto id = static_cast<std::int32_t>(value);
        auto name = json.find("name");
        // If two files give the same pid, the one read later wins.
        names[id] = name != json.end() && name->is_string() ? Text::cleanName(name->get<std::string>())
                                                            : sessionFallback(id);
    }
    return names;
}

void PortChanges::noteChange(const std::string& name, const std::string& driver) {
    // The change is copied and posted, so burst_ and pending_ are touched only in work the runtime
    // runs, whichever thread calls.
    runtime_.post([this, change = PortCause::Change{name, driver}] {
        burst_.push_back(change);
        // The first change of a burst starts the one timer; later ones only join the list. The
        // delay thus counts from the first change, and a steady stream cannot put it off.
        if (pending_) return;
        pending_ = true;
        runtime_.later(burstDelay, [this] { attributeBurst(); });
    });
}

void PortChanges::attributeBurst() {
    // Taken over and reset before the slow work, so a change noted from here on starts a burst and
    // a timer of its own.
    auto burst = std::move(burst_);
    burst_.clear();
    pending_ = false;
    if (burst.empty()) return;
    double now = runtime_.now();
    auto procs = ProcScan::list(processes_, true, now);
    // Both maps hold pointers into procs, which must not be changed or moved until the function
    // ends.
    std::unordered_map<std::int32_t, const ProcScan::Proc*> byPid;
    std::unordered_map<std::int32_t, std::vector<const ProcScan::Proc*>> children;
    for (const auto& p : procs) {
        byPid.emplace(p.pid, &p);
        children[p.ppid].push_back(&p);
    }
    auto names = claudeSessionNames(home_);

    // All three maps are keyed by the session's name, so several shells of one session add to the
    // same entry.
    std::map<std::string, std::vector<std::string>> summary;
    std::map<std::string, std::string> commands;
    std::map<std::string, std::int64_t> youngest;
    for (const auto& shell : procs) {
        if (shell.cmd.find(shellSnapshots) == std::string::npos) continue;
        const ProcScan::Proc* claude = nullptr;
        const ProcScan::Proc* current = &shell;
        // The shell itself is tested first, then its parents. A shell with no session process
        // above it is left out.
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
        // Walks everything below the shell with a stack in place of recursion. The shell itself is
        // not recorded.
        if (auto kids = children.find(shell.pid); kids != children.end()) stack = kids->second;
        int recorded = 0;
        while (!stack.empty()) {
            const ProcScan::Proc* c = stack.back();
            stack.pop_back();
            if (recorded == maxCommandsPerShell) break;
            std::string exe = PortCause::exeName(c->cmd);
            // A harmless command is neither recorded nor counted towards the 12, but its children
            // are still visited, as it may have started the one that matters.
            if (!PortCause::isHarmless(exe)) {
                summary[session].push_back(exe + "[" + std::to_string(c->pid) + "] " +
                                           std::to_string(c->secs) + "s");
                // The commands have lost their own blanks, so the blank in front keeps two
                // neighbours from running together.
                commands[session] += " " + lowerWithoutBlanks(c->cmd);
                // Starts at the largest value so that the first age replaces it: ages of 40 s and
                // 7 s leave 7.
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
    // Only sessions with at least one recorded command are in summary, so idle ones are not
    // offered as a cause.
    for (const auto& [name, items] : summary) {
        auto young = youngest.find(name);
        context.sessions.push_back(
            {name, young != youngest.end() ? young->second : std::numeric_limits<std::int64_t>::max(),
             commands[name], items});
    }
    // The first match decides; without one, logicRunningSecs stays as Context sets it.
    for (const auto& p : procs)
        if (std::string_view(p.cmd).ends_with(ProcScan::logicProSuffix)) {
            context.logicRunningSecs = p.secs;
            break;
        }
    // memory_ is a member and is passed to each call, so it lasts from one burst to the next.
    for (const auto& line : PortCause::attribute(burst, context, memory_)) {
        log_.write(EventKind::midiWho, line.fields());
    }
}

}  // namespace roomtrace::agent
