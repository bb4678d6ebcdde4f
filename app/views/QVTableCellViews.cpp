/*
 * Lays out and colours the widgets shown in table rows, and draws the rows beneath them. The
 * volume cell keeps two states, whether its row is selected and whether it can be selected; a
 * change to either ends in applyColours, which recolours both labels. The delegate paints only the
 * row's background, because the widget above it shows the text and icon.
 */
#include "app/views/QVTableCellViews.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace {

// Never goes below 7 points: 13 less 2 gives 11, but 8 less 2 gives 7. A font sized in pixels
// reports -1 points and so also becomes 7.
QFont smaller(QFont font, qreal by) {
    font.setPointSizeF(std::max<qreal>(font.pointSizeF() - by, 7));
    return font;
}

// Over a view's base a label draws in the text role, elsewhere in the window
// text role: both are set.
void setTextColour(QLabel *label, const QColor &colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

} // namespace

QVKeyTableCellView::QVKeyTableCellView(QWidget *parent)
    : QWidget(parent), colorIndicator_(new QVColorIndicator(this)), textField_(new QLabel(this)) {
    setObjectName(QStringLiteral("KeyCell"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(6);
    colorIndicator_->setFixedSize(14, 14);
    layout->addWidget(colorIndicator_);
    // The stretch of 1 gives the name all the width the fixed swatch leaves.
    layout->addWidget(textField_, 1);
}

QVVolumeTableCellView::QVVolumeTableCellView(QWidget *parent)
    : QWidget(parent), imageView_(new QLabel(this)), textField_(new QLabel(this)),
      deviceField_(new QLabel(this)) {
    setObjectName(QStringLiteral("DataCell"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    textField_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    deviceField_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    deviceField_->setFont(smaller(font(), 2));
    applyColours();
}

// The icon at the left, centred in height; the name above the middle, the
// device below it.
void QVVolumeTableCellView::resizeEvent(QResizeEvent *) {
    // At a height of 40 the icon starts at y 4, the name takes 18 pixels from y 2 and the device
    // 17 from y 21, leaving 2 free at the bottom.
    const int h = height();
    imageView_->setGeometry(2, (h - 32) / 2, 32, 32);
    const int x = 2 + 32 + 6, w = std::max(0, width() - x - 2);
    textField_->setGeometry(x, 2, w, h / 2 - 2);
    // The pointer is guarded and turns null if the label is deleted, hence the test before each
    // use outside the constructor.
    if (deviceField_) deviceField_->setGeometry(x, h / 2 + 1, w, h - h / 2 - 3);
}

void QVVolumeTableCellView::setItem(const QImage &icon, const QString &name, const QString &device,
                                    bool selectable) {
    QPixmap pixmap = QPixmap::fromImage(icon);
    // Sizes are compared in points but scaled in pixels: at a device pixel ratio of 2 the target
    // is 64 by 64 pixels. An icon that is not square keeps its shape and fills only one side.
    if (!pixmap.isNull() && pixmap.deviceIndependentSize() != QSizeF(32, 32))
        pixmap = pixmap.scaled(QSize(32, 32) * pixmap.devicePixelRatio(), Qt::KeepAspectRatio,
                               Qt::SmoothTransformation);
    imageView_->setPixmap(pixmap);
    textField_->setText(name);
    if (deviceField_) deviceField_->setText(device);
    selectable_ = selectable;
    applyColours();
}

void QVVolumeTableCellView::setBackgroundStyle(QVCellBackgroundStyle style) {
    if (style == style_) return;
    style_ = style;
    applyColours();
}

void QVVolumeTableCellView::applyColours() {
    // Colours come from the view's own palette, since setTextColour overwrites those of the
    // labels. Selection is tested first, so a selected row uses the highlighted colour even when
    // marked as not selectable.
    const QPalette &p = palette();
    const bool selected = style_ == QVCellBackgroundStyle::Selected;
    setTextColour(textField_, selected      ? p.color(QPalette::HighlightedText)
                              : selectable_ ? p.color(QPalette::Text)
                                            : p.color(QPalette::Disabled, QPalette::Text));
    if (deviceField_)
        setTextColour(deviceField_, selected ? p.color(QPalette::HighlightedText)
                                             : p.color(QPalette::PlaceholderText));
}

QVHeaderTableCellView::QVHeaderTableCellView(const QString &title, QWidget *parent)
    : QWidget(parent), textField_(new QLabel(title.toUpper(), this)) {
    setObjectName(QStringLiteral("HeaderCell"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 2, 0);
    QFont font = smaller(this->font(), 1);
    font.setBold(true);
    textField_->setFont(font);
    setTextColour(textField_, palette().color(QPalette::PlaceholderText));
    layout->addWidget(textField_);
}

void QVCellViewRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // initStyleOption fills in the index's text and icon, so they can be cleared only after it;
    // otherwise they would show behind the cell view.
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

QSize QVCellViewRowDelegate::sizeHint(const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const {
    // The height comes from the callback, which must be set, as calling an empty std::function
    // throws. A rectangle without width falls back to 120.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 120, rowHeight_(index));
}

void QVCellViewRowDelegate::updateEditorGeometry(QWidget *editor,
                                                 const QStyleOptionViewItem &option,
                                                 const QModelIndex &) const {
    editor->setGeometry(option.rect);
}
