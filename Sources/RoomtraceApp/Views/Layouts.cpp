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
    for (auto* item : items_) delete item;
}

void ActionRowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* ActionRowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* ActionRowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize ActionRowLayout::sizeHint() const {
    int width = 0, height = 0, shown = 0;
    for (auto* item : items_) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint();
        width += size.width() + (shown++ ? spacing() : 0);
        height = std::max(height, size.height());
    }
    return {width, height};
}

QSize ActionRowLayout::minimumSize() const {
    int width = 0;
    for (auto* item : items_)
        if (!item->isEmpty()) width = std::max(width, item->sizeHint().width());
    return {width, sizeHint().height()};
}

int ActionRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void ActionRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ActionRowLayout::arrange(const QRect& rect, bool apply) const {
    std::vector<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    int y = rect.y();
    std::size_t next = 0;
    bool first = true;
    while (next < shown.size()) {
        // As many items as fit on this line, at least one.
        std::size_t end = next;
        int used = 0, height = 0;
        while (end < shown.size()) {
            const int w = shown[end]->sizeHint().width();
            const int need = used + (end > next ? spacing() : 0) + w;
            if (end > next && need > rect.width()) break;
            used = need;
            height = std::max(height, shown[end]->sizeHint().height());
            ++end;
        }
        if (apply) {
            // The first item of the first line keeps to the left; the rest are packed to the right.
            int x = rect.right() + 1;
            for (std::size_t i = end; i-- > next;) {
                QSize size = shown[i]->sizeHint();
                int left = first && i == next ? rect.x() : x - size.width();
                shown[i]->setGeometry(
                    QRect(left, y + (height - size.height()) / 2, size.width(), size.height()));
                x = left - spacing();
            }
        }
        first = false;
        y += height;
        next = end;
        if (next < shown.size()) y += spacing();
    }
    return y - rect.y();
}

FitScrollArea::FitScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void FitScrollArea::setContent(QWidget* content) {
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
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    if (maxContent_ > 0) height = std::min(height, maxContent_);
    return height;
}

bool FitScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // The content grew or shrank: the window around this area may lay itself out anew.
    if ((watched == widget() || watched == viewport()) && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

QSize FitScrollArea::sizeHint() const {
    const QWidget* content = widget();
    const int width = content ? content->sizeHint().width() : 0;
    return {width, contentHeight() + 2 * frameWidth()};
}

QSize FitScrollArea::minimumSizeHint() const {
    // A few lines stay visible however small the screen.
    return {QScrollArea::minimumSizeHint().width(), std::min(contentHeight(), 48) + 2 * frameWidth()};
}

}  // namespace roomtrace
