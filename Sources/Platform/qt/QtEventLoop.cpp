#include "Platform/qt/QtEventLoop.hpp"

#include "Platform/qt/CallPort.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <limits>

namespace roomtrace {

namespace {

class QtReceiver final : public EventLoop::Receiver {
  public:
    explicit QtReceiver(CallPort* object) : object_(object) {}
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

}  // namespace

std::shared_ptr<EventLoop::Receiver> QtEventLoop::receiver() {
    return std::make_shared<QtReceiver>(new CallPort);
}

std::shared_ptr<EventLoop::Receiver> QtEventLoop::mainReceiver() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    auto* object = new CallPort;
    if (object->thread() != app->thread()) object->moveToThread(app->thread());
    return std::make_shared<QtReceiver>(object);
}

void QtEventLoop::post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
                       std::chrono::milliseconds delay) {
    auto* target = receiver ? static_cast<QtReceiver&>(*receiver).object() : nullptr;
    if (!target) return;
    if (delay.count() <= 0) {
        target->post(std::move(call));
        return;
    }
    // The timer must start on the receiver's own thread.
    int ms = static_cast<int>(std::min<long long>(delay.count(), std::numeric_limits<int>::max()));
    target->post([target, ms, call = std::move(call)]() mutable {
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
