#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine.hpp"
#include "Platform/qt/CallPort.hpp"
#include "Platform/ProcessTable.hpp"
#include "Platform/Scheduler.hpp"
#include "Recorder.hpp"

class QProcess;

namespace roomtrace {

// The application's one observable state. The panel and the USB map window show its properties and call
// its actions; it owns the engine, the in-process recorder and the refresh timer. Lives on the main
// thread, which must run a Qt event loop; its clock and timer are the scheduler's.
class Model : public QObject {
    Q_OBJECT

  public:
    struct Config {
        EngineConfig engine;
        // The folder of incident reports.
        std::string incidents;
        // The command-line tool run by the loop check.
        std::string tool;
        // Asked whether Logic Pro runs before the loop check.
        std::shared_ptr<ProcessTable> processes;
        // What the in-process recorder watches; no recorder runs without it.
        std::optional<RecorderPlatform> recorder;
        // Shows a saved file in the file viewer, the viewer rooted at the given folder.
        std::function<void(const std::string& file, const std::string& folder)> reveal;
        // The clock and the refresh timer: the program's event loop (the recorder's too). Required.
        Scheduler* scheduler = nullptr;
        int intervalMs = 2000;

        // This user's files and this system (the program's platform services).
        static Config standard(const AppLayout& layout, const PlatformServices& platform);
    };

    static constexpr int slowEvery = 5;

    static constexpr const char* logicOpenText =
        "Quit Logic first: the loop check opens MIDI, which can reset the CS12 while Logic is open.";
    static constexpr const char* toolMissingText = "Loop check tool missing from the app.";
    static constexpr const char* checkingText = "Checking every MIDI port for loops...";
    static constexpr const char* loopsFoundText = "Loops found: ";
    static constexpr const char* noLoopsText = "Loop check: no device sends MIDI back.";
    static constexpr const char* savedText = "Saved ";
    static constexpr const char* couldNotSaveText = "Could not save: ";

    explicit Model(Config config, QObject* parent = nullptr);
    ~Model() override;

    // Starts the recorder, asks for a first refresh and starts the timer; runs once.
    void start();
    // Asks for one refresh on the engine's thread unless one is under way (then the request is dropped).
    void refresh();
    // A refresh on the calling thread, for the still-image modes; `updated` becomes `at`.
    void refreshNow(double at, bool replay);
    // Writes an incident report of the given kind over the last applied cards and events, and reveals it.
    void saveIncident(const std::string& kind);
    // Runs `roomtrace-cli echo-test` and reports what it found through `message`.
    void runLoopCheck();

    const Quaylamp& status() const { return status_; }
    const std::vector<TimelineItem>& timeline() const { return timeline_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<double>& updated() const { return updated_; }
    const std::vector<USBMapRow>& usbAll() const { return usbAll_; }
    const std::vector<USBMapRow>& usbMidi() const { return usbMidi_; }
    bool loopCheckRunning() const { return loopCheckRunning_; }
    const SharedEvents& events() const { return events_; }

    Engine& engine() { return *engine_; }
    Recorder* recorder() { return recorder_.get(); }
    bool started() const { return started_; }
    bool busy() const { return busy_; }
    int ticks() const { return ticks_; }

    bool panelOpen() const { return panelOpen_; }
    bool mapOpen() const { return mapOpen_; }
    void setPanelOpen(bool open) { panelOpen_ = open; }
    void setMapOpen(bool open) { mapOpen_ = open; }

    // Set only by the map's still-image mode; shown by the USB map window.
    const std::optional<std::string>& exampleNote() const { return exampleNote_; }
    void setExampleNote(std::optional<std::string> note);
    // The still-image modes adjust the rows before drawing them.
    void setUsbMidi(std::vector<USBMapRow> rows);

    // What the loop check reports for the tool's exit status and joined output.
    static std::string loopCheckMessage(int exitStatus, const std::string& output);

  signals:
    void statusChanged();
    void timelineChanged();
    void messageChanged();
    void updatedChanged();
    void usbChanged();
    void loopCheckRunningChanged();
    void exampleNoteChanged();
    // A snapshot has been applied (also when nothing in it changed).
    void refreshed();

  private:
    void apply(Snapshot snapshot);
    void setMessage(std::string text);
    void setLoopCheckRunning(bool running);
    void loopCheckEnded(int exitStatus, const std::string& output);
    double now() const;
    // One timer tick: a refresh every tick while a window is open, else every fifth.
    void tick();

    Config config_;
    Quaylamp status_;
    std::vector<TimelineItem> timeline_;
    std::optional<std::string> message_;
    std::optional<double> updated_;
    std::vector<USBMapRow> usbAll_;
    std::vector<USBMapRow> usbMidi_;
    bool loopCheckRunning_ = false;
    SharedEvents events_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Scheduler::Timer> timer_;
    // Takes the engine's refreshes from its thread to this one; a child, so it goes after the engine.
    CallPort* replies_ = nullptr;
    bool busy_ = false;
    bool started_ = false;
    int ticks_ = 0;
    bool panelOpen_ = false;
    bool mapOpen_ = false;
    std::optional<std::string> exampleNote_;
    // Ends a loop check still running: its end is no longer reported, and it is killed and waited for.
    struct EndLoopCheck {
        Model* model;
        void operator()(QProcess* child) const;
    };
    // The last loop check's child, kept until the next check starts or the model goes.
    std::unique_ptr<QProcess, EndLoopCheck> loopCheck_{nullptr, EndLoopCheck{this}};
    // Last, so that it goes first: its thread finishes the refresh under way, whose result is then
    // posted to a model that still exists and is dropped with it.
    std::unique_ptr<Engine> engine_;
};

}  // namespace roomtrace
