#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>

#include "BulkImport.hpp"
#include "Cli.hpp"
#include "FileRead.hpp"
#include "Importers.hpp"
#include "Layout.hpp"
#include "Text.hpp"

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

// Why a log that could not be read was not read: none when there is no file at `path` (a machine
// without the agent or without ControlCore has none, and that is no fault), else the cause in words.
std::optional<std::string> unreadableCause(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); !fd)
        return std::strerror(errno);
    return std::strerror(EIO);  // it opens now: what failed was the reading
}

// The store's rows, or none when the store cannot even count them.
std::optional<std::int64_t> rowsHeld(EventStore& store) {
    try {
        return store.count();
    } catch (const EventStore::StoreError&) {
        return std::nullopt;
    }
}

double modificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

int runImport(const Context& ctx) {
    // SQLite's count of memory in use is left out: nothing here reads it. A setting for the whole process,
    // taken only before SQLite starts; later it changes nothing.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    const std::string log = *ctx.opt("--log", Layout::logFile(Layout::ownerLogFolder(ctx.home)));
    const std::string cc = *ctx.opt("--cc", Layout::controlCoreLog(ctx.home));
    auto store = ctx.openStore();
    // A whole log is one long insert: its log is kept bounded as the application keeps its own, with the
    // checkpoints on a thread of the store's.
    store->checkpointInBackground();
    store->commitInPieces();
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
    // A log that is there but cannot be read is named with its cause; the other log is still imported.
    bool anyLog = false;
    auto unreadable = [&](const std::string& what, const std::string& path) {
        if (auto cause = unreadableCause(path)) {
            anyLog = true;
            warn("cannot read " + what + " " + path + ": " + *cause);
        }
    };
    if (auto fd = openRegularFile(log); !fd) {
        unreadable("the agent's log", log);
    } else {
        anyLog = true;
        // The agent's log can be large: it is read once, piece by piece, while its rows go into the store.
        LogPieces pieces(std::move(fd));
        // The import commits in pieces: when it stops part way, what it kept is what the store gained.
        const auto heldBefore = rowsHeld(*store);
        try {
            auto result = HubtrailLog::BulkImport::run(
                *store, [&] { return pieces.next(); }, [&](std::uint64_t at) { return pieces.readAt(at); },
                ctx.time());
            read += result.read;
            added += result.added;
        } catch (const EventStore::StoreError& error) {
            // The import stopped part way: the events are counted in a reading of their own.
            if (auto again = openRegularFile(log)) {
                LogPieces rest(std::move(again));
                while (auto piece = rest.next()) read += HubtrailLog::BulkImport::count(*piece, ctx.time());
            }
            if (!insertError) insertError = error.what();
            if (auto heldAfter = rowsHeld(*store); heldBefore && heldAfter && *heldAfter > *heldBefore)
                added += static_cast<std::size_t>(*heldAfter - *heldBefore);
        }
    }
    if (auto text = readText(cc)) {
        anyLog = true;
        auto events =
            ControlCoreLog::parse(*text, modificationTime(cc), ControlCoreLog::windowHours, LogTime(), true);
        insert(events.size(), events);
    } else {
        unreadable("ControlCore's log", cc);
    }
    const std::int64_t count = rowsHeld(*store).value_or(0);
    // Nothing of the log is left beside the store once the import is done.
    store->checkpoint(true);
    std::cout << "read " << read << " events, " << added << " new, store holds " << count << "\n";
    // On a machine where neither log exists (no agent yet, no ControlCore), "read 0 events" alone would
    // not say why: name the files that were looked for.
    if (!anyLog)
        warn("no log found: looked for the agent's log at " + log + " and ControlCore's log at " + cc);
    // A batch that could not be stored is a failure, not "0 new": say so and let the caller see it.
    if (insertError) fail(*insertError);
    return 0;
}

}  // namespace roomtrace::cli
