#include "PanelView.hpp"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <sstream>

#include "IncidentReport.hpp"
#include "Model.hpp"
#include "Paths.hpp"
#include "Style.hpp"
#include "Updater.hpp"

namespace roomtrace {

namespace {

QDateTime local(double time) { return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(time * 1000)); }

// Hours, minutes and seconds in the user's locale, without the zone the long format may carry.
QString timeOfDayWithSeconds(double time) {
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    format = format.trimmed();
    if (format.isEmpty()) format = QStringLiteral("HH:mm:ss");
    return QLocale::system().toString(local(time).time(), format);
}

QWidget* timelineRow(const TimelineItem& item) {
    auto* widget = new QWidget;
    auto* line = Style::row(8);
    widget->setLayout(line);
    QFont timeFont = Style::font(Style::Text::caption);
    timeFont.setStyleHint(QFont::Monospace);
    timeFont.setFamily(QStringLiteral("monospace"));
    auto* time = Style::label(timeOfDayWithSeconds(item.time), Style::Text::caption, Style::secondary());
    time->setFont(timeFont);
    time->setFixedWidth(66);
    time->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->addWidget(time, 0, Qt::AlignTop);
    line->addWidget(Style::dot(Style::levelColor(item.level), 7, 5), 0, Qt::AlignTop);
    auto* texts = Style::column(1);
    texts->addWidget(Style::label(item.text, Style::Text::callout, Style::primary(), QFont::Normal, true));
    if (item.why)
        texts->addWidget(
            Style::label(*item.why, Style::Text::caption, Style::secondary(), QFont::Normal, true));
    line->addLayout(texts, 1);
    return widget;
}

}  // namespace

QWidget* CardRow(const Card& card) {
    auto* widget = new QWidget;
    auto* line = Style::row(8);
    widget->setLayout(line);
    line->addWidget(Style::dot(Style::levelColor(card.level), 10, 4), 0, Qt::AlignTop);
    auto* texts = Style::column(2);
    auto* top = Style::row(6);
    top->addWidget(Style::label(card.title, Style::Text::body, Style::primary(), QFont::Bold));
    top->addWidget(Style::label(card.headline, Style::Text::body));
    top->addStretch(1);
    texts->addLayout(top);
    auto* detail = Style::label(card.detail, Style::Text::caption, Style::secondary(), QFont::Normal, true);
    // An empty detail keeps its line.
    detail->setMinimumHeight(detail->fontMetrics().height());
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    return widget;
}

QWidget* TimelineList(const std::vector<TimelineItem>& items, bool still) {
    if (items.empty())
        return Style::label(QStringLiteral("Nothing in the last 3 hours."), Style::Text::caption,
                            Style::secondary());
    auto* list = new QWidget;
    auto* rows = Style::column(6);
    list->setLayout(rows);
    for (const auto& item : items) rows->addWidget(timelineRow(item));
    if (still) return list;

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setWidget(list);
    Style::applyPalette(scroll->viewport());
    const int inner = PanelView::width - 28;
    int needed = list->hasHeightForWidth() ? list->heightForWidth(inner) : list->sizeHint().height();
    scroll->setFixedHeight(std::min(PanelView::timelineMaxHeight, needed));
    return scroll;
}

StillButton::StillButton(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    setFont(Style::font(Style::Text::callout));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StillButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(title_) + 20, metrics.height() + 6};
}

void StillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor edge = Style::secondary();
    edge.setAlphaF(edge.alphaF() * 0.3);
    p.setPen(QPen(edge, 1));
    p.setBrush(Style::control());
    p.drawRoundedRect(box, 5, 5);
    p.setPen(Style::primary());
    p.drawText(rect(), Qt::AlignCenter, title_);
}

PanelView::PanelView(Model& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    Style::applyPalette(this);
    setFixedWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    rebuild();
    if (!options_.still) {
        for (auto signal : {&Model::statusChanged, &Model::timelineChanged, &Model::messageChanged,
                            &Model::updatedChanged, &Model::loopCheckRunningChanged})
            connect(&model_, signal, this, &PanelView::scheduleRebuild);
    }
}

std::vector<TimelineItem> PanelView::newestFirst(const std::vector<TimelineItem>& timeline, int count) {
    std::size_t take = std::min<std::size_t>(timeline.size(), static_cast<std::size_t>(count));
    return {timeline.rbegin(), timeline.rbegin() + static_cast<std::ptrdiff_t>(take)};
}

std::string PanelView::firstLines(const std::string& text) {
    std::string out;
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (lines == messageLines) break;
        if (lines++) out += '\n';
        out += line;
    }
    return out;
}

void PanelView::scheduleRebuild() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        rebuild();
    });
}

PanelView::Shown PanelView::shown() const {
    Shown s;
    s.cards = model_.status().cards;
    s.timeline = newestFirst(model_.timeline(), options_.still ? stillLines : liveLines);
    if (model_.updated())
        s.time = QLocale::system().toString(local(*model_.updated()).time(), QLocale::ShortFormat);
    s.message = model_.message();
    s.loopCheckRunning = model_.loopCheckRunning();
    return s;
}

void PanelView::rebuild() {
    Shown now = shown();
    if (content_ && last_ == now) return;
    last_ = now;
    delete content_;
    content_ = new QWidget(this);
    auto* stack = Style::column(12);
    stack->setContentsMargins(14, 14, 14, 14);
    content_->setLayout(stack);

    auto* header = Style::row(6);
    header->addWidget(Style::label(QStringLiteral("Stagewarden"), Style::Text::headline));
    header->addStretch(1);
    if (model_.updated())
        header->addWidget(
            Style::label(QLocale::system().toString(local(*model_.updated()).time(), QLocale::ShortFormat),
                         Style::Text::caption, Style::secondary()));
    stack->addLayout(header);

    auto* cards = Style::column(8);
    for (const auto& card : model_.status().cards) cards->addWidget(CardRow(card));
    stack->addLayout(cards);
    stack->addWidget(Style::divider());
    stack->addWidget(Style::label(QStringLiteral("What Happened"), Style::Text::subheadline, Style::primary(),
                                  QFont::Bold));
    stack->addWidget(TimelineList(newestFirst(model_.timeline(), options_.still ? stillLines : liveLines),
                                  options_.still));
    stack->addWidget(Style::divider());
    stack->addWidget(actionRow());

    bool recorderBad = false;
    for (const auto& card : model_.status().cards)
        if (card.title == "Recorder" && card.level == Card::Level::bad) recorderBad = true;
    if (!options_.still && !Paths::ownerStudio() && recorderBad) {
        auto* start = new QPushButton(QStringLiteral("Start Watching"));
        connect(start, &QPushButton::clicked, this, [this] {
            if (options_.openWindow) options_.openWindow("welcome");
        });
        stack->addWidget(start, 0, Qt::AlignLeft);
    }
    if (model_.message())
        stack->addWidget(Style::label(firstLines(*model_.message()), Style::Text::caption, Style::secondary(),
                                      QFont::Normal, true));

    layout()->addWidget(content_);
    content_->show();
    if (!options_.still) adjustSize();
}

QWidget* PanelView::actionRow() {
    auto* widget = new QWidget;
    auto* line = Style::row(8);
    widget->setLayout(line);
    const bool statusPage = Paths::statusPage().has_value();

    if (options_.still) {
        line->addWidget(new StillButton(QStringLiteral("It Broke")));
        line->addStretch(1);
        line->addWidget(new StillButton(QStringLiteral("USB Map")));
        line->addWidget(new StillButton(QStringLiteral("Loop Check")));
        if (statusPage) line->addWidget(new StillButton(QStringLiteral("Status Page")));
        line->addWidget(new StillButton(QStringLiteral("Updates")));
        line->addWidget(new StillButton(QStringLiteral("Quit")));
        return widget;
    }

    auto* broke = new QToolButton;
    broke->setText(QStringLiteral("It Broke"));
    broke->setToolTip(QStringLiteral("Saves the last 10 minutes so the cause can be found"));
    broke->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(broke);
    for (const auto& kind : IncidentReport::kinds) {
        QAction* action = menu->addAction(QString::fromUtf8(kind.label.data(), int(kind.label.size())));
        action->setData(QString::fromUtf8(kind.key.data(), int(kind.key.size())));
        std::string key(kind.key);
        connect(action, &QAction::triggered, this, [this, key] { model_.saveIncident(key); });
    }
    broke->setMenu(menu);
    line->addWidget(broke);
    line->addStretch(1);

    auto button = [&](const QString& title, const QString& tip, auto action) {
        auto* b = new QPushButton(title);
        b->setObjectName(title);
        if (!tip.isEmpty()) b->setToolTip(tip);
        connect(b, &QPushButton::clicked, this, action);
        line->addWidget(b);
        return b;
    };
    button(QStringLiteral("USB Map"),
           QStringLiteral("Every port, hub and device, with rated and actual speed"), [this] {
               if (options_.openWindow) options_.openWindow("usbmap");
           });
    auto* loop = button(QStringLiteral("Loop Check"),
                        QStringLiteral("Finds MIDI loops: which devices send back what they receive. Logic "
                                       "must be closed"),
                        [this] { model_.runLoopCheck(); });
    loop->setEnabled(!model_.loopCheckRunning());
    if (statusPage)
        button(QStringLiteral("Status Page"), QStringLiteral("Open the full Quaylamp page with the chart"),
               [] {
                   if (Paths::statusPage())
                       QDesktopServices::openUrl(QUrl(QString::fromStdString(*Paths::statusPage())));
               });
    if (options_.checkForUpdates)
        button(QStringLiteral("Updates"),
               QStringLiteral("Check ") + QString::fromUtf8(Updater::makerSite) +
                   QStringLiteral(" for a newer Stagewarden"),
               [this] { options_.checkForUpdates(); });
    if (options_.showsQuit) button(QStringLiteral("Quit"), QString(), [] { QCoreApplication::quit(); });
    return widget;
}

}  // namespace roomtrace
