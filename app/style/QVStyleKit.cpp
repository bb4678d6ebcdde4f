/*
 * Paints small pictures with QPainter and wraps the drawing functions as icons. Shared helpers do
 * the common work: colour blending, vertical gradients, thin line art, the engraved look and the
 * window outline; the public draw functions mostly supply coordinates and colours to them. Each
 * picture saves the painter's state and restores it, so drawings can follow one another on one
 * painter. An icon holds a drawing function rather than pixels. Fixed pictures pass through a
 * static slot in their image function, while the coloured glyphs bind colour and state into a new
 * closure on each call.
 */
#include "app/style/QVStyleKit.h"

#include "InterfaceKit/JTDrawnIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <functional>

namespace QVStyleKit {
namespace {

// Blends toward white (highlight) and black (shadow) by a level.
QColor lighter(const QColor &c, qreal level) {
    // Moves each channel the given share of its remaining distance to 1 and keeps alpha. The info
    // blue (0, 0.093, 0.55) at level 0.1 becomes about (0.1, 0.184, 0.595). The level must stay
    // within 0 to 1, or channels can leave the range fromRgbF accepts.
    return QColor::fromRgbF(c.redF() + (1 - c.redF()) * level,
                            c.greenF() + (1 - c.greenF()) * level,
                            c.blueF() + (1 - c.blueF()) * level, c.alphaF());
}
// Scales the channels toward 0 and keeps alpha: red (1, 0, 0) at level 0.3 becomes (0.7, 0, 0).
QColor darker(const QColor &c, qreal level) {
    return QColor::fromRgbF(c.redF() * (1 - level), c.greenF() * (1 - level),
                            c.blueF() * (1 - level), c.alphaF());
}

// A gradient at -90 degrees: `top` at the shape's top edge, `bottom` at its
// bottom edge.
void fillTopToBottom(QPainter &p, const QPainterPath &shape, const QColor &top,
                     const QColor &bottom) {
    // The gradient runs over the shape's own bounding box, so both end colours are reached exactly
    // at its edges wherever the shape lies. Antialiasing is left to the caller.
    const QRectF r = shape.boundingRect();
    QLinearGradient gradient(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    p.fillPath(shape, gradient);
}

// One-point black line art on half-point coordinates.
struct LineArt {
    // Saves the painter here and restores it in the destructor, so pen, brush and hints changed
    // while the object lives are undone at the end of the scope. Keep it a named local: a
    // temporary would restore at once. Centred on a half coordinate, the one-point pen covers one
    // whole pixel row at scale 1; at 2.5 it spans 2 to 3.
    explicit LineArt(QPainter &p, Qt::PenCapStyle cap = Qt::FlatCap) : painter(p) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::black, 1, Qt::SolidLine, cap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
    }
    ~LineArt() { painter.restore(); }
    QPainter &painter;
};

// Draws `shape` filled with `fill` under the engraving shadow: white at
// 75 %, offset 0.1 right and 1.1 down, softened over about a point.
void engraved(QPainter &p, const QPainterPath &shape, const QColor &fill) {
    // The shadow goes down first so that the shape covers all but its lower rim. There is no real
    // blur: a one-point outline at about 25 % (64 of 255) around the 75 % fill (191 of 255)
    // reaches half a point further out and softens the edge.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shadow = shape.translated(0.1, 1.1);
    QColor white(255, 255, 255, 191);
    p.setPen(QPen(QColor(255, 255, 255, 64), 1.0));
    p.setBrush(white);
    p.drawPath(shadow);
    p.restore();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(shape, fill);
    p.restore();
}

// The window outline of the pane glyphs with one band filled solid.
void windowWithBand(QPainter &p, const QColor &fill, const QRectF &band) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(2.5, 4.5, 19, 15);
    QPainterPath outline;
    outline.addRoundedRect(frame, 2, 2);
    // Clipping to the outline gives the band the window's rounded corners, so callers can pass
    // plain rectangles. The clip must be off again before the outline is stroked, or the outer
    // half of its one-point line would be cut away.
    p.setClipPath(outline);
    p.fillRect(band, fill);
    p.setClipping(false);
    p.setPen(QPen(fill, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    p.restore();
}

QIcon makeIcon(std::function<void(QPainter &)> draw, QSize design) {
    return JTDrawnIcon(std::move(draw), design, QStringLiteral("QVStyleKit"));
}

using Glyph = void (*)(QPainter &, const QColor &, bool, bool);
// The closure captures by value, so it owns a copy of the colour and may run long after the
// caller's reference is gone. An icon already made therefore keeps its colour; a changed highlight
// colour or state needs a new icon.
QIcon glyphIcon(Glyph glyph, const QColor &color, bool disabled, bool highlit) {
    return makeIcon([=](QPainter &p) { glyph(p, color, disabled, highlit); }, kGlyphSize);
}

// Two ruled lines enclose two rows, each a small box with a line at its middle: the box at 4.5 is
// 3 high, so its line lies at 6. Selection only fills the boxes.
void keyMotifs(QPainter &p, bool selected) {
    LineArt art(p);
    p.drawLine(QPointF(1.5, 2.5), QPointF(14.5, 2.5));
    p.drawLine(QPointF(1.5, 13.5), QPointF(14.5, 13.5));
    for (qreal top : {4.5, 8.5}) {
        const QRectF square(3.5, top, 3, 3);
        if (selected) p.setBrush(Qt::black);
        p.drawRect(square);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8.5, top + 1.5), QPointF(12.5, top + 1.5));
    }
}

// A page with its top right corner cut off and the fold drawn as a separate line. When selected
// the page is solid black, so the pen must turn white before the fold is drawn or it would vanish.
void fileMotifs(QPainter &p, bool selected) {
    LineArt art(p);
    QPainterPath page;
    page.moveTo(3.5, 1.5);
    page.lineTo(9.5, 1.5);
    page.lineTo(12.5, 4.5);
    page.lineTo(12.5, 14.5);
    page.lineTo(3.5, 14.5);
    page.closeSubpath();
    if (selected) p.fillPath(page, Qt::black);
    p.drawPath(page);
    if (selected) p.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(9.5, 1.5), QPointF(9.5, 4.5), QPointF(12.5, 4.5)}));
}

// A rounded slab with a sloping lid above it. As with the page, selection blackens the body and
// switches the pen to white just before the inner line, after the black outlines are done.
void diskMotifs(QPainter &p, bool selected) {
    LineArt art(p, Qt::RoundCap);
    QPainterPath body;
    body.addRoundedRect(QRectF(1.5, 8.5, 13, 5), 1, 1);
    if (selected) p.fillPath(body, Qt::black);
    p.drawPath(body);
    p.drawPolyline(
        QPolygonF({QPointF(1.5, 9.5), QPointF(4.5, 3.5), QPointF(11.5, 3.5), QPointF(14.5, 9.5)}));
    if (selected) p.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(3.5, 11), QPointF(9.5, 11));
}

// Fills the slot on first use only; once it holds an icon, the draw function and size passed in
// are ignored. Each slot must therefore belong to one picture.
QIcon &cached(QIcon &slot, void (*draw)(QPainter &), QSize design) {
    if (slot.isNull()) slot = makeIcon(draw, design);
    return slot;
}

} // namespace

// This and the next five functions fix the selected flag, because the cache takes plain functions
// whose only argument is the painter.
void drawKey(QPainter &p) {
    keyMotifs(p, false);
}
void drawFile(QPainter &p) {
    fileMotifs(p, false);
}
void drawDisk(QPainter &p) {
    diskMotifs(p, false);
}
void drawSelectedKey(QPainter &p) {
    keyMotifs(p, true);
}
void drawSelectedFile(QPainter &p) {
    fileMotifs(p, true);
}
void drawSelectedDisk(QPainter &p) {
    diskMotifs(p, true);
}

void drawInfo(QPainter &p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(1, 1, 14, 14));
    const QColor blue = QColor::fromRgbF(0, 0.093, 0.55);
    fillTopToBottom(p, circle, blue, lighter(blue, 0.1));
    QPainterPath letter;
    letter.addEllipse(QPointF(8, 4.6), 1.3, 1.3);
    // The stem is centred under the dot: 6.9 plus half of 2.2 is 8. The dot ends at 5.9 and the
    // stem starts at 6.8, which leaves a gap of 0.9.
    letter.addRoundedRect(QRectF(6.9, 6.8, 2.2, 5.8), 0.6, 0.6);
    p.fillPath(letter, Qt::white);
    p.restore();
}

void drawWarning(QPainter &p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath triangle;
    triangle.moveTo(8, 1.5);
    triangle.lineTo(15, 14.5);
    triangle.lineTo(1, 14.5);
    triangle.closeSubpath();
    const QColor amber = QColor::fromRgbF(1, 0.781, 0);
    // Rounded corners: the outline stroked with round joins, then filled.
    QPainterPathStroker stroker;
    // Half the stroke falls outside the triangle, so the shape grows by 0.75 on every side: its
    // base moves from 14.5 to 15.25, still inside the 16-point design. The union makes one path,
    // so the gradient spans the enlarged shape. A wider stroke would run over the edge.
    stroker.setWidth(1.5);
    stroker.setJoinStyle(Qt::RoundJoin);
    const QPainterPath rounded = triangle.united(stroker.createStroke(triangle));
    fillTopToBottom(p, rounded, amber, darker(amber, 0.1));
    QPainterPath mark;
    mark.addRoundedRect(QRectF(7, 5, 2, 5.5), 1, 1);
    mark.addRoundedRect(QRectF(7, 11.5, 2, 2), 1, 1);
    p.fillPath(mark, Qt::white);
    p.restore();
}

void drawError(QPainter &p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath octagon;
    // These four values make a nearly regular octagon centred on 8: straight sides are 10.9 - 5.1
    // = 5.8 long, and the diagonals, 4.1 across and 4.1 down, also come to about 5.8.
    const qreal a = 1, b = 5.1, c = 10.9, d = 15;
    octagon.addPolygon(QPolygonF({QPointF(b, a), QPointF(c, a), QPointF(d, b), QPointF(d, c),
                                  QPointF(c, d), QPointF(b, d), QPointF(a, c), QPointF(a, b)}));
    octagon.closeSubpath();
    const QColor red = QColor::fromRgbF(1, 0, 0);
    fillTopToBottom(p, octagon, red, darker(red, 0.3));
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
    p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    p.restore();
}

void drawKorvane5Logo(QPainter &p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor blue = QColor::fromRgbF(0.287, 0.373, 0.7);
    QPainterPath disc;
    disc.addEllipse(QRectF(6, 6, 52, 52));
    // The shadow: black at 75 %, a little below.
    p.fillPath(disc.translated(0, 2), QColor(0, 0, 0, 191));
    p.fillPath(disc, blue);
    // Blocks in rows, gathered toward the start: the product's work.
    const qreal rows[][2] = {{22, 30}, {30, 24}, {38, 18}};
    // Each pair is a bar's top and width. All bars start at x 16, so they end at 46, 40 and 34.
    for (const auto &row : rows) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(16, row[0], row[1], 5), 1.5, 1.5);
        p.fillPath(bar, Qt::white);
    }
    // Centred on the third bar's middle line (38 + 2.5 = 40.5). It starts at x 43, clear of that
    // bar's end at 34.
    QPainterPath hole;
    hole.addEllipse(QPointF(46, 40.5), 3, 3);
    p.fillPath(hole, Qt::white);
    p.restore();
}

// Disabled is tested first and so wins over highlit. The greys come out at about 0.824 when
// disabled and 0.48 otherwise; only the highlit case uses the given colour.
QColor glyphFillColor(const QColor &systemHighlightColor, bool disabled, bool highlit) {
    if (disabled) return darker(QColor::fromRgbF(0.867, 0.867, 0.867), 0.05);
    if (highlit) return systemHighlightColor;
    return darker(QColor::fromRgbF(0.533, 0.533, 0.533), 0.1);
}

void drawLeftSidebarWithSystemHighlightColor(QPainter &p, const QColor &color, bool disabled,
                                             bool highlit) {
    windowWithBand(p, glyphFillColor(color, disabled, highlit), QRectF(2.5, 4.5, 6.5, 15));
}

void drawBottomBarWithSystemHighlightColor(QPainter &p, const QColor &color, bool disabled,
                                           bool highlit) {
    windowWithBand(p, glyphFillColor(color, disabled, highlit), QRectF(2.5, 14, 19, 5.5));
}

// Mirrors the left band within the 24-point width: that one ends at 9, so this one starts at 24 -
// 9 = 15 and ends on the frame's right edge at 21.5.
void drawRightSidebarWithSystemHighlightColor(QPainter &p, const QColor &color, bool disabled,
                                              bool highlit) {
    windowWithBand(p, glyphFillColor(color, disabled, highlit), QRectF(15, 4.5, 6.5, 15));
}

void drawGoWithSystemHighlightColor(QPainter &p, const QColor &color, bool disabled, bool highlit) {
    QPainterPath triangle;
    triangle.addPolygon(QPolygonF({QPointF(7, 4), QPointF(20, 12), QPointF(7, 20)}));
    triangle.closeSubpath();
    engraved(p, triangle, glyphFillColor(color, disabled, highlit));
}

void drawStopWithSystemHighlightColor(QPainter &p, const QColor &color, bool disabled,
                                      bool highlit) {
    QPainterPath square;
    square.addRect(QRectF(6, 5, 13, 13));
    engraved(p, square, glyphFillColor(color, disabled, highlit));
}

// Every expansion has its own function-local static, so an icon is built when first asked for, not
// at program load, and the returned reference stays valid until static objects are destroyed at
// exit.
#define QV_CACHED_IMAGE(name, draw, size)                                                          \
    const QIcon &name() {                                                                          \
        static QIcon icon;                                                                         \
        return cached(icon, draw, size);                                                           \
    }
QV_CACHED_IMAGE(imageOfKey, drawKey, kTabIconSize)
QV_CACHED_IMAGE(imageOfFile, drawFile, kTabIconSize)
QV_CACHED_IMAGE(imageOfDisk, drawDisk, kTabIconSize)
QV_CACHED_IMAGE(imageOfSelectedKey, drawSelectedKey, kTabIconSize)
QV_CACHED_IMAGE(imageOfSelectedFile, drawSelectedFile, kTabIconSize)
QV_CACHED_IMAGE(imageOfSelectedDisk, drawSelectedDisk, kTabIconSize)
QV_CACHED_IMAGE(imageOfInfo, drawInfo, kBadgeSize)
QV_CACHED_IMAGE(imageOfWarning, drawWarning, kBadgeSize)
QV_CACHED_IMAGE(imageOfError, drawError, kBadgeSize)
#undef QV_CACHED_IMAGE

QIcon imageOfLeftSidebarWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit) {
    return glyphIcon(drawLeftSidebarWithSystemHighlightColor, color, disabled, highlit);
}
QIcon imageOfBottomBarWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit) {
    return glyphIcon(drawBottomBarWithSystemHighlightColor, color, disabled, highlit);
}
QIcon imageOfRightSidebarWithSystemHighlightColor(const QColor &color, bool disabled,
                                                  bool highlit) {
    return glyphIcon(drawRightSidebarWithSystemHighlightColor, color, disabled, highlit);
}
QIcon imageOfGoWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit) {
    return glyphIcon(drawGoWithSystemHighlightColor, color, disabled, highlit);
}
QIcon imageOfStopWithSystemHighlightColor(const QColor &color, bool disabled, bool highlit) {
    return glyphIcon(drawStopWithSystemHighlightColor, color, disabled, highlit);
}

} // namespace QVStyleKit
