#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QString>
#include <array>

#include "Card.hpp"

class QPainter;

// The tray icon, drawn in code: a ring with five pins and a pulse line when all is well, the same with a
// small badge when something needs a look, a solid disc with the pins punched out when something is
// wrong. The pictures are a mid grey, inside a thin light edge, so that the shape itself reads on black
// and on white trays alike, and the shape alone tells the state; the scalable form is one path in the
// text colour, for hosts that recolour icons to suit their bar. Main thread only.
namespace roomtrace::MenuBarMark {

// The canvas in logical units, origin at the top left, y growing downward.
inline constexpr double width = 22;
inline constexpr double height = 18;

inline constexpr std::array<QPointF, 5> pins = {
    {{6.4, 9.0}, {7.75, 5.75}, {11.0, 4.4}, {14.25, 5.75}, {15.6, 9.0}}};
inline constexpr std::array<QPointF, 8> pulse = {
    {{0, 12}, {6.04, 12}, {7.6, 13.68}, {8.68, 7.9}, {10.24, 17.28}, {11.8, 9.24}, {12.64, 12}, {22, 12}}};

// The square pixel sizes the icon is drawn for and offered at (tray hosts ask for 16 to 48, at scale 2
// also 64). Below 32 px its lines are widened and its pins left out, so that it stays readable.
inline constexpr std::array<int, 6> sizes = {16, 22, 24, 32, 48, 64};

// The icon of a level, drawn afresh at whatever size it is asked for and offering every one of `sizes`;
// built once per level and then the same object every time.
const QIcon& image(Card::Level level);
// The icon of a level drawn for a square of `pixels` pixels, centred on transparent, inside its light
// edge: what a tray host that takes pictures is given for that size.
QImage imageAt(Card::Level level, int pixels);
// What a screen reader says for the icon of a level.
QString description(Card::Level level);
// The name of a level's scalable form, the file name of its SVG without ".svg" (a symbolic icon's name,
// which GNOME recolours).
QString iconName(Card::Level level);
// A level's scalable form: an SVG of one path in the text colour.
QByteArray symbolic(Card::Level level);
// How many levels have an icon built so far.
int cached();

// Draws one level onto a transparent canvas of 22 x 18 units (the painter's transform maps the units to
// pixels). Erasing uses the clear composition, so the target must be a fresh transparent image.
void draw(QPainter& painter, Card::Level level);

}  // namespace roomtrace::MenuBarMark
