#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/EventLoop.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

// Hears sway say, over its IPC socket, that its keyboard focus moved. Under sway with Xwayland an X popup
// is never told when the user clicks another window or switches workspaces: sway moves its seat's focus
// without a word to the X side, but it tells every IPC client that subscribed to its window and workspace
// events.
class SwayFocusWatch {
  public:
    // The socket of the sway session this program runs in: `SWAYSOCK`, when the desktop is sway (or names
    // none); none elsewhere.
    static std::optional<std::string> sessionSocket();

    // Whether one event sway sent (`type` with its event bit, the JSON `payload`) moves the focus away
    // from the windows of the process `ownPid`: another window took it, or another workspace did.
    static bool movesFocusAway(std::uint32_t type, std::string_view payload, pid_t ownPid);

    // Connects to the socket at `path` and subscribes; the events are read on `loop` without ever
    // blocking it. `away` hears each focus move away from this process's windows, `lost` that sway closed
    // the socket or sent what is not its protocol (nothing more is heard then). Null when the socket cannot
    // be reached.
    static std::unique_ptr<SwayFocusWatch> connect(EventLoop& loop, const std::string& path,
                                                   std::function<void()> away, std::function<void()> lost);

    ~SwayFocusWatch();
    SwayFocusWatch(const SwayFocusWatch&) = delete;
    SwayFocusWatch& operator=(const SwayFocusWatch&) = delete;

  private:
    SwayFocusWatch(UniqueFd socket, std::function<void()> away, std::function<void()> lost);
    void readable();

    UniqueFd socket_;
    std::function<void()> away_;
    std::function<void()> lost_;
    std::string pending_;
    std::unique_ptr<EventLoop::Handle> watch_;
};

}  // namespace roomtrace
