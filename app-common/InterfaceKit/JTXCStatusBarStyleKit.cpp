/*
 * Each draw function sets up the flipped canvas, fills an outline with a slight vertical gradient
 * and puts a white symbol on top. The flip lasts as long as the local Canvas object, so the
 * painter comes back to the caller with its earlier state. The imageOf functions wrap the draw
 * functions in icons kept in function-local statics, and the references they return stay valid for
 * the rest of the run.
 */
#include "InterfaceKit/JTXCStatusBarStyleKit.h"

#include "InterfaceKit/JTDrawnIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace JTXCStatusBarStyleKit {
namespace {

constexpr qreal kCanvas = 16;
constexpr QSize kDesign(16, 16);

// The blends toward white (highlight) and black (shadow) at a level.
QColor highlight(const QColor &c, qreal level) {
    // Each channel moves the given share of its distance to 1: at level 0.1, 0.55 becomes 0.595
    // and 0 becomes 0.1.
    return QColor::fromRgbF(c.redF() + (1 - c.redF()) * level,
                            c.greenF() + (1 - c.greenF()) * level,
                            c.blueF() + (1 - c.blueF()) * level);
}
QColor shadow(const QColor &c, qreal level) {
    // Each channel is scaled toward 0: at level 0.3 a full red of 1.0 becomes 0.7.
    return QColor::fromRgbF(c.redF() * (1 - level), c.greenF() * (1 - level),
                            c.blueF() * (1 - level));
}

// Fills the shape with a vertical gradient: `top` at its top edge, `bottom`
// at its bottom edge (canvas coordinates, y up).
void fillWithGradient(QPainter &p, const QPainterPath &shape, const QColor &top,
                      const QColor &bottom) {
    const QRectF r = shape.boundingRect();
    // QRectF calls its larger y bottom(). With y growing upward that is the upper edge on screen,
    // so the gradient has to run from bottom() to top().
    QLinearGradient gradient(QPointF(r.center().x(), r.bottom()), QPointF(r.center().x(), r.top()));
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    p.fillPath(shape, gradient);
}

// Turns the painter's 16 x 16 area into the canvas (origin bottom left).
struct Canvas {
    // Must be a named local: a temporary would restore the painter before anything is drawn. The
    // translation comes first, so canvas y 0 lands on painter y 16 and canvas y 16 on painter y 0.
    explicit Canvas(QPainter &p) : painter(p) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(0, kCanvas);
        painter.scale(1, -1);
    }
    ~Canvas() { painter.restore(); }
    QPainter &painter;
};

// Cubic segments of the letter "i" as (to, c1, c2) triples.
struct Curve {
    // The end point stands first here, while QPainterPath::cubicTo wants it last, so the calls
    // below reorder the members.
    QPointF to, c1, c2;
};

// Builds the dot and the stem as two closed subpaths of one path. They do not overlap, so the
// default odd-even fill leaves both solid.
QPainterPath letterI() {
    QPainterPath path;
    path.moveTo(9.11, 12.48);
    const Curve dot[] = {{{9.78, 12.21}, {9.38, 12.48}, {9.60, 12.39}},
                         {{10.05, 11.55}, {9.96, 12.03}, {10.05, 11.81}},
                         {{9.77, 10.89}, {10.05, 11.29}, {9.96, 11.07}},
                         {{9.11, 10.62}, {9.59, 10.71}, {9.37, 10.62}},
                         {{8.46, 10.89}, {8.86, 10.62}, {8.64, 10.71}},
                         {{8.19, 11.55}, {8.28, 11.07}, {8.19, 11.29}},
                         {{8.46, 12.21}, {8.19, 11.81}, {8.28, 12.03}},
                         {{9.11, 12.48}, {8.64, 12.39}, {8.86, 12.48}}};
    for (const Curve &c : dot) path.cubicTo(c.c1, c.c2, c.to);
    path.closeSubpath();

    auto curve = [&](const Curve &c) { path.cubicTo(c.c1, c.c2, c.to); };
    // The stem starts at its upper right, runs down to the foot, turns there and comes back up the
    // left side to the serif.
    path.moveTo(9.51, 9.56);
    path.lineTo(8.21, 5.05);
    curve({{8.10, 4.54}, {8.13, 4.79}, {8.10, 4.62}});
    curve({{8.16, 4.41}, {8.10, 4.49}, {8.12, 4.45}});
    curve({{8.28, 4.35}, {8.19, 4.37}, {8.23, 4.35}});
    curve({{8.49, 4.45}, {8.35, 4.35}, {8.42, 4.38}});
    curve({{9.18, 5.30}, {8.68, 4.60}, {8.91, 4.89}});
    path.lineTo(9.39, 5.17);
    curve({{7.36, 3.50}, {8.75, 4.06}, {8.08, 3.50}});
    curve({{6.70, 3.73}, {7.08, 3.50}, {6.86, 3.58}});
    curve({{6.45, 4.32}, {6.54, 3.89}, {6.45, 4.08}});
    curve({{6.56, 4.92}, {6.45, 4.48}, {6.49, 4.67}});
    path.lineTo(7.44, 7.95);
    curve({{7.57, 8.61}, {7.53, 8.24}, {7.57, 8.46}});
    curve({{7.45, 8.86}, {7.57, 8.70}, {7.53, 8.79}});
    curve({{7.12, 8.97}, {7.37, 8.93}, {7.26, 8.97}});
    curve({{6.89, 8.96}, {7.06, 8.97}, {6.98, 8.96}});
    path.lineTo(6.97, 9.21);
    path.lineTo(9.13, 9.56);
    path.lineTo(9.51, 9.56);
    path.closeSubpath();
    return path;
}

} // namespace

void drawInfo(QPainter &painter) {
    Canvas canvas(painter);
    QPainterPath circle;
    circle.addEllipse(QRectF(1.5, 1.5, 13, 13));
    const QColor blue = QColor::fromRgbF(0.0, 0.093, 0.55);
    // The lower edge is slightly lighter than the upper one; the warning and error icons go the
    // other way and darken downward.
    fillWithGradient(painter, circle, blue, highlight(blue, 0.1));
    painter.fillPath(letterI(), Qt::white);
}

void drawWarning(QPainter &painter) {
    Canvas canvas(painter);
    QPainterPath triangle;
    triangle.moveTo(7.57, 13.75);
    // The three short curves round the corners; the straight lines between them are the sides.
    triangle.cubicTo(7.76, 14.08, 8.24, 14.08, 8.43, 13.75);
    triangle.lineTo(14.93, 2.75);
    triangle.cubicTo(15.13, 2.42, 14.89, 2.00, 14.50, 2.00);
    triangle.lineTo(1.50, 2.00);
    triangle.cubicTo(1.11, 2.00, 0.87, 2.42, 1.07, 2.75);
    triangle.lineTo(7.57, 13.75);
    triangle.closeSubpath();
    const QColor amber = QColor::fromRgbF(1.0, 0.781, 0.0);
    fillWithGradient(painter, triangle, amber, shadow(amber, 0.1));

    QPainterPath mark;
    mark.addRoundedRect(QRectF(7, 5.5, 2, 6), 1, 1);
    // A radius of 1 on a 2 x 2 square gives a round dot. It ends at y 5, half a unit below the
    // bar, which starts at 5.5.
    mark.addRoundedRect(QRectF(7, 3, 2, 2), 1, 1);
    painter.fillPath(mark, Qt::white);
}

void drawError(QPainter &painter) {
    Canvas canvas(painter);
    QPainterPath octagon;
    // Starts at the left side's upper corner and goes round clockwise as seen on screen; the last
    // point repeats the first.
    octagon.moveTo(1.5, 10.5);
    for (QPointF p :
         {QPointF(5.5, 14.5), QPointF(10.5, 14.5), QPointF(14.5, 10.5), QPointF(14.5, 5.5),
          QPointF(10.5, 1.5), QPointF(5.5, 1.5), QPointF(1.5, 5.5), QPointF(1.5, 10.5)})
        octagon.lineTo(p);
    octagon.closeSubpath();
    const QColor red = QColor::fromRgbF(1.0, 0.0, 0.0);
    fillWithGradient(painter, octagon, red, shadow(red, 0.3));

    QPainterPath cross;
    // Two separate strokes, hence the second moveTo; with a single subpath the pen would also draw
    // a line joining them.
    cross.moveTo(5, 11);
    cross.lineTo(11, 5);
    cross.moveTo(11, 11);
    cross.lineTo(5, 5);
    painter.strokePath(cross, QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

const QIcon &imageOfInfo() {
    // Built on the first call, not at program start, so no icon is made before the application
    // object can exist.
    static const QIcon icon =
        JTDrawnIcon(drawInfo, kDesign, QStringLiteral("JTXCStatusBarStyleKit"));
    return icon;
}
const QIcon &imageOfWarning() {
    static const QIcon icon =
        JTDrawnIcon(drawWarning, kDesign, QStringLiteral("JTXCStatusBarStyleKit"));
    return icon;
}
const QIcon &imageOfError() {
    static const QIcon icon =
        JTDrawnIcon(drawError, kDesign, QStringLiteral("JTXCStatusBarStyleKit"));
    return icon;
}

} // namespace JTXCStatusBarStyleKit
