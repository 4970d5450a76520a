#include "QtRuntime.hpp"

#include <QMetaObject>
#include <QTimer>
#include <cmath>

#include "LogWriter.hpp"

namespace roomtrace::agent {

namespace {
int milliseconds(double seconds) { return static_cast<int>(std::lround(seconds * 1000)); }
}  // namespace

double QtRuntime::now() const { return LogWriter::wallClock(); }

void QtRuntime::later(double seconds, std::function<void()> work) {
    QTimer::singleShot(milliseconds(seconds), Qt::PreciseTimer, owner_, std::move(work));
}

void QtRuntime::every(double seconds, std::function<void()> work) {
    auto* timer = new QTimer(owner_);
    // Coarse timers let the system bundle the agent's wake-ups; none of its intervals needs better.
    timer->setTimerType(Qt::CoarseTimer);
    timer->setInterval(milliseconds(seconds));
    QObject::connect(timer, &QTimer::timeout, owner_, std::move(work));
    timer->start();
}

void QtRuntime::post(std::function<void()> work) {
    QMetaObject::invokeMethod(owner_, std::move(work), Qt::QueuedConnection);
}

}  // namespace roomtrace::agent
