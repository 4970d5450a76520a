#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/EventLoop.hpp"
#include "Platform/LoginItems.hpp"

namespace roomtrace {

// Starts the agent at login as a systemd user service, enabled and started through the user's service
// manager; registering waits for the start job's end (the unit's start limit and the wait are one), a
// unit the manager gave up on does not read as enabled, and a failed start leaves no unit behind. Where no
// user manager answers, an XDG autostart entry does it instead, and the agent is started at once, detached
// from the caller; registering waits, as the manager would, until the agent says it records, and an agent
// that ends first leaves no entry behind. Both waits go through the event loop, never holding up its thread.
// The tray application needs the desktop session it shows its icon in, so it is always started by an XDG
// autostart entry of its own, which the desktop runs once the session is up.
class LinuxLoginItems final : public LoginItems {
  public:
    // `configHome` holds the unit and the autostart entries (XDG_CONFIG_HOME, else ~/.config);
    // `userBusAddress` is where the user manager answers, empty for the user's own bus; `appPath` is the
    // tray application, empty for `Stagewarden` beside the agent in the bundle's executable folder.
    // Registrations wait on `loop`, which must outlive the items.
    explicit LinuxLoginItems(EventLoop& loop, std::string agentPath,
                             std::filesystem::path configHome = defaultConfigHome(),
                             std::string userBusAddress = {}, std::string appPath = {});
    ~LinuxLoginItems() override;

    LoginStatus status() const override;
    // The unit's file or the autostart entry, in any state, or a unit the manager reads as enabled.
    bool agentRegistrationFound() const override;
    // One registration at a time: another asked for while one waits is refused.
    void registerAgent(Registered registered) override;
    Result<void> unregisterAgent() override;
    LoginStatus appStatus() const override;
    Result<void> registerApp() override;
    Result<void> unregisterApp() override;
    bool openSettings() override;

    static std::filesystem::path defaultConfigHome();

  private:
    std::filesystem::path unitPath() const;
    std::filesystem::path autostartPath() const;
    std::filesystem::path appAutostartPath() const;
    // Hands the registration waited for its answer.
    void answer(Result<void> result);
    // Stops, disables and removes the agent's unit; only its file goes where no user manager answers.
    Result<void> withdrawUnit();

    struct Waiting;
    EventLoop& loop_;
    std::unique_ptr<Waiting> waiting_;
    std::string agentPath_;
    std::filesystem::path configHome_;
    std::string userBusAddress_;
    std::string appPath_;
};

namespace linuxlogin {

inline constexpr const char* unitName = "stagewarden-recorder.service";
inline constexpr const char* autostartName = "stagewarden-recorder.desktop";
inline constexpr const char* appAutostartName = "stagewarden.desktop";

// The systemd user unit and the autostart entry that run the program; absent when its path cannot be
// written into them (a line break in it; for the entry, also a name that is not UTF-8 text).
std::optional<std::string> unitFile(const std::string& agentPath);
std::optional<std::string> desktopEntry(const std::string& agentPath);
// The tray application's autostart entry; absent likewise.
std::optional<std::string> appEntry(const std::string& appPath);
// Whether an autostart entry's text asks for the program to start (not hidden, not switched off).
bool entryEnabled(const std::string& entryText);

// The agent's side of its unit, for a service manager that waits to hear from it (NOTIFY_SOCKET set):
// that it records now, or, before it exits, why it cannot run. Nothing is sent when no manager asked.
void announceReady();
void announceFailure(const std::string& reason);

}  // namespace linuxlogin

}  // namespace roomtrace
