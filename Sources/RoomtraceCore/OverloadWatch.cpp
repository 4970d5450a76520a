#include "OverloadWatch.hpp"

#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QProcess>
#include <QStringList>

#include "Rules/EventKinds.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {

const std::string kAudioOverload(EventKind::audioOverload);
const std::string kOverloadWatch(EventKind::overloadWatch);
constexpr const char* kFailed = "FAILED ";
constexpr const char* kStreamEnded = "log stream ended, restarting in 30 s";
// How long a failed start may take to be known, and how long an ending child is given.
constexpr int launchWaitMs = 5000;
constexpr int endWaitMs = 2000;

// Names that come from the audio server are the programs' own texts: they take the one clean form of
// outside names, so that the agent's log line and the recorder's stored fields are the same text.
OverloadReport repaired(const OverloadReport& report) {
    OverloadReport out{Text::cleanName(report.cause), report.device, report.program, report.count};
    Text::cleanName(out.device);
    Text::cleanName(out.program);
    return out;
}

}  // namespace

OverloadWatch::OverloadWatch(OverloadFeed feed, Hooks hooks, double restartAfter)
    : feed_(std::move(feed)),
      hooks_(std::move(hooks)),
      restartAfter_(restartAfter),
      context_(std::make_unique<QObject>()),
      child_(nullptr, EndChild{context_.get()}) {}

OverloadWatch::~OverloadWatch() {
    *alive_ = false;
    child_.reset();
    context_.reset();
}

void OverloadWatch::start() {
    if (stopping_) return;
    if (const auto* command = std::get_if<CommandLine>(&feed_))
        startChild(*command);
    else if (const auto& source = std::get<std::shared_ptr<OverloadSource>>(feed_))
        watchSource(*source);
}

void OverloadWatch::replay(std::string_view text) {
    for (std::size_t at = 0;;) {
        auto newline = text.find('\n', at);
        parser_.line(text.substr(at, newline == std::string_view::npos ? newline : newline - at));
        if (newline == std::string_view::npos) break;
        at = newline + 1;
    }
}

void OverloadWatch::summary() {
    if (auto fields = parser_.take()) hooks_.write(kAudioOverload, std::move(*fields));
}

void OverloadWatch::stop() {
    stopping_ = true;
    child_.reset();
}

bool OverloadWatch::streamRunning() const { return child_ && child_->state() != QProcess::NotRunning; }

void OverloadWatch::output(std::string_view bytes) {
    if (!bytes.empty()) text(decoder_.decode(bytes));
}

void OverloadWatch::text(std::string_view decoded) {
    for (const auto& line : OverloadParser::completeLines(partial_, decoded)) parser_.line(line);
}

void OverloadWatch::startChild(const CommandLine& command) {
    child_.reset();
    partial_.clear();
    decoder_ = Utf8Stream();
    child_.reset(new QProcess);
    QProcess* process = child_.get();
    QStringList arguments;
    for (const auto& argument : command.arguments) arguments << QString::fromStdString(argument);
    process->setProgram(QString::fromStdString(command.program));
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setChildProcessModifier([] {
        // The agent blocks SIGTERM and SIGINT to read them from a descriptor; the child gets them as
        // usual. Its own process group lets stopping it also end whatever it started.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::setpgid(0, 0);
    });
    QObject::connect(process, &QProcess::readyReadStandardOutput, context_.get(), [this, process] {
        QByteArray bytes = process->readAllStandardOutput();
        output(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    });
    QObject::connect(process, &QProcess::finished, context_.get(), [this] { childEnded(); });
    QObject::connect(process, &QProcess::errorOccurred, context_.get(),
                     [this, process](QProcess::ProcessError error) {
                         // No retry: the command is not there, or may not be run.
                         if (error != QProcess::FailedToStart) return;
                         hooks_.write(kOverloadWatch, {kFailed + process->errorString().toStdString()});
                     });
    process->start(QIODevice::ReadOnly);
    // Wait for the launch itself, so that a failure is said at this point of the caller's start.
    process->waitForStarted(launchWaitMs);
}

void OverloadWatch::childEnded() {
    QByteArray rest = child_->readAllStandardOutput();
    output(std::string_view(rest.constData(), static_cast<std::size_t>(rest.size())));
    text(decoder_.finish());
    // The ended child's unfinished line is not a line; the next child starts afresh.
    partial_.clear();
    if (stopping_) return;
    hooks_.write(kOverloadWatch, {kStreamEnded});
    std::weak_ptr<bool> alive = alive_;
    hooks_.later(restartAfter_, [this, alive] {
        if (alive.lock() && !stopping_) start();
    });
}

void OverloadWatch::EndChild::operator()(QProcess* child) const {
    // Its end is not reported and starts nothing: the connections go first.
    QObject::disconnect(child, nullptr, context, nullptr);
    if (child->state() != QProcess::NotRunning) {
        const auto pid = static_cast<pid_t>(child->processId());
        if (pid > 0) ::kill(-pid, SIGTERM);
        if (!child->waitForFinished(endWaitMs)) {
            if (pid > 0) ::kill(-pid, SIGKILL);
            child->waitForFinished(endWaitMs);
        }
    }
    delete child;
}

void OverloadWatch::watchSource(OverloadSource& source) {
    if (sourceWatched_) return;
    sourceWatched_ = true;
    std::weak_ptr<bool> alive = alive_;
    OverloadSource::Handlers handlers;
    handlers.reports = [this, alive](const std::vector<OverloadReport>& reports) {
        if (!alive.lock() || stopping_) return;
        for (const auto& report : reports) parser_.report(repaired(report));
    };
    handlers.state = [this, alive](const OverloadSourceState& state) {
        if (alive.lock() && !stopping_) watchState(state);
    };
    OverloadSourceState now = source.watch(std::move(handlers));
    if (!now.watching) watchState(now);
}

void OverloadWatch::watchState(const OverloadSourceState& state) {
    hooks_.write(kOverloadWatch, {state.watching ? sanitizeUtf8(state.description)
                                                 : kFailed + sanitizeUtf8(state.description)});
}

}  // namespace roomtrace
