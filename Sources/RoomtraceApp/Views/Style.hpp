#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <string>

#include "Card.hpp"
#include "Timeline.hpp"

class QWidget;

// The colours, text styles and symbols the views share, so that the panel, the USB map and the welcome
// window look like one program. Sizes are logical pixels; still renders draw them at twice that.
namespace roomtrace::Style {

enum class Text { body, headline, subheadline, callout, caption, caption2, title2 };

QFont font(Text text, QFont::Weight weight = QFont::Normal);

QColor green();
QColor orange();
QColor red();
QColor accent();
QColor primary();
QColor secondary();
// The fill of a button at rest.
QColor control();
QColor windowBackground();

QColor levelColor(Card::Level level);
QColor levelColor(TimelineItem::Level level);

// A label in one text style and colour; `wrap` lets it take as many lines as it needs.
QLabel* label(const QString& text, Text style, QColor color = primary(), QFont::Weight weight = QFont::Normal,
              bool wrap = false);
QLabel* label(const std::string& text, Text style, QColor color = primary(),
              QFont::Weight weight = QFont::Normal, bool wrap = false);

// A thin, faint horizontal line between the parts of a window.
QFrame* divider();

// A filled circle of the given diameter, with `top` of room above it.
QWidget* dot(QColor color, int diameter, int top);

// A symbol of the given name in the given colour and size: the desktop's icon theme when it has a
// matching icon, else a small drawing of our own, so that every symbol shows on every desktop.
QLabel* symbol(const std::string& name, QColor color, int size);

// Makes a widget tree paint on the window background colour with a fixed light palette, the same for
// live windows and still renders.
void applyPalette(QWidget* widget);

// Layouts without margins, the views' building blocks.
QVBoxLayout* column(int spacing);
QHBoxLayout* row(int spacing);

}  // namespace roomtrace::Style
