#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Error.hpp"
#include "Event.hpp"
#include "EventStore.hpp"
#include "Platform/Platform.hpp"

namespace roomtrace::cli {

// Thrown by `fail`: main prints the message on standard error and exits with status 1.
struct Failure : roomtrace::Failure {
    explicit Failure(const std::string& message) : roomtrace::Failure(Error(message)) {}
};

// A command line the tool does not take (an unknown command or option, a value missing or given to a
// flag): main names the fault and prints the usage on standard error, status 2, before anything is done.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One option of a command: one with a value (`--store PATH`, also written `--store=PATH`) or a flag.
struct Option {
    std::string_view name;
    bool takesValue;
};

// The whole command line, read before anything runs, so that a mistyped option does nothing at all.
struct CommandLine {
    enum class Ask { command, help, version };
    Ask ask = Ask::command;
    std::string command;                                     // "help" when none is given
    std::map<std::string, std::string, std::less<>> values;  // the first value given for each option
    std::set<std::string, std::less<>> flags;
};

// Reads the arguments after the program path. `optionsOf` gives the options a command takes, or none for
// a command the tool does not have. `--help` and `--version` are taken wherever an option may stand, and
// the first of them ends the reading. Throws UsageError.
CommandLine readCommandLine(const std::vector<std::string>& args,
                            const std::function<const std::vector<Option>*(std::string_view)>& optionsOf);

// The process-wide values of one run of the tool, set once at start.
struct Context {
    std::string home;
    std::string command;
    std::string storePath;

    explicit Context(CommandLine line);

    // The value given for option `name`, or `fallback` when it was not given.
    std::optional<std::string> opt(const std::string& name, std::optional<std::string> fallback) const;
    // Whether the flag `name` was given.
    bool flag(const std::string& name) const;
    // The machine's zone, looked up on first use: finding it reads the whole zone database, which the
    // commands that never show or parse a local time should not pay for at every start.
    const LogTime& time() const;
    // Opens the store read-write, creating its folder with mode 0700; fails with the store's error.
    std::unique_ptr<EventStore> openStore() const;
    // The same for the commands that only read: a store this process may not write (another user's, one
    // kept read-only, one in a folder it cannot write) is opened read-only.
    std::unique_ptr<EventStore> openStoreToRead() const;

  private:
    CommandLine line_;
    std::unique_ptr<EventStore> open(bool toRead) const;
    mutable std::optional<LogTime> time_;
};

// The program's name, before every line it writes on standard error: usage errors, failures and warnings.
inline constexpr const char* kProgram = "roomtrace-cli";

// Ends the command: main writes "roomtrace-cli: " and `message` on standard error, status 1.
[[noreturn]] void fail(const std::string& message);
// A line on standard error that does not end the command (a log that cannot be read).
void warn(const std::string& message);

// Each command prints its results on standard output and returns the exit status.
int runImport(const Context& ctx);
int runCount(const Context& ctx);
int runCard(const Context& ctx);
int runParity(const Context& ctx);
int runUsb(const Context& ctx, const PlatformServices& platform);
int runEchoTest(const Context& ctx, const PlatformServices& platform);

}  // namespace roomtrace::cli
