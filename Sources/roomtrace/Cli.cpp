#include "Cli.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace roomtrace::cli {

namespace {
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}
}  // namespace

void fail(const std::string& message) { throw Failure(message); }

Context::Context(int argc, const char* const* args) : home(homeFolder()) {
    for (int i = 0; i < argc; ++i) allArgs.emplace_back(args[i]);
    if (!allArgs.empty()) argv.assign(allArgs.begin() + 1, allArgs.end());
    command = argv.empty() ? "help" : argv.front();
    storePath = *opt("--store", home + "/Library/Application Support/Roomtrace/events.sqlite");
}

std::optional<std::string> Context::opt(const std::string& name, std::optional<std::string> fallback) const {
    for (std::size_t i = 0; i < allArgs.size(); ++i)
        if (allArgs[i] == name) return i + 1 < allArgs.size() ? std::optional(allArgs[i + 1]) : fallback;
    return fallback;
}

bool Context::flag(const std::string& name) const {
    for (const auto& arg : argv)
        if (arg == name) return true;
    return false;
}

std::unique_ptr<EventStore> Context::openStore() const {
    std::filesystem::path folder = std::filesystem::path(storePath).parent_path();
    if (!folder.empty()) {
        // Missing folders are made private from the start; a failure shows when the store cannot open.
        std::filesystem::path partial;
        for (const auto& part : folder) {
            partial /= part;
            ::mkdir(partial.c_str(), 0700);
        }
        ::chmod(folder.c_str(), 0700);
    }
    try {
        return std::make_unique<EventStore>(storePath);
    } catch (const EventStore::StoreError& error) {
        fail(error.what());
    }
}

}  // namespace roomtrace::cli
