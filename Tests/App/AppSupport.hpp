#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine.hpp"
#include "Event.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeProcesses.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

// The events of a snapshot as plain values.
inline std::vector<Event> flat(const SharedEvents& events) {
    std::vector<Event> out;
    for (const auto& event : events) out.push_back(*event);
    return out;
}

// A USB device of the fake tree.
inline UsbDeviceEntry usbDevice(std::uint64_t id, const std::string& name, int vendor, int product,
                                std::uint32_t location, int speed, int bcdUsb = 0x0200) {
    UsbDeviceEntry e;
    e.id = id;
    e.registryName = name;
    e.productName = name;
    e.vendorName = "Maker";
    e.vendorId = vendor;
    e.productId = product;
    e.locationId = location;
    e.bcdUsb = bcdUsb;
    e.bcdDevice = 0x0100;
    e.speed = speed;
    e.deviceClass = 0;
    e.interfaces = {UsbInterface{1, 3}};  // MIDI streaming
    return e;
}

// One line of the agent's log at a time, in the test's zone.
inline std::string agentLine(double time, const std::string& keyword,
                             const std::vector<std::string>& fields = {}) {
    std::string line = LogTime().format(time) + "\t" + keyword;
    for (const auto& field : fields) line += "\t" + field;
    return line + "\n";
}

// ControlCore's line for a time of day.
inline std::string controlCoreLine(double time, const std::string& message) {
    return "[" + LogTime().format(time).substr(11, 8) + "] " + message + "\n";
}

// The engine's files inside a test folder.
struct EngineFiles {
    std::filesystem::path store, watch, controlCore, specs;
    std::string logger = "/opt/Stagewarden.app/Contents/MacOS/stagewarden-recorder";

    explicit EngineFiles(const TempDir& dir)
        : store(dir / "support/Roomtrace/events.sqlite"),
          watch(dir / "logs/hubtrail.log"),
          controlCore(dir / "logs/ControlCore.log"),
          specs(dir / "support/Roomtrace/usb-specs.json") {
        std::filesystem::create_directories(dir / "logs");
    }

    EngineConfig setup(std::shared_ptr<UsbRegistry> usb, std::shared_ptr<ProcessTable> processes,
                       bool owner = false) const {
        EngineConfig s;
        s.store = store.string();
        s.watchLog = watch.string();
        s.controlCoreLog = controlCore.string();
        s.usbSpecs = specs.string();
        s.loggerBinary = logger;
        s.ownerStudio = owner;
        s.usb = std::move(usb);
        s.processes = std::move(processes);
        return s;
    }
};

// Counts the emissions of one signal.
class SignalCount {
  public:
    template <typename Object, typename Signal>
    SignalCount(Object* object, Signal signal) {
        QObject::connect(object, signal, &context_, [this] { ++count_; });
    }
    int count() const { return count_; }

  private:
    QObject context_;
    int count_ = 0;
};

// An engine over fresh logs and a fresh store in the test's own folder, with stand-in USB and processes.
struct EngineFixture : ::testing::Test {
    TempDir dir;
    EngineFiles files{dir};
    std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
    std::shared_ptr<FakeProcesses> procs = std::make_shared<FakeProcesses>();
    double now = *LogTime().parse("2026-12-16 12:00:00");

    std::unique_ptr<Engine> engine() { return std::make_unique<Engine>(files.setup(usb, procs)); }
    void agent(double time, const std::string& keyword, const std::vector<std::string>& fields = {}) {
        appendFile(files.watch, agentLine(time, keyword, fields));
    }
};

// How many rows of one source and kind a store holds, read through a read-only connection of its own;
// 0 while there is no store (yet) or it cannot be read.
inline int storedRows(const std::filesystem::path& store, const std::string& source, const std::string& kind) {
    std::error_code ec;
    if (!std::filesystem::exists(store, ec)) return 0;
    sqlite3* db = nullptr;
    int count = 0;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events WHERE source = ? AND kind = ?", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, source.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

}  // namespace roomtrace::test
