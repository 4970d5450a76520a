#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Event.hpp"
#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Layout.hpp"
#include "Platform/Platform.hpp"
#include "Platform/ProcessTable.hpp"
#include "Platform/UsbRegistry.hpp"
#include "Result.hpp"
#include "Quaylamp.hpp"
#include "Timeline.hpp"
#include "USBMap.hpp"
#include "USBMapRow.hpp"
#include "USBSpeedCheck.hpp"
#include "SerialQueue.hpp"

namespace roomtrace {

// Events shared by the engine's cache and the snapshots it hands out, so that a refresh does not copy a
// day of events. The events themselves never change.
using SharedEvents = std::vector<std::shared_ptr<const Event>>;

// The result of one refresh: everything the panel and the USB map window show.
struct Snapshot {
    Quaylamp status;
    // The last three hours.
    std::vector<TimelineItem> timeline;
    // The day of events the cards were built from, without the in-process recorder's, in time order.
    SharedEvents events;
    // Whether the import and the store's reads went through; the error is for the panel's message line.
    Result<void> refreshed;
    std::vector<USBMapRow> usbAll;
    std::vector<USBMapRow> usbMidi;
};

// Where the engine finds its files and the system it looks at.
struct EngineConfig {
    std::string store;
    std::string watchLog;
    std::string controlCoreLog;
    std::string usbSpecs;
    std::string loggerBinary;
    bool ownerStudio = false;
    std::shared_ptr<UsbRegistry> usb;
    std::shared_ptr<ProcessTable> processes;

    // This user's files and this system's (or the simulated studio's) USB and process table.
    static EngineConfig standard(const AppLayout& layout, const PlatformServices& platform);
};

// Turns the store into what the application shows. Owns the application's store connection, the importer
// of the two logs, a cache of the last day of events and the USB state. Every refresh runs on the
// engine's own worker thread, one at a time.
class Engine {
  public:
    // Kinds the panel never reads; the store leaves them out when reading.
    static const std::set<std::string>& routine();

    static constexpr double window = 86'400;
    static constexpr double timelineWindow = 10'800;
    static constexpr double fullReadEvery = 600;
    static constexpr double usbLookEvery = 10;

    static constexpr const char* recorderFixOwner = "Run hubtrail/install.sh with Logic closed.";
    static constexpr const char* recorderFixApp = "Click the Stagewarden icon and choose Start Watching.";

    // Creates the store's folder, opens the store and the importer and loads the remembered speeds. Never
    // throws: a failure is kept and shown by every refresh.
    explicit Engine(EngineConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One complete refresh on the engine's thread; the caller waits for it. `replay` rebuilds the moment
    // `now` from the store alone.
    Snapshot tick(double now, bool replay);
    // The same without waiting: `done` gets the snapshot on the engine's thread.
    void tickAsync(double now, bool replay, std::function<void(Snapshot)> done);

    // The store connection, shared with the in-process recorder; absent when it could not be opened, and
    // then `opened` says why.
    const std::shared_ptr<EventStore>& store() const { return store_; }
    const Result<void>& opened() const { return opened_; }

  private:
    Snapshot compute(double now, bool replay);
    void lookAtUSB(double now, EventStore& store);
    void readCache(double now, EventStore& store);
    // Appends events read from the store, in time order, leaving out the recorder's.
    void cache(std::vector<Event> events);
    const std::vector<Event>& recent(double now);
    Quaylamp::Live liveFacts(double now, EventStore& store);
    void replayPicture(double now, EventStore& store, Snapshot& snapshot);

    EngineConfig config_;
    std::shared_ptr<EventStore> store_;
    std::unique_ptr<Ingest> ingest_;
    Result<void> opened_;
    // The day's events without the routine kinds and without the recorder's (which nothing here reads),
    // in time order; `shared_` holds the same events for the snapshots.
    std::vector<Event> cache_;
    SharedEvents shared_;
    // The end of `cache_` that the timeline shows, kept as the cache grows; `recentAt_` is the time it
    // was cut for.
    std::vector<Event> recent_;
    std::optional<double> recentAt_;
    // When the cache was last read whole; none before the first read.
    std::optional<double> cacheFullAt_;
    std::optional<USBMap> usbMap_;
    std::vector<USBFinding> usbFindings_;
    USBMemory usbMemory_;
    std::optional<double> usbLookedAt_;
    std::pair<std::vector<USBMapRow>, std::vector<USBMapRow>> usbRows_;
    // Declared last so that it ends, finishing the refresh under way, before the state above goes.
    SerialQueue queue_{"roomtrace.engine"};
};

}  // namespace roomtrace
