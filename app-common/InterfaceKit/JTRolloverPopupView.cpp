/*
 * Wraps one cell in a widget that paints it over its whole area and opens its menu on a left
 * press.
 */
#include "InterfaceKit/JTRolloverPopupView.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

JTRolloverPopupView::JTRolloverPopupView(QWidget *parent)
    : QWidget(parent), cell_(std::make_shared<JTRolloverPopupCell>()) {
    setAttribute(Qt::WA_TranslucentBackground);
    cell_->setFont(font());
}

QSize JTRolloverPopupView::preferredSize() const {
    const QSizeF size = cell_->cellSize();
    // Rounded up so that the text is not cut by a fraction of a pixel.
    return QSize(static_cast<int>(std::ceil(size.width())),
                 static_cast<int>(std::ceil(size.height())));
}

bool JTRolloverPopupView::hitTest(const QPointF &point) const {
    return JTRolloverPopupCell::pointHitsCellWithFrame(point, rect());
}

void JTRolloverPopupView::paintEvent(QPaintEvent *) {
    // The title may have changed since the last paint, so the size is corrected before the painter
    // is opened.
    if (size() != preferredSize()) resizeToPreferredSize();
    QPainter painter(this);
    cell_->drawWithFrameInView(painter, rect(), this);
}

void JTRolloverPopupView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton || !hitTest(event->position())) {
        event->ignore();
        return;
    }
    cell_->popUpMenu(this, rect());
    event->accept();
}
