/*
 * Builds the first-run window from the state of the login registration. The whole content is made
 * anew for each state: the buttons only call the registration object, and its changed signal leads
 * back to the rebuild, which picks the text and buttons for the new status. Showing the window
 * asks for a refresh, unless it is a preview. The registration object is held by reference and
 * must outlive the view.
 */
#include "WelcomeView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "LoginRegistration.hpp"
#include "Style.hpp"
#include "Updater.hpp"

namespace roomtrace {

namespace {

// A horizontal layout without margins, so that nested rows line up with the edges of the content
// around them. It has no parent until the caller adds it to another layout.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The symbol and the text share one colour. The text has the stretch of 1, so it takes the width
// the symbol leaves.
QLayout* symbolLine(const char* symbol, const QString& text, QColor color = Style::primary()) {
    auto* line = row(8);
    line->addWidget(Style::symbol(symbol, color, 16), 0, Qt::AlignVCenter);
    line->addWidget(Style::label(text, Style::Text::body, color), 1);
    return line;
}

}  // namespace

// Only an absent host means that checks are off. An empty string would still take the second
// sentence and leave a gap where the name belongs.
QString WelcomeView::updateText(const std::optional<std::string>& updateHost) {
    if (!updateHost) return QString::fromUtf8(Updater::checksOffText);
    return QStringLiteral("Once a day it asks ") + QString::fromStdString(*updateHost) +
           QStringLiteral(
               " whether a newer version is out. That check carries only the app's version, "
               "nothing about your studio.");
}

// The order matters: the width is fixed before the first rebuild measures the content, and the
// outer layout exists before it because the rebuild adds to it. The signal is connected last, so
// the first content comes from the direct call alone.
WelcomeView::WelcomeView(LoginRegistration& setup, bool preview, QIcon appIcon,
                         std::optional<std::string> updateHost, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      setup_(setup),
      preview_(preview),
      icon_(std::move(appIcon)),
      updateHost_(std::move(updateHost)),
      close_(std::move(close)) {
    Style::applyPalette(this);
    setFixedWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    rebuild();
    connect(&setup_, &LoginRegistration::changed, this, &WelcomeView::rebuild);
}

void WelcomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The status can have changed outside the application while the window was closed, so it is
    // asked for again at each show.
    if (!preview_) setup_.refresh();
}

// Draws everything from the current status instead of adjusting single widgets, so no text or
// button of an earlier status can stay behind. Nothing the content holds survives a call; what
// must last belongs in the view's members.
void WelcomeView::rebuild() {
    delete content_;
    content_ = new QWidget(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(14);

    auto* header = row(14);
    auto* icon = new QLabel;
    // The pixmap is asked for at a ratio of at least 2: a screen at 1 gets up to 128 pixels a
    // side, one at 3 up to 192. The label then scales it to its fixed 64 by 64.
    icon->setPixmap(icon_.pixmap(QSize(64, 64), devicePixelRatioF() < 2 ? 2.0 : devicePixelRatioF()));
    icon->setFixedSize(64, 64);
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(Style::label(QStringLiteral("Welcome to Stagewarden"), Style::Text::title2,
                                  Style::primary(), QFont::Bold));
    names->addWidget(Style::label(QStringLiteral("By Fernwick"), Style::Text::body, Style::secondary()));
    header->addLayout(names, 1);
    stack->addLayout(header);

    stack->addWidget(Style::label(QStringLiteral("Stagewarden keeps a quiet record of your studio, so when "
                                                 "something drops out you can see what happened and why."),
                                  Style::Text::body, Style::primary(), QFont::Normal, true));
    // The facts have a layout of their own to stand 6 apart, closer than the 14 between the blocks
    // of the stack.
    auto* facts = new QVBoxLayout;
    facts->setSpacing(6);
    facts->addLayout(
        symbolLine("cable.connector", QStringLiteral("USB devices joining and leaving, and hub speeds")));
    facts->addLayout(
        symbolLine("pianokeys", QStringLiteral("MIDI ports appearing and disappearing, and MIDI loops")));
    facts->addLayout(symbolLine("waveform", QStringLiteral("Audio overloads, sleep and wake")));
    facts->addLayout(symbolLine("music.note.house", QStringLiteral("When your DAW opens and quits")));
    stack->addLayout(facts);
    stack->addWidget(Style::label(QStringLiteral("What it records stays on this Mac."), Style::Text::body,
                                  Style::primary(), QFont::Bold));
    stack->addWidget(
        Style::label(updateText(updateHost_), Style::Text::callout, Style::secondary(), QFont::Normal, true));
    stack->addWidget(
        Style::label(QStringLiteral("It only listens to MIDI. The one exception is Loop Check, which "
                                    "you start yourself: it sends each port one harmless test "
                                    "message. Best started with your DAW closed."),
                     Style::Text::callout, Style::secondary(), QFont::Normal, true));
    stack->addWidget(Style::divider());

    auto* buttons = row(8);
    // The stretch comes before any button and pushes them to the right, where they stand in the
    // order they are made.
    buttons->addStretch(1);
    // The title is also the object name, so a changed title changes the name a button is found by.
    // The view is the connection's context, which ends the connection with it.
    auto button = [&](const char* title, bool isDefault, auto action) {
        auto* b = new QPushButton(QString::fromUtf8(title));
        b->setObjectName(QString::fromUtf8(title));
        b->setDefault(isDefault);
        b->setAutoDefault(isDefault);
        connect(b, &QPushButton::clicked, this, action);
        buttons->addWidget(b);
    };
    // There is no default case, so a compiler can warn when a new status is left without buttons.
    switch (setup_.recorder()) {
        case LoginStatus::requiresApproval:
            stack->addWidget(
                Style::label(QStringLiteral("macOS needs your OK: turn on Stagewarden in Login Items, "
                                            "then come back here."),
                             Style::Text::body, Style::primary(), QFont::Normal, true));
            button("Open Login Items", false, [this] { setup_.openSettings(); });
            // Checking again runs the same start as the first registration, not just a refresh of
            // the status.
            button("Check Again", true, [this] { setup_.start(); });
            break;
        case LoginStatus::enabled:
            stack->addLayout(symbolLine("checkmark.circle.fill",
                                        QStringLiteral("Watching. Stagewarden lives in the menu bar."),
                                        Style::green()));
            button("Done", true, [this] {
                // The callback may be empty, and then the button does nothing.
                if (close_) close_();
            });
            break;
        // Both statuses mean there is no registration to build on, so they offer the same first
        // step.
        case LoginStatus::notRegistered:
        case LoginStatus::notFound:
            button("Start Watching", true, [this] { setup_.start(); });
            break;
    }
    stack->addLayout(buttons);
    // A problem is shown below the buttons whatever the status, so a failed start leaves its
    // reason next to the button that tries again.
    if (setup_.problem())
        stack->addWidget(
            Style::label(*setup_.problem(), Style::Text::callout, Style::red(), QFont::Normal, true));

    layout()->addWidget(content_);
    // A child made under an already visible widget starts hidden, and a layout gives hidden
    // widgets no room. It is therefore shown before the size is adjusted; with the width fixed,
    // only the height follows the content.
    content_->show();
    adjustSize();
}

}  // namespace roomtrace
