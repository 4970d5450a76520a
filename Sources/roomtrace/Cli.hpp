#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// The process-wide values of one run of the tool, set once at start.
struct Context {
    std::string home;
    std::vector<std::string> allArgs;  // including the program path, as option lookup sees them
    std::vector<std::string> argv;     // without the program path
    std::string command;
    std::string storePath;

    Context(int argc, const char* const* argv);

    // The argument after the first one equal to `name`, or `fallback` when there is none.
    std::optional<std::string> opt(const std::string& name, std::optional<std::string> fallback) const;
    // A flag without a value counts when any argument equals it.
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
    std::unique_ptr<EventStore> open(bool toRead) const;
    mutable std::optional<LogTime> time_;
};

[[noreturn]] void fail(const std::string& message);

// Each command prints its results on standard output and returns the exit status.
int runImport(const Context& ctx);
int runCount(const Context& ctx);
int runCard(const Context& ctx);
int runParity(const Context& ctx);
int runUsb(const Context& ctx, const PlatformServices& platform);
int runEchoTest(const Context& ctx, const PlatformServices& platform);

}  // namespace roomtrace::cli
