// The agent's watch of ControlCore's log, fed a file that grows, is replaced or is cut short between
// polls: every line it copies is a line that was in the file, cleaned of control characters and trimmed,
// and tells one of the story's phrases (a copy never reads as a re-attach), and while the file only grows no
// line is copied that was there before the agent started, nor any line twice.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Text.hpp"
#include "watchers/ControlCore.hpp"

using namespace roomtrace;

namespace {

constexpr std::string_view phrases[] = {"Unregistering", "Registered", "Connected devices",
                                        "received request to quit", "Log started"};
constexpr std::string_view reattach = "Attached client to existing state";

struct Lines : agent::Log {
    std::vector<std::vector<std::string>> written;
    void write(const std::vector<std::string>& parts) override { written.push_back(parts); }
};

void write(const std::filesystem::path& path, std::string_view text, bool append) {
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc))
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The lines of a text as the watch reads them, cut at LF (the last, unfinished one included).
std::vector<std::string> linesOf(std::string_view bytes) {
    const auto text = sanitizeUtf8(bytes);
    std::vector<std::string> lines;
    for (const auto line : cutAtLf(text)) lines.emplace_back(line);
    return lines;
}

// A line as its copy would read: cleaned, then trimmed.
std::string written(const std::string& line) { return std::string(trimmed(Text::cleanText(line))); }

bool tells(const std::string& line) {
    if (line.find(reattach) != std::string::npos) return false;
    for (const auto phrase : phrases)
        if (line.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Steps separated by 0x1E; the first is the file before the agent starts. A later step's first byte
    // says what happens: append the rest, replace the file by a new one, or cut it and write the rest.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> steps;
    while (!input.empty() && steps.size() < 64) {
        const auto end = input.find('\x1e');
        steps.push_back(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    if (steps.empty()) return 0;

    fuzz::TempFolder folder;
    const auto path = folder.path() / "ControlCore.log";
    Lines log;
    ManualEventLoop loop;
    agent::Runtime runtime(loop);
    agent::ControlCoreWatch watch(log, runtime, path.string());

    std::string file(steps[0]);
    write(path, file, false);
    watch.prime();
    // Lines complete before the start are history; the unfinished one may still be completed, and the
    // lines that count start with it.
    const auto history = file.rfind('\n') == std::string::npos ? 0 : file.rfind('\n') + 1;
    std::set<std::string> seen;
    for (const auto& line : linesOf(file)) seen.insert(written(line));
    bool onlyGrew = true;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        if (steps[i].empty()) continue;
        const auto rest = steps[i].substr(1);
        switch (static_cast<unsigned char>(steps[i][0]) % 3) {
            case 0:
                write(path, rest, true);
                file += rest;
                break;
            case 1: {
                const auto next = folder.path() / "ControlCore.log.new";
                write(next, rest, false);
                std::filesystem::rename(next, path);
                file = std::string(rest);
                onlyGrew = false;
                break;
            }
            default:
                write(path, rest, false);
                file = std::string(rest);
                onlyGrew = false;
                break;
        }
        for (const auto& line : linesOf(file)) seen.insert(written(line));
        loop.advance(2 + (static_cast<unsigned char>(steps[i][0]) >> 2));
        watch.poll();
    }

    std::size_t copied = 0;
    for (const auto& parts : log.written) {
        FUZZ_CHECK(!parts.empty());
        if (parts[0] != "CC") {
            FUZZ_CHECK(parts[0] == "CC_GAP" || parts[0] == "CC_LOOP_START" || parts[0] == "CC_LOOP_END");
            continue;
        }
        FUZZ_CHECK(parts.size() == 2);
        FUZZ_CHECK(seen.count(parts[1]) == 1 && tells(parts[1]));
        ++copied;
    }
    if (onlyGrew) {
        std::size_t telling = 0;
        auto lines = linesOf(std::string_view(file).substr(history));
        lines.pop_back();
        for (const auto& line : lines) telling += tells(written(line));
        FUZZ_CHECK(copied <= telling);
    }
    return 0;
}
