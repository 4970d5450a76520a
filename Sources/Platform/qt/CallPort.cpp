#include "Platform/qt/CallPort.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace roomtrace {

namespace {

// What Qt's event queue orders between the posting thread and the port's thread, told to
// ThreadSanitizer, which cannot see inside Qt.
void handOver([[maybe_unused]] void* parcel) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(parcel);
#endif
}

void takeOver([[maybe_unused]] void* parcel) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(parcel);
#endif
}

// Threads posting at once take turns under a lock of our own. Qt's queue of posted events, which they all
// grow, is theirs in turn under Qt's own lock already, so this costs an uncontended lock at most; but it
// is a lock that ThreadSanitizer sees, which Qt's is not, and every build takes it, so the build checked
// for races is the one that ships.
std::mutex postingTurns;

QEvent::Type callEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class CallEvent final : public QEvent {
  public:
    explicit CallEvent(std::function<void()> call) : QEvent(callEventType()), call_(std::move(call)) {}
    // Qt deletes the event on the port's thread, after it ran or when the port goes before it could.
    ~CallEvent() override { takeOver(this); }

    void run() { call_(); }

  private:
    std::function<void()> call_;
};

}  // namespace

void CallPort::post(std::function<void()> call) {
    auto* parcel = new CallEvent(std::move(call));
    handOver(parcel);
    std::lock_guard turn(postingTurns);
    QCoreApplication::postEvent(this, parcel);
}

bool CallPort::event(QEvent* event) {
    // Before anything of the event is read, its type too; for an event that was never handed over this
    // marks nothing.
    takeOver(event);
    if (event->type() != callEventType()) return QObject::event(event);
    // The call may end this port; nothing here touches it afterwards.
    static_cast<CallEvent*>(event)->run();
    return true;
}

}  // namespace roomtrace
