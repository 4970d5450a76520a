/*
 * Builds the panel's widgets once, then keeps them in step with the model by copying its state
 * into them. A live panel routes the model's change signals through a queued call, so a burst of
 * them ends in one sync; that pass compares the model with what was last shown, edits only what
 * differs and, if the height may have changed, queues a refit of the scroll areas. A still panel
 * is filled once, by the constructor, and connects to no model signals.
 */
#include "PanelView.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <sstream>

#include "IncidentReport.hpp"
#include "Layouts.hpp"
#include "Model.hpp"
#include "Style.hpp"
#include "TextBlock.hpp"
#include "Updater.hpp"

namespace roomtrace {

namespace {

// Takes seconds since the epoch and gives local time. The fraction survives to the millisecond:
// 1.5 becomes 1500 ms before the conversion.
QString shortTime(double time) {
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(time * 1000)).time(),
                                      QLocale::ShortFormat);
}

// A button as wide as its label plus room on both sides, which it gives up when the row is short of
// space; no minimum width of the style's that would push the row past the panel's width. Its text is in
// the panel's own size, not the desktop's, which would otherwise decide whether the row fits.
class ActionButton : public QToolButton {
  public:
    explicit ActionButton(const QString& title) {
        setText(title);
        setObjectName(title);
        setFont(Style::font(Style::Text::callout));
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        // Maximum makes the size hint the upper limit: the button can shrink to its minimum hint
        // but does not grow to fill a wide row.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return QToolButton::sizeHint() + QSize(14, 6); }
    // The label and the frame around it, a pixel apart.
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 6, sizeHint().height()};
    }
};

// Finds the card by its exact title, so a change to that title must be made here too. A bad level
// on another card does not count, and with no cards the answer is false.
bool recorderBad(const Quaylamp& status) {
    for (const auto& card : status.cards)
        if (card.title == "Recorder" && card.level == Card::Level::bad) return true;
    return false;
}

}  // namespace

// The model is held by reference and must outlive the panel's use of it. All widgets have to exist
// before the first sync, which uses the time, card, timeline and message members without a null
// check.
PanelView::PanelView(Model& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("panelView"));
    Style::applyPalette(this);
    setFixedWidth(width);
    auto* stack = Style::column(12);
    stack->setContentsMargins(14, 14, 14, 14);
    setLayout(stack);

    auto* header = Style::row(6);
    header->addWidget(Style::label(QStringLiteral("Stagewarden"), Style::Text::headline));
    header->addStretch(1);
    time_ = new TextBlock(Style::Text::caption, Style::secondary());
    time_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    time_->setVisible(false);
    header->addWidget(time_);
    stack->addLayout(header);

    // Cards and timeline: in the live panel one scroll area that scrolls only when the screen is small.
    auto* body = new QWidget;
    auto* parts = Style::column(12);
    body->setLayout(parts);
    cards_ = Style::column(8);
    parts->addLayout(cards_);
    parts->addWidget(Style::divider());
    parts->addWidget(Style::label(QStringLiteral("What Happened"), Style::Text::subheadline, Style::primary(),
                                  QFont::Bold));
    timeline_ = new TimelineList(options_.still);
    parts->addWidget(timeline_);
    if (options_.still) {
        stack->addWidget(body);
    } else {
        body_ = new FitScrollArea;
        body_->setObjectName(QStringLiteral("body"));
        body_->setContent(body);
        Style::applyPalette(body_->viewport());
        // Only the scroll area has a stretch factor here, so spare height goes to it and not to
        // the header or the buttons.
        stack->addWidget(body_, 1);
    }
    stack->addWidget(Style::divider());
    stack->addWidget(actionRow());

    // Otherwise startWatching_ stays null, which sync tests for. The button starts hidden and sync
    // shows it while the recorder card is bad.
    if (!options_.still && !options_.ownerStudio) {
        auto* start = new QPushButton(QStringLiteral("Start Watching"));
        start->setObjectName(QStringLiteral("Start Watching"));
        start->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(start, &QPushButton::clicked, this, [this] {
            if (options_.openWindow) options_.openWindow("welcome");
        });
        start->setVisible(false);
        stack->addWidget(start, 0, Qt::AlignLeft);
        startWatching_ = start;
    }
    message_ = new TextBlock(Style::Text::caption, Style::secondary(), QFont::Normal, TextBlock::Fit::wrap);
    message_->setObjectName(QStringLiteral("message"));
    message_->setMaxLines(messageLines);
    message_->setVisible(false);
    stack->addWidget(message_);

    // Called directly, not queued, so the panel already has its content when the constructor
    // returns.
    sync();
    if (!options_.still) {
        for (auto signal : {&Model::statusChanged, &Model::timelineChanged, &Model::messageChanged,
                            &Model::updatedChanged, &Model::loopCheckRunningChanged})
            connect(&model_, signal, this, &PanelView::scheduleSync);
    }
}

// Expects the timeline oldest first and walks it from the back. With 50 lines and a count of 30 it
// returns indices 49 down to 20; a shorter timeline is returned whole.
std::vector<TimelineItem> PanelView::newestFirst(const std::vector<TimelineItem>& timeline, int count) {
    std::size_t take = std::min<std::size_t>(timeline.size(), static_cast<std::size_t>(count));
    return {timeline.rbegin(), timeline.rbegin() + static_cast<std::ptrdiff_t>(take)};
}

// Counts lines by newline, blank ones included; wrapping plays no part. Eight lines come back as
// the first six, and a newline at the very end is dropped, so "a\nb\n" gives "a\nb".
std::string PanelView::firstLines(const std::string& text) {
    std::string out;
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (lines == messageLines) break;
        // Tests the count before raising it, so the separator goes in front of every line but the
        // first.
        if (lines++) out += '\n';
        out += line;
    }
    return out;
}

void PanelView::scheduleSync() {
    // The model announces a refresh property by property; the panel follows once they are all in place.
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the sync, so that a change announced while it runs queues another pass
        // instead of being lost.
        pending_ = false;
        sync();
    });
}

void PanelView::sync() {
    // What can change the panel's height; when none of it changed, nothing is laid out again.
    const auto& cards = model_.status().cards;
    auto items = newestFirst(model_.timeline(), options_.still ? stillLines : liveLines);
    // Must be worked out before the rows and the shown values below are updated, or old and new
    // would always match.
    const bool reshaped = cards.size() != shownCards_.size() || items != timeline_->items() ||
                          model_.message() != shownMessage_ || recorderBad(model_.status()) != shownBad_;
    // Measured before the edits, to catch a change that the test above misses, such as a card
    // whose new text wraps to one more line while the number of cards stays the same.
    const int before = body_ ? body_->contentHeight() : 0;
    const auto& updated = model_.updated();
    if (updated) time_->setText(shortTime(*updated));
    time_->setVisible(updated.has_value());

    // Rows match cards by position, so surplus rows go from the end: five rows and three cards
    // delete the last two. Deleting a widget also takes it out of its layout.
    while (cardRows_.size() > cards.size()) {
        delete cardRows_.back();
        cardRows_.pop_back();
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i < cardRows_.size()) {
            if (!(cardRows_[i]->card() == cards[i])) cardRows_[i]->setCard(cards[i]);
        } else {
            cardRows_.push_back(new CardRow(cards[i]));
            // Adding the row to the layout gives it a Qt parent that owns it; cardRows_ only
            // points to it.
            cards_->addWidget(cardRows_.back());
        }
    }
    timeline_->setItems(items);

    // The button should be enabled exactly when no check runs, so equal values mean it is out of
    // step: enabled during a check, or still disabled after one.
    if (loopCheck_ && loopCheck_->isEnabled() == model_.loopCheckRunning())
        loopCheck_->setEnabled(!model_.loopCheckRunning());
    if (startWatching_) startWatching_->setVisible(recorderBad(model_.status()));
    const auto& message = model_.message();
    if (message) message_->setText(firstLines(*message));
    message_->setVisible(message.has_value());
    shownCards_ = cards;
    shownMessage_ = message;
    shownBad_ = recorderBad(model_.status());
    // Once the cards and lines have taken their new heights, the window around follows.
    if (body_ && (reshaped || body_->contentHeight() != before))
        QTimer::singleShot(0, this, &PanelView::refit);
}

// The timeline's area goes first because its height is part of the body's content. In a still
// render both are null and nothing happens.
void PanelView::refit() {
    if (auto* scroll = timeline_->scrollArea()) scroll->updateGeometry();
    if (body_) body_->updateGeometry();
}

void PanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Queued, so that the heights are asked for again after the show event has been handled.
    QTimer::singleShot(0, this, &PanelView::refit);
}

// Called once, by the constructor. A still render returns early with pictures, so loopCheck_ stays
// null there, and its Updates and Quit appear whatever the options say.
QWidget* PanelView::actionRow() {
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("actions"));
    auto* line = new ActionRowLayout(6);
    widget->setLayout(line);
    const bool statusPage = options_.statusPage.has_value();

    if (options_.still) {
        QStringList titles = {QStringLiteral("It Broke"), QStringLiteral("USB Map"),
                              QStringLiteral("Loop Check")};
        if (statusPage) titles << QStringLiteral("Status Page");
        titles << QStringLiteral("Updates") << QStringLiteral("Quit");
        for (const auto& title : titles) line->addWidget(new StillButton(title));
        return widget;
    }

    auto* broke = new ActionButton(QStringLiteral("It Broke"));
    broke->setToolTip(QStringLiteral("Saves the last 10 minutes so the cause can be found"));
    auto* menu = new QMenu(broke);
    menu->setObjectName(QStringLiteral("It Broke menu"));
    for (const auto& kind : IncidentReport::kinds) {
        QAction* action = menu->addAction(QString::fromUtf8(kind.label.data(), int(kind.label.size())));
        action->setData(QString::fromUtf8(kind.key.data(), int(kind.key.size())));
        // The handler captures its own copy of the key, which is what the model receives; the
        // label is only what the menu shows.
        std::string key(kind.key);
        connect(action, &QAction::triggered, this, [this, key] { model_.saveIncident(key); });
    }
    // The menu opens without a nested event loop of its own, so refreshes go on around it as ever.
    connect(broke, &QToolButton::pressed, menu, [broke, menu] {
        // Opens on the press, with the menu's top left corner at the button's lower left one. A
        // menu already open is left where it is.
        if (!menu->isVisible()) menu->popup(broke->mapToGlobal(QPoint(0, broke->height())));
    });
    line->addWidget(broke);

    auto button = [&](const QString& title, const QString& tip, auto action) {
        auto* b = new ActionButton(title);
        if (!tip.isEmpty()) b->setToolTip(tip);
        connect(b, &QToolButton::clicked, this, action);
        line->addWidget(b);
        return b;
    };
    button(QStringLiteral("USB Map"),
           QStringLiteral("Every port, hub and device, with rated and actual speed"), [this] {
               if (options_.openWindow) options_.openWindow("usbmap");
           });
    // Kept in a member because sync switches it off while a check runs.
    loopCheck_ = button(QStringLiteral("Loop Check"),
                        QStringLiteral("Finds MIDI loops: which devices send back what they receive. Logic "
                                       "must be closed"),
                        [this] { model_.runLoopCheck(); });
    if (statusPage)
        button(
            QStringLiteral("Status Page"), QStringLiteral("Open the full Quaylamp page with the chart"),
            [page = *options_.statusPage] { QDesktopServices::openUrl(QUrl(QString::fromStdString(page))); });
    // Whether the button exists is decided here, once; setting the callback later would not add
    // it.
    if (options_.checkForUpdates)
        button(QStringLiteral("Updates"), QString::fromStdString(Updater::checkTip(options_.updateHost)),
               [this] { options_.checkForUpdates(); });
    if (options_.showsQuit) button(QStringLiteral("Quit"), QString(), [] { QCoreApplication::quit(); });
    return widget;
}

}  // namespace roomtrace
