#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ProcessRecords.hpp"

// The rules for naming, attributing and shortening the commands the studio owner cares about, on what
// the process table gave (ProcListing.hpp reads it). Every operation is stateless and never throws.
namespace roomtrace::ProcScan {

struct Proc {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    // Whole seconds the process had been running when the list was taken; never negative.
    std::int64_t secs = 0;
    // The executable's path, or the full command line.
    std::string cmd;

    bool operator==(const Proc&) const = default;
};

// Compared exactly elsewhere: the process watch reports it specially and the loop checks refuse to run
// while it is present.
inline constexpr std::string_view logicPro = "Logic Pro";
// Only Logic Pro's main executable, with nothing after it, counts as Logic Pro.
inline constexpr std::string_view logicProSuffix = "/Contents/MacOS/Logic Pro";

inline constexpr std::string_view byClaude = "Claude";
inline constexpr std::string_view byYouOrTheSystem = "you or the system";

struct WatchedCommand {
    std::string_view needle;
    std::string_view label;
};

// Tried top to bottom; a command gets the label of the first needle it contains.
inline constexpr std::array<WatchedCommand, 7> watched = {{
    {logicProSuffix, logicPro},
    {"xcodebuild", "Xcode build"},
    {"cmake --build", "CMake build"},
    {"/usr/bin/ld ", "Linking"},
    {"auval", "Audio Unit validation"},
    {"install-both", "Plugin install"},
    {"e2e/run.mjs", "Plugin test run"},
}};

// Executables whose needle or starter shows only in their arguments (a script name, a build command), so
// their full command line is read even when only paths are asked for.
inline constexpr std::array<std::string_view, 15> argsWorth = {
    logicPro, "cmake",      "ld",    "ld64",      "ld-classic", "node",    "zsh", "bash",
    "sh",     "xcodebuild", "auval", "auvaltool", "claude",     "python3", "bun"};

// Whether a listing reads the full command line of the process with this executable path and kernel name:
// always when `full` is set, else for the executables of `argsWorth`. The kernel's own name stands in where
// the executable's file name differs from the name it was started by (sh -> dash, python3 -> python3.11).
bool wantsArguments(std::string_view path, std::string_view name, bool full);

// The process of a listing entry. `cmd` is the entry's arguments joined with single blanks where it has
// them, else its executable's path, in the clean form of outside text (`Text::cleanText`); absent for a
// process with neither. `now` is seconds since 1970.
std::optional<Proc> fromEntry(const ProcessEntry& entry, double now);

// The arguments joined with single blanks, each cleaned (`Text::cleanText`); absent when there are none.
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& arguments);

// The watched label of a command, or absent.
std::optional<std::string> label(std::string_view cmd);

// "Claude" when one of the process's ancestors (at most 30, nearest first) runs Claude, else
// "you or the system".
std::string startedBy(const Proc& proc, const std::unordered_map<std::int32_t, Proc>& byPid);

// The listed processes that run one of `names` (by their executable's file name, or the whole command's
// for a path with blanks in it), each with the name it runs.
std::vector<std::pair<std::int32_t, std::string>> runningNames(const std::set<std::string>& names,
                                                               const std::vector<Proc>& procs);

// Per name, the summed CPU share in percent of the processes that run it (as `runningNames` gives them);
// a process missing from `shares` counts as not running, and a name without one is absent.
std::map<std::string, double> sumShares(const std::vector<std::pair<std::int32_t, std::string>>& running,
                                        const std::map<std::int32_t, double>& shares);

// The text with the home folder written "~", cut to 140 user-perceived characters plus "...".
// Characters are counted as grapheme clusters, approximately: combining marks, variation selectors, emoji
// modifiers and tags join the character before them, a zero-width joiner joins its two neighbours, two
// regional indicators make one flag and CR LF is one character; finer rules of other scripts are not
// applied.
std::string shorten(std::string_view text, std::string_view home);

}  // namespace roomtrace::ProcScan
