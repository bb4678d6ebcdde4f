#include "app/views/QVBackgroundViews.h"

#include "app/style/QVStyleKit.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

QVClearView::QVClearView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void QVClearView::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), Qt::transparent);
}

void JTGradientBackgroundView::paintEvent(QPaintEvent *) {
    // The same shading for every view: one unit square scaled to the bounds.
    static const QLinearGradient shading = [] {
        QLinearGradient g(0, 1, 0, 0); // Qt's y grows downwards: 0.9 at the bottom
        g.setColorAt(0, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
        g.setColorAt(1, QColor::fromRgbF(0.95f, 0.95f, 0.95f));
        g.setCoordinateMode(QGradient::ObjectMode);
        return g;
    }();
    QPainter painter(this);
    painter.save();
    painter.fillRect(rect(), shading);
    painter.restore();
}

QVLogoView::QVLogoView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void QVLogoView::paintEvent(QPaintEvent *) {
    // Its ground is clear: what lies under it shows through.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(width() / double(QVStyleKit::kLogoSize.width()),
                  height() / double(QVStyleKit::kLogoSize.height()));
    QVStyleKit::drawKorvane5Logo(painter);
}
