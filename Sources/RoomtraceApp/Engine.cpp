#include "Engine.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unordered_set>

#include "Error.hpp"
#include "Platform/Platform.hpp"
#include "Replay.hpp"
#include "CS12Device.hpp"
#include "EventKinds.hpp"
#include "StoreFileGuard.hpp"
#include "SystemProbe.hpp"
#include "USBSpecsFile.hpp"

namespace roomtrace {

namespace {
// Store reads behind the panel fall back to nothing; the refresh goes on with fewer events.
template <typename Read>
auto orEmpty(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        return {};
    }
}

// The sources whose events the panel shows: the in-process recorder's are never read for it, so a store
// full of them costs a refresh nothing.
const std::vector<Source> shownSources = {Source::hubTrail, Source::controlCore, Source::roomTrace};

// Hands out the events of one read as shared events that all share the read's one reference count: a
// snapshot's copy of a day of events, and its release on the main thread, then touch a few counts in
// place of one per event.
void share(std::vector<Event> events, SharedEvents& out) {
    auto run = std::make_shared<const std::vector<Event>>(std::move(events));
    if (out.empty()) out.reserve(run->size());
    for (const Event& event : *run) out.push_back(std::shared_ptr<const Event>(run, &event));
}
}  // namespace

EngineConfig EngineConfig::standard(const AppLayout& layout, const PlatformServices& platform) {
    EngineConfig config;
    config.store = layout.store;
    config.watchLog = layout.watchLog;
    config.controlCoreLog = layout.controlCoreLog;
    config.usbSpecs = layout.usbSpecs;
    config.loggerBinary = layout.loggerBinary;
    config.ownerStudio = layout.ownerStudio;
    config.usb = platform.usbRegistry();
    config.processes = platform.processTable();
    return config;
}

const std::set<std::string>& Engine::routine() {
    static const std::set<std::string> kinds = [] {
        std::set<std::string> routine;
        for (const auto& info : eventKinds)
            if (info.routine) routine.emplace(info.name);
        return routine;
    }();
    return kinds;
}

Engine::Engine(EngineConfig config) : config_(std::move(config)) {
    try {
        if (auto made = StoreFileGuard::makeFolder(config_.store, true); !made) throw Failure(made.error());
        store_ = std::make_shared<EventStore>(config_.store);
        // A refresh that commits the log's thousandth page would otherwise copy the log into the store
        // before it returns.
        store_->checkpointInBackground();
        ingest_ = std::make_unique<Ingest>(store_, config_.watchLog, config_.controlCoreLog);
    } catch (const std::exception& error) {
        opened_ = Error(error.what());
        ingest_.reset();
        store_.reset();
        return;
    }
    // A memory that cannot be read or decoded is an empty one: the speeds are learned again.
    usbMemory_ =
        USBMemory::decodeOrEmpty(orEmpty([&] { return store_->meta(std::string(USBMemory::metaKey)); }));
}

Engine::~Engine() = default;

Snapshot Engine::tick(double now, bool replay) {
    return queue_.sync([&] { return compute(now, replay); });
}

void Engine::tickAsync(double now, bool replay, std::function<void(Snapshot)> done) {
    queue_.async([this, now, replay, done = std::move(done)] {
        Snapshot snapshot;
        try {
            snapshot = compute(now, replay);
        } catch (const std::exception& error) {
            // Whoever waits for the refresh still gets an answer, so the next one can run.
            snapshot.refreshed = Error(error.what());
        }
        done(std::move(snapshot));
    });
}

Snapshot Engine::compute(double now, bool replay) {
    Snapshot snapshot;
    if (!store_ || !ingest_) {
        snapshot.status.cards = {
            Card{"Store", Card::Level::bad, "Cannot open", opened_ ? "unknown" : opened_.error().message()}};
        snapshot.refreshed = opened_;
        return snapshot;
    }
    EventStore& store = *store_;
    try {
        ingest_->tick(now);
    } catch (const std::exception& error) {
        // The importer kept its place; the same lines come again at the next refresh.
        snapshot.refreshed = Error(error.what());
    }
    if (replay) {
        replayPicture(now, store, snapshot);
        return snapshot;
    }
    lookAtUSB(now, store);
    readCache(now, store);
    snapshot.status = Quaylamp::evaluate(liveFacts(now, store), cache_, usbFindings_);
    snapshot.timeline = Timeline::build(recent(now));
    snapshot.events = shared_;
    snapshot.usbAll = usbRows_.first;
    snapshot.usbMidi = usbRows_.second;
    return snapshot;
}

void Engine::replayPicture(double now, EventStore& store, Snapshot& snapshot) {
    // One read of the day gives both the cards' events (routine kinds and the recorder's left out) and
    // the agent's own events (all its kinds), which rebuild the live facts.
    auto shown = [](const Event& e) { return e.source != Source::recorder && !routine().count(e.kind); };
    std::vector<Event> watch = orEmpty([&] { return store.events(now - window, now); });
    std::vector<Event> kept, recentKept;
    kept.reserve(static_cast<std::size_t>(std::count_if(watch.begin(), watch.end(), shown)));
    std::copy_if(watch.begin(), watch.end(), std::back_inserter(kept), shown);
    std::erase_if(watch, [](const Event& e) { return e.source != Source::hubTrail; });
    Quaylamp::Live live;
    live.now = now;
    live.loggerRunning = true;
    live.logicStarted = Replay::logicStarted(now, watch);
    live.cs12OnUSB = Replay::cs12OnUSB(now, watch);
    if (!watch.empty()) live.lastRecorderEvent = watch.back().time;
    live.recorderFix = recorderFixOwner;
    live.expectsCS12 = true;
    watch = {};

    static const std::vector<USBFinding> none;  // no USB look in a replay
    snapshot.status = Quaylamp::evaluate(live, kept, none);
    for (const Event& event : kept)
        if (now - event.time <= timelineWindow) recentKept.push_back(event);
    snapshot.timeline = Timeline::build(recentKept);
    share(std::move(kept), snapshot.events);
}

void Engine::cache(std::vector<Event> events) {
    std::erase_if(events, [](const Event& e) { return e.source == Source::recorder; });
    cache_.insert(cache_.end(), events.begin(), events.end());
    recent_.insert(recent_.end(), events.begin(), events.end());
    share(std::move(events), shared_);
}

const std::vector<Event>& Engine::recent(double now) {
    // The cache is in time order, so the timeline's events are an end of it. A later `now` only moves
    // that end's start forward; an earlier one (a clock set back) cuts it again from the whole cache.
    auto inWindow = [now](const Event& event) { return now - event.time <= timelineWindow; };
    if ((recentAt_ && now < *recentAt_) || recent_.size() > cache_.size()) {
        auto first =
            std::partition_point(cache_.begin(), cache_.end(), [&](const Event& e) { return !inWindow(e); });
        recent_.assign(first, cache_.end());
    } else {
        auto first = std::partition_point(recent_.begin(), recent_.end(),
                                          [&](const Event& e) { return !inWindow(e); });
        recent_.erase(recent_.begin(), first);
    }
    recentAt_ = now;
    return recent_;
}

void Engine::readCache(double now, EventStore& store) {
    const double from = now - window;
    // A clock set back since the last full read would otherwise keep the cache on incremental reads from
    // a time still ahead of the clock, hiding every new event until the clock caught up again.
    const bool fresh = cacheFullAt_ && !(now - *cacheFullAt_ > fullReadEvery) && !(now < *cacheFullAt_);
    if (cache_.empty() || !fresh) {
        cache_.clear();
        shared_.clear();
        recent_.clear();
        recentAt_.reset();
        cache(orEmpty([&] { return store.events(from, now, routine(), shownSources); }));
        cacheFullAt_ = now;
        return;
    }
    const double last = cache_.back().time;
    // The newest millisecond is read again; what of it is cached already is skipped.
    std::unordered_set<Event, EventHash> seen;
    for (auto it = cache_.rbegin(); it != cache_.rend() && it->time == last; ++it) seen.insert(*it);
    auto read = orEmpty([&] { return store.events(last, now, routine(), shownSources); });
    std::erase_if(read, [&](const Event& event) { return seen.count(event) > 0; });
    cache(std::move(read));
    std::size_t gone = 0;
    while (gone < cache_.size() && cache_[gone].time < from) ++gone;
    cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(gone));
    shared_.erase(shared_.begin(), shared_.begin() + static_cast<std::ptrdiff_t>(gone));
}

Quaylamp::Live Engine::liveFacts(double now, EventStore& store) {
    Quaylamp::Live live;
    live.now = now;
    auto processes = SystemProbe::processes(*config_.processes);
    live.loggerRunning = SystemProbe::running(config_.loggerBinary, processes);
    live.logicStarted = SystemProbe::logicStarted(processes);
    for (const auto& name : SystemProbe::usbDeviceNames(*config_.usb))
        if (CS12Device::isUsbName(name)) live.cs12OnUSB = true;
    live.lastRecorderEvent = orEmpty([&] { return store.latest(Source::hubTrail); });
    live.recorderFix = config_.ownerStudio ? recorderFixOwner : recorderFixApp;
    live.expectsCS12 = config_.ownerStudio;
    return live;
}

void Engine::lookAtUSB(double now, EventStore& store) {
    // A clock set back counts as due, or the map would stand still until the clock caught up again.
    if (usbLookedAt_) {
        const bool clockBack = now < *usbLookedAt_;
        if (!clockBack && !(now - *usbLookedAt_ >= usbLookEvery)) return;  // too soon, or incomparable times
    }
    usbLookedAt_ = now;
    USBMap map = SystemProbe::usbMap(*config_.usb);
    USBSpecs specs = USBSpecsFile::load(config_.usbSpecs);
    auto findings = USBSpeedCheck::findings(map, usbMemory_, now, specs);
    usbRows_ = {USBMapRow::build(map, usbMemory_, specs, findings, now, false),
                USBMapRow::build(map, usbMemory_, specs, findings, now, true)};
    auto changes = USBSpeedCheck::changes(usbMap_, map, usbFindings_, findings, now);
    if (!changes.empty()) {
        try {
            store.insert(changes);
        } catch (const std::exception&) {
            // Dropped: the next look compares with this one, so these changes are not offered again.
        }
    }
    usbMemory_.learn(map, now);
    if (!usbMap_ || !changes.empty() || !(*usbMap_ == map)) {
        try {
            store.setMeta(std::string(USBMemory::metaKey), usbMemory_.encode());
        } catch (const std::exception&) {
            // Dropped: the memory is written again at the next change.
        }
    }
    usbMap_ = std::move(map);
    usbFindings_ = std::move(findings);
}

}  // namespace roomtrace
