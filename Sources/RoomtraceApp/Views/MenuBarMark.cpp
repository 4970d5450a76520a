#include "MenuBarMark.hpp"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <map>

namespace roomtrace::MenuBarMark {

namespace {

const QRectF outerDisc(11 - 8.4, 9 - 8.4, 16.8, 16.8);
const QRectF badgeHalo(15.0, -0.2, 7.2, 7.2);
const QRectF badge(16.1, 0.9, 5.0, 5.0);

// Light enough to stand out on a dark tray, soft enough to pass unseen on a light one.
constexpr QRgb edgeColor = 0xfff2f2f2;
// The shape's own grey, as far from black as from white (and from the mid-blue of some trays), so that the
// shape itself, not only its edge, reads on GNOME's black bar and on a white one alike.
constexpr QRgb shapeColor = 0xff8c8c8c;

// Widths in canvas units. The drawing's own suit sizes of 32 px and up; below that each line is widened
// to stay over a pixel and a half, and pins that would shrink to single pixels are left out, so that a
// 16-px icon still shows its ring, badge or disc, and its pulse, clearly.
struct Strokes {
    double ring = 1.6, pinRadius = 1.05, pulse = 1.25, band = 2.2, ringBand = 2.2;
    bool pins = true;
};

Strokes strokesFor(double pixelsPerUnit) {
    Strokes strokes;
    if (pixelsPerUnit <= 0) return strokes;
    const double pixel = 1 / pixelsPerUnit;
    strokes.ring = std::max(strokes.ring, 2 * pixel);
    strokes.pulse = std::max(strokes.pulse, 1.5 * pixel);
    strokes.pins = pixelsPerUnit >= 1;
    strokes.band = std::max(strokes.band, strokes.pulse + 2 * pixel);
    // A band on both sides of the pulse would eat a small ring; the light edge sets the two apart. The
    // disc keeps it, or the line would vanish in it.
    strokes.ringBand = strokes.pins ? strokes.band : strokes.pulse;
    return strokes;
}

QRectF pinDot(const QPointF& pin, double radius) {
    return {pin.x() - radius, pin.y() - radius, 2 * radius, 2 * radius};
}

QPainterPath pulsePath() {
    QPainterPath path(pulse[0]);
    for (std::size_t i = 1; i < pulse.size(); ++i) path.lineTo(pulse[i]);
    return path;
}

void strokePulse(QPainter& painter, double lineWidth) {
    QPen pen(Qt::black, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(pulsePath());
}

// The shape's outline as one path, for the scalable form: the same drawing as drawWith below, its
// erasing done by subtraction.
QPainterPath shapePath(Card::Level level, const Strokes& strokes) {
    auto disc = [](const QRectF& rect) {
        QPainterPath path;
        path.addEllipse(rect);
        return path;
    };
    auto stroked = [](double lineWidth) {
        QPainterPathStroker stroker;
        stroker.setWidth(lineWidth);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        return stroker.createStroke(pulsePath()).simplified();
    };
    QPainterPath pinDots;
    if (strokes.pins)
        for (const auto& pin : pins) pinDots = pinDots.united(disc(pinDot(pin, strokes.pinRadius)));
    QPainterPath shape;
    if (level == Card::Level::bad) {
        shape = disc(outerDisc).subtracted(pinDots).subtracted(stroked(strokes.band));
    } else {
        shape = disc(outerDisc)
                    .subtracted(
                        disc(outerDisc.adjusted(strokes.ring, strokes.ring, -strokes.ring, -strokes.ring)))
                    .united(pinDots)
                    .subtracted(stroked(strokes.ringBand));
        if (level == Card::Level::warn) shape = shape.subtracted(disc(badgeHalo));
    }
    shape = shape.united(stroked(strokes.pulse));
    if (level == Card::Level::warn) shape = shape.united(disc(badge));
    return shape.simplified();
}

void fillEllipse(QPainter& painter, const QRectF& rect) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(rect);
}

void drawWith(QPainter& painter, Card::Level level, const Strokes& strokes) {
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (level == Card::Level::bad) {
        fillEllipse(painter, outerDisc);
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        if (strokes.pins)
            for (const auto& pin : pins) fillEllipse(painter, pinDot(pin, strokes.pinRadius));
    } else {
        QPainterPath ring;
        ring.addEllipse(outerDisc);
        ring.addEllipse(outerDisc.adjusted(strokes.ring, strokes.ring, -strokes.ring, -strokes.ring));
        ring.setFillRule(Qt::OddEvenFill);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawPath(ring);
        if (strokes.pins)
            for (const auto& pin : pins) fillEllipse(painter, pinDot(pin, strokes.pinRadius));
    }

    // A clear band on both sides of the pulse line sets it apart from the ring or disc.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    strokePulse(painter, level == Card::Level::bad ? strokes.band : strokes.ringBand);
    if (level == Card::Level::warn) fillEllipse(painter, badgeHalo);

    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    strokePulse(painter, strokes.pulse);
    if (level == Card::Level::warn) fillEllipse(painter, badge);
    painter.restore();
}

// Draws the icon into a fresh transparent image of the given pixel size, so that the erasing steps clear
// only the icon's own pixels and never what it is later drawn over.
QImage render(Card::Level level, const QSize& pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels.width() / width, pixels.height() / height);
    drawWith(painter, level, strokesFor(pixels.width() / width));
    // Drawn in black so that the erasing steps work on coverage alone; then given its grey.
    painter.resetTransform();
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), QColor(shapeColor));
    return image;
}

// The grey shape inside a light edge one pixel wide (at scale 1), so that it reads on a dark tray as well
// as on a light one: no tray host tints the icon for its background.
QImage outlined(const QImage& shape, double ratio) {
    if (shape.isNull()) return shape;
    QImage edge(shape.size(), QImage::Format_ARGB32_Premultiplied);
    edge.fill(Qt::transparent);
    {
        QPainter painter(&edge);
        const int reach = std::max(1, static_cast<int>(ratio + 0.5));
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                if (dx * dx + dy * dy <= reach * reach + 1) painter.drawImage(QPoint(dx, dy), shape);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(edge.rect(), QColor(edgeColor));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(QPoint(0, 0), shape);
    }
    return edge;
}

// Draws at the size asked for, so that the tray icon stays sharp at every scale.
class MarkEngine final : public QIconEngine {
  public:
    explicit MarkEngine(Card::Level level) : level_(level) {}

    // The canvas keeps its proportions inside whatever box it is given, centred.
    static QRectF fitted(const QRectF& box) {
        double scale = std::min(box.width() / width, box.height() / height);
        QSizeF size(width * scale, height * scale);
        return {box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                size.height()};
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        if (rect.width() == rect.height()) {
            // A tray's square: the picture drawn for its pixels, placed on whole pixels.
            QImage square = imageAt(level_, static_cast<int>(std::lround(rect.width() * ratio)));
            square.setDevicePixelRatio(ratio);
            painter->drawImage(rect.topLeft(), square);
            return;
        }
        QRectF target = fitted(rect);
        QImage image = outlined(render(level_, (target.size() * ratio).toSize()), ratio);
        if (image.isNull()) return;
        painter->drawImage(target, image);
    }
    // Offered at every size a tray host asks for, each drawn for its own pixels: a host that receives
    // the sizes as pictures (a StatusNotifierItem's IconPixmap) then has no need to scale one down.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> list;
        for (int side : sizes) list.append(QSize(side, side));
        return list;
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (size.width() == size.height()) return QPixmap::fromImage(imageAt(level_, size.width()));
        QPixmap out(size);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return out;
    }
    QIconEngine* clone() const override { return new MarkEngine(level_); }
    QString key() const override { return QStringLiteral("MenuBarMark"); }

  private:
    Card::Level level_;
};

std::map<Card::Level, QIcon>& cache() {
    static std::map<Card::Level, QIcon> icons;
    return icons;
}

}  // namespace

void draw(QPainter& painter, Card::Level level) { drawWith(painter, level, Strokes{}); }

const QIcon& image(Card::Level level) {
    auto& icons = cache();
    auto found = icons.find(level);
    if (found != icons.end()) return found->second;
    QIcon icon(new MarkEngine(level));
    icon.setIsMask(true);
    return icons.emplace(level, std::move(icon)).first->second;
}

QString description(Card::Level level) {
    switch (level) {
        case Card::Level::warn:
            return QStringLiteral("Stagewarden: warning");
        case Card::Level::bad:
            return QStringLiteral("Stagewarden: problem");
        case Card::Level::ok:
        case Card::Level::idle:
            break;
    }
    return QStringLiteral("Stagewarden");
}

QImage imageAt(Card::Level level, int pixels) {
    QImage square(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    if (square.isNull()) return square;
    square.fill(Qt::transparent);
    // On whole pixels, so that nothing is resampled.
    const int tall = static_cast<int>(std::lround(pixels * height / width));
    QPainter painter(&square);
    // The light edge grows with the picture: one pixel at the small sizes, two at 48.
    painter.drawImage(QPoint(0, (pixels - tall) / 2),
                      outlined(render(level, QSize(pixels, tall)), pixels / 24.0));
    return square;
}

int cached() { return static_cast<int>(cache().size()); }

QString iconName(Card::Level level) {
    switch (level) {
        case Card::Level::warn:
            return QStringLiteral("stagewarden-warn-symbolic");
        case Card::Level::bad:
            return QStringLiteral("stagewarden-bad-symbolic");
        case Card::Level::ok:
        case Card::Level::idle:
            break;
    }
    return QStringLiteral("stagewarden-ok-symbolic");
}

QByteArray symbolic(Card::Level level) {
    const QPainterPath shape = shapePath(level, Strokes{});
    auto number = [](double value) { return QByteArray::number(value, 'f', 3); };
    QByteArray d;
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element e = shape.elementAt(i);
        if (e.isMoveTo()) {
            if (i > 0) d += "Z";
            d += "M" + number(e.x) + " " + number(e.y);
        } else if (e.isLineTo()) {
            d += "L" + number(e.x) + " " + number(e.y);
        } else if (e.isCurveTo() && i + 2 < shape.elementCount()) {
            const QPainterPath::Element c2 = shape.elementAt(i + 1), end = shape.elementAt(i + 2);
            d += "C" + number(e.x) + " " + number(e.y) + " " + number(c2.x) + " " + number(c2.y) + " " +
                 number(end.x) + " " + number(end.y);
            i += 2;
        }
    }
    if (!d.isEmpty()) d += "Z";
    // The canvas centred in a square; one path in the text colour, which GNOME's symbolic icons and
    // KDE's colour scheme both replace with their bar's. A host that recolours nothing (waybar) shows the
    // pictures' grey, which reads on any bar.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 -2 22 22\">\n"
           "<style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text { color:#" +
           QByteArray::number(shapeColor & 0xffffff, 16) +
           "; }</style>\n"
           "<path class=\"ColorScheme-Text\" style=\"fill:currentColor\" fill-rule=\"" +
           QByteArray(shape.fillRule() == Qt::OddEvenFill ? "evenodd" : "nonzero") + "\" d=\"" + d +
           "\"/>\n</svg>\n";
}

}  // namespace roomtrace::MenuBarMark
