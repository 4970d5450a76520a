#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"
#include "OverloadWatch.hpp"
#include "Platform/Platform.hpp"
#include "LoadSampler.hpp"
#include "ProcScan.hpp"
#include "ProcWatch.hpp"
#include "UsbPowerEvents.hpp"

// Qt's `emit` keyword macro would swallow the member of that name.
#pragma push_macro("emit")
#undef emit

namespace roomtrace {

class EventStore;
class RecorderStore;

// What the recorder watches. A missing part is a part that fails: no USB watch gives HUBTRAIL FAILED,
// no power events give "power-events FAILED", no process table gives no process events and
// fallbacks in LOAD.
struct RecorderPlatform {
    std::shared_ptr<UsbRegistry> usb;
    std::shared_ptr<PowerEvents> power;
    std::shared_ptr<ProcessTable> processes;
    // Where the audio server's overloads come from.
    OverloadFeed overloads;
    // The executable name of the audio daemon whose CPU share LOAD reports.
    std::string audioDaemon = systemAudioDaemon;
    // The loop that runs the recorder's timers and its stream child, and whose clock stamps its events.
    // Without one nothing is timed or started, and events take the system clock's time.
    EventLoop* loop = nullptr;

    // The program's parts: this system's, or the simulated studio's when the program runs in one.
    static RecorderPlatform standard(const PlatformServices& platform);
};

// Seconds. The application always uses these values; tests may shorten them.
struct RecorderTiming {
    double processes = ProcWatch::period;
    double load = LoadSampler::period;
    double overloadSummary = OverloadWatch::summaryPeriod;
    double flush = 1;
    double streamRestart = OverloadWatch::restartDelay;
};

struct RecorderOptions {
    RecorderTiming timing;
};

// The application's own recorder: while the application runs it records USB devices joining and leaving,
// sleep and wake, watched processes starting and ending, a load sample a minute and the audio daemon's
// overload reports, as events of source `recorder`, and hands them in batches to a sink (normally the
// event store). It writes the same kinds and fields as the background agent, so the two records can be
// compared. Everything runs on the thread that runs its event loop (the main thread), except the store
// inserts, which run on the store writer's own thread.
class Recorder {
  public:
    using Sink = std::function<void(std::vector<Event>)>;

    using Platform = RecorderPlatform;
    using Timing = RecorderTiming;
    using Options = RecorderOptions;

    Recorder(Sink sink, Platform platform, Options options = {});
    // Inserts every batch into the store on a worker thread; batches the store refuses are kept and
    // offered again in order (see RecorderStore).
    Recorder(std::shared_ptr<EventStore> store, Platform platform, Options options = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts recording once; `overloads` says whether the overload stream is watched.
    void start(bool overloads);
    // Ends the timers and the overload stream, records STOP and flushes. The USB and power watches stay
    // until the recorder goes.
    void stop();

    // Appends one event to the pending batch.
    void emit(std::string kind, std::vector<std::string> fields, double at);
    // Appends the lines in order, each stamped with the time it is appended at.
    void emitAll(std::vector<EventLine> lines);
    // Hands the pending events to the sink as one batch, repeats numbered within the batch.
    void flush();
    // One cycle of the process watch.
    void lookAtProcesses();

    // The store writer of a recorder made over a store, else null.
    RecorderStore* storeWriter() const { return storeWriter_.get(); }
    // Whether an overload stream child is running now.
    bool streamRunning() const;

  private:
    void every(double seconds, std::function<void(Recorder&)> body);
    bool startPower();
    void startUSB();
    void sampleLoad();
    std::optional<double> audioDaemonShare(const ProcessTable& table,
                                           const std::vector<ProcScan::Proc>& listed) const;
    double now() const;

    Sink sink_;
    std::shared_ptr<RecorderStore> storeWriter_;
    Platform platform_;
    Options options_;

    std::vector<Event> pending_;
    bool started_ = false;
    UsbPowerEvents usb_;
    ProcWatch procs_;
    LoadSampler load_;

    // Lets the watch handlers, which may outlive the recorder, know whether it still exists.
    std::shared_ptr<Recorder*> self_;
    std::vector<std::unique_ptr<Scheduler::Timer>> timers_;
    std::unique_ptr<OverloadWatch> overloads_;
};

}  // namespace roomtrace

#pragma pop_macro("emit")
