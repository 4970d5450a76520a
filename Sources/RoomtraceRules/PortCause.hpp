#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomtrace {

// Decides, for a burst of MIDI port changes, who most likely caused each one: a Claude command-line
// session, the user (Logic and its plug-ins included), hardware, or nobody known. Program ports are
// remembered by name so that a port coming back is attributed the way it was when it first appeared.
namespace PortCause {

// One port that appeared, vanished or went on or offline, with the driver text the agent logs for it.
struct Change {
    std::string name;
    std::string driver;
    bool operator==(const Change&) const = default;
};

// One running Claude command-line session.
struct Session {
    std::string name;
    std::int64_t youngestSecs = 0;     // age of its youngest recorded command
    std::string commandsLower;         // each command lower-cased, blanks removed, preceded by one blank
    std::vector<std::string> summary;  // "<program>[<pid>] <seconds>s" per command
    bool operator==(const Session&) const = default;
};

struct Context {
    double now = 0;
    std::vector<Session> sessions;
    std::optional<std::int64_t> logicRunningSecs;  // none while Logic Pro is not running
    bool operator==(const Context&) const = default;
};

// Kept by the caller from burst to burst.
struct Memory {
    struct Owner {
        std::string cls;
        std::string who;
        double at = 0;
        bool operator==(const Owner&) const = default;
    };
    std::map<std::string, Owner> owners;
    bool operator==(const Memory&) const = default;
};

// One result per class, written as a MIDI_WHO line.
struct Line {
    std::string cls;
    std::vector<std::string> who;
    std::vector<std::string> ports;
    std::vector<std::string> evidence;
    bool operator==(const Line&) const = default;

    // The MIDI_WHO fields: class, who, the first eight ports (then " +<others>"), the evidence (cut to
    // 400 characters followed by "...").
    std::vector<std::string> fields() const;
};

// The classes, in the order their lines come out.
inline constexpr std::string_view claudeClass = "Claude";
inline constexpr std::string_view youClass = "You";
inline constexpr std::string_view hardwareClass = "Hardware or system";
inline constexpr std::string_view unknownClass = "Unknown";

// Ports named alike and attributed within this many seconds belong to the same program.
inline constexpr double familyWindow = 10;
// The memory is emptied once it holds more owners than this.
inline constexpr std::size_t memoryLimit = 500;

// Programs whose commands never explain a port change.
inline constexpr std::array<std::string_view, 26> harmless = {
    "sleep",     "ps",        "grep",  "ugrep", "rg",   "cat", "tail", "head", "sed",
    "awk",       "date",      "curl",  "ls",    "find", "wc",  "cut",  "sort", "uniq",
    "osascript", "launchctl", "pgrep", "stat",  "du",   "zsh", "bash", "sh"};

// Port names created by known MCP servers, with the server's name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> claudeMCPPorts = {
    {{"Corvelle2 MCP", "Corvelle2 MCP server"}}};

// The lines for one burst of changes, in class order; updates `memory`. No changes give no lines.
std::vector<Line> attribute(const std::vector<Change>& changes, const Context& context, Memory& memory);

bool isHarmless(std::string_view program);
// The program name of a command line; an absolute path may contain blanks up to its first " -".
std::string exeName(std::string_view command);
// The name of the session whose commands mention the port's name, if any.
std::optional<std::string> nameMatch(std::string_view portName, const std::vector<Session>& sessions);
// The port name without its last word, lower-cased; none for names of fewer than three words.
std::optional<std::string> family(std::string_view name);

}  // namespace PortCause

}  // namespace roomtrace
