/*
 * Places a spinner over a table and paints two kinds of table cell. The spinner is a child widget
 * whose pointer doubles as the shown state: showing creates it, hiding deletes it. The image cell
 * takes a pixmap, or else an icon, from the decoration role and centres it. The text cell lets the
 * style draw everything but the text, then measures the wrapped text and draws it at the height
 * found.
 */
#include "InterfaceKit/JTTableViewWithProgressIndicator.h"

#include "InterfaceKit/JTCategories.h"
#include "InterfaceKit/JTXCStatusBarSpinner.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

void JTTableViewWithProgressIndicator::showProgressIndicator() {
    if (progressIndicator_) return;
    const QRectF bounds = rect();
    // The origin is floored before pixel alignment: a table 401 wide gives floor(200.5 - 16) =
    // 184.
    const QRectF frame = JTPixelAlign::pixelAlignRect(
        this, QRectF(std::floor(bounds.x() + bounds.width() / 2 - 16),
                     std::floor(bounds.y() + bounds.height() / 2 - 16), 32, 32));
    progressIndicator_ = new JTXCStatusBarSpinner(this);
    progressIndicator_->setGeometry(frame.toRect());
    // A child added to a widget already on screen stays hidden until it is shown.
    progressIndicator_->show();
}

void JTTableViewWithProgressIndicator::hideProgressIndicator() {
    delete progressIndicator_;
    progressIndicator_ = nullptr;
}

QWidget *JTTableViewWithProgressIndicator::progressIndicator() const {
    return progressIndicator_;
}

void JTPaddedImageCell::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    const QVariant value = index.data(Qt::DecorationRole);
    QPixmap image = value.value<QPixmap>();
    if (image.isNull()) {
        const QIcon icon = value.value<QIcon>();
        const QRectF inner = QRectF(option.rect).adjusted(kPadding, kPadding, -kPadding, -kPadding);
        if (!icon.isNull()) image = icon.pixmap(inner.size().toSize());
    }
    if (image.isNull()) return;
    const QRectF inner = QRectF(option.rect).adjusted(kPadding, kPadding, -kPadding, -kPadding);
    // A cell of 16 points or less in either direction has nothing left inside the padding.
    if (inner.isEmpty()) return;
    // Natural size, scaled down to fit as an image cell does.
    QSizeF size = image.deviceIndependentSize();
    // In an inner area of 100 by 50, an image of 200 by 50 becomes 100 by 25; a smaller image is
    // not enlarged.
    if (size.width() > inner.width() || size.height() > inner.height())
        size.scale(inner.size(), Qt::KeepAspectRatio);
    const QRectF target(inner.center().x() - size.width() / 2,
                        inner.center().y() - size.height() / 2, size.width(), size.height());
    painter->drawPixmap(target, image, QRectF(QPointF(), QSizeF(image.size())));
}

qreal JTVCTextCell::layoutHeight(const QString &text, const QFont &font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set first: it decides where the line breaks, and so its height and
        // where the next line starts.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

void JTVCTextCell::paint(QPainter *painter, const QStyleOptionViewItem &option,
                         const QModelIndex &index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // Cleared so that the style does not draw the text as well, at its own position.
    opt.text.clear();
    // Background and selection as a plain cell, then the text.
    const QWidget *widget = opt.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    const QRectF frame = option.rect;
    const qreal height = layoutHeight(text, opt.font, frame.width());
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    // Text 30 high in a frame 40 high starts 5 below the frame's top; text 60 high starts 10 above
    // it.
    painter->drawText(QRectF(frame.x(), textTop(frame, height), frame.width(), height),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    painter->restore();
}
