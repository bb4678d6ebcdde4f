/*
 * Paints the extents as horizontal bands, each placed and sized as a share of the file's total
 * blocks.
 */
#include "app/views/QVFileExtentsView.h"

#include <QPainter>

QVFileExtentsView::QVFileExtentsView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void QVFileExtentsView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor lightGrey = QColor::fromRgbF(0.667f, 0.667f, 0.667f);
    painter.fillRect(rect(), lightGrey);
    const QRectF inner = QRectF(rect()).adjusted(1, 1, -1, -1);
    // Returning here keeps the shares below from dividing by zero and leaves just the grey.
    if (totalSize_ == 0) return;
    const QColor even = QColor::fromRgbF(0.6f, 0.6f, 0.8f);
    const QColor odd = QColor::fromRgbF(0.4f, 0.4f, 0.8f * 2 / 3);
    const double total = double(totalSize_);
    for (qsizetype i = 0; i < extents_.size(); ++i) {
        const QVariantMap e = extents_[i].toMap();
        // With a total of 200, an extent of 100 blocks at file block 50 starts a quarter of the
        // way down and fills half the height.
        const double top = e.value(QStringLiteral("FileBlock")).toULongLong() / total;
        const double height = e.value(QStringLiteral("BlockCount")).toULongLong() / total;
        painter.fillRect(QRectF(inner.x(), inner.y() + top * inner.height(), inner.width(),
                                height * inner.height()),
                         i % 2 ? odd : even);
    }
}
