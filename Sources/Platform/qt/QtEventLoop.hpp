#pragma once

#include "Platform/EventLoop.hpp"

namespace roomtrace {

// Qt's event loop for the platform layer: receivers are QObjects on their thread, posts are queued calls
// and single-shot timers, watched descriptors are socket notifiers. It holds no state of its own; a
// program's main makes one and hands it to its platform services.
class QtEventLoop final : public EventLoop {
  public:
    std::shared_ptr<Receiver> receiver() override;
    std::shared_ptr<Receiver> mainReceiver() override;
    void post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
              std::chrono::milliseconds delay) override;
    std::unique_ptr<Handle> watchReadable(int fd, std::function<void()> readable) override;
};

}  // namespace roomtrace
