#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "Cli.hpp"
#include "StandardOutput.hpp"
#include "Text.hpp"

namespace roomtrace::cli {

namespace {
constexpr const char* kProgram = "roomtrace-cli";
constexpr const char* kUsage =
    "roomtrace echo-test [--no-save] [--self-check]   which MIDI devices send back what they receive (Logic "
    "closed); --self-check adds a pretend echoing device\n"
    "roomtrace import [--store PATH] [--log PATH] [--cc PATH]\n"
    "roomtrace card --at \"YYYY-MM-DD HH:MM:SS\" [--store PATH]\n"
    "roomtrace count [--store PATH]\n"
    "roomtrace usb [--all] [--store PATH]\n"
    "roomtrace parity [--hours N]";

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

// Commands are matched exactly; anything else, "help" included, prints the usage text.
const std::map<std::string, std::function<int(const Context&)>>& commands() {
    static const std::map<std::string, std::function<int(const Context&)>> table = {
        {"echo-test", onPlatform<runEchoTest>},
        {"import", runImport},
        {"card", runCard},
        {"count", runCount},
        {"parity", runParity},
        {"usb", onPlatform<runUsb>},
    };
    return table;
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
    try {
        Context ctx(argc, argv);
        auto& table = commands();
        auto it = table.find(ctx.command);
        int status = it == table.end() ? usage(ctx) : it->second(ctx);
        return output.finish(kProgram, status);
    } catch (const Failure& failure) {
        output.finish(kProgram, 1);
        std::cerr << failure.what() << "\n";
        return 1;
    }
}
