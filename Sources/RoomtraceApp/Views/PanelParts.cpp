// The pieces of the panel: level dots, card rows, the timeline list and the still buttons.
#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Layouts.hpp"
#include "PanelView.hpp"
#include "Style.hpp"
#include "TextBlock.hpp"

namespace roomtrace {

namespace {

// Hours, minutes and seconds in the user's locale, without the zone the long format may carry.
QString timeOfDayWithSeconds(double time) {
    static const QString format = [] {
        QString f = QLocale::system().timeFormat(QLocale::LongFormat);
        f.remove(QLatin1Char('t'));
        f = f.trimmed();
        return f.isEmpty() ? QStringLiteral("HH:mm:ss") : f;
    }();
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(time * 1000)).time(),
                                      format);
}

// One timeline line; it never changes, a changed line gets a new widget.
QWidget* timelineRow(const TimelineItem& item) {
    auto* widget = new QWidget;
    auto* line = Style::row(8);
    widget->setLayout(line);
    QFont timeFont = Style::font(Style::Text::caption);
    timeFont.setStyleHint(QFont::Monospace);
    timeFont.setFamily(QStringLiteral("monospace"));
    auto* time = new TextBlock(Style::Text::caption, Style::secondary());
    time->setFont(timeFont);
    time->setText(timeOfDayWithSeconds(item.time));
    time->setFixedWidth(66);
    line->addWidget(time, 0, Qt::AlignTop);
    line->addWidget(new LevelDot(Style::levelColor(item.level), 7, 5), 0, Qt::AlignTop);
    auto* texts = Style::column(1);
    auto* text = new TextBlock(Style::Text::callout, Style::primary(), QFont::Normal, TextBlock::Fit::wrap);
    text->setText(item.text);
    texts->addWidget(text);
    if (item.why) {
        auto* why =
            new TextBlock(Style::Text::caption, Style::secondary(), QFont::Normal, TextBlock::Fit::wrap);
        why->setText(*item.why);
        texts->addWidget(why);
    }
    texts->addStretch(1);
    line->addLayout(texts, 1);
    return widget;
}

}  // namespace

LevelDot::LevelDot(QColor color, int diameter, int top, QWidget* parent)
    : QWidget(parent), color_(color), diameter_(diameter), top_(top) {
    setFixedSize(diameter, diameter + top);
}

void LevelDot::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void LevelDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(0, top_, diameter_, diameter_));
}

CardRow::CardRow(const Card& card, QWidget* parent) : QWidget(parent) {
    auto* line = Style::row(8);
    setLayout(line);
    dot_ = new LevelDot(Style::levelColor(card.level), 10, 4);
    line->addWidget(dot_, 0, Qt::AlignTop);
    auto* texts = Style::column(2);
    auto* top = Style::row(6);
    title_ = new TextBlock(Style::Text::body, Style::primary(), QFont::Bold);
    title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    headline_ = new TextBlock(Style::Text::body, Style::primary(), QFont::Normal, TextBlock::Fit::wrap);
    top->addWidget(title_, 0, Qt::AlignTop);
    top->addWidget(headline_, 1);
    texts->addLayout(top);
    detail_ = new TextBlock(Style::Text::caption, Style::secondary(), QFont::Normal, TextBlock::Fit::wrap);
    texts->addWidget(detail_);
    // Height the row is given beyond what its lines need stays below them, not between them.
    texts->addStretch(1);
    line->addLayout(texts, 1);
    setCard(card);
}

void CardRow::setCard(const Card& card) {
    card_ = card;
    setObjectName(QString::fromStdString(card.title));
    dot_->setColor(Style::levelColor(card.level));
    title_->setText(card.title);
    headline_->setText(card.headline);
    // An empty detail keeps its line.
    detail_->setText(card.detail);
}

TimelineList::TimelineList(bool still, QWidget* parent) : QWidget(parent), still_(still) {
    auto* outer = Style::column(0);
    setLayout(outer);
    empty_ = Style::label(QStringLiteral("Nothing in the last 3 hours."), Style::Text::caption,
                          Style::secondary());
    outer->addWidget(empty_);
    list_ = new QWidget;
    lines_ = Style::column(6);
    list_->setLayout(lines_);
    if (still_) {
        outer->addWidget(list_);
    } else {
        scroll_ = new FitScrollArea;
        scroll_->setObjectName(QStringLiteral("timeline"));
        scroll_->setMaxContentHeight(PanelView::timelineMaxHeight);
        scroll_->setContent(list_);
        Style::applyPalette(scroll_->viewport());
        outer->addWidget(scroll_);
    }
    shownWhenAny()->setVisible(false);
}

QWidget* TimelineList::shownWhenAny() const {
    if (scroll_) return scroll_;
    return list_;
}

void TimelineList::setItems(const std::vector<TimelineItem>& items) {
    if (items == items_) return;
    // Widgets of lines still shown are kept, whatever their new place; the rest go.
    std::vector<QWidget*> rows;
    std::vector<bool> used(items_.size(), false);
    rows.reserve(items.size());
    for (const auto& item : items) {
        QWidget* found = nullptr;
        for (std::size_t i = 0; i < items_.size() && !found; ++i)
            if (!used[i] && items_[i] == item) {
                used[i] = true;
                found = rows_[i];
            }
        rows.push_back(found ? found : timelineRow(item));
    }
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (!used[i]) delete rows_[i];
    // The lines that went have left the layout with their widgets. The layout changes only where the new
    // order differs: as a rule new lines come on top and old ones leave at the bottom.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int at = static_cast<int>(i);
        if (QLayoutItem* item = lines_->itemAt(at); item && item->widget() == rows[i]) continue;
        if (const int from = lines_->indexOf(rows[i]); from >= 0) delete lines_->takeAt(from);
        lines_->insertWidget(at, rows[i]);
    }
    while (lines_->count() > static_cast<int>(rows.size())) delete lines_->takeAt(lines_->count() - 1);
    rows_ = std::move(rows);
    items_ = items;

    const bool any = !items_.empty();
    empty_->setVisible(!any);
    shownWhenAny()->setVisible(any);
    if (scroll_) scroll_->updateGeometry();
}

StillButton::StillButton(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    setFont(Style::font(Style::Text::callout));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize StillButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(title_) + 20, metrics.height() + 6};
}

// A row short of space takes from the room beside the title.
QSize StillButton::minimumSizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(title_) + 6, sizeHint().height()};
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

}  // namespace roomtrace
