#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Card.hpp"
#include "Timeline.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace roomtrace {

class Model;
class TextBlock;
class FitScrollArea;
class CardRow;
class TimelineList;

// The panel the tray icon opens: header, status cards, "What Happened", the actions and the model's last
// message. Built once; each refresh of the model changes in place only the texts, colours and rows that
// changed, so that an open menu, the scroll position, hover and tooltips stay. In the live panel the cards
// and the timeline scroll together when the screen is too small for them; the actions stay in view.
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
        // Owner mode hides "Start Watching"; the owner's status page adds its button.
        bool ownerStudio = false;
        std::optional<std::string> statusPage;
        // The update site the "Updates" button's help text names; none: update checks are off.
        std::optional<std::string> updateHost = std::nullopt;
    };

    static constexpr int width = 400;
    static constexpr int stillLines = 14;
    static constexpr int liveLines = 30;
    static constexpr int timelineMaxHeight = 320;
    static constexpr int messageLines = 6;

    PanelView(Model& model, Options options, QWidget* parent = nullptr);

    // Brings what is shown up to date with the model (the live panel does so by itself on its changes).
    void sync();

    // The newest `count` lines, newest first.
    static std::vector<TimelineItem> newestFirst(const std::vector<TimelineItem>& timeline, int count);
    // The first lines of a message, at most `messageLines`.
    static std::string firstLines(const std::string& text);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void scheduleSync();
    // Makes the scroll areas ask again for their content's height.
    void refit();
    QWidget* actionRow();

    Model& model_;
    Options options_;
    TextBlock* time_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    std::vector<CardRow*> cardRows_;
    TimelineList* timeline_ = nullptr;
    FitScrollArea* body_ = nullptr;
    QAbstractButton* loopCheck_ = nullptr;
    QWidget* startWatching_ = nullptr;
    TextBlock* message_ = nullptr;
    bool pending_ = false;
    // What the last sync showed.
    std::vector<Card> shownCards_;
    std::optional<std::string> shownMessage_;
    bool shownBad_ = false;
};

// A filled circle in a level's colour, with room above it so that it lines up with the text beside it.
class LevelDot : public QWidget {
  public:
    LevelDot(QColor color, int diameter, int top, QWidget* parent = nullptr);
    void setColor(QColor color);
    QColor color() const { return color_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor color_;
    int diameter_;
    int top_;
};

// One status card: its level dot, title and headline, and the detail under them.
class CardRow : public QWidget {
    Q_OBJECT

  public:
    explicit CardRow(const Card& card, QWidget* parent = nullptr);
    void setCard(const Card& card);
    const Card& card() const { return card_; }

  private:
    Card card_;
    LevelDot* dot_;
    TextBlock* title_;
    TextBlock* headline_;
    TextBlock* detail_;
};

// The timeline lines in the given order; in the live panel inside a scroll area no higher than 320. A line
// that is still shown keeps its widget when others come and go.
class TimelineList : public QWidget {
    Q_OBJECT

  public:
    explicit TimelineList(bool still, QWidget* parent = nullptr);
    void setItems(const std::vector<TimelineItem>& items);
    const std::vector<TimelineItem>& items() const { return items_; }
    // The scroll area of the live panel; null in a still render.
    FitScrollArea* scrollArea() const { return scroll_; }

  private:
    QWidget* shownWhenAny() const;

    bool still_;
    std::vector<TimelineItem> items_;
    std::vector<QWidget*> rows_;
    QWidget* empty_;
    QWidget* list_;
    QVBoxLayout* lines_;
    FitScrollArea* scroll_ = nullptr;
};

// A picture of a button for still renders; it does nothing.
class StillButton : public QWidget {
  public:
    explicit StillButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString title_;
};

}  // namespace roomtrace
