/*
 * Watches a PipeWire server on a thread of its own and keeps a snapshot of its audio devices that
 * any thread can read. Server events update the node and graph facts on the PipeWire thread;
 * publish() turns these into a new snapshot, compares it with the last one and posts the
 * differences to the watcher's event loop. Profiler data takes a second path, as merged overload
 * reports for each overload watcher. Nothing is published until two sync rounds have completed
 * after a connect. One timer reconnects after a loss or failure, and another notices a server that
 * stops answering.
 */
#include "Platform/linux/LinuxAudioSystem.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/linux/PipeWireAudioModel.hpp"
#include "Platform/linux/ThreadPost.hpp"

namespace roomtrace {

namespace {

// How long the constructor waits for the server's first full answer.
constexpr auto firstAnswer = std::chrono::seconds(3);
// How often a lost or missing server is tried again.
constexpr long retrySeconds = 2;

// What the overload source says when the server cannot be watched, and when it can again.
std::string notReachable(int error) {
    return std::string("PipeWire not reachable (") + std::strerror(error) +
           "); watching again once it answers";
}
constexpr const char* wentAway = "PipeWire went away; watching again once it answers";
constexpr const char* notAnswering = "PipeWire not answering; watching again once it answers";
constexpr const char* answersAgain = "PipeWire answers again; watching";

// The client side of the protocol and of the two extensions the watch binds, and nothing of the default
// client configuration: no client nodes, devices, adapters or session manager.
constexpr const char* clientModules[] = {"libpipewire-module-protocol-native", PW_EXTENSION_MODULE_METADATA,
                                         PW_EXTENSION_MODULE_PROFILER};

// pw_init works for the whole process, so several systems, even on different threads, share one
// call.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Copies the value, because the dictionary belongs to PipeWire and need not outlast the callback.
std::optional<std::string> lookup(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// A null on either side counts as unequal, so optional strings can be passed without a check.
bool equals(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

}  // namespace

// Two locks divide this state. The thread loop's lock covers the connection, and callbacks run
// with it held; `mutex` covers what other threads read. Code that needs both takes the loop's lock
// first, and keeping to that order avoids a deadlock.
struct LinuxAudioSystem::Impl {
    // Callbacks hold a raw pointer to the node, so it lives behind a unique_ptr: the vector may
    // grow or shrink without moving it.
    struct Node {
        Impl* owner = nullptr;
        std::uint32_t global = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        pwaudio::NodeFacts facts;
        bool appearedWhileWatched = false;  // its xrun count started at 0 under our eyes
        // The last counter value seen, absent until the profiler has first reported one for this
        // node.
        std::optional<std::uint32_t> xruns;
    };
    // A bound metadata or profiler object. Its address is the callback's data, and onProperty
    // compares it with `defaults` to tell the two metadata objects apart.
    struct Bound {
        Impl* owner = nullptr;
        std::uint32_t global = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };

    Impl(EventLoop* eventLoop, std::string socket, double stall)
        : eventLoop(eventLoop), remote(std::move(socket)), stallSeconds(stall) {}

    EventLoop* eventLoop;
    std::string remote;
    double stallSeconds;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;
    spa_source* pingTimer = nullptr;
    // Touched on the PipeWire thread, or elsewhere only while holding the loop's lock.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::vector<std::unique_ptr<Node>> nodes;
    std::unique_ptr<Bound> defaults, settings, profiler;
    pwaudio::GraphFacts graph;  // defaults and rates; the nodes live in `nodes`
    // The sequence number of the sync round that is being waited for, or -1 when the first answer
    // is complete.
    int pendingSync = -1;
    bool firstRound = true;
    bool ready = false;  // the server's first full answer after a connect has arrived
    bool lost = false;
    int pingSync = -1;     // the open question that shows the server still answers
    bool stalled = false;  // that question stayed open for a whole ping interval
    std::map<std::uint32_t, pwaudio::GraphNode> graphNodes;  // every node, for the overload reports

    // What the interface reads, from any thread.
    mutable std::mutex mutex;
    pwaudio::Snapshot published;
    std::shared_ptr<const ChangeHandler> handler;
    std::unique_ptr<ThreadPost> post;
    OverloadSourceState overloadState{false, notReachable(ECONNREFUSED)};
    // Each watch of the overloads (one per recorder that shares this connection).
    struct OverloadWatcher {
        explicit OverloadWatcher(EventLoop* loop) : post(loop) {}
        OverloadSource::Handlers handlers;
        ThreadPost post;
        std::vector<OverloadReport> pending;
        bool posted = false;  // a delivery of `pending` is on its way
    };
    std::vector<std::unique_ptr<OverloadWatcher>> overloadWatchers;

    // A listener stores a pointer to its table and not a copy, so the tables need static storage
    // to outlast the connections.
    static const pw_core_events coreEvents;
    static const pw_registry_events registryEvents;
    static const pw_node_events nodeEvents;
    static const pw_metadata_events metadataEvents;
    static const pw_profiler_events profilerEvents;

    // Fires once, because the interval is zero, and counts from now. Arming again replaces an
    // earlier time.
    void arm(long seconds, long nanoseconds) {
        timespec value{seconds, nanoseconds}, interval{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
    }

    // Runs on the PipeWire thread, or under the loop's lock as in the constructor. It only starts
    // the exchange; onDone finishes it.
    void connect() {
        pw_properties* props =
            remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
        // The call takes over `props`, also when it fails, so they are not freed here.
        core = pw_context_connect(context, props, 0);
        if (!core) {
            setWatching(false, notReachable(errno));
            arm(retrySeconds, 0);
            return;
        }
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        ready = false;
        firstRound = true;
        // The server handles requests in order, so the done event with this number arrives after
        // the existing globals have been announced.
        pendingSync = pw_core_sync(core, PW_ID_CORE, 0);
    }

    // The hook goes first: it is linked into the proxy's listener list and must not be left there
    // when the proxy and then the Bound are freed.
    static void drop(std::unique_ptr<Bound>& bound) {
        if (!bound) return;
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
        bound.reset();
    }

    // Leaves the emptied record in place; the caller must erase it from `nodes` straight after.
    void dropNode(std::unique_ptr<Node>& node) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }

    // Takes down the proxies before the core that carries them, and then clears everything learned
    // from this server. A ping number left over would make the next connection look stalled, and
    // old ids could match other objects on a new server. Does nothing without a connection, so the
    // destructor can call it in any state.
    void disconnect() {
        if (!core) return;
        for (auto& node : nodes) dropNode(node);
        nodes.clear();
        drop(defaults);
        drop(settings);
        drop(profiler);
        spa_hook_remove(&registryListener);
        // A registry is a proxy underneath, and it is destroyed as one.
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
        graph = {};
        graphNodes.clear();
        ready = false;
        lost = false;
        pingSync = -1;
        stalled = false;
    }

    // Overload reports, from the PipeWire thread to each watching thread: reports that come while a
    // delivery is on its way join it, so a flood of overloads never queues more than one delivery.
    void setWatching(bool watching, std::string description) {
        std::lock_guard lock(mutex);
        // Only a change of `watching` is delivered. A new reason while already not watching just
        // replaces the stored text, so a server that stays away and is retried every 2 seconds
        // does not send a message each time.
        if (overloadState.watching == watching) {
            if (!watching) overloadState.description = std::move(description);
            return;
        }
        overloadState = {watching, std::move(description)};
        // Each delivery carries its own copy of the state, so a watcher sees a quick loss and
        // return as two messages.
        for (const auto& watcher : overloadWatchers)
            watcher->post.post([to = watcher.get(), state = overloadState] {
                if (to->handlers.state) to->handlers.state(state);
            });
    }

    // Reports with the same cause, device and program become one with the counts added: 2 and then
    // 3 give a single report of 5. The sum is formed in a wider type and capped, so a long backlog
    // cannot overflow the int.
    static void add(std::vector<OverloadReport>& into, const OverloadReport& report) {
        auto same = std::find_if(into.begin(), into.end(), [&](const OverloadReport& r) {
            return r.cause == report.cause && r.device == report.device && r.program == report.program;
        });
        if (same == into.end())
            into.push_back(report);
        else
            same->count = static_cast<int>(
                std::min<long long>(static_cast<long long>(same->count) + report.count, INT32_MAX));
    }

    void queueReports(const std::vector<OverloadReport>& reports) {
        if (reports.empty()) return;
        std::lock_guard lock(mutex);
        for (const auto& watcher : overloadWatchers) {
            for (const auto& report : reports) add(watcher->pending, report);
            if (watcher->posted) continue;
            watcher->posted = true;
            // The watcher lives as long as this object, and its post drops what is queued when it goes.
            watcher->post.post([this, to = watcher.get()] {
                std::vector<OverloadReport> batch;
                {
                    std::lock_guard lock(mutex);
                    batch.swap(to->pending);
                    // Reset under the same lock as the swap. A report that comes later finds
                    // `posted` false and posts a new delivery, so none is left lying in `pending`.
                    to->posted = false;
                }
                // Called after the lock is released, because the handler may ask for devices(),
                // which takes the same mutex, and that mutex is not recursive.
                if (to->handlers.reports && !batch.empty()) to->handlers.reports(batch);
            });
        }
    }

    // Builds the snapshot without the mutex, since the facts belong to the PipeWire side, and
    // takes it only to compare and replace. Readers therefore see either the old or the new
    // snapshot as a whole.
    void publish(std::vector<AudioChange> overloads = {}) {
        pwaudio::GraphFacts facts = graph;
        for (const auto& node : nodes) facts.nodes.push_back(node->facts);
        pwaudio::Snapshot next = pwaudio::snapshotOf(facts);
        std::shared_ptr<const ChangeHandler> to;
        std::vector<AudioChange> changes;
        {
            std::lock_guard lock(mutex);
            changes = pwaudio::changesBetween(published, next);
            published = std::move(next);
            // An overload of a device that is not in the new snapshot is dropped, since the
            // handler could not look that device up.
            for (const auto& overload : overloads)
                if (std::any_of(published.devices.begin(), published.devices.end(),
                                [&](const AudioDeviceInfo& d) { return d.id == overload.device; }))
                    changes.push_back(overload);
            // The snapshot has been replaced by now even when nobody watches, so changes from
            // before the handler was set are not delivered later.
            if (changes.empty() || !handler || !post) return;
            to = handler;
            // Sharing ownership keeps this handler alive until the delivery has run, even if
            // watch() replaces it meanwhile.
            post->post([to, changes] {
                for (const auto& change : changes) (*to)(change);
            });
        }
    }

    // Before the first full answer the graph is only partly known, and publishing it would report
    // devices and defaults piece by piece.
    void publishIfReady() {
        if (ready) publish();
    }

    Node* nodeByGlobal(std::uint32_t global) {
        for (auto& node : nodes)
            if (node->global == global) return node.get();
        return nullptr;
    }

    // PipeWire thread callbacks.

    static void onTimer(void* data, std::uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (self->lost) {
            self->disconnect();
            // Publishes the emptied graph, so that readers do not keep seeing the devices of the
            // server that went away.
            self->publish();
        }
        if (!self->core) self->connect();
    }

    // Asks the server a question each interval; one left open for a whole interval means the server is
    // stopped or hung, which no error would ever say.
    static void onPing(void* data, std::uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (!self->core || !self->ready) return;
        // With an interval of 5 seconds, a question asked at second 5 and still open at second 10
        // marks the server as stalled. `stalled` limits this to one message, and no further
        // question is sent while one is open.
        if (self->pingSync >= 0) {
            if (!self->stalled) {
                self->stalled = true;
                self->setWatching(false, notAnswering);
            }
            return;
        }
        self->pingSync = pw_core_sync(self->core, PW_ID_CORE, 0);
    }

    static void onDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        // A late answer to the ping ends the stall, and the next tick asks again.
        if (id == PW_ID_CORE && seq == self->pingSync) {
            self->pingSync = -1;
            if (self->stalled) {
                self->stalled = false;
                self->setWatching(true, answersAgain);
            }
            return;
        }
        // Skips the answers to any other sync number, so only the round being waited for moves the
        // start forward.
        if (id != PW_ID_CORE || seq != self->pendingSync) return;
        if (self->firstRound) {
            // The globals are known and bound; one more round brings their first info and values.
            self->firstRound = false;
            self->pendingSync = pw_core_sync(self->core, PW_ID_CORE, 0);
            return;
        }
        self->pendingSync = -1;
        // Must be set before the callbacks' publishing can take effect; from here on each change
        // of the graph is passed on.
        self->ready = true;
        self->stalled = false;
        self->setWatching(true, answersAgain);
        self->publish();
        // Wakes the constructor if it is still waiting for this answer.
        pw_thread_loop_signal(self->loop, false);
    }

    static void onError(void* data, std::uint32_t id, int, int result, const char*) {
        auto* self = static_cast<Impl*>(data);
        // Other errors concern a single object or request and leave the connection standing.
        if (id != PW_ID_CORE || result != -EPIPE) return;
        // The server is gone. The connection is taken down from the timer, outside this callback.
        self->lost = true;
        self->setWatching(false, wentAway);
        // One nanosecond and not zero, because a zero time would disarm the timer. It fires as
        // soon as the loop looks at its sources again.
        self->arm(0, 1);
        pw_thread_loop_signal(self->loop, false);
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (equals(type, PW_TYPE_INTERFACE_Node)) {
            // Each node is recorded here, also the streams of programs, because overload reports
            // can concern them. The media class check below limits only `nodes`.
            self->graphNodes[id] = {lookup(props, PW_KEY_NODE_NAME).value_or(""),
                                    lookup(props, PW_KEY_NODE_DESCRIPTION), lookup(props, PW_KEY_APP_NAME),
                                    self->ready, std::nullopt};
            auto mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
            if (!mediaClass || !pwaudio::isAudioDevice(*mediaClass)) return;
            auto node = std::make_unique<Node>();
            node->owner = self;
            node->global = id;
            node->facts.id = id;
            // PipeWire hands out global ids again after an object is gone, but not serials, so the
            // serial makes the steadier device id. A serial that is missing, zero, unreadable as a
            // number or too large for 32 bits leaves the global id in place.
            if (auto serial = lookup(props, PW_KEY_OBJECT_SERIAL)) {
                unsigned long long number = std::strtoull(serial->c_str(), nullptr, 10);
                if (number > 0 && number <= UINT32_MAX) node->facts.id = static_cast<AudioDeviceId>(number);
            }
            node->facts.name = lookup(props, PW_KEY_NODE_NAME).value_or("");
            node->facts.description = lookup(props, PW_KEY_NODE_DESCRIPTION);
            // False for nodes found during the first rounds, whose xrun count may have been
            // running for a long time.
            node->appearedWhileWatched = self->ready;
            node->proxy =
                static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_NODE, 0));
            if (!node->proxy) return;
            pw_proxy_add_object_listener(node->proxy, &node->listener, &nodeEvents, node.get());
            self->nodes.push_back(std::move(node));
            self->publishIfReady();
        } else if (equals(type, PW_TYPE_INTERFACE_Metadata)) {
            auto name = lookup(props, PW_KEY_METADATA_NAME);
            // A metadata object with another name, or with none, matches neither and gets no slot.
            std::unique_ptr<Bound>* slot = name == "default"    ? &self->defaults
                                           : name == "settings" ? &self->settings
                                                                : nullptr;
            // The first object of a name keeps the slot until it is removed.
            if (!slot || *slot) return;
            self->bind(*slot, id, type, PW_VERSION_METADATA, &metadataEvents);
        } else if (equals(type, PW_TYPE_INTERFACE_Profiler)) {
            if (self->profiler) return;
            self->bind(self->profiler, id, type, PW_VERSION_PROFILER, &profilerEvents);
        }
    }

    // The slot is filled only when the bind worked, so after a failure it stays free for a later
    // object.
    void bind(std::unique_ptr<Bound>& slot, std::uint32_t id, const char* type, std::uint32_t version,
              const void* events) {
        auto bound = std::make_unique<Bound>();
        bound->owner = this;
        bound->global = id;
        bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
        if (!bound->proxy) return;
        pw_proxy_add_object_listener(bound->proxy, &bound->listener, events, bound.get());
        slot = std::move(bound);
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        // Done for any id: erasing one that is not a node has no effect.
        self->graphNodes.erase(id);
        auto node = std::find_if(self->nodes.begin(), self->nodes.end(),
                                 [&](const std::unique_ptr<Node>& n) { return n->global == id; });
        if (node != self->nodes.end()) {
            self->dropNode(*node);
            self->nodes.erase(node);
        } else if (self->defaults && self->defaults->global == id) {
            // The values go with the object that supplied them, or the snapshot would keep naming
            // defaults that nobody sets any more.
            drop(self->defaults);
            self->graph.defaultSink.reset();
            self->graph.defaultSource.reset();
        } else if (self->settings && self->settings->global == id) {
            drop(self->settings);
            self->graph.clockRate.reset();
            self->graph.forceRate.reset();
        } else if (self->profiler && self->profiler->global == id) {
            // No part of the snapshot is reset with the profiler, so there is nothing to publish.
            drop(self->profiler);
            return;
        } else {
            return;
        }
        self->publishIfReady();
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        // The state is filled in with each info event, while the properties count only when the
        // mask says so. A missing description keeps the one known from the registry.
        node->facts.running = info->state == PW_NODE_STATE_RUNNING;
        node->facts.failed = info->state == PW_NODE_STATE_ERROR;
        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
            if (auto description = lookup(info->props, PW_KEY_NODE_DESCRIPTION))
                node->facts.description = description;
        }
        node->owner->publishIfReady();
    }

    static int onProperty(void* data, std::uint32_t subject, const char* key, const char*,
                          const char* value) {
        auto* bound = static_cast<Bound*>(data);
        Impl* self = bound->owner;
        // Entries for other subjects belong to single objects and not to the whole graph.
        if (subject != PW_ID_CORE) return 0;
        pwaudio::GraphFacts& graph = self->graph;
        if (bound == self->defaults.get()) {
            // A null key means that all properties of the subject are cleared, so both values are
            // updated in that case.
            if (!key || equals(key, "default.audio.sink"))
                graph.defaultSink = pwaudio::defaultNodeName(value);
            if (!key || equals(key, "default.audio.source"))
                graph.defaultSource = pwaudio::defaultNodeName(value);
        } else {
            if (!key || equals(key, "clock.rate")) graph.clockRate = pwaudio::settingRate(value);
            if (!key || equals(key, "clock.force-rate")) graph.forceRate = pwaudio::settingRate(value);
        }
        self->publishIfReady();
        return 0;
    }

    // Updates the rates first, then counts overloads per driver, and hands them on twice: as
    // reports for the overload watchers and as changes for the device watcher. Several cycles in
    // one event add up for each device.
    static void onProfile(void* data, const spa_pod* pod) {
        Impl* self = static_cast<Bound*>(data)->owner;
        std::map<AudioDeviceId, int> overloads;
        for (const auto& cycle : pwaudio::cyclesOf(pod)) {
            if (cycle.rate) {
                if (Node* driver = self->nodeByGlobal(cycle.driver)) driver->facts.rate = cycle.rate;
                // Followers run in their driver's cycle and therefore at its rate.
                for (std::uint32_t follower : cycle.followers)
                    if (Node* node = self->nodeByGlobal(follower)) node->facts.rate = cycle.rate;
            }
            Node* driver = self->nodeByGlobal(cycle.driver);
            // Drivers that are no audio devices are not in `nodes`, so they add nothing to the
            // per-device counts.
            if (!driver) continue;
            int count = cycle.late ? 1 : 0;
            if (cycle.xruns) {
                // The counter is cumulative, so only its growth counts. A node found at the start
                // with 7 begins at 7 and adds nothing; a later 9 adds 2. A node that appeared
                // while watched begins at 0, so a first value of 3 adds 3. A counter that falls
                // back adds nothing and becomes the new starting point.
                std::uint32_t before =
                    driver->xruns.value_or(driver->appearedWhileWatched ? 0 : *cycle.xruns);
                if (*cycle.xruns > before) count += static_cast<int>(*cycle.xruns - before);
                driver->xruns = cycle.xruns;
            }
            if (count > 0) overloads[driver->facts.id] += count;
        }
        // Before the first full answer the counts only set each driver's starting point.
        auto reports = pwaudio::overloadsOf(pwaudio::cyclesOf(pod), self->graphNodes);
        if (!self->ready) return;
        self->queueReports(reports);
        std::vector<AudioChange> changes;
        for (auto [device, count] : overloads)
            changes.push_back({device, AudioProperty::processorOverload, count});
        // Called even without overloads, because the loop may have changed a rate.
        self->publish(std::move(changes));
    }

    static pw_core_events makeCoreEvents() {
        pw_core_events events{};
        // The version tells PipeWire how far the table reaches; entries left null are skipped.
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = onDone;
        events.error = onError;
        return events;
    }
    static pw_registry_events makeRegistryEvents() {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }
    static pw_node_events makeNodeEvents() {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = onNodeInfo;
        return events;
    }
    static pw_metadata_events makeMetadataEvents() {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = onProperty;
        return events;
    }
    static pw_profiler_events makeProfilerEvents() {
        pw_profiler_events events{};
        events.version = PW_VERSION_PROFILER_EVENTS;
        events.profile = onProfile;
        return events;
    }
};

const pw_core_events LinuxAudioSystem::Impl::coreEvents = makeCoreEvents();
const pw_registry_events LinuxAudioSystem::Impl::registryEvents = makeRegistryEvents();
const pw_node_events LinuxAudioSystem::Impl::nodeEvents = makeNodeEvents();
const pw_metadata_events LinuxAudioSystem::Impl::metadataEvents = makeMetadataEvents();
const pw_profiler_events LinuxAudioSystem::Impl::profilerEvents = makeProfilerEvents();

// Each early return leaves a usable but empty system: no devices, and an overload state that is
// not watching. The destructor copes with each of these partial states.
LinuxAudioSystem::LinuxAudioSystem(EventLoop* eventLoop, std::string remote, double stallSeconds)
    : impl_(std::make_unique<Impl>(eventLoop, std::move(remote), stallSeconds)) {
    Impl& d = *impl_;
    initPipeWire();
    d.loop = pw_thread_loop_new("stagewarden-audio", nullptr);
    if (!d.loop) return;
    // No configuration file: the watch only looks, so it loads only the modules it speaks through, and
    // no D-Bus support, which only devices and session managers use.
    d.context = pw_context_new(
        pw_thread_loop_get_loop(d.loop),
        pw_properties_new(PW_KEY_CONFIG_NAME, "null", "log.level", "0", "support.dbus", "false", nullptr), 0);
    if (!d.context) return;
    for (const char* module : clientModules) pw_context_load_module(d.context, module, nullptr, nullptr);
    pw_loop* loop = pw_thread_loop_get_loop(d.loop);
    d.timer = pw_loop_add_timer(loop, Impl::onTimer, &d);
    d.pingTimer = pw_loop_add_timer(loop, Impl::onPing, &d);
    if (!d.timer || !d.pingTimer || pw_thread_loop_start(d.loop) < 0) return;
    // The loop's thread is running by now, so the connection may only be touched with its lock
    // held.
    pw_thread_loop_lock(d.loop);
    d.connect();
    auto deadline = std::chrono::steady_clock::now() + firstAnswer;
    // The wait gives up the lock, so the callbacks can run, and returns on a signal or after a
    // second. The conditions are tested again each time, because a loss in between lets the timer
    // take the connection down and try anew.
    while (d.core && !d.ready && !d.lost && std::chrono::steady_clock::now() < deadline)
        pw_thread_loop_timed_wait(d.loop, 1);
    // The connection is kept, so an answer that comes later still completes the start in onDone.
    if (d.core && !d.ready && !d.lost) d.setWatching(false, notAnswering);
    auto whole = static_cast<long>(stallSeconds);
    // Splits the seconds for the timer: 2.5 becomes 2 seconds and 500000000 nanoseconds.
    timespec every{whole, static_cast<long>((stallSeconds - static_cast<double>(whole)) * 1e9)};
    pw_loop_update_timer(loop, d.pingTimer, &every, &every, false);
    pw_thread_loop_unlock(d.loop);
}

LinuxAudioSystem::~LinuxAudioSystem() {
    Impl& d = *impl_;
    // The thread stops first, and without the lock held, since it needs that lock to finish. After
    // that no callback can run, so the rest needs no locking. The connection then goes before the
    // context, and the timers and context before the loop they belong to.
    if (d.loop) pw_thread_loop_stop(d.loop);
    d.disconnect();
    if (d.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(d.loop), d.timer);
    if (d.pingTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(d.loop), d.pingTimer);
    if (d.context) pw_context_destroy(d.context);
    if (d.loop) pw_thread_loop_destroy(d.loop);
}

std::vector<AudioDeviceId> LinuxAudioSystem::devices() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<AudioDeviceId> ids;
    for (const auto& device : impl_->published.devices) ids.push_back(device.id);
    return ids;
}

std::optional<AudioDeviceInfo> LinuxAudioSystem::device(AudioDeviceId id) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& device : impl_->published.devices)
        if (device.id == id) return device;
    return std::nullopt;
}

std::optional<AudioDeviceId> LinuxAudioSystem::defaultOutput() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->published.defaultOutput;
}

std::optional<AudioDeviceId> LinuxAudioSystem::defaultInput() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->published.defaultInput;
}

// Replaces an earlier handler and its post. The handler gets only changes from now on, so the
// caller reads the present devices itself.
void LinuxAudioSystem::watch(ChangeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::make_shared<const ChangeHandler>(std::move(handler));
    impl_->post = std::make_unique<ThreadPost>(impl_->eventLoop);
}

OverloadSourceState LinuxAudioSystem::watch(OverloadSource::Handlers handlers) {
    // Registering and reading the state under one lock means that a change shows up either in the
    // returned state or in a later delivery, and is not missed between the two.
    std::lock_guard lock(impl_->mutex);
    auto watcher = std::make_unique<Impl::OverloadWatcher>(impl_->eventLoop);
    watcher->handlers = std::move(handlers);
    impl_->overloadWatchers.push_back(std::move(watcher));
    return impl_->overloadState;
}

}  // namespace roomtrace
