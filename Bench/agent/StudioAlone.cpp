// The reference "the studio alone" of bench-agent: the simulated studio that ROOMTRACE_SIM names, in a
// Qt Core event loop with nothing but one MIDI client whose input port hears every source and counts
// the bytes. What the simulated studio itself costs a program that listens to it, the agent's watchers
// left out. Runs until it is ended.

#include <QCoreApplication>
#include <atomic>
#include <cstdint>
#include <vector>

#include "Platform/Platform.hpp"
#include "Platform/qt/QtEventLoop.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    roomtrace::QtEventLoop loop;
    auto midi = roomtrace::PlatformServices::fromEnvironment(&loop).midiSystem();
    if (midi->createClient("reference", {}) != 0) return 1;
    static std::atomic<std::size_t> bytes{0};
    auto port =
        midi->createInputPort("listen", [](const std::vector<roomtrace::MidiPacket>& packets, std::uint64_t) {
            for (const auto& packet : packets) bytes += packet.bytes.size();
        });
    if (!port.ok()) return 1;
    for (auto source : midi->sources()) midi->connectSource(port.ref, source, source);
    return app.exec();
}
