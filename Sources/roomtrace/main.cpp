#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "Cli.hpp"
#include "StandardOutput.hpp"
#include "Text.hpp"

namespace roomtrace::cli {

namespace {
constexpr const char* kVersion = STAGEWARDEN_VERSION;
constexpr const char* kUsage =
    "roomtrace-cli echo-test [--no-save] [--self-check] [--store PATH]   which MIDI devices send back what "
    "they receive (Logic closed); --self-check adds a pretend echoing device\n"
    "roomtrace-cli import [--store PATH] [--log PATH] [--cc PATH]\n"
    "roomtrace-cli card --at \"YYYY-MM-DD HH:MM:SS\" [--store PATH]\n"
    "roomtrace-cli count [--store PATH]\n"
    "roomtrace-cli usb [--all] [--store PATH]\n"
    "roomtrace-cli parity [--hours N] [--store PATH]\n"
    "roomtrace-cli --help | --version";

int usage(const Context&) {
    std::cout << kUsage << "\n";
    return 0;
}

// The platform, for the commands that look at the system: the simulated studio ROOMTRACE_SIM names, else
// this system without an event loop and without the live services (no Qt, no buses).
template <int (*run)(const Context&, const roomtrace::PlatformServices&)>
int onPlatform(const Context& ctx) {
    return run(ctx, roomtrace::PlatformServices::fromEnvironment(nullptr));
}

struct Command {
    std::function<int(const Context&)> run;
    std::vector<Option> options;
};

constexpr Option kStore{"--store", true};

// Commands are matched exactly; "help", like no command at all, prints the usage text.
const std::map<std::string, Command, std::less<>>& commands() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"echo-test", {onPlatform<runEchoTest>, {{"--no-save", false}, {"--self-check", false}, kStore}}},
        {"import", {runImport, {kStore, {"--log", true}, {"--cc", true}}}},
        {"card", {runCard, {{"--at", true}, kStore}}},
        {"count", {runCount, {kStore}}},
        {"parity", {runParity, {{"--hours", true}, kStore}}},
        {"usb", {onPlatform<runUsb>, {{"--all", false}, kStore}}},
        {"help", {usage, {}}},
    };
    return table;
}

const std::vector<Option>* optionsOf(std::string_view command) {
    auto it = commands().find(command);
    return it == commands().end() ? nullptr : &it->second.options;
}
}  // namespace

int runCount(const Context& ctx) {
    auto store = ctx.openStoreToRead();
    std::int64_t count = 0;
    try {
        count = store->count();
    } catch (const EventStore::StoreError&) {
        count = 0;  // a count that cannot be read is shown as 0
    }
    std::cout << count << "\n";
    return 0;
}

}  // namespace roomtrace::cli

int main(int argc, char** argv) {
    using namespace roomtrace::cli;
    // Device names, log fields and paths reach the terminal through every command: none of their control
    // characters does.
    // Made first, so that everything printed reaches standard output through it.
    roomtrace::StandardOutput output;
    roomtrace::Text::TerminalSafeStream safeOut(std::cout), safeErr(std::cerr);
    // Past a file-size limit (ulimit -f) a store write then fails and is said like any failed write, with
    // the store as the last commit left it; by default the signal would end the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        CommandLine line =
            readCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), optionsOf);
        if (line.ask == CommandLine::Ask::version) {
            std::cout << kProgram << " " << kVersion << "\n";
            return output.finish(kProgram, 0);
        }
        if (line.ask == CommandLine::Ask::help) line.command = "help";
        Context ctx(std::move(line));
        int status = commands().at(ctx.command).run(ctx);
        return output.finish(kProgram, status);
    } catch (const UsageError& error) {
        std::cerr << kProgram << ": " << error.what() << "\n" << kUsage << "\n";
        return output.finish(kProgram, 2);
    } catch (const Failure& failure) {
        output.finish(kProgram, 1);
        std::cerr << kProgram << ": " << failure.what() << "\n";
        return 1;
    }
}
