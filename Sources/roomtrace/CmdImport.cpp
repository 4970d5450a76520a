#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Cli.hpp"
#include "Importers.hpp"

namespace roomtrace::cli {

namespace {
// The whole file as UTF-8 text (invalid bytes replaced, as the application's importer reads them), or
// none when it cannot be read.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return sanitizeUtf8(bytes.str());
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
    auto store_ = [&](const std::vector<Event>& events) {
        read += events.size();
        try {
            added += store->insert(events);
        } catch (const EventStore::StoreError& error) {
            if (!insertError) insertError = error.what();
        }
    };
    if (auto text = readText(log)) {
        auto events = HubtrailLog::parse(*text, ctx.time, true);
        text.reset();
        store_(events);
    }
    if (auto text = readText(cc)) {
        double now = modificationTime(cc);
        store_(ControlCoreLog::parse(*text, now, 9600, LogTime(), true));
    }
    std::int64_t count = 0;
    try {
        count = store->count();
    } catch (const EventStore::StoreError&) {
        count = 0;
    }
    std::cout << "read " << read << " events, " << added << " new, store holds " << count << "\n";
    // A batch that could not be stored is a failure, not "0 new": say so and let the caller see it.
    if (insertError) fail(*insertError);
    return 0;
}

}  // namespace roomtrace::cli
