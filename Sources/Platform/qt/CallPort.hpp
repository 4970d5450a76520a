#pragma once

#include <QObject>
#include <functional>

namespace roomtrace {

// Runs calls handed to it from any thread on its own thread, from that thread's event loop, one after
// another in the order they were handed over. Calls still waiting when the port goes are dropped.
//
// Qt's own queued calls (QMetaObject::invokeMethod with Qt::QueuedConnection) do the same, but they hand
// the call over under Qt's futex-based locks and reference counts, which ThreadSanitizer does not see:
// in a build with it, everything a queued call carries then reads as a race. A port's hand-off is the
// same Qt posted event, marked for ThreadSanitizer as the release and acquire it really is.
class CallPort final : public QObject {
  public:
    using QObject::QObject;

    // Any thread may call this.
    void post(std::function<void()> call);

  protected:
    bool event(QEvent* event) override;
};

}  // namespace roomtrace
