#include "TextBlock.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>
#include <cmath>

namespace roomtrace {

namespace {

// The height of the given lines of a laid-out text, whole pixels, so that no descender is cut.
int linesHeight(const QTextLayout& layout, int lines) {
    if (lines == 0) return 0;
    QTextLine last = layout.lineAt(lines - 1);
    return static_cast<int>(std::ceil(last.y() + last.height()));
}

}  // namespace

TextBlock::TextBlock(Style::Text style, QColor color, QFont::Weight weight, Fit fit, QWidget* parent)
    : QWidget(parent), fit_(fit), color_(color) {
    setFont(Style::font(style, weight));
    QTextOption option;
    option.setWrapMode(fit_ == Fit::wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout_.setTextOption(option);
    // A wrapped text's height follows its width: no fixed height that a wider guess would set.
    QSizePolicy policy(QSizePolicy::Preferred,
                       fit_ == Fit::wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(fit_ == Fit::wrap);
    setSizePolicy(policy);
}

QString TextBlock::shortened(const QString& text, int limit) {
    if (text.size() <= limit) return text;
    qsizetype cut = limit - 1;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

void TextBlock::setText(const std::string& text) {
    // Only the part that can be shown is converted.
    const std::size_t keep = std::min<std::size_t>(text.size(), maxChars * 4 + 4);
    QString converted = QString::fromUtf8(text.data(), static_cast<qsizetype>(keep));
    if (keep < text.size()) converted += QChar(0x2026);
    setText(converted);
}

void TextBlock::setText(const QString& text) {
    QString shown = shortened(text, maxChars);
    // Line feeds end a line of a wrapped text; a one-line text shows them as blanks.
    shown.replace(QChar('\n'), fit_ == Fit::wrap ? QChar(QChar::LineSeparator) : QChar(' '));
    const bool cut = text.size() > maxChars;
    if (shown == text_ && cut == cut_) return;
    // A wrapped text laid out already that keeps its height at its width only repaints: the window
    // around is not laid out again for it.
    const bool laidOut = fit_ == Fit::wrap && isVisible() && width() > 0;
    const int before = laidOut ? heightForWidth(width()) : -1;
    text_ = std::move(shown);
    cut_ = cut;
    full_ = shortened(text, maxTipChars);
    if (laidOut) {
        layoutWidth_ = -1;
        heights_.clear();
        advance_.reset();
        if (heightForWidth(width()) == before) {
            update();
            updateTip();
            return;
        }
    }
    textChanged();
}

void TextBlock::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void TextBlock::setWeight(QFont::Weight weight) {
    if (font().weight() == weight) return;
    QFont f = font();
    f.setWeight(weight);
    setFont(f);
    textChanged();
}

void TextBlock::setMaxLines(int lines) {
    if (maxLines_ == lines) return;
    maxLines_ = lines;
    textChanged();
}

void TextBlock::setTip(const QString& tip) {
    tip_ = shortened(tip, maxTipChars);
    updateTip();
}

void TextBlock::textChanged() {
    layoutWidth_ = -1;
    heights_.clear();
    advance_.reset();
    elidedWidth_ = -1;
    updateGeometry();
    update();
    updateTip();
}

const QTextLayout& TextBlock::layoutAt(int width) const {
    if (width == layoutWidth_) return layout_;
    layoutWidth_ = width;
    layout_.clearLayout();
    // A new text or font is shaped once; a new width only breaks the shaped text into other lines.
    if (layoutText_ != text_ || layoutFont_ != font()) {
        layout_.setFont(font());
        layout_.setText(text_);
        layoutText_ = text_;
        layoutFont_ = font();
    }
    layout_.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
        if (fit_ == Fit::wrap) line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout_.endLayout();
    return layout_;
}

int TextBlock::linesShown(const QTextLayout& layout) const {
    int lines = layout.lineCount();
    return maxLines_ > 0 ? std::min(lines, maxLines_) : lines;
}

qreal TextBlock::advance() const {
    if (!advance_) advance_ = QFontMetricsF(font()).horizontalAdvance(text_);
    return *advance_;
}

const QString& TextBlock::shownAt(int width) const {
    if (advance() <= width + 0.5) return text_;
    if (elidedWidth_ != width) {
        elidedText_ = QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width);
        elidedWidth_ = width;
    }
    return elidedText_;
}

bool TextBlock::elided() const {
    if (cut_) return true;
    if (fit_ == Fit::oneLine) return advance() > width() + 0.5;
    const QTextLayout& layout = layoutAt(width());
    return linesShown(layout) < layout.lineCount();
}

int TextBlock::heightForWidth(int width) const {
    for (const auto& [w, h] : heights_)
        if (w == width) return h;
    const QTextLayout& layout = layoutAt(width);
    // An empty text keeps the height of one line.
    const int height = std::max(linesHeight(layout, linesShown(layout)),
                                static_cast<int>(std::ceil(QFontMetricsF(font()).height())));
    if (heights_.size() >= 4) heights_.erase(heights_.begin());
    heights_.emplace_back(width, height);
    return height;
}

QSize TextBlock::sizeHint() const {
    const int wide = static_cast<int>(std::ceil(advance()));
    if (fit_ == Fit::oneLine) return {wide, static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
    // A wrapped text prefers the width of its longest line up to a panel's width.
    const int w = std::min(wide, 360);
    return {w, heightForWidth(std::max(w, 1))};
}

QSize TextBlock::minimumSizeHint() const {
    QFontMetricsF metrics(font());
    const int oneLine = static_cast<int>(std::ceil(metrics.height()));
    if (fit_ == Fit::oneLine) {
        const int wide = static_cast<int>(std::ceil(advance()));
        return {
            std::min(wide, static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("Wwww"))))),
            oneLine};
    }
    return {static_cast<int>(std::ceil(metrics.averageCharWidth() * 4)), oneLine};
}

void TextBlock::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateTip();
}

void TextBlock::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Widths worked out in the old font no longer hold.
    if (event->type() == QEvent::FontChange) textChanged();
}

void TextBlock::updateTip() {
    if (!tip_.isEmpty())
        setToolTip(tip_);
    else
        setToolTip(elided() ? full_ : QString());
}

void TextBlock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    if (fit_ == Fit::oneLine) {
        painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shownAt(width()));
        return;
    }
    const QTextLayout& layout = layoutAt(width());
    const int lines = linesShown(layout);
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.lineAt(i);
        if (i == lines - 1 && lines < layout.lineCount()) {
            // The last line shown ends with an ellipsis when lines follow it.
            QFontMetricsF metrics(font());
            QString rest = text_.mid(line.textStart());
            rest = rest.section(QChar(QChar::LineSeparator), 0, 0);
            painter.drawText(QPointF(0, line.y() + line.ascent()),
                             metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, width()));
            break;
        }
        line.draw(&painter, QPointF(0, 0));
    }
}

}  // namespace roomtrace
