/*
 * Lays out a one-line row of actions, and sizes a scroll area to its content. In the row,
 * setGeometry leaves out empty items, has fit share the width, then places the items from the
 * right edge inwards; the size hints measure the same non-empty items. The scroll area builds its
 * height hints on contentHeight and calls updateGeometry when its limit or its content's layout
 * changes, so that the surrounding layout asks for them again.
 */
#include "Layouts.hpp"

#include <QEvent>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>

namespace roomtrace {

ActionRowLayout::ActionRowLayout(int spacing, QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

ActionRowLayout::~ActionRowLayout() {
    // The layout owns its items, and QLayout does not delete them for a subclass.
    for (auto* item : items_) delete item;
}

void ActionRowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

// Qt walks a layout by raising the index until it gets null, so an index past the end must be
// answered this way.
QLayoutItem* ActionRowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* ActionRowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    // Ownership passes to the caller, and later items move down one index.
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize ActionRowLayout::sizeHint() const {
    int width = 0, height = 0, shown = 0;
    for (auto* item : items_) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint();
        // Spacing is added before each shown item but the first: widths 80 and 60 with spacing 8
        // give 148.
        width += size.width() + (shown++ ? spacing() : 0);
        height = std::max(height, size.height());
    }
    return {width, height};
}

QSize ActionRowLayout::minimumSize() const {
    // The widest single item, not the sum, so the row may be given less than its hint; fit then
    // shrinks the items.
    int width = 0;
    for (auto* item : items_)
        if (!item->isEmpty()) width = std::max(width, item->sizeHint().width());
    return {width, sizeHint().height()};
}

void ActionRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    std::vector<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    // fit counts the gaps as size minus one, so it needs at least one item.
    if (shown.empty()) return;
    int gap = spacing();
    std::vector<int> widths = fit(shown, rect.width(), gap);
    const int height = sizeHint().height();
    // The first item keeps to the left; the rest are packed to the right.
    int x = rect.right() + 1;
    // x is the edge just past the next item's right side. With 300 pixels from 0, widths 80, 60,
    // 50 and gap 8, the last item starts at 250, the middle one at 182 and the first at 0.
    for (std::size_t i = shown.size(); i-- > 0;) {
        const int tall = std::min(height, shown[i]->sizeHint().height());
        const int left = i == 0 ? rect.x() : x - widths[i];
        shown[i]->setGeometry(QRect(left, rect.y() + (height - tall) / 2, widths[i], tall));
        x = left - gap;
    }
}

std::vector<int> ActionRowLayout::fit(const std::vector<QLayoutItem*>& shown, int width, int& gap) const {
    std::vector<int> wanted, least;
    int sumWanted = 0, sumLeast = 0;
    for (auto* item : shown) {
        wanted.push_back(item->sizeHint().width());
        // Capped at the wanted width, so that an item's spare width is never negative.
        least.push_back(std::min(item->minimumSize().width(), wanted.back()));
        sumWanted += wanted.back();
        sumLeast += least.back();
    }
    // For example, minimums totalling 150 with two gaps of 8 need 166; in a width of 160 the gap
    // becomes 5. A spacing already below two pixels is not raised.
    const int gaps = static_cast<int>(shown.size() - 1);
    // Closer together before any label is cut, down to two pixels apart.
    if (gaps > 0 && sumLeast + gap * gaps > width)
        gap = std::max(std::min(gap, 2), (width - sumLeast) / gaps);
    const int room = width - gap * gaps;
    if (sumWanted <= room) return wanted;
    std::vector<int> widths(shown.size());
    if (sumLeast <= room && sumWanted > sumLeast) {
        // Each gives up the same share of its spare width.
        const double keep = double(room - sumLeast) / (sumWanted - sumLeast);
        // Wanted 100 and 60, minimums 60 and 40, room 140: keep is 2/3 and the widths are 86 and
        // 53. Rounding down keeps the sum within the room.
        for (std::size_t i = 0; i < shown.size(); ++i)
            widths[i] = least[i] + static_cast<int>((wanted[i] - least[i]) * keep);
        return widths;
    }
    // Narrower than any label allows: all alike, still on one line.
    for (std::size_t i = 0; i < shown.size(); ++i)
        widths[i] = sumLeast > 0 ? std::max(1, least[i] * std::max(room, 0) / sumLeast) : 1;
    // Minimums of 60 and 40 in a room of 50 give 30 and 20; no width falls below one pixel.
    return widths;
}

FitScrollArea::FitScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content is resized with the viewport, which is why contentHeight measures it at the
    // viewport's width.
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void FitScrollArea::setContent(QWidget* content) {
    // The area takes ownership and deletes any earlier content. The new content must not be null,
    // as it is used right below.
    setWidget(content);
    // A change in the content's height reaches the viewport, which has no layout of its own to pass it on.
    content->installEventFilter(this);
    viewport()->installEventFilter(this);
}

void FitScrollArea::setMaxContentHeight(int height) {
    if (maxContent_ == height) return;
    maxContent_ = height;
    updateGeometry();
}

int FitScrollArea::contentHeight() const {
    const QWidget* content = widget();
    if (!content) return 0;
    // A viewport without a width yet falls back on the content's preferred width. Width matters
    // for wrapped text, which grows taller as it narrows.
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    if (maxContent_ > 0) height = std::min(height, maxContent_);
    return height;
}

bool FitScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // The content grew or shrank: the window around this area may lay itself out anew.
    if ((watched == widget() || watched == viewport()) && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    // The event is only observed here; the base class still handles it.
    return QScrollArea::eventFilter(watched, event);
}

QSize FitScrollArea::sizeHint() const {
    const QWidget* content = widget();
    const int width = content ? content->sizeHint().width() : 0;
    return {width, contentHeight() + 2 * frameWidth()};
}

// Content shorter than the floor asks only for its own height: 30 stays 30, while 300 gives 48,
// plus the frame.
QSize FitScrollArea::minimumSizeHint() const {
    // A few lines stay visible however small the screen.
    return {QScrollArea::minimumSizeHint().width(), std::min(contentHeight(), 48) + 2 * frameWidth()};
}

}  // namespace roomtrace
