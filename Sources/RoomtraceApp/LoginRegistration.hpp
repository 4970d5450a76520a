#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/LoginItems.hpp"

namespace roomtrace {

// The background agent's registration as the welcome window shows it, and the registration of the agent
// and the application itself at login.
// Main thread only; nothing is registered until `start` is called.
class LoginRegistration : public QObject {
    Q_OBJECT

  public:
    // The user default that remembers a registration once seen enabled.
    static constexpr const char* doneKey = "setupDone";
    static constexpr const char* problemPrefix = "The recorder could not start: ";

    // `items` is made on first use, so a registration that is never asked touches no service manager.
    LoginRegistration(std::function<std::shared_ptr<LoginItems>()> items, bool ownerStudio,
                      QObject* parent = nullptr);

    LoginStatus recorder() const { return recorder_; }
    const std::optional<std::string>& problem() const { return problem_; }

    // Reads the agent's status (enabled without asking in owner mode).
    void refresh();
    // Registers the agent and the application itself when they are not enabled, then refreshes; an agent
    // registration seen enabled is remembered in `doneKey`. The agent's start is waited for through the
    // event loop: `changed` follows once it is known. Asked again meanwhile, it does nothing more.
    void start();
    // Opens where the user allows the agent to start.
    void openSettings();

    // The user default `doneKey` reads true.
    static bool done();

  signals:
    void changed();

  private:
    LoginItems& items();
    // The rest of `start`, once the agent's registration is known.
    void started();

    std::function<std::shared_ptr<LoginItems>()> make_;
    std::shared_ptr<LoginItems> items_;
    bool owner_;
    LoginStatus recorder_ = LoginStatus::notRegistered;
    std::optional<std::string> problem_;
    bool registering_ = false;
};

}  // namespace roomtrace
