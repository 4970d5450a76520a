/*
 * Runs work on a chosen thread through Qt's event loop, at once or after a delay. A post to the
 * main thread goes through a lazily made main receiver and then takes the same path as a post to
 * any other receiver: straight into its port, or through a single-shot timer started on the port's
 * thread. Repeating timers, descriptor watches and children are handed out as owning objects, and
 * destroying one ends it.
 */
#include "Platform/qt/QtEventLoop.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <limits>

#include "Platform/qt/CallPort.hpp"
#include "Platform/qt/QtChildStream.hpp"

namespace roomtrace {

namespace {

class QtReceiver final : public EventLoop::Receiver {
  public:
    explicit QtReceiver(CallPort* object) : object_(object) {}
    // A QObject may be deleted directly only on its own thread; from elsewhere the deletion is
    // queued to that thread's loop.
    ~QtReceiver() override {
        if (QObject* object = object_.data()) {
            if (object->thread() == QThread::currentThread())
                delete object;
            else
                object->deleteLater();
        }
    }
    CallPort* object() const { return object_.data(); }

  private:
    QPointer<CallPort> object_;
};

class QtHandle final : public EventLoop::Handle {
  public:
    explicit QtHandle(std::unique_ptr<QSocketNotifier> notifier) : notifier_(std::move(notifier)) {}

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

// QTimer counts in int, so longer delays are capped: 30 days is 2,592,000,000 ms and becomes
// 2,147,483,647, about 24.8 days.
int clampedMilliseconds(std::chrono::milliseconds delay) {
    return static_cast<int>(std::min<long long>(delay.count(), std::numeric_limits<int>::max()));
}

class QtTimer final : public Scheduler::Timer {
  public:
    QtTimer(double seconds, bool repeat, std::function<void()> work) {
        // Precise: ticks fall on whole multiples of the interval from the start and never drift. The
        // lines they write measure time ("ran N s", rates per 10 s); a coarse timer may be off by 5 % of
        // its interval.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(!repeat);
        timer_.setInterval(clampedMilliseconds(Scheduler::milliseconds(seconds)));
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(work));
        timer_.start();
    }

  private:
    QTimer timer_;
};

}  // namespace

QtEventLoop::~QtEventLoop() = default;

double QtEventLoop::now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point QtEventLoop::steadyNow() const {
    return std::chrono::steady_clock::now();
}

void QtEventLoop::post(std::function<void()> work, std::chrono::milliseconds delay) {
    std::shared_ptr<Receiver> main;
    {
        // The lock covers only making and copying the receiver. While there is no application
        // object `main_` stays null, so a later post tries again.
        std::lock_guard lock(mainLock_);
        if (!main_) main_ = mainReceiver();
        main = main_;
    }
    // Without an application object there is no main loop to run it: dropped, as with a gone receiver.
    if (main) post(main, std::move(work), delay);
}

std::unique_ptr<Scheduler::Timer> QtEventLoop::later(double seconds, std::function<void()> work) {
    return std::make_unique<QtTimer>(seconds, false, std::move(work));
}

std::unique_ptr<Scheduler::Timer> QtEventLoop::every(double seconds, std::function<void()> work) {
    return std::make_unique<QtTimer>(seconds, true, std::move(work));
}

// The port belongs to the calling thread, so that thread needs a running event loop for its calls
// to arrive.
std::shared_ptr<EventLoop::Receiver> QtEventLoop::receiver() {
    return std::make_shared<QtReceiver>(new CallPort);
}

std::shared_ptr<EventLoop::Receiver> QtEventLoop::mainReceiver() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    auto* object = new CallPort;
    // Only the thread an object lives on may move it away, which holds here because the port was
    // just made on this one.
    if (object->thread() != app->thread()) object->moveToThread(app->thread());
    return std::make_shared<QtReceiver>(object);
}

void QtEventLoop::post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
                       std::chrono::milliseconds delay) {
    // The cast relies on the receiver coming from `receiver()` or `mainReceiver()`.
    auto* target = receiver ? static_cast<QtReceiver&>(*receiver).object() : nullptr;
    if (!target) return;
    if (delay.count() <= 0) {
        target->post(std::move(call));
        return;
    }
    // The timer must start on the receiver's own thread.
    int ms = clampedMilliseconds(delay);
    if (target->thread() == QThread::currentThread()) {
        QTimer::singleShot(ms, Qt::PreciseTimer, target, std::move(call));
        return;
    }
    // The delay counts from when the receiver's thread takes this call, so a busy thread adds to
    // it. `target` is still valid then, since the port itself runs the call and drops it if
    // destroyed first.
    target->post([target, ms, call = std::move(call)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, target, std::move(call));
    });
}

// The descriptor stays the caller's to close. `readable` should consume what is there, or the
// notifier fires again.
std::unique_ptr<EventLoop::Handle> QtEventLoop::watchReadable(int fd, std::function<void()> readable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [readable = std::move(readable)] { readable(); });
    return std::make_unique<QtHandle>(std::move(notifier));
}

std::unique_ptr<ChildStream> QtEventLoop::startChild(const CommandLine& command,
                                                     ChildStream::Handlers handlers) {
    return std::make_unique<QtChildStream>(command, std::move(handlers));
}

}  // namespace roomtrace
