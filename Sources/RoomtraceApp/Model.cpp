#include "Model.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <filesystem>

#include "IncidentReport.hpp"
#include "Platform/Platform.hpp"
#include "Rules/ProcScan.hpp"

namespace roomtrace {

namespace {
double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Opens the folder in the desktop's file viewer; nothing is waited for and a failure shows nothing.
void openFolder(const std::string& /*file*/, const std::string& folder) {
    QProcess::startDetached("xdg-open", {QString::fromStdString(folder)});
}
}  // namespace

Model::Setup Model::Setup::standard(const AppLayout& layout, const PlatformServices& platform) {
    Setup setup;
    setup.engine = EngineSetup::standard(layout, platform);
    setup.incidents = layout.incidents;
    setup.tool = layout.tool;
    setup.processes = setup.engine.processes;
    // The recorder watches from the main thread while the engine asks from its own: each has its own
    // platform objects.
    setup.recorder = RecorderPlatform::standard(platform);
    setup.reveal = openFolder;
    setup.clock = systemNow;
    return setup;
}

Model::Model(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    if (!setup_.clock) setup_.clock = systemNow;
    if (!setup_.processes) setup_.processes = setup_.engine.processes;
    engine_ = std::make_unique<Engine>(setup_.engine);
}

Model::~Model() {
    // Ends the engine's thread first; a refresh it finishes meanwhile posts its result to this object,
    // and the pending post is dropped with it.
    engine_.reset();
    if (loopCheck_) {
        loopCheck_->disconnect(this);
        loopCheck_->kill();
        loopCheck_->waitForFinished(1000);
    }
}

double Model::now() const { return setup_.clock(); }

void Model::start() {
    if (started_) return;
    started_ = true;
    // The recorder writes through the engine's own store object; without a store none runs.
    if (engine_->store() && setup_.recorder) {
        recorder_ = std::make_unique<Recorder>(engine_->store(), *setup_.recorder);
        recorder_->start(true);
        // Stopping records STOP and flushes; the connection goes with the model.
        if (auto* app = QCoreApplication::instance())
            connect(app, &QCoreApplication::aboutToQuit, this, [this] {
                if (recorder_) recorder_->stop();
            });
    }
    refresh();
    timer_ = new QTimer(this);
    timer_->setInterval(setup_.intervalMs);
    // Lets the system gather wake-ups; a coarse timer may fire up to 5 % early or late.
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, &Model::onTick);
    timer_->start();
}

void Model::onTick() {
    ++ticks_;
    if (panelOpen_ || mapOpen_ || ticks_ % slowEvery == 0) refresh();
}

void Model::refresh() {
    if (busy_) return;
    busy_ = true;
    engine_->tickAsync(now(), false, [this](Snapshot snapshot) {
        QMetaObject::invokeMethod(
            this,
            [this, snapshot = std::move(snapshot)]() mutable {
                apply(std::move(snapshot));
                busy_ = false;
                emit refreshed();
            },
            Qt::QueuedConnection);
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
    if (snapshot.error) setMessage(*snapshot.error);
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
    std::string name;
    try {
        name = IncidentReport::save(setup_.incidents, at, kind, text);
    } catch (const std::exception& error) {
        setMessage(couldNotSaveText + std::string(error.what()));
        return;
    }
    setMessage(savedText + name);
    if (setup_.reveal) setup_.reveal(setup_.incidents + "/" + name, setup_.incidents);
}

void Model::runLoopCheck() {
    // The panel disables its button meanwhile; a second check would only fight the first over MIDI.
    if (loopCheckRunning_) return;
    for (const auto& proc : ProcScan::list(*setup_.processes, false, now())) {
        if (ProcScan::label(proc.cmd) == ProcScan::logicPro) {
            setMessage(logicOpenText);
            return;
        }
    }
    if (!isExecutableFile(setup_.tool)) {
        setMessage(toolMissingText);
        return;
    }
    setLoopCheckRunning(true);
    setMessage(checkingText);

    // The child runs beside the event loop; its output is collected as it comes and judged once it ends.
    auto* child = new QProcess(this);
    loopCheck_ = child;
    child->setProcessChannelMode(QProcess::MergedChannels);
    auto output = std::make_shared<QByteArray>();
    connect(child, &QProcess::readyRead, this, [child, output] { output->append(child->readAll()); });
    connect(child, &QProcess::finished, this, [this, child, output](int code, QProcess::ExitStatus how) {
        output->append(child->readAll());
        child->deleteLater();
        loopCheckEnded(how == QProcess::NormalExit ? code : -1, output->toStdString());
    });
    connect(child, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
        // Only a child that never started ends here; every other error is followed by `finished`.
        if (error != QProcess::FailedToStart) return;
        child->deleteLater();
        setLoopCheckRunning(false);
        setMessage("Loop check could not start: " + child->errorString().toStdString());
    });
    child->start(QString::fromStdString(setup_.tool), {"echo-test"});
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
