/*
 * Turns USB, power, process, load and audio overload observations into timed events and delivers
 * them in batches. Each source ends in emit(), which appends to pending_; flush() numbers the
 * repeats and passes the batch to the sink, either a given function or a store writer. start()
 * hooks up the sources, writes the first events and sets the repeating timers, and stop() writes
 * the closing event and flushes. pending_ has no lock, so this relies on callbacks and timers
 * running on one thread.
 */
#include "Recorder.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#include "Layout.hpp"
#include "OverloadWatch.hpp"
#include "ProcListing.hpp"
#include "RecorderStore.hpp"
#include "EventKinds.hpp"

namespace roomtrace {

namespace {

const std::string kStart(EventKind::start);
const std::string kStop(EventKind::stop);
const std::string kLoad(EventKind::load);
constexpr const char* kMidiOff = "midi off (stage A)";
constexpr const char* kInRoomtrace = "in Roomtrace";

double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The values are matched by position, so their order must follow that of RecorderPlatform.
RecorderPlatform RecorderPlatform::standard(const PlatformServices& platform) {
    return {platform.usbRegistry(),  platform.powerEvents(),        platform.processTable(),
            platform.overloadFeed(), platform.audioDaemonProcess(), platform.eventLoop()};
}

// self_ holds a pointer back to this object. USB and power callbacks keep only a weak reference to
// it, so one that arrives late finds nothing to act on.
Recorder::Recorder(Sink sink, Platform platform, Options options)
    : sink_(std::move(sink)),
      platform_(std::move(platform)),
      options_(std::move(options)),
      procs_(homeFolder()),
      self_(std::make_shared<Recorder*>(this)) {
    auto hooks = OverloadWatch::Hooks::on(platform_.loop,
                                          [this](const std::string& kind, std::vector<std::string> fields) {
                                              emit(kind, std::move(fields), now());
                                          });
    overloads_ =
        std::make_unique<OverloadWatch>(platform_.overloads, std::move(hooks), options_.timing.streamRestart);
}

// Delegates with an empty sink, then installs one that shares ownership of the writer, so the
// writer lives as long as any copy of the sink.
Recorder::Recorder(std::shared_ptr<EventStore> store, Platform platform, Options options)
    : Recorder(Sink(), std::move(platform), std::move(options)) {
    storeWriter_ = std::make_shared<RecorderStore>(std::move(store));
    sink_ = [writer = storeWriter_](std::vector<Event> batch) { writer->submit(std::move(batch)); };
}

// Pending events are not flushed here; stop() has to run first for them to reach the sink.
// Clearing the pointer in self_ also stops a callback that has already locked it.
Recorder::~Recorder() {
    *self_ = nullptr;
    // The overload watch ends its child first; timers go before the state their bodies use; the store
    // writer stores what it holds when the last reference to it goes.
    overloads_.reset();
    timers_.clear();
}

double Recorder::now() const { return platform_.loop ? platform_.loop->now() : systemNow(); }

bool Recorder::streamRunning() const { return overloads_->streamRunning(); }

// Only queues the event; it reaches the sink with the next flush().
void Recorder::emit(std::string kind, std::vector<std::string> fields, double at) {
    pending_.emplace_back(at, Source::recorder, std::move(kind), std::move(fields));
}

void Recorder::emitAll(std::vector<EventLine> lines) {
    for (auto& line : lines) emit(std::move(line.kind), std::move(line.fields), now());
}

void Recorder::flush() {
    if (pending_.empty()) return;
    // Repeats are numbered within one batch only: nothing carries over from earlier batches.
    std::vector<Event> batch = Event::numberRepeats(std::move(pending_));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly. Doing so before
    // the sink runs keeps events emitted meanwhile for the next batch.
    pending_.clear();
    if (sink_) sink_(std::move(batch));
}

// Works once per object: started_ is not reset by stop(). Power comes first because its result is
// a field of the start event.
void Recorder::start(bool overloads) {
    if (started_) return;
    started_ = true;
    const bool power = startPower();
    emit(kStart,
         {"pid " + std::to_string(::getpid()), UsbPowerEvents::powerState(power), kMidiOff, kInRoomtrace},
         now());
    startUSB();
    lookAtProcesses();
    load_.prime(platform_.processes ? LoadSampler::ticks(platform_.processes->cpuTicks())
                                    : LoadSampler::Ticks{});
    // May block for up to 5 s while a child launches. It follows the start event and precedes the
    // last flush, so a launch failure reported here goes out in the first batch.
    if (overloads) overloads_->start();
    const Timing& timing = options_.timing;
    every(timing.processes, [](Recorder& r) { r.lookAtProcesses(); });
    every(timing.load, [](Recorder& r) { r.sampleLoad(); });
    every(timing.overloadSummary, [](Recorder& r) { r.overloads_->summary(); });
    every(timing.flush, [](Recorder& r) { r.flush(); });
    flush();
}

// The watch stops first so that its child's end is not recorded, and the timers go before the stop
// event so that no timed sample follows it.
void Recorder::stop() {
    overloads_->stop();
    timers_.clear();
    emit(kStop, {}, now());
    flush();
}

// Without an event loop nothing repeats. The bodies use a bare this, which holds because timers_
// is cleared before the object goes.
void Recorder::every(double seconds, std::function<void(Recorder&)> body) {
    if (!platform_.loop) return;
    timers_.push_back(platform_.loop->every(seconds, [this, body = std::move(body)] { body(*this); }));
}

void Recorder::lookAtProcesses() {
    if (!platform_.processes) return;
    // One time serves both the listing and the comparison.
    const double listed = now();
    auto procs = ProcScan::list(*platform_.processes, false, listed);
    emitAll(procs_.look(procs, listed));
}

// Without a process table a load event is still written, from a default reading.
void Recorder::sampleLoad() {
    LoadSampler::Reading reading;
    if (const auto& table = platform_.processes) {
        reading.ticks = LoadSampler::ticks(table->cpuTicks());
        reading.memoryFreePercent = table->memoryAvailablePercent();
        reading.loadAverage = table->loadAverage();
        // Both share lookups use this one listing, so they describe the same set of processes.
        const auto listed = ProcScan::list(*table, false, now());
        reading.shares = ProcScan::pcpu(*table, {std::string(LoadSampler::logicName)}, listed);
        if (auto share = audioDaemonShare(*table, listed))
            reading.shares[std::string(LoadSampler::audioDaemonName)] = *share;
    }
    // The recorder cannot see the CS12 link, so its samples always end with "cs12 link ?".
    emit(kLoad, load_.sample(reading), now());
}

// Adds up the shares of all matching processes: 1.5 and 2.0 give 3.5. The result is empty when
// none could be read, which differs from a real share of 0.
std::optional<double> Recorder::audioDaemonShare(const ProcessTable& table,
                                                 const std::vector<ProcScan::Proc>& listed) const {
    std::optional<double> total;
    for (const auto& proc : listed) {
        // Cuts the command at its first space, so "/usr/bin/x -a" gives "/usr/bin/x"; without a
        // space the whole command is kept.
        std::string_view path = std::string_view(proc.cmd).substr(0, proc.cmd.find(' '));
        // The path is tested first so that table.info() is asked only about candidates; the second
        // test adds the name.
        if (!LoadSampler::isAudioDaemon(path, "", platform_.audioDaemon)) continue;
        auto info = table.info(proc.pid);
        if (!info || !LoadSampler::isAudioDaemon(path, info->name, platform_.audioDaemon)) continue;
        // A process whose share cannot be read counts as not running.
        if (auto share = table.cpuShare(proc.pid)) total = total.value_or(0) + *share;
    }
    return total;
}

bool Recorder::startPower() {
    if (!platform_.power) return false;
    std::weak_ptr<Recorder*> weak = self_;
    return platform_.power->start([weak](PowerMessage message) {
        auto self = weak.lock();
        if (!self || !*self) return;
        Recorder& r = **self;
        auto line = UsbPowerEvents::power(message);
        if (!line) return;
        r.emit(std::move(line->kind), std::move(line->fields), r.now());
        // The batch goes out before the sleep is allowed.
        if (message == PowerMessage::willSleep) r.flush();
    });
}

void Recorder::startUSB() {
    std::weak_ptr<Recorder*> weak = self_;
    UsbRegistry::Handlers handlers;
    handlers.added = [weak](const std::vector<UsbDeviceEntry>& entries) {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->emitAll((*self)->usb_.added(entries));
    };
    handlers.removed = [weak](const std::vector<std::uint64_t>& ids) {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->emitAll((*self)->usb_.removed(ids));
    };
    // Watching begins before the present devices are listed, so one plugged in between is not
    // missed. If it fails, the failure is recorded and no devices are listed.
    if (!platform_.usb || !platform_.usb->watch(std::move(handlers))) {
        emitAll({UsbPowerEvents::usbFailed()});
        return;
    }
    emitAll(usb_.present(platform_.usb->devices()));
}

}  // namespace roomtrace
