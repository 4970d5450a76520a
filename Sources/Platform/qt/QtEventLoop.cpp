#include "Platform/qt/QtEventLoop.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <deque>
#include <limits>
#include <mutex>

namespace roomtrace {

namespace {

// A receiver's object. Calls handed to it wait in its own queue under a lock, and a Qt event only wakes
// it to run them on its thread: the hand-off from another thread goes through a lock that
// ThreadSanitizer sees, where Qt's own queued calls go through Qt's locks, which it does not see.
class Inbox final : public QObject {
  public:
    void put(std::function<void()> call) {
        // Made before the lock is let go, so that the thread that runs the calls has seen it made.
        auto* wake = new QEvent(QEvent::User);
        {
            std::lock_guard guard(lock_);
            calls_.push_back(std::move(call));
        }
        QCoreApplication::postEvent(this, wake);
    }

  protected:
    bool event(QEvent* event) override {
        // Every event runs what waits; the event itself is left to Qt.
        runWaiting();
        return QObject::event(event);
    }

  private:
    void runWaiting() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard guard(lock_);
            now.swap(calls_);
        }
        // A call may end the receiver: what follows it is dropped, as Qt drops calls to a deleted object.
        QPointer<Inbox> self(this);
        for (auto& call : now) {
            if (!self) return;
            call();
        }
    }

    std::mutex lock_;
    std::deque<std::function<void()>> calls_;
};

class QtReceiver final : public EventLoop::Receiver {
  public:
    explicit QtReceiver(Inbox* object) : object_(object) {}
    ~QtReceiver() override {
        if (QObject* object = object_.data()) {
            if (object->thread() == QThread::currentThread())
                delete object;
            else
                object->deleteLater();
        }
    }
    Inbox* object() const { return object_.data(); }

  private:
    QPointer<Inbox> object_;
};

class QtHandle final : public EventLoop::Handle {
  public:
    explicit QtHandle(std::unique_ptr<QSocketNotifier> notifier) : notifier_(std::move(notifier)) {}

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::shared_ptr<EventLoop::Receiver> QtEventLoop::receiver() {
    return std::make_shared<QtReceiver>(new Inbox);
}

std::shared_ptr<EventLoop::Receiver> QtEventLoop::mainReceiver() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    auto* object = new Inbox;
    if (object->thread() != app->thread()) object->moveToThread(app->thread());
    return std::make_shared<QtReceiver>(object);
}

void QtEventLoop::post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
                       std::chrono::milliseconds delay) {
    auto* target = receiver ? static_cast<QtReceiver&>(*receiver).object() : nullptr;
    if (!target) return;
    if (delay.count() <= 0) {
        target->put(std::move(call));
        return;
    }
    // The timer must start on the receiver's own thread.
    int ms = static_cast<int>(std::min<long long>(delay.count(), std::numeric_limits<int>::max()));
    target->put([target, ms, call = std::move(call)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, target, std::move(call));
    });
}

std::unique_ptr<EventLoop::Handle> QtEventLoop::watchReadable(int fd, std::function<void()> readable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [readable = std::move(readable)] { readable(); });
    return std::make_unique<QtHandle>(std::move(notifier));
}

}  // namespace roomtrace
