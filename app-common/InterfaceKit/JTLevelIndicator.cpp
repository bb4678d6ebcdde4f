/*
 * Draws a level bar from values and bounds alone. layoutFor computes the well, the filled part,
 * the rest and the colour in y-up coordinates without a widget; paintEvent recomputes that layout
 * each time, flips it to y-down and paints shadow, well and the two parts with the same shaded bar
 * routine. The setters only store a value and ask for a repaint. Two small views at the end fill a
 * single path each.
 */
#include "InterfaceKit/JTLevelIndicator.h"

#include "InterfaceKit/JTCategories.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

// The alpha stays that of `from`, so highlights and shadows keep the colour's transparency.
QColor blended(const QColor &from, const QColor &to, qreal fraction) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * fraction),
                            float(from.greenF() + (to.greenF() - from.greenF()) * fraction),
                            float(from.blueF() + (to.blueF() - from.blueF()) * fraction),
                            from.alphaF());
}

QColor highlight(const QColor &c, qreal level) {
    return blended(c, Qt::white, level);
}

QColor shadow(const QColor &c, qreal level) {
    return blended(c, Qt::black, level);
}

// A y-up rectangle of bounds of height h in y-down coordinates.
QRectF yDown(const QRectF &r, qreal h) {
    // In bounds 20 high, a rectangle at y = 4 and 16 high lands at y = 0, which leaves the 4
    // points free below it for the shadow.
    return QRectF(r.x(), h - r.y() - r.height(), r.width(), r.height());
}

} // namespace

QColor JTLevelIndicator::normalColor() {
    return QColor::fromRgbF(0.46f, 0.75f, 0.2f);
}
QColor JTLevelIndicator::warningColor() {
    return QColor::fromRgbF(0.84f, 0.74f, 0.22f);
}
QColor JTLevelIndicator::criticalColor() {
    return QColor::fromRgbF(0.84f, 0.22f, 0.22f);
}
QColor JTLevelIndicator::emptyColor() {
    return QColor::fromRgbF(0.81f, 0.81f, 0.81f);
}

// With width 100 and range 0 to 10, a value of 5 gives a bar length of 50. The well is 96 wide
// before pixel alignment, so 50 are filled and 46 remain; 9.7 gives 97 and already fills it. An
// empty range gives length 0 for a value equal to both ends, which avoids dividing by zero.
JTLevelIndicator::Layout JTLevelIndicator::layoutFor(const QSizeF &bounds, const Values &v,
                                                     qreal devicePixelRatio) {
    const float w = float(bounds.width());
    Layout layout;
    // Measured against the whole width, so a value near the maximum
    // already fills the narrower well.
    if (v.value < v.minValue)
        layout.barLength = 0;
    else if (v.value > v.maxValue)
        layout.barLength = w;
    else if (v.maxValue > v.minValue)
        layout.barLength = w * (v.value - v.minValue) / (v.maxValue - v.minValue);
    else
        layout.barLength = 0;
    layout.well = JTPixelAlign::pixelAlignRect(
        QRectF(2, 4, bounds.width() - 4, bounds.height() - 4), devicePixelRatio);
    // Cutting at the well's width keeps the remainder from going negative; the two parts together
    // cover the well exactly.
    const qreal cut = std::min<qreal>(layout.barLength, layout.well.width());
    layout.bar = QRectF(layout.well.x(), layout.well.y(), cut, layout.well.height());
    layout.remainder = QRectF(layout.well.x() + cut, layout.well.y(), layout.well.width() - cut,
                              layout.well.height());
    // Critical is tested first and wins if the thresholds are in reverse order. A value equal to a
    // threshold already takes that threshold's colour.
    layout.barColor = v.value >= v.criticalValue ? criticalColor()
                      : v.value < v.warningValue ? normalColor()
                                                 : warningColor();
    return layout;
}

QColor JTLevelIndicator::levelShading(const QColor &c, float t) {
    // The share of white starts at 0.476, peaks at 0.8 for t = 0.18 and falls to about 0.316 just
    // before 0.4. The plain colour follows up to 0.7, then white rises again to 0.6 at the bottom.
    if (t < 0.4f) return highlight(c, 0.8f + (t - 0.18f) * (t - 0.18f) * 0.8f / -0.08f);
    if (t < 0.7f) return c;
    return highlight(c, (t - 0.7f) * 0.6f / 0.3f);
}

JTLevelIndicator::JTLevelIndicator(QWidget *parent) : QWidget(parent) {}

void JTLevelIndicator::setValue(float value) {
    values_.value = value;
    update();
}
void JTLevelIndicator::setMinValue(float value) {
    values_.minValue = value;
    update();
}
void JTLevelIndicator::setMaxValue(float value) {
    values_.maxValue = value;
    update();
}
void JTLevelIndicator::setWarningValue(float value) {
    values_.warningValue = value;
    update();
}
void JTLevelIndicator::setCriticalValue(float value) {
    values_.criticalValue = value;
    update();
}

void JTLevelIndicator::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    const Layout layout = layoutFor(size(), values_, devicePixelRatioF());
    const qreal h = height();
    const QRectF well = yDown(layout.well, h);
    // The well's soft shadow, 2.2 points below it, then the white well.
    const QColor shade = shadow(Qt::white, 0.4);
    painter.setPen(Qt::NoPen);
    // The translucent rings overlap, so the outermost band is covered once and the centre four
    // times, which makes the shadow fade outwards.
    for (int ring = 4; ring >= 1; --ring) {
        QColor c = shade;
        c.setAlphaF(0.12f);
        painter.setBrush(c);
        painter.drawRoundedRect(well.translated(0, 2.2).adjusted(-ring, -ring, ring, ring), ring,
                                ring);
    }
    painter.fillRect(well, Qt::white);
    const QRectF bar = yDown(layout.bar, h);
    const QRectF remainder = yDown(layout.remainder, h);
    if (!bar.isEmpty() && bar.intersects(event->rect()))
        drawBarOfColorInRect(painter, layout.barColor, bar);
    if (!remainder.isEmpty() && remainder.intersects(event->rect()))
        drawBarOfColorInRect(painter, emptyColor(), remainder);
}

void JTLevelIndicator::drawBarOfColorInRect(QPainter &painter, const QColor &c, const QRectF &r) {
    // A dark line along the top, a light one along the bottom.
    painter.setPen(QPen(shadow(c, 0.1), 1.0));
    // The half-point offset centres the one-point pen on the first row inside the bar.
    painter.drawLine(QPointF(r.left(), r.top() + 0.5), QPointF(r.right(), r.top() + 0.5));
    painter.setPen(QPen(highlight(c, 0.2), 1.0));
    painter.drawLine(QPointF(r.left(), r.bottom() - 0.5), QPointF(r.right(), r.bottom() - 0.5));
    // Leaves out the two edge lines, so the fill does not cover them.
    const QRectF inner = r.adjusted(0, 1, 0, -1);
    painter.save();
    painter.setClipRect(inner);
    painter.fillRect(inner, c);
    QLinearGradient gradient(inner.topLeft(), inner.bottomLeft());
    constexpr int kStops = 40;
    // A gradient is linear between its stops, so the curve is sampled at 41 points; the jump at
    // 0.4 is spread between the stops at 0.375 and 0.4.
    for (int i = 0; i <= kStops; ++i) {
        const float t = float(i) / kStops;
        gradient.setColorAt(t, levelShading(c, std::min(t, 0.9999f)));
    }
    painter.fillRect(inner, gradient);
    painter.restore();
}

void JTShadedView::paintEvent(QPaintEvent *) {
    // Without a delegate nothing is drawn; with one, the path is asked for afresh at each paint.
    if (!delegate_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(delegate_(), QColor::fromRgbF(0, 0, 0, 0.3f));
}

void JTBezelBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(JTRoundedRect::bezierPathWithRoundedRect(rect(), 8.0f), Qt::white);
}
