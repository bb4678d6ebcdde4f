/*
 * Stores an optional colour and paints it as a swatch; setColor asks for a repaint only when the
 * value changes.
 */
#include "app/views/QVColorIndicator.h"

#include <QPainter>
#include <QPainterPath>

QVColorIndicator::QVColorIndicator(QWidget *parent) : QWidget(parent) {
    // Qt no longer erases the background, so both branches of paintEvent must fill the whole
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void QVColorIndicator::setColor(const std::optional<QColor> &color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void QVColorIndicator::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRectF r = rect();
    if (color_) {
        painter.fillRect(r, *color_);
        // 33 % towards black.
        const QColor darker = QColor::fromRgbF(color_->redF() * 0.67f, color_->greenF() * 0.67f,
                                               color_->blueF() * 0.67f, color_->alphaF());
        QPainterPath triangle;
        triangle.moveTo(r.topRight());
        triangle.lineTo(r.bottomRight());
        triangle.lineTo(r.bottomLeft());
        triangle.closeSubpath();
        painter.fillPath(triangle, darker);
    } else {
        painter.fillRect(r, palette().color(QPalette::Window));
    }
    painter.setPen(QColor(0x80, 0x80, 0x80));
    // The one-pixel outline reaches past the rectangle's right and bottom edges, so a 20 by 10
    // view draws 19 by 9.
    painter.drawRect(r.adjusted(0, 0, -1, -1));
}
