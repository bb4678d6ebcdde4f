/*
 * Keeps a menu with one selected item and draws its text over a capsule that reacts to the
 * pointer. Drawing in a frame sets up a tracking rectangle for it; entering that rectangle starts
 * a timer whose polls test the pointer against the capsule, and leaving it stops the timer and
 * puts the light out. A choice in the menu arrives through the connection made in setMenu(), which
 * updates selectedIndex_ before the action runs. Frames are in the control's coordinates, and
 * drawing, hit test and size all count on round ends that take half the frame's height at each
 * side.
 */
#include "InterfaceKit/JTRolloverPopupCell.h"

#include "InterfaceKit/JTTrackingRectView.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace {

// One function shared by all cells, held in a local static so that it is set up on first use.
JTRolloverPopupCell::PointerPosition &pointerFunction() {
    static JTRolloverPopupCell::PointerPosition function = [] { return QCursor::pos(); };
    return function;
}

QColor blend(const QColor &colour, qreal white) {
    return QColor::fromRgbF(colour.redF() + (1 - colour.redF()) * white,
                            colour.greenF() + (1 - colour.greenF()) * white,
                            colour.blueF() + (1 - colour.blueF()) * white, colour.alphaF());
}

QPalette paletteOf(const QWidget *control) {
    return control ? control->palette() : QApplication::palette();
}

} // namespace

JTRolloverPopupCell::JTRolloverPopupCell() : font_(QApplication::font()) {
    hoverTimer_.setInterval(50);
    QObject::connect(&hoverTimer_, &QTimer::timeout, this, [this] { checkHover(); });
    // menu_ is set from here on, and setMenu() puts an empty menu in place of null, so the other
    // methods use it without a test.
    setMenu(std::make_shared<QMenu>());
}

JTRolloverPopupCell::~JTRolloverPopupCell() {
    hoverTimer_.stop();
    trackingRectView_.reset();
    // The menu is shared and may outlive the cell. Its connection is cut while the members that
    // the handler uses still exist.
    if (menu_) QObject::disconnect(menu_.get(), nullptr, this, nullptr);
}

// The items are made anew in the copy's own menu, so a choice there does not touch this cell.
// Separators are kept in their places because selectedIndex_ counts them. Of an item, just the
// text and the tag are carried over.
std::shared_ptr<JTRolloverPopupCell> JTRolloverPopupCell::copy() const {
    auto copy = std::make_shared<JTRolloverPopupCell>();
    copy->font_ = font_;
    copy->displayValue_ = displayValue_;
    copy->highlighted_ = highlighted_;
    for (QAction *item : menu_->actions()) {
        QAction *clone = item->isSeparator() ? copy->menu_->addSeparator()
                                             : copy->menu_->addAction(item->text());
        clone->setData(item->data());
    }
    copy->selectedIndex_ = selectedIndex_;
    return copy;
}

void JTRolloverPopupCell::setPointerPositionFunction(PointerPosition function) {
    // An empty function brings the real cursor back.
    pointerFunction() = function ? std::move(function) : [] { return QCursor::pos(); };
}

QPoint JTRolloverPopupCell::pointerPosition() {
    return pointerFunction()();
}

// The half-circles are centred on the left and right edges of the rectangle and so stick out
// beyond it; callers inset the frame by half its height first. A frame of 60 by 20 gives a
// rectangle from x 10 to 50 with height 18, a radius of 8.5 and a capsule from x 1.5 to 58.5.
QPainterPath JTRolloverPopupCell::rolloverPathForRect(const QRectF &rect) {
    const qreal r = static_cast<float>(rect.height() / 2);
    const qreal radius = r - 0.5;
    const QRectF left(rect.x() - radius, rect.y() + r - radius, 2 * radius, 2 * radius);
    const QRectF right = left.translated(rect.width(), 0);
    QPainterPath path;
    // Counter-clockwise on screen: top, left end, bottom, right end.
    path.arcMoveTo(left, 90);
    path.arcTo(left, 90, 180);
    path.arcTo(right, 270, 180);
    path.closeSubpath();
    return path;
}

bool JTRolloverPopupCell::pointHitsCellWithFrame(const QPointF &point, const QRectF &frame) {
    const qreal inset = frame.height() / 2;
    // The insets must match those in drawWithFrameInView(), or the cell would light up and take
    // clicks beside the capsule that is drawn.
    return rolloverPathForRect(frame.adjusted(inset, 1, -inset, -1)).contains(point);
}

void JTRolloverPopupCell::setMenu(std::shared_ptr<QMenu> menu) {
    // Without this, a choice in the replaced menu, if someone else still holds it, would go on
    // changing the selection here.
    if (menu_) QObject::disconnect(menu_.get(), nullptr, this, nullptr);
    menu_ = menu ? std::move(menu) : std::make_shared<QMenu>();
    selectedIndex_ = -1;
    QObject::connect(menu_.get(), &QMenu::triggered, this, [this](QAction *item) {
        // The index is set before the action is sent, so the receiver can read selectedTag() for
        // the new choice.
        selectedIndex_ = static_cast<int>(menu_->actions().indexOf(item));
        if (action_) action_();
    });
}

int64_t JTRolloverPopupCell::tagOfItem(const QAction *item) {
    if (!item) return -1;
    // An item without data yields 0, so it cannot be told from one tagged 0.
    return item->isSeparator() ? -1 : item->data().toLongLong();
}

// The first match wins. Separators are skipped, otherwise a search for -1 would find one.
QAction *JTRolloverPopupCell::itemWithTag(int64_t tag) const {
    for (QAction *item : menu_->actions())
        if (!item->isSeparator() && tagOfItem(item) == tag) return item;
    return nullptr;
}

// An unknown tag leaves the selection as it was. Selecting from code does not send the action.
bool JTRolloverPopupCell::selectItemWithTag(int64_t tag) {
    QAction *item = itemWithTag(tag);
    if (!item) return false;
    selectedIndex_ = static_cast<int>(menu_->actions().indexOf(item));
    return true;
}

void JTRolloverPopupCell::selectItemAtIndex(int index) {
    selectedIndex_ = index;
}

QAction *JTRolloverPopupCell::selectedItem() const {
    const QList<QAction *> items = menu_->actions();
    // The index counts separators and may be out of range, as selectItemAtIndex() stores what it
    // is given; such an index means no selection.
    return selectedIndex_ >= 0 && selectedIndex_ < items.size() ? items[selectedIndex_] : nullptr;
}

int64_t JTRolloverPopupCell::selectedTag() const {
    return tagOfItem(selectedItem());
}

QString JTRolloverPopupCell::title() const {
    const QAction *item = selectedItem();
    return item ? item->text() : QString();
}

void JTRolloverPopupCell::popUpMenu(QWidget *control, const QRectF &frame) {
    // The check marks are set afresh at each opening, since items and selection may have changed
    // since the last one. Checking an item this way does not emit triggered, so no action is sent.
    for (QAction *item : menu_->actions()) {
        item->setCheckable(!item->isSeparator());
        item->setChecked(item == selectedItem());
    }
    const QPoint at = control ? control->mapToGlobal(frame.bottomLeft().toPoint()) : QPoint();
    // popup() returns at once; the choice comes later through the triggered connection. The menu
    // is placed with the selected item at the given point.
    menu_->popup(at, selectedItem());
}

const QImage &JTRolloverPopupCell::arrowImage() {
    // A small downward triangle, drawn once and shared by every cell.
    static const QImage arrow = [] {
        QImage image(7, 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 40, 40));
        p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(7, 0), QPointF(3.5, 4)}));
        return image;
    }();
    return arrow;
}

QSizeF JTRolloverPopupCell::cellSize() const {
    return cellSizeForTitle(title());
}

QSizeF JTRolloverPopupCell::cellSizeForTitle(const QString &title) const {
    const QFontMetricsF metrics(font_);
    const qreal tw = metrics.horizontalAdvance(title);
    const qreal th = metrics.height();
    // The term th + 2 is the cell's height and leaves room for the two round ends of half that
    // height. With a text of 20 by 14 the size is 7 + 16 + 4 + 20 = 47 by 16.
    return QSizeF(arrowImage().width() + (th + 2) + 4 + tw, th + 2);
}

qreal JTRolloverPopupCell::widestCellWidth() const {
    qreal widest = cellSize().width();
    if (menu_)
        for (const QAction *item : menu_->actions())
            if (!item->isSeparator()) widest = qMax(widest, cellSizeForTitle(item->text()).width());
    return widest;
}

// With a frame 100 wide and a pop-up of 47, a text of 40 puts it at 46. A text of 60 would ask for
// 66, more than the 53 left, so it goes to 51 and covers the text's end. In a frame of 48 the
// offset becomes -1 and the result is empty, which callers must expect.
QRectF JTRolloverPopupCell::frameAfterTextInFrame(qreal textWidth, const QRectF &frame) const {
    const QSizeF popup = cellSize();
    const float tw = static_cast<float>(textWidth);
    float offset = tw < 2 ? 2 : tw + 6;
    if (frame.width() - popup.width() < offset)
        offset = static_cast<float>(frame.width() - popup.width() - 2);
    if (offset < 0) return QRectF();
    return QRectF(frame.x() + offset, frame.y() + (frame.height() - popup.height()) / 2,
                  popup.width(), popup.height());
}

QRectF JTRolloverPopupCell::redisplayRect() const {
    return trackingRectView_ ? trackingRectView_->frame().adjusted(0, 2, 0, -2) : QRectF();
}

void JTRolloverPopupCell::drawWithFrameInView(QPainter &painter, const QRectF &frame,
                                              QWidget *control) {
    const qreal inset = frame.height() / 2;
    const QRectF capsule = frame.adjusted(inset, 1, -inset, -1);

    // The tracking rectangle follows the frame the cell was last drawn in.
    if (!trackingRectView_ || !trackingRectView_->haveTrackingRect() ||
        trackingRectView_->frame() != frame || trackingRectView_->control() != control)
        trackingRectView_ = std::make_unique<JTTrackingRectView>(control, frame, this);

    const QColor selected = paletteOf(control).color(QPalette::Active, QPalette::Highlight);
    QColor fill = selected, stroke = selected;
    if (!highlighted_) {
        fill = blend(selected, isActive_ ? 0.6 : 0.8);
        stroke = blend(selected, isActive_ ? 0.2 : 0.4);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = rolloverPathForRect(capsule);
    painter.fillPath(path, fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
    if (highlighted_ || isActive_) {
        const QImage &arrow = arrowImage();
        const QFontMetricsF metrics(font_);
        // The arrow is centred on the right edge of the inset rectangle, which puts it in the
        // right round end.
        const QPointF at(capsule.x() + capsule.width() - arrow.width() / 2.0,
                         capsule.y() + capsule.height() + metrics.descent() - metrics.xHeight() -
                             arrow.height());
        painter.drawImage(at, arrow);
    }
    painter.restore();
    drawInteriorWithFrameInView(painter, frame, control);
}

void JTRolloverPopupCell::drawInteriorWithFrameInView(QPainter &painter, const QRectF &frame,
                                                      QWidget *control) {
    const QString text = displayValue();
    // A unit name that ends in digits ("GB10") draws them small.
    qsizetype split = text.size();
    while (split > 0 && text[split - 1].isDigit()) --split;
    // A text of digits alone is drawn whole in the normal size; "GB10" splits into "GB" and "10".
    if (split == 0) split = text.size();
    const QString head = text.left(split), tail = text.mid(split);
    QFont small = QApplication::font();
    // A font set in pixels reports a point size of -1, so the application font's size stands in.
    const qreal size = font_.pointSizeF() > 0 ? font_.pointSizeF() : small.pointSizeF();
    small.setPointSizeF(size * 0.8);

    const QFontMetricsF metrics(font_), smallMetrics(small);
    const qreal width = metrics.horizontalAdvance(head) + smallMetrics.horizontalAdvance(tail);
    const qreal x = frame.center().x() - width / 2;
    // Centres the line's height, not the baseline: with ascent 12, descent 4 and the middle at 10,
    // the baseline is 14 and the text reaches from 2 to 18.
    const qreal baseline = frame.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    const QPalette palette = paletteOf(control);
    painter.save();
    painter.setPen(highlighted_ ? palette.color(QPalette::HighlightedText)
                                : palette.color(QPalette::Text));
    painter.setFont(font_);
    painter.drawText(QPointF(x, baseline), head);
    if (!tail.isEmpty()) {
        painter.setFont(small);
        painter.drawText(QPointF(x + metrics.horizontalAdvance(head), baseline), tail);
    }
    painter.restore();
}

void JTRolloverPopupCell::mouseEntered(int64_t trackingTag) {
    // A tag other than the current rectangle's belongs to one that has since been replaced and is
    // ignored.
    if (!trackingRectView_ || trackingTag != trackingRectView_->trackingRectTag()) return;
    checkHover();
    // Entering the rectangle is not enough to light the cell, as its corners lie outside the
    // capsule; the timer notices when the pointer crosses the curve.
    if (!hoverTimer_.isActive()) hoverTimer_.start();
}

void JTRolloverPopupCell::mouseExited(int64_t trackingTag) {
    if (!trackingRectView_ || trackingTag != trackingRectView_->trackingRectTag()) return;
    hoverTimer_.stop();
    const bool wasActive = isActive_;
    isActive_ = false;
    // The redraw is asked for after isActive_ has changed, and just when the cell had been lit.
    if (wasActive && trackingRectView_->control())
        trackingRectView_->control()->update(redisplayRect().toAlignedRect());
}

void JTRolloverPopupCell::checkHover() {
    if (!trackingRectView_ || !trackingRectView_->control()) return;
    QWidget *control = trackingRectView_->control();
    const QPointF point = control->mapFromGlobal(QPointF(pointerPosition()));
    const bool active = pointHitsCellWithFrame(point, trackingRectView_->frame());
    // The poll runs every 50 ms, so a redraw is asked for on a change alone.
    if (active == isActive_) return;
    isActive_ = active;
    control->update(redisplayRect().toAlignedRect());
}
