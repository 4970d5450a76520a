#include "Cli.hpp"

#include <filesystem>

#include "Layout.hpp"
#include "Platform/Folders.hpp"

namespace roomtrace::cli {

namespace {
// The same home folder the agent and the application use, so that all three agree on one store.
std::string homeOrRoot() {
    std::string home = homeFolder();
    return home.empty() ? std::string("/") : home;
}

constexpr const char* kEmptyStorePath = "--store needs the path of a store file";

}  // namespace

void fail(const std::string& message) { throw Failure(message); }

Context::Context(int argc, const char* const* args) : home(homeOrRoot()) {
    for (int i = 0; i < argc; ++i) allArgs.emplace_back(args[i]);
    if (!allArgs.empty()) argv.assign(allArgs.begin() + 1, allArgs.end());
    command = argv.empty() ? "help" : argv.front();
    storePath = *opt("--store", Layout::store(home));
}

std::optional<std::string> Context::opt(const std::string& name, std::optional<std::string> fallback) const {
    for (std::size_t i = 0; i < allArgs.size(); ++i)
        if (allArgs[i] == name) return i + 1 < allArgs.size() ? std::optional(allArgs[i + 1]) : fallback;
    return fallback;
}

const LogTime& Context::time() const {
    if (!time_) time_.emplace();
    return *time_;
}

bool Context::flag(const std::string& name) const {
    for (const auto& arg : argv)
        if (arg == name) return true;
    return false;
}

std::unique_ptr<EventStore> Context::openStore() const { return open(false); }

std::unique_ptr<EventStore> Context::openStoreToRead() const { return open(true); }

std::unique_ptr<EventStore> Context::open(bool toRead) const {
    if (storePath.empty()) fail(kEmptyStorePath);
    std::filesystem::path folder = std::filesystem::path(storePath).parent_path();
    // The store's folder is private when made here; a failure shows when the store cannot open. A
    // folder given with --store that already exists is the user's and keeps its mode, except the default
    // store folder, which belongs to this system alone.
    if (folder == std::filesystem::path(Layout::store(home)).parent_path())
        Folders::makePrivate(folder);
    else
        Folders::make(folder, Folders::privateMode);
    try {
        return toRead ? EventStore::openToRead(storePath) : std::make_unique<EventStore>(storePath);
    } catch (const EventStore::StoreError& error) {
        fail(error.what());
    }
}

}  // namespace roomtrace::cli
