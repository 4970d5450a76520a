#include "PanelWindow.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "Style.hpp"

namespace roomtrace {

namespace {
constexpr int gap = 4;
}

QRect placePanel(const QRect& icon, const QRect& screen, const QRect& area, const QSize& wanted) {
    const int width = std::min(wanted.width(), area.width());
    const int height = std::min(wanted.height(), area.height());
    const QPoint c = icon.center();
    // The tray's edge: the edge whose reserved strip (outside the available area) holds the icon, else the
    // screen edge nearest the icon. An icon in a top bar's last pixels is nearer the right edge than the
    // top, yet the bar is at the top.
    int top = c.y() - screen.top(), bottom = screen.bottom() - c.y();
    int left = c.x() - screen.left(), right = screen.right() - c.x();
    if (c.y() < area.top())
        bottom = left = right = top + 1;
    else if (c.y() > area.bottom())
        top = left = right = bottom + 1;
    else if (c.x() < area.left())
        top = bottom = right = left + 1;
    else if (c.x() > area.right())
        top = bottom = left = right + 1;
    const int nearest = std::min({top, bottom, left, right});
    QPoint at;
    if (nearest == top || nearest == bottom) {
        at.setX(c.x() - width / 2);
        at.setY(nearest == top ? icon.bottom() + 1 + gap : icon.top() - gap - height);
    } else {
        at.setY(c.y() - height / 2);
        at.setX(nearest == left ? icon.right() + 1 + gap : icon.left() - gap - width);
    }
    at.setX(std::clamp(at.x(), area.left(), area.right() + 1 - width));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() + 1 - height));
    return {at, QSize(width, height)};
}

namespace {
Qt::WindowFlags flagsFor(PanelWindow::Transience transience) {
    if (transience == PanelWindow::Transience::popup) return Qt::Popup | Qt::FramelessWindowHint;
    // A utility window: placed where the program puts it, kept off the task bar, above other windows.
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
}
}  // namespace

PanelWindow::PanelWindow(std::function<void(bool)> shown, std::function<void()> relayout,
                         Transience transience)
    : QWidget(nullptr, flagsFor(transience)),
      shown_(std::move(shown)),
      relayout_(std::move(relayout)),
      transience_(transience) {
    // The click that closes the panel is not handed on, so that a click on the icon only closes it.
    setAttribute(Qt::WA_NoMouseReplay);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    Style::applyPalette(this);
}

bool PanelWindow::justClosed() const {
    return sinceHidden_.isValid() && sinceHidden_.elapsed() < QApplication::doubleClickInterval();
}

void PanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    sinceShown_.start();
    hadFocus_ = false;
    if (shown_) shown_(true);
}

void PanelWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sinceHidden_.start();
    if (shown_) shown_(false);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    // A popup closes itself on Escape; the managed window does the same.
    if (transience_ == Transience::managed && event->matches(QKeySequence::Cancel)) {
        event->accept();
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PanelWindow::leftFor() {
    if (!isVisible() || !hadFocus_ || isActiveWindow()) return;
    // Its own menus and the windows it opens keep it open while they have the keyboard.
    if (QApplication::activePopupWidget()) return;
    for (QWidget* active = QApplication::activeWindow(); active; active = active->parentWidget())
        if (active == this) return;
    hide();
}

void PanelWindow::desktopActiveWindowIs(WId active) {
    if (transience_ != Transience::managed || !isVisible() || !hadFocus_ || active == winId()) return;
    if (QApplication::activePopupWidget()) return;
    if (active != 0)
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->internalWinId() == active)
                for (QWidget* up = window; up; up = up->parentWidget())
                    if (up == this) return;
    hide();
}

bool PanelWindow::event(QEvent* event) {
    if (transience_ == Transience::managed) {
        if (event->type() == QEvent::WindowActivate) hadFocus_ = true;
        // Which window has the keyboard now is settled once the events of the change are through.
        if (event->type() == QEvent::WindowDeactivate)
            QMetaObject::invokeMethod(
                this, [this] { leftFor(); }, Qt::QueuedConnection);
    }
    const bool done = QWidget::event(event);
    // Lines came or went: the window takes its new height, still inside the screen.
    if (event->type() == QEvent::LayoutRequest && relayout_) relayout_();
    return done;
}

void PanelWindow::mousePressEvent(QMouseEvent* event) {
    // A press outside the panel so soon after it opened is the second click of the double-click on the icon
    // that opened it: the panel stays open.
    const bool outside = !rect().contains(event->position().toPoint());
    if (outside && sinceShown_.isValid() && sinceShown_.elapsed() < QApplication::doubleClickInterval()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace roomtrace
