#pragma once

// The small services of a simulated studio: login items, notifications and the update feed.

#include <memory>

#include "Platform/LoginItems.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/UpdateFeed.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// Registration of the agent and the application, kept in memory for the life of the process.
class SimLoginItems final : public LoginItems {
  public:
    explicit SimLoginItems(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}

    LoginStatus status() const override { return session_->loginStatus(); }
    void registerAgent(Registered registered) override { registered(session_->setLoginRegistered(true)); }
    Result<void> unregisterAgent() override { return session_->setLoginRegistered(false); }
    LoginStatus appStatus() const override { return app_; }
    Result<void> registerApp() override {
        app_ = LoginStatus::enabled;
        return {};
    }
    Result<void> unregisterApp() override {
        app_ = LoginStatus::notRegistered;
        return {};
    }
    // There is no settings window to open in a simulated studio.
    bool openSettings() override { return false; }

  private:
    std::shared_ptr<SimSession> session_;
    LoginStatus app_ = LoginStatus::notRegistered;
};

// Records what was posted (and appends it to the studio's notifications file).
class SimNotifier final : public Notifier {
  public:
    explicit SimNotifier(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}

    bool post(const std::string& title, const std::string& text, const std::string& soundName) override {
        return session_->post({title, text, soundName});
    }

  private:
    std::shared_ptr<SimSession> session_;
};

// Reads the feed the studio names (a test's local server) in place of the address the caller gives;
// the reading itself is the system's.
class SimUpdateFeed final : public UpdateFeed {
  public:
    SimUpdateFeed(std::shared_ptr<SimSession> session, std::shared_ptr<UpdateFeed> reader)
        : session_(std::move(session)), reader_(std::move(reader)) {}

    void fetch(const std::string& address, Handler handler) override {
        reader_->fetch(session_->initial().updateFeed.value_or(address), std::move(handler));
    }

  private:
    std::shared_ptr<SimSession> session_;
    std::shared_ptr<UpdateFeed> reader_;
};

}  // namespace roomtrace
