/*
 * Paints the selection itself, beneath the rows that QTreeView draws. The palette's highlight is
 * saved and then made transparent, and each paint derives its colours from the saved one, fills
 * the background, draws one gradient block per run of adjacent selected rows and hands over to the
 * base class. Focus, activation and selection changes repaint the whole viewport, since they alter
 * blocks beyond the rows concerned. The item delegate draws icon and text on top and asks the view
 * whether it is active to choose the shadow.
 */
#include "InterfaceKit/JTGradientOutlineView.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

QColor blended(const QColor &from, const QColor &to, qreal fraction) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * fraction),
                            float(from.greenF() + (to.greenF() - from.greenF()) * fraction),
                            float(from.blueF() + (to.blueF() - from.blueF()) * fraction),
                            float(from.alphaF() + (to.alphaF() - from.alphaF()) * fraction));
}

QColor grey(const QColor &c) {
    // The weights add up to 1, so white stays white and black stays black.
    const float white = float(0.3 * c.redF() + 0.59 * c.greenF() + 0.11 * c.blueF());
    return QColor::fromRgbF(white, white, white, c.alphaF());
}

} // namespace

JTGradientOutlineView::Colours JTGradientOutlineView::coloursFor(const QColor &highlight) {
    const QColor hsv = highlight.toHsv();
    // A grey highlight has hue -1, which fromHsvF accepts as no hue.
    const float h = hsv.hsvHueF(), s = hsv.hsvSaturationF(), b = hsv.valueF(), a = hsv.alphaF();
    Colours c;
    // Saturation 0.8 and value 0.9 give 0.72 and 0.945 at the top, 0.8 and 0.855 at the bottom.
    // The cap matters for bright colours, because fromHsvF rejects a value above 1.
    c.activeStart = QColor::fromHsvF(h, 0.9f * s, std::min(1.0f, 1.05f * b), a).toRgb();
    c.activeEnd = QColor::fromHsvF(h, s, 0.95f * b, a).toRgb();
    // Lightened grey with some of the hue put back: a channel of 0.2 whose grey is 0.5 goes to
    // 0.8, then 30% of the way back, to 0.62.
    c.inactiveStart = blended(blended(grey(c.activeStart), Qt::white, 0.6), c.activeStart, 0.3);
    c.inactiveEnd = blended(blended(grey(c.activeEnd), Qt::white, 0.4), c.activeEnd, 0.3);
    c.activeLine = highlight.toRgb();
    c.inactiveLine = blended(grey(highlight), highlight, 0.3);
    c.background = QColor::fromHsvF(h, 0.05f * s, 0.95f, a).toRgb();
    c.inactiveBackground = grey(c.background);
    return c;
}

JTGradientOutlineView::JTGradientOutlineView(QWidget *parent) : QTreeView(parent) {
    setCanClickToFocus(false);
    // The view does not own a delegate set on it; the parent given here is what deletes it.
    setItemDelegate(new JTGradientOutlineViewTextFieldCell(this));
    // Must be read before the palette is changed below, or the blocks would be made from a
    // transparent colour.
    selectionColour_ = palette().color(QPalette::Active, QPalette::Highlight);
    // The blocks are the selection: the style draws none of its own.
    QPalette p = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::Highlight, Qt::transparent);
    setPalette(p);
}

void JTGradientOutlineView::setSelectionColour(const QColor &colour) {
    selectionColour_ = colour;
    viewport()->update();
}

void JTGradientOutlineView::setCanClickToFocus(bool can) {
    canClickToFocus_ = can;
    // Without it a click selects but only the keyboard brings the focus in.
    setFocusPolicy(can ? Qt::StrongFocus : Qt::TabFocus);
}

bool JTGradientOutlineView::isActive() const {
    QWidget *focus = QApplication::focusWidget();
    // The focus may sit in a child, such as a cell editor, and the view still counts as active.
    return window()->isActiveWindow() && focus && (focus == this || isAncestorOf(focus));
}

std::vector<QRect> JTGradientOutlineView::selectionBlocks() const {
    // Without a model there is no selection model.
    if (!selectionModel()) return {};
    // The selected rows shown, top to bottom; a run goes on while each row
    // is the one displayed below the last.
    std::vector<std::pair<int, QModelIndex>> shown;
    for (const QModelIndex &index : selectionModel()->selectedRows()) {
        const QRect rect = visualRect(index);
        // Rows inside a collapsed parent have no valid rectangle and drop out; rows merely
        // scrolled away keep one outside the viewport.
        if (rect.isValid()) shown.emplace_back(rect.top(), index);
    }
    // The selection model's order need not be the display order, which the run test below relies
    // on.
    std::sort(shown.begin(), shown.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<QRect> blocks;
    QModelIndex last;
    for (const auto &[top, index] : shown) {
        const QRect row = visualRect(index);
        // Following the displayed order joins a parent and its first visible child although their
        // levels differ. With displayed rows 2, 3 and 5 selected, 2 and 3 form one block and 5
        // another.
        if (!blocks.empty() && indexBelow(last) == index)
            blocks.back().setBottom(row.bottom());
        else
            blocks.emplace_back(0, row.top(), viewport()->width(), row.height());
        last = index;
    }
    return blocks;
}

void JTGradientOutlineView::paintEvent(QPaintEvent *event) {
    const Colours colours = coloursFor(selectionColour_);
    const bool active = isActive();
    {
        // This painter has to end before the base class opens its own on the same viewport, hence
        // the scope.
        QPainter painter(viewport());
        // The background follows the window alone, while the gradients also need the keyboard
        // focus.
        const bool key = window()->isActiveWindow();
        painter.fillRect(event->rect(), key ? colours.background : colours.inactiveBackground);
        for (const QRect &block : selectionBlocks()) {
            if (!block.intersects(event->rect())) continue;
            const QRect line(block.left(), block.bottom(), block.width(), 1);
            // A block 24 high is split into 23 rows of gradient and the line in its last pixel
            // row.
            const QRect rest(block.left(), block.top(), block.width(), block.height() - 1);
            painter.fillRect(line, active ? colours.activeLine : colours.inactiveLine);
            QLinearGradient gradient(0, rest.top(), 0, rest.top() + rest.height());
            gradient.setColorAt(0, active ? colours.activeStart : colours.inactiveStart);
            gradient.setColorAt(1, active ? colours.activeEnd : colours.inactiveEnd);
            painter.fillRect(rest, gradient);
        }
    }
    QTreeView::paintEvent(event);
}

void JTGradientOutlineView::changeEvent(QEvent *event) {
    // Active and inactive windows draw other gradients.
    if (event->type() == QEvent::ActivationChange) viewport()->update();
    QTreeView::changeEvent(event);
}

void JTGradientOutlineView::mousePressEvent(QMouseEvent *event) {
    if (canClickToFocus_) setFocus(Qt::MouseFocusReason);
    QTreeView::mousePressEvent(event);
}

void JTGradientOutlineView::focusInEvent(QFocusEvent *event) {
    QTreeView::focusInEvent(event);
    viewport()->update();
}

void JTGradientOutlineView::focusOutEvent(QFocusEvent *event) {
    QTreeView::focusOutEvent(event);
    viewport()->update();
}

void JTGradientOutlineView::selectionChanged(const QItemSelection &selected,
                                             const QItemSelection &deselected) {
    QTreeView::selectionChanged(selected, deselected);
    // Selecting one row can join or split blocks and so shift the gradient under rows whose own
    // selection did not change.
    viewport()->update();
}

JTGradientOutlineViewTextFieldCell::Highlighted
JTGradientOutlineViewTextFieldCell::highlightedValue(const JTAttributedText &text, bool active,
                                                     const QColor &controlText) {
    Highlighted result{text, QColor::fromRgbF(0, 0, 0, active ? 0.7f : 0.3f), QPointF(0, 1.5)};
    const auto &colour = text.foregroundColor;
    if (!colour || *colour == QColor(Qt::black) || *colour == controlText)
        result.text.foregroundColor = QColor(Qt::white);
    return result;
}

std::pair<QPointF, QRectF>
JTGradientOutlineViewTextFieldCell::iconAndTextFrames(const QRectF &f, const QSizeF &icon) {
    if (icon.isEmpty()) return {QPointF(), f};
    // A 16 by 16 icon in a 100 by 20 frame at the origin goes to (4, 2) and leaves the text 76
    // wide from x = 24.
    return {QPointF(f.x() + 4, f.y() + (f.height() - icon.height()) * 0.5),
            QRectF(f.x() + icon.width() + 8, f.y(), f.width() - (icon.width() + 8), f.height())};
}

void JTGradientOutlineViewTextFieldCell::paint(QPainter *painter,
                                               const QStyleOptionViewItem &option,
                                               const QModelIndex &index) const {
    const QVariant value = index.data(Qt::DisplayRole);
    // Values of another type and null references are left to the standard delegate; sizeHint makes
    // the same test, so size and drawing agree.
    if (!value.canConvert<JTStringWithIconRef>() || !value.value<JTStringWithIconRef>())
        return QStyledItemDelegate::paint(painter, option, index);
    const JTStringWithIcon &object = *value.value<JTStringWithIconRef>();
    QRectF frame = option.rect;
    const QSize iconSize = option.decorationSize.isValid() ? option.decorationSize : QSize(16, 16);
    if (!object.icon().isNull()) {
        const QPixmap pixmap =
            object.icon().pixmap(iconSize, painter->device()->devicePixelRatioF());
        // The pixmap's logical size is used because an icon may deliver less than was asked for.
        const auto [at, text] = iconAndTextFrames(frame, pixmap.deviceIndependentSize());
        JTDrawMaybeFlipped::drawMaybeFlippedAtPoint(*painter, pixmap, at);
        frame = text;
    }
    JTAttributedText text = object.attributedStringValue();
    const bool selected = option.state & QStyle::State_Selected;
    // In a widget of another class this is null and selected text gets the inactive shadow.
    const auto *view = dynamic_cast<const JTGradientOutlineView *>(option.widget);
    painter->save();
    if (text.font) painter->setFont(*text.font);
    const QRectF textFrame = frame.adjusted(2, 0, -2, 0);
    // Elided with the painter's metrics, so the text's own font must be set before.
    const QString shown =
        painter->fontMetrics().elidedText(text.string, Qt::ElideRight, int(textFrame.width()));
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    if (selected) {
        const Highlighted h =
            highlightedValue(text, view && view->isActive(), option.palette.color(QPalette::Text));
        painter->setPen(h.shadowColour);
        // The shadow goes first so that the text covers it.
        painter->drawText(textFrame.translated(h.shadowOffset), flags, shown);
        text = h.text;
    }
    painter->setPen(text.foregroundColor.value_or(option.palette.color(QPalette::Text)));
    painter->drawText(textFrame, flags, shown);
    painter->restore();
}

QSize JTGradientOutlineViewTextFieldCell::sizeHint(const QStyleOptionViewItem &option,
                                                   const QModelIndex &index) const {
    const QVariant value = index.data(Qt::DisplayRole);
    if (!value.canConvert<JTStringWithIconRef>() || !value.value<JTStringWithIconRef>())
        return QStyledItemDelegate::sizeHint(option, index);
    const JTStringWithIcon &object = *value.value<JTStringWithIconRef>();
    const QFontMetrics metrics(object.attributedString().font.value_or(option.font));
    // The 28 covers a 16-wide icon, the 8 around it and the text's margin of 2 on both sides; it
    // is added even when there is no icon.
    return QSize(metrics.horizontalAdvance(object.string()) + 28,
                 std::max(metrics.height(), 16) + 2);
}
