// The agent's reading of Claude sessions files (~/.claude/sessions/*.json, written by another program)
// and the attribution of port changes to the sessions it names: reading is deterministic, and every
// MIDI_WHO line has its four fields and one of the four classes.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "PortCause.hpp"
#include "watchers/PortChanges.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Up to eight session files, separated by 0x1E; port names after the last 0x1D.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view ports;
    if (const auto cut = input.rfind('\x1d'); cut != std::string_view::npos) {
        ports = input.substr(cut + 1);
        input = input.substr(0, cut);
    }
    fuzz::TempFolder home;
    const auto folder = home.path() / ".claude/sessions";
    std::filesystem::create_directories(folder);
    for (int file = 0; file < 8 && !input.empty(); ++file) {
        const auto end = input.find('\x1e');
        const auto content = input.substr(0, end);
        std::ofstream(folder / ("session-" + std::to_string(file) + ".json"), std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }

    const auto names = agent::PortChanges::claudeSessionNames(home.path().string());
    FUZZ_CHECK(names == agent::PortChanges::claudeSessionNames(home.path().string()));

    PortCause::Context context;
    context.now = 1'765'800'000;
    std::int64_t age = 1;
    for (const auto& [pid, name] : names)
        context.sessions.push_back({name, age++, " " + name, {name + "[" + std::to_string(pid) + "] 1s"}});
    std::vector<PortCause::Change> changes;
    while (!ports.empty() && changes.size() < 16) {
        const auto end = ports.find('\n');
        changes.push_back({std::string(ports.substr(0, end)), "program"});
        ports = end == std::string_view::npos ? std::string_view() : ports.substr(end + 1);
    }
    PortCause::Memory memory;
    for (const auto& line : PortCause::attribute(changes, context, memory)) {
        FUZZ_CHECK(line.fields().size() == 4);
        FUZZ_CHECK(line.cls == PortCause::claudeClass || line.cls == PortCause::youClass ||
                   line.cls == PortCause::hardwareClass || line.cls == PortCause::unknownClass);
    }
    return 0;
}
