#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Rules/Card.hpp"
#include "Rules/Timeline.hpp"

class QVBoxLayout;

namespace roomtrace {

class Model;

// The panel the tray icon opens: header, status cards, "What Happened", the actions and the model's last
// message. Rebuilt from the model whenever what it shows changes; it keeps no state of its own.
class PanelView : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        bool showsQuit = true;
        // A still render: pictures of buttons, no scrolling, fewer timeline lines.
        bool still = false;
        // The user's update check; the live "Updates" button shows only when it is given.
        std::function<void()> checkForUpdates;
        // Opens a window of the application by its identifier ("usbmap", "welcome").
        std::function<void(const std::string&)> openWindow;
    };

    static constexpr int width = 400;
    static constexpr int stillLines = 14;
    static constexpr int liveLines = 30;
    static constexpr int timelineMaxHeight = 320;
    static constexpr int messageLines = 6;

    PanelView(Model& model, Options options, QWidget* parent = nullptr);

    // Builds the content afresh from the model (the live panel does so by itself on the model's changes).
    void rebuild();

    // The newest `count` lines, newest first.
    static std::vector<TimelineItem> newestFirst(const std::vector<TimelineItem>& timeline, int count);
    // The first lines of a message, at most `messageLines`.
    static std::string firstLines(const std::string& text);

  private:
    void scheduleRebuild();
    QWidget* actionRow();

    // What the panel shows, to leave an unchanged panel (and any menu open in it) alone.
    struct Shown {
        std::vector<Card> cards;
        std::vector<TimelineItem> timeline;
        QString time;
        std::optional<std::string> message;
        bool loopCheckRunning = false;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const;

    Model& model_;
    Options options_;
    std::optional<Shown> last_;
    QWidget* content_ = nullptr;
    bool pending_ = false;
};

// One status card: its level dot, title and headline, and the detail under them.
QWidget* CardRow(const Card& card);
// The timeline lines in the given order; in the live panel inside a scroll area.
QWidget* TimelineList(const std::vector<TimelineItem>& items, bool still);

// A picture of a button for still renders; it does nothing.
class StillButton : public QWidget {
  public:
    explicit StillButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString title_;
};

}  // namespace roomtrace
