#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/LoginItems.hpp"
#include "Platform/Notifier.hpp"

namespace roomtrace::test {

// Login registration that succeeds unless the test sets a failure, and counts the registrations.
class FakeLoginItems : public LoginItems {
  public:
    LoginStatus agent = LoginStatus::notRegistered, app = LoginStatus::notRegistered;
    std::optional<std::string> agentFailure, appFailure;
    int agentRegistrations = 0, appRegistrations = 0;

    LoginStatus status() const override { return agent; }
    std::optional<std::string> registerAgent() override {
        ++agentRegistrations;
        if (!agentFailure) agent = LoginStatus::enabled;
        return agentFailure;
    }
    std::optional<std::string> unregisterAgent() override { return std::nullopt; }
    LoginStatus appStatus() const override { return app; }
    std::optional<std::string> registerApp() override {
        ++appRegistrations;
        if (!appFailure) app = LoginStatus::enabled;
        return appFailure;
    }
    std::optional<std::string> unregisterApp() override { return std::nullopt; }
    bool openSettings() override { return false; }
};

// The notifications posted, each as "title|text|sound".
class RecordingNotifier : public Notifier {
  public:
    std::vector<std::string> texts;

    bool post(const std::string& title, const std::string& text, const std::string& sound) override {
        texts.push_back(title + "|" + text + "|" + sound);
        return true;
    }
};

}  // namespace roomtrace::test
