#include "Model.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "IncidentReport.hpp"
#include "Platform/Platform.hpp"
#include "ProcListing.hpp"

namespace roomtrace {

namespace {
bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Opens the folder in the desktop's file viewer; nothing is waited for and a failure shows nothing.
void openFolder(const std::string& /*file*/, const std::string& folder) {
    QProcess::startDetached("xdg-open", {QString::fromStdString(folder)});
}
}  // namespace

Model::Config Model::Config::standard(const AppLayout& layout, const PlatformServices& platform) {
    Config config;
    config.engine = EngineConfig::standard(layout, platform);
    config.incidents = layout.incidents;
    config.tool = layout.tool;
    config.processes = config.engine.processes;
    // The recorder watches from the main thread while the engine asks from its own: each has its own
    // platform objects.
    config.recorder = RecorderPlatform::standard(platform);
    config.reveal = openFolder;
    // The same clock as the recorder's: the event loop's.
    config.scheduler = platform.eventLoop();
    return config;
}

Model::Model(Config config, QObject* parent) : QObject(parent), config_(std::move(config)) {
    if (!config_.scheduler) throw std::invalid_argument("the model needs a scheduler");
    if (!config_.processes) config_.processes = config_.engine.processes;
    replies_ = new CallPort(this);
    engine_ = std::make_unique<Engine>(config_.engine);
}

Model::~Model() {
    // Ends the engine's thread first; a refresh it finishes meanwhile posts its result to this object,
    // and the pending post is dropped with it.
    engine_.reset();
}

void Model::EndLoopCheck::operator()(QProcess* child) const {
    child->disconnect(model);
    if (child->state() != QProcess::NotRunning) {
        child->kill();
        child->waitForFinished(1000);
    }
    delete child;
}

double Model::now() const { return config_.scheduler->now(); }

void Model::start() {
    if (started_) return;
    started_ = true;
    // The recorder writes through the engine's own store object; without a store none runs.
    if (engine_->store() && config_.recorder) {
        recorder_ = std::make_unique<Recorder>(engine_->store(), *config_.recorder);
        recorder_->start(true);
        // Stopping records STOP and flushes; the connection goes with the model.
        if (auto* app = QCoreApplication::instance())
            connect(app, &QCoreApplication::aboutToQuit, this, [this] {
                if (recorder_) recorder_->stop();
            });
    }
    refresh();
    timer_ = config_.scheduler->every(config_.intervalMs / 1000.0, [this] { tick(); });
}

void Model::tick() {
    ++ticks_;
    if (panelOpen_ || mapOpen_ || ticks_ % slowEvery == 0) refresh();
}

void Model::refresh() {
    if (busy_) return;
    busy_ = true;
    engine_->tickAsync(now(), false, [this](Snapshot snapshot) {
        replies_->post([this, snapshot = std::move(snapshot)]() mutable {
            apply(std::move(snapshot));
            busy_ = false;
            emit refreshed();
        });
    });
}

void Model::refreshNow(double at, bool replay) {
    apply(engine_->tick(at, replay));
    updated_ = at;
    emit updatedChanged();
    emit refreshed();
}

void Model::apply(Snapshot snapshot) {
    status_ = std::move(snapshot.status);
    emit statusChanged();
    timeline_ = std::move(snapshot.timeline);
    emit timelineChanged();
    events_ = std::move(snapshot.events);
    usbAll_ = std::move(snapshot.usbAll);
    usbMidi_ = std::move(snapshot.usbMidi);
    emit usbChanged();
    updated_ = now();
    emit updatedChanged();
    // An error-free refresh leaves the last action's message in place.
    if (!snapshot.refreshed) setMessage(snapshot.refreshed.error().message());
}

void Model::setMessage(std::string text) {
    message_ = std::move(text);
    emit messageChanged();
}

void Model::setLoopCheckRunning(bool running) {
    loopCheckRunning_ = running;
    emit loopCheckRunningChanged();
}

void Model::setExampleNote(std::optional<std::string> note) {
    exampleNote_ = std::move(note);
    emit exampleNoteChanged();
}

void Model::setUsbMidi(std::vector<USBMapRow> rows) {
    usbMidi_ = std::move(rows);
    emit usbChanged();
}

void Model::saveIncident(const std::string& kind) {
    const double at = now();
    // The report covers the last minutes only; the rest of the day is not copied for it.
    std::vector<Event> recent;
    for (const auto& event : events_)
        if (at - event->time <= IncidentReport::window) recent.push_back(*event);
    std::string text = IncidentReport::text(at, kind, status_, recent);
    const auto saved = IncidentReport::save(config_.incidents, at, kind, text);
    if (!saved) {
        setMessage(couldNotSaveText + saved.error().message());
        return;
    }
    setMessage(savedText + *saved);
    if (config_.reveal) config_.reveal(config_.incidents + "/" + *saved, config_.incidents);
}

void Model::runLoopCheck() {
    // The panel disables its button meanwhile; a second check would only fight the first over MIDI.
    if (loopCheckRunning_) return;
    for (const auto& proc : ProcScan::list(*config_.processes, false, now())) {
        if (ProcScan::label(proc.cmd) == ProcScan::logicPro) {
            setMessage(logicOpenText);
            return;
        }
    }
    if (!isExecutableFile(config_.tool)) {
        setMessage(toolMissingText);
        return;
    }
    setLoopCheckRunning(true);
    setMessage(checkingText);

    // The child runs beside the event loop; its output is collected as it comes and judged once it ends.
    // The check before this one has ended (the button was disabled until then); its child goes now.
    loopCheck_.reset(new QProcess);
    QProcess* child = loopCheck_.get();
    child->setProcessChannelMode(QProcess::MergedChannels);
    auto output = std::make_shared<QByteArray>();
    connect(child, &QProcess::readyRead, this, [child, output] { output->append(child->readAll()); });
    connect(child, &QProcess::finished, this, [this, child, output](int code, QProcess::ExitStatus how) {
        output->append(child->readAll());
        loopCheckEnded(how == QProcess::NormalExit ? code : -1, output->toStdString());
    });
    connect(child, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
        // Only a child that never started ends here; every other error is followed by `finished`.
        if (error != QProcess::FailedToStart) return;
        setLoopCheckRunning(false);
        setMessage("Loop check could not start: " + child->errorString().toStdString());
    });
    child->start(QString::fromStdString(config_.tool), {"echo-test"});
}

void Model::loopCheckEnded(int exitStatus, const std::string& output) {
    setLoopCheckRunning(false);
    setMessage(loopCheckMessage(exitStatus, output));
}

std::string Model::loopCheckMessage(int exitStatus, const std::string& output) {
    // Invalid bytes become U+FFFD.
    const QString text = QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size()));
    if (exitStatus != 0) return text.trimmed().toStdString();
    QStringList found;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
        if (line.startsWith("LOOP")) found << line.mid(6);
    if (found.isEmpty()) return noLoopsText;
    return loopsFoundText + found.join("; ").toStdString();
}

}  // namespace roomtrace
