#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OverloadRecords.hpp"

namespace roomtrace {

// The audio server's overload reports as values. A server that cannot be reached is said through the
// state, and the source keeps trying until it can; nothing throws.
class OverloadSource {
  public:
    struct Handlers {
        // Overloads seen since the last call, in bursts; on the thread that called watch.
        std::function<void(const std::vector<OverloadReport>&)> reports;
        // The server could no longer be watched, or can again; on the thread that called watch.
        std::function<void(const OverloadSourceState&)> state;
    };

    virtual ~OverloadSource() = default;

    // Starts delivering to the handlers on the calling thread (it must run a Qt event loop), for as long as
    // the source lives; each call adds a watcher that gets every report. Returns the state at this moment,
    // so that a server out of reach can be said at once.
    virtual OverloadSourceState watch(Handlers handlers) = 0;
};

}  // namespace roomtrace
