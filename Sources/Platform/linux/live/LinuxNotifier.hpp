#pragma once

#include "Platform/Notifier.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace roomtrace {

// Desktop notifications through libnotify on the session bus; the sound travels as the "sound-name" hint,
// which a notification server plays from the desktop's sound theme when it can.
class LinuxNotifier final : public Notifier {
  public:
    LinuxNotifier() = default;
    ~LinuxNotifier() override;
    LinuxNotifier(const LinuxNotifier&) = delete;
    LinuxNotifier& operator=(const LinuxNotifier&) = delete;

    bool post(const std::string& title, const std::string& text, const std::string& soundName) override;

  private:
    bool connect();

    GDBusConnection* bus_ = nullptr;
};

}  // namespace roomtrace
