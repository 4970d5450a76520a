#pragma once

#include <optional>
#include <string>

#include "Platform/Notifier.hpp"
#include "Platform/linux/live/SdBus.hpp"

namespace roomtrace {

// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus; the sound travels as the
// "sound-name" hint, which a notification server plays from the desktop's sound theme when it can. The
// text shows as written, escaped for a server that announces "body-markup".
class LinuxNotifier final : public Notifier {
  public:
    LinuxNotifier() = default;
    LinuxNotifier(const LinuxNotifier&) = delete;
    LinuxNotifier& operator=(const LinuxNotifier&) = delete;

    bool post(const std::string& title, const std::string& text, const std::string& soundName) override;

  private:
    bool connect();
    std::optional<bool> bodyMarkup();

    sdbus::Bus bus_;
};

}  // namespace roomtrace
