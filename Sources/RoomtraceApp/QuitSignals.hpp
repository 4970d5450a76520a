#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace roomtrace {

// SIGTERM (what a logout sends), SIGINT and SIGHUP end the application as its Quit does, through the
// event loop, so that everything that runs at quit (the recorder's STOP, its last batches, ending its
// child processes) runs then too.
class QuitSignals {
  public:
    // Catches the three signals from now on. A signal that comes before the event loop runs is kept and
    // acted on once it does. False when they cannot be caught (they then end the process as before).
    static bool install();

    // Calls `quit` on the main thread's event loop for every signal caught (needs the application
    // object).
    explicit QuitSignals(std::function<void()> quit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> quit_;
};

}  // namespace roomtrace
