#include "watchers/OverloadStream.hpp"

#include <signal.h>

#include <QStringList>

#include "Importers.hpp"

namespace roomtrace::agent {

namespace {
constexpr double restartAfter = 30;
constexpr const char* endedText = "log stream ended, restarting in 30 s";
}  // namespace

OverloadStream::OverloadStream(Log& log, Runtime& runtime, CommandLine command,
                               std::optional<std::string> replayFile)
    : log_(log), runtime_(runtime), command_(std::move(command)), replayFile_(std::move(replayFile)) {}

OverloadStream::~OverloadStream() { stop(); }

void OverloadStream::setUp() {
    runtime_.every(10, [this] { summary(); });
}

void OverloadStream::summary() {
    if (auto fields = parser_.take()) {
        fields->insert(fields->begin(), "AUDIO_OVERLOAD");
        log_.write(*fields);
    }
}

void OverloadStream::output(const QByteArray& bytes) {
    std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // A chunk that is not UTF-8 as a whole (a character cut between two reads) is dropped with its lines.
    if (text.empty() || !isValidUtf8(text)) return;
    for (const auto& line : OverloadParser::completeLines(partial_, text)) parser_.line(line);
}

void OverloadStream::start() {
    if (replayFile_) {
        std::string text = readWholeFile(*replayFile_).value_or("");
        if (!isValidUtf8(text)) text.clear();
        std::size_t at = 0;
        for (;;) {
            auto nl = text.find('\n', at);
            parser_.line(
                std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return;
    }
    partial_.clear();  // each child starts with its own unfinished line
    auto* child = new QProcess();
    child->setProgram(QString::fromStdString(command_.program));
    QStringList arguments;
    for (const auto& argument : command_.arguments) arguments << QString::fromStdString(argument);
    child->setArguments(arguments);
    child->setStandardInputFile(QProcess::nullDevice());
    child->setStandardErrorFile(QProcess::nullDevice());
    // The agent blocks SIGTERM and SIGINT to read them from a descriptor; the child must get them as usual.
    child->setChildProcessModifier([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    });
    QObject::connect(child, &QProcess::readyReadStandardOutput, child,
                     [this, child] { output(child->readAllStandardOutput()); });
    QObject::connect(child, &QProcess::finished, child, [this, child] {
        output(child->readAllStandardOutput());
        log_.write({"OVERLOAD_WATCH", endedText});
        child->deleteLater();
        runtime_.later(restartAfter, [this] { start(); });
    });
    QObject::connect(child, &QProcess::errorOccurred, child, [this, child](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        log_.write({"OVERLOAD_WATCH", "FAILED " + child->errorString().toStdString()});
        child->deleteLater();
    });
    child_ = child;
    child->start(QIODevice::ReadOnly);
    // Wait for the launch itself, so that a failure is said at this point of the start-up.
    child->waitForStarted(5000);
}

void OverloadStream::stop() {
    if (!child_) return;
    QProcess* child = child_;
    child_ = nullptr;
    QObject::disconnect(child, nullptr, nullptr, nullptr);
    if (child->state() != QProcess::NotRunning) {
        child->terminate();
        if (!child->waitForFinished(2000)) {
            child->kill();
            child->waitForFinished(1000);
        }
    }
    delete child;
}

}  // namespace roomtrace::agent
