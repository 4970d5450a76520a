#include "Platform/qt/QtChildStream.hpp"

#include <signal.h>
#include <unistd.h>

#include <QStringList>
#include <string_view>

namespace roomtrace {

namespace {

// How long a failed start may take to be known, and how long an ending child is given.
constexpr int launchWaitMs = 5000;
constexpr int endWaitMs = 2000;

void readAll(QProcess& process, const ChildStream::Handlers& handlers) {
    QByteArray bytes = process.readAllStandardOutput();
    if (handlers.output)
        handlers.output(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace

QtChildStream::QtChildStream(const CommandLine& command, Handlers handlers)
    : handlers_(std::move(handlers)),
      context_(std::make_unique<QObject>()),
      process_(std::make_unique<QProcess>()) {
    QProcess* process = process_.get();
    QStringList arguments;
    for (const auto& argument : command.arguments) arguments << QString::fromStdString(argument);
    process->setProgram(QString::fromStdString(command.program));
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setChildProcessModifier([] {
        // The parent may block SIGTERM, SIGINT and SIGHUP to read them from a descriptor (the agent
        // does); the child gets them as usual. Its own process group lets stopping it also end whatever it
        // started.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::setpgid(0, 0);
    });
    QObject::connect(process, &QProcess::readyReadStandardOutput, context_.get(),
                     [this, process] { readAll(*process, handlers_); });
    QObject::connect(process, &QProcess::finished, context_.get(), [this, process] {
        readAll(*process, handlers_);
        if (handlers_.ended) handlers_.ended();
    });
    QObject::connect(process, &QProcess::errorOccurred, context_.get(),
                     [this, process](QProcess::ProcessError error) {
                         // No retry: the command is not there, or may not be run.
                         if (error != QProcess::FailedToStart) return;
                         if (handlers_.failed) handlers_.failed(process->errorString().toStdString());
                     });
    process->start(QIODevice::ReadOnly);
    // Wait for the launch itself, so that a failure is said at this point of the caller's start.
    process->waitForStarted(launchWaitMs);
}

QtChildStream::~QtChildStream() {
    // Its end is not reported and starts nothing: the connections go first.
    context_.reset();
    if (process_->state() != QProcess::NotRunning) {
        const auto pid = static_cast<pid_t>(process_->processId());
        if (pid > 0) ::kill(-pid, SIGTERM);
        if (!process_->waitForFinished(endWaitMs)) {
            if (pid > 0) ::kill(-pid, SIGKILL);
            process_->waitForFinished(endWaitMs);
        }
    }
}

bool QtChildStream::running() const { return process_->state() != QProcess::NotRunning; }

}  // namespace roomtrace
