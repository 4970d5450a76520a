#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "Cli.hpp"
#include "Importers.hpp"

namespace roomtrace::cli {

namespace {
// The file's complete lines as UTF-8 text (invalid bytes replaced, as the application's importer reads
// them), or none when it cannot be read. A last line without its line feed is still being written: it is
// left for a later import, as the application's importer leaves it, so that both store the same rows.
std::optional<std::string> readText(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return text;
    auto lastLf = text->rfind('\n');
    text->resize(lastLf == std::string::npos ? 0 : lastLf + 1);
    sanitizeUtf8InPlace(*text);
    return text;
}

double modificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

int runImport(const Context& ctx) {
    const std::string log = *ctx.opt("--log", ctx.home + "/Library/Logs/hubtrail/hubtrail.log");
    const std::string cc = *ctx.opt("--cc", ctx.home + "/Library/Logs/Nektar/ControlCore/ControlCore.log");
    auto store = ctx.openStore();
    std::size_t read = 0, added = 0;
    std::optional<std::string> insertError;
    // `events` is a list of events or a function giving them one at a time.
    auto insert = [&](std::size_t count, const auto& events) {
        read += count;
        try {
            added += store->insert(events);
        } catch (const EventStore::StoreError& error) {
            if (!insertError) insertError = error.what();
        }
    };
    bool anyLog = false;
    if (auto text = readText(log)) {
        anyLog = true;
        // The agent's log can be large: its lines are sorted by time and each turns into its event only
        // on its way into the store, numbered as it goes.
        auto lines = HubtrailLog::sortedLines(*text, ctx.time);
        std::size_t index = 0;
        RunNumberer numberer;
        Event event;
        insert(lines.size(), std::function<const Event*()>([&]() -> const Event* {
                   if (index == lines.size()) return nullptr;
                   event = *HubtrailLog::parseLine(lines[index++].line, ctx.time);
                   event.seq = numberer.next(event);
                   return &event;
               }));
    }
    if (auto text = readText(cc)) {
        anyLog = true;
        auto events = ControlCoreLog::parse(*text, modificationTime(cc), 9600, LogTime(), true);
        insert(events.size(), events);
    }
    std::int64_t count = 0;
    try {
        count = store->count();
    } catch (const EventStore::StoreError&) {
        count = 0;
    }
    std::cout << "read " << read << " events, " << added << " new, store holds " << count << "\n";
    // On a machine where neither log exists (no agent yet, no ControlCore), "read 0 events" alone would
    // not say why: name the files that were looked for.
    if (!anyLog)
        std::cerr << "no log found: looked for the agent's log at " << log << " and ControlCore's log at "
                  << cc << "\n";
    // A batch that could not be stored is a failure, not "0 new": say so and let the caller see it.
    if (insertError) fail(*insertError);
    return 0;
}

}  // namespace roomtrace::cli
