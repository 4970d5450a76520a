#include "Cli.hpp"

#include <filesystem>
#include <iostream>

#include "Layout.hpp"
#include "Result.hpp"
#include "StoreFileGuard.hpp"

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

void warn(const std::string& message) { std::cerr << kProgram << ": " << message << "\n"; }

CommandLine readCommandLine(const std::vector<std::string>& args,
                            const std::function<const std::vector<Option>*(std::string_view)>& optionsOf) {
    CommandLine line;
    if (args.empty()) {
        line.command = "help";
        return line;
    }
    std::size_t i = 0;
    const std::vector<Option>* options = nullptr;
    if (!args.front().starts_with("-")) {
        line.command = args.front();
        options = optionsOf(line.command);
        if (!options) throw UsageError("unknown command '" + line.command + "'");
        i = 1;
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "--version") {
            line.ask = arg == "--help" ? CommandLine::Ask::help : CommandLine::Ask::version;
            return line;
        }
        if (!arg.starts_with("-")) throw UsageError("unexpected argument '" + arg + "'");
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = nullptr;
        if (options)
            for (const auto& known : *options)
                if (known.name == name) option = &known;
        if (!option)
            throw UsageError(line.command.empty() ? "unknown option '" + name + "' (the command comes first)"
                                                  : line.command + " has no option '" + name + "'");
        if (!option->takesValue) {
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
            line.flags.insert(name);
            continue;
        }
        // A value is taken as it stands, also one that looks like an option: a path may begin with "--".
        std::string value;
        if (equals != std::string::npos)
            value = arg.substr(equals + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            throw UsageError(name + " needs a value");
        line.values.emplace(name, std::move(value));
    }
    return line;
}

Context::Context(CommandLine line) : home(homeOrRoot()), command(line.command), line_(std::move(line)) {
    storePath = *opt("--store", Layout::store(home));
}

std::optional<std::string> Context::opt(const std::string& name, std::optional<std::string> fallback) const {
    auto it = line_.values.find(name);
    return it == line_.values.end() ? fallback : std::optional(it->second);
}

const LogTime& Context::time() const {
    if (!time_) time_.emplace();
    return *time_;
}

bool Context::flag(const std::string& name) const { return line_.flags.contains(name); }

std::unique_ptr<EventStore> Context::openStore() const { return open(false); }

std::unique_ptr<EventStore> Context::openStoreToRead() const { return open(true); }

std::unique_ptr<EventStore> Context::open(bool toRead) const {
    if (storePath.empty()) fail(kEmptyStorePath);
    // A folder given with --store that already exists is the user's and keeps its mode, except the
    // default store's folder, which belongs to this system alone.
    const bool own = std::filesystem::path(storePath).parent_path() ==
                     std::filesystem::path(Layout::store(home)).parent_path();
    const Result<void> folder = StoreFileGuard::makeFolder(storePath, own);
    // A folder that could not be made stops the opening, which then names the store's path with the
    // system's reason; the folder's own error stands only if the store opened all the same.
    std::unique_ptr<EventStore> store;
    try {
        store = toRead ? EventStore::openToRead(storePath) : std::make_unique<EventStore>(storePath);
    } catch (const EventStore::StoreError& error) {
        fail(error.what());
    }
    if (!folder) fail(folder.error().message());
    return store;
}

}  // namespace roomtrace::cli
