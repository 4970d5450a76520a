#include "QtRuntime.hpp"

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
    // Ticks fall on whole multiples of the interval from the timer's start and never drift: the lines
    // they write measure time ("ran N s", rates per 10 s), so a tick a fraction of a second off moves
    // those figures. A coarse timer may be off by 5 % of its interval.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(milliseconds(seconds));
    QObject::connect(timer, &QTimer::timeout, owner_, std::move(work));
    timer->start();
}

void QtRuntime::post(std::function<void()> work) {
    port_->post(std::move(work));
}

}  // namespace roomtrace::agent
