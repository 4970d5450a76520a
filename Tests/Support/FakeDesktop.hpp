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
    // Set: the agent's registration is answered only when the test calls `answer`.
    bool answerLater = false;
    Registered unanswered;

    LoginStatus status() const override { return agent; }
    void registerAgent(Registered registered) override {
        ++agentRegistrations;
        unanswered = std::move(registered);
        if (!answerLater) answer();
    }
    // Answers the registration waiting, as the test set it up.
    void answer() {
        auto registered = std::move(unanswered);
        unanswered = nullptr;
        if (agentFailure) return registered(Error(*agentFailure));
        agent = LoginStatus::enabled;
        registered({});
    }
    Result<void> unregisterAgent() override { return {}; }
    LoginStatus appStatus() const override { return app; }
    Result<void> registerApp() override {
        ++appRegistrations;
        if (appFailure) return Error(*appFailure);
        app = LoginStatus::enabled;
        return {};
    }
    Result<void> unregisterApp() override { return {}; }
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
