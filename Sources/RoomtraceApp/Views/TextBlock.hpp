#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "Style.hpp"

namespace roomtrace {

// A text the views show whose length they do not control (device names, log fields, tool output). It is
// never cut: one-line texts are elided at the end with the whole text as tooltip, wrapped texts take the
// lines they need and break inside a word that is wider than the line. Texts past `maxChars` are shortened
// before any layout, so a name of megabytes costs no more than one of a few hundred characters.
class TextBlock : public QWidget {
    Q_OBJECT

  public:
    enum class Fit { oneLine, wrap };
    static constexpr int maxChars = 2000;
    static constexpr int maxTipChars = 500;

    TextBlock(Style::Text style, QColor color = Style::primary(), QFont::Weight weight = QFont::Normal,
              Fit fit = Fit::oneLine, QWidget* parent = nullptr);

    // Sets the text; does nothing when it is the one shown.
    void setText(const QString& text);
    void setText(const std::string& text);
    const QString& text() const { return text_; }
    void setColor(QColor color);
    void setWeight(QFont::Weight weight);
    // A wrapped text shows at most this many lines (0: all); the rest is in the tooltip.
    void setMaxLines(int lines);
    // A tooltip of its own, shown in place of the elided text's.
    void setTip(const QString& tip);
    // Whether the text as shown is shorter than the text given.
    bool elided() const;

    bool hasHeightForWidth() const override { return fit_ == Fit::wrap; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A text cut to `limit` characters with an ellipsis, never splitting a surrogate pair.
    static QString shortened(const QString& text, int limit);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent* event) override;

  private:
    // Lays the text out at `width`; cached until the text, font or width change.
    const QTextLayout& layoutAt(int width) const;
    int linesShown(const QTextLayout& layout) const;
    // The text's width on one line; shaped once per text and font, since layouts and paints ask often.
    qreal advance() const;
    // A one-line text as painted at `width`: the text, or its elided form when it is wider.
    const QString& shownAt(int width) const;
    void textChanged();
    void updateTip();

    Fit fit_;
    QColor color_;
    QString text_;
    QString full_;
    bool cut_ = false;
    QString tip_;
    int maxLines_ = 0;
    mutable QTextLayout layout_;
    mutable int layoutWidth_ = -1;
    mutable QString layoutText_;
    mutable QFont layoutFont_;
    // Heights already worked out for a few widths: layouts ask again and again, and shaping is the cost.
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::optional<qreal> advance_;
    mutable QString elidedText_;
    mutable int elidedWidth_ = -1;
};

}  // namespace roomtrace
