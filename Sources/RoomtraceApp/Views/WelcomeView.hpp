#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace roomtrace {

class LoginRegistration;

// The first-run window: what the system records, then the agent's registration and, where the desktop
// asks for it, the user's approval.
class WelcomeView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 440;

    // `preview`: a still render that never asks the service manager. `updateHost` is named in the text
    // about the daily update check; absent, the text says that update checks are off. `close` closes the
    // window.
    WelcomeView(LoginRegistration& setup, bool preview, QIcon appIcon, std::optional<std::string> updateHost,
                std::function<void()> close, QWidget* parent = nullptr);

    void rebuild();
    // The sentence about update checks.
    static QString updateText(const std::optional<std::string>& updateHost);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    LoginRegistration& setup_;
    bool preview_;
    QIcon icon_;
    std::optional<std::string> updateHost_;
    std::function<void()> close_;
    QWidget* content_ = nullptr;
};

}  // namespace roomtrace
