/*
 * Draws a centred strip of item images above a content area and shows the selected item's view
 * there. Mouse and arrow keys first mark an item as tracked, which only changes how it is painted;
 * a mouse release, Return or the key timer then turns it into the selection through
 * setSelectedItem, which swaps the views, runs the action and tells accessibility clients.
 * Geometry is worked out with y growing upward and flipped by toYDown for Qt, and painting and hit
 * testing share the same strip origin so that they agree. Screen reader elements for items are
 * made on demand and cached by item address, so they have to be dropped when an item leaves.
 */
#include "InterfaceKit/JTXCTabView.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

// An item as a screen reader sees it: a radio button titled with the label
// whose press selects it.
class TabItemAccessibility : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    // Keeps the item as a bare address, which may outlive the item. It is used only after ref() or
    // item() has found it among the view's current items.
    TabItemAccessibility(JTXCTabView *tabView, const JTXCTabViewItem *item)
        : tabView_(tabView), item_(item) {}

    // Turns false once the view is gone or the item has been removed from it.
    bool isValid() const override { return !tabView_.isNull() && ref(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override {
        // The handle is null until the top-level widget has a native window.
        return tabView_ ? tabView_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override {
        return tabView_ ? QAccessible::queryAccessibleInterface(tabView_) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return ref() ? ref()->label() : QString();
        if (t == QAccessible::Description) return QCoreApplication::translate("JTXCTabView", "tab");
        return QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override {
        if (!tabView_ || !ref()) return QRect();
        // rectForItem answers in widget coordinates; screen readers expect screen coordinates, so
        // only the corner is mapped and the size kept.
        const QRect local = tabView_->rectForItem(item()).toAlignedRect();
        return QRect(tabView_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.checkable = true;
        const bool selected = tabView_ && tabView_->selectedItem().get() == item_;
        s.checked = selected;
        // Keyboard focus belongs to the tab view as a whole, so the selected item reports it on
        // the view's behalf.
        s.focused = selected && tabView_->hasFocus();
        return s;
    }
    void *interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface
                   ? static_cast<QAccessibleActionInterface *>(this)
                   : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override {
        // An unknown action name, or an item no longer in the view, gives a beep and leaves the
        // selection alone.
        if (name == pressAction() && tabView_ && ref())
            tabView_->setSelectedItem(item());
        else
            QApplication::beep();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

  private:
    // Compares addresses without dereferencing item_, so a stale pointer gives null here.
    const JTXCTabViewItem *ref() const {
        if (!tabView_) return nullptr;
        for (const auto &i : tabView_->items())
            if (i.get() == item_) return item_;
        return nullptr;
    }
    // Like ref(), but returns the shared reference that the view's methods take. It does not check
    // tabView_, so callers must do that first.
    JTXCTabView::ItemRef item() const {
        for (const auto &i : tabView_->items())
            if (i.get() == item_) return i;
        return nullptr;
    }
    QPointer<JTXCTabView> tabView_;
    const JTXCTabViewItem *item_;
};

// The tab view as a page tab list: its items, then what the selected view
// offers.
class TabViewAccessibility : public QAccessibleWidget {
  public:
    explicit TabViewAccessibility(JTXCTabView *view)
        : QAccessibleWidget(view, QAccessible::PageTabList) {}
    JTXCTabView *tabView() const { return static_cast<JTXCTabView *>(widget()); }

    int childCount() const override {
        // The content widget counts as one more child after the items: three items and a selected
        // item with a view make four children, the view at index 3.
        return static_cast<int>(tabView()->items().size()) + (content() ? 1 : 0);
    }
    QAccessibleInterface *child(int index) const override {
        const auto &items = tabView()->items();
        if (index >= 0 && index < static_cast<int>(items.size()))
            return tabView()->accessibleItem(items[static_cast<size_t>(index)]);
        if (index == static_cast<int>(items.size()) && content())
            return QAccessible::queryAccessibleInterface(content());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        // Comparing pointers works because accessibleItem and Qt's own cache return the same
        // interface for the same item or widget on each call.
        for (int i = 0; i < childCount(); ++i)
            if (this->child(i) == child) return i;
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override {
        const QPointF local = tabView()->mapFromGlobal(QPoint(x, y));
        // Items are tested first because the separator lies in the lowest row of the strip, where
        // both tests would match.
        if (const auto item = tabView()->itemAtPoint(local)) return tabView()->accessibleItem(item);
        if (content() && local.y() >= tabView()->separatorRect().top())
            return QAccessible::queryAccessibleInterface(content());
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override {
        const auto selected = tabView()->selectedItem();
        return selected ? tabView()->accessibleItem(selected) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        // Help stays empty instead of falling back to the text QAccessibleWidget would give.
        if (t == QAccessible::Help) return QString();
        return QAccessibleWidget::text(t);
    }

  private:
    // Null when nothing is selected or the selected item has no view; callers then leave the
    // content child out.
    QWidget *content() const {
        const auto selected = tabView()->selectedItem();
        return selected ? selected->view() : nullptr;
    }
};

QAccessibleInterface *tabViewFactory(const QString &, QObject *object) {
    // Qt asks the installed factories about every widget, so other classes must get null to let
    // the next factory answer.
    if (auto *view = dynamic_cast<JTXCTabView *>(object)) return new TabViewAccessibility(view);
    return nullptr;
}

void installFactory() {
    // The static's initializer runs once, so creating more tab views does not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(tabViewFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

std::shared_ptr<JTXCTabViewItem> JTXCTabViewItem::itemWithView(QWidget *view, const QString &label,
                                                               const QPixmap &image,
                                                               const QPixmap &selectedImage) {
    return std::make_shared<JTXCTabViewItem>(view, label, image, selectedImage);
}

JTXCTabViewItem::JTXCTabViewItem(QWidget *view, const QString &label, const QPixmap &image,
                                 const QPixmap &selectedImage)
    : label_(label), image_(image), selectedImage_(selectedImage), view_(view) {}

JTXCTabView::JTXCTabView(QWidget *parent) : QWidget(parent) {
    // Has to be in place before a client first asks for this widget's interface; otherwise Qt
    // would answer with a generic one and cache it.
    installFactory();
    backgroundColor_ = palette().color(QPalette::Window);
    separatorColor_ = palette().color(QPalette::Mid);
    borderColor_ = palette().color(QPalette::Dark);
    setFocusPolicy(Qt::StrongFocus);
    // Each arrow key restarts this timer, and one timeout commits the item tracked last.
    keySelectionTimer_.setSingleShot(true);
    keySelectionTimer_.setTimerType(Qt::PreciseTimer);
    keySelectionTimer_.setInterval(kKeySelectionDelayMs);
    QObject::connect(&keySelectionTimer_, &QTimer::timeout, this, [this] { selectTrackedItem(); });
}

JTXCTabView::~JTXCTabView() {
    // Qt owns registered interfaces, so they are deleted through their ids and not with delete.
    // They have no QObject whose destruction would clean them up.
    for (const auto &entry : accessibleItems_)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(entry.second));
    // Items are shared and can outlive the view, so their back pointers are cleared.
    for (const auto &item : items_) item->tabView_ = nullptr;
}

qreal JTXCTabView::stripX0(qreal width, int count, bool border) {
    const qreal b = border ? 1 : 0;
    // Rounds down to a whole pixel so the images stay sharp. For example, 41 pixels left over put
    // 20 on the left and 21 on the right. If the slots need more room than there is, the result is
    // negative and the strip runs over both sides.
    return b + std::floor((width - 2 * b - kSlot * count) / 2);
}

qreal JTXCTabView::stripY0(qreal height, bool border) {
    // The strip's lower edge measured from the bottom of the widget, which leaves the strip
    // touching the top or the border.
    return height - (border ? 1 : 0) - kSlot;
}

QRectF JTXCTabView::slotYUp(qreal width, qreal height, int count, bool border, int index) {
    return QRectF(stripX0(width, count, border) + kSlot * index, stripY0(height, border), kSlot,
                  kSlot);
}

QRectF JTXCTabView::separatorYUp(qreal width, qreal height, bool border) {
    const qreal b = border ? 1 : 0;
    // One pixel high and inside the strip's lowest row, so it takes no height from the content
    // area.
    return QRectF(b, stripY0(height, border), width - 2 * b, 1);
}

QRectF JTXCTabView::toYDown(const QRectF &rect, qreal height) {
    // The rectangle's upper edge becomes its y: in a height of 100, a rectangle at y 70 and 20
    // high moves to y 10. Applying it twice gives back the original.
    return QRectF(rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height());
}

// Matches by identity, not by label or image. The result is -1 for an item that is not here.
int JTXCTabView::indexOf(const JTXCTabViewItem *item) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) return static_cast<int>(i);
    return -1;
}

void JTXCTabView::addItem(const ItemRef &item) {
    insertItem(item, static_cast<int>(items_.size()));
}

void JTXCTabView::insertItem(const ItemRef &item, int index) {
    // A null item or one already in this view is ignored, so an item appears at most once.
    if (!item || indexOf(item.get()) >= 0) return;
    // An index out of range goes to the nearest end: -5 inserts at the front, a too large one
    // appends.
    index = std::clamp(index, 0, static_cast<int>(items_.size()));
    item->tabView_ = this;
    items_.insert(items_.begin() + index, item);
    if (QWidget *view = item->view()) {
        // Stays hidden until the item is selected; setSelectedItem is what shows it.
        view->hide();
        view->setParent(this);
    }
    // Gives the new view its geometry before the selection below may show it.
    layoutViews();
    // The first item put into an empty view becomes the selection, which also runs the action if
    // one is set.
    if (items_.size() == 1) setSelectedItem(item);
    update();
}

void JTXCTabView::removeItem(const ItemRef &item) {
    const int index = item ? indexOf(item.get()) : -1;
    if (index < 0) return;
    item->tabView_ = nullptr;
    items_.erase(items_.begin() + index);
    // The item is already out of the list, so front() is one that remains. With A, B and C and B
    // selected, removing B selects A; removing the last item selects nothing. The removed item is
    // still selectedItem_ at this point, so setSelectedItem hides its view.
    if (selectedItem_ == item) setSelectedItem(items_.empty() ? nullptr : items_.front());
    if (trackedItem_ == item) {
        // Without this a pending key selection could select an item that is no longer in the view.
        keySelectionTimer_.stop();
        trackedItem_.reset();
    }
    // The view goes back to the item.
    if (QWidget *view = item->view()) {
        view->hide();
        // Without a parent the widget is no longer deleted along with the tab view.
        view->setParent(nullptr);
    }
    // The cache is keyed by address, and a later item allocated at the same address would
    // otherwise get this item's old interface.
    dropAccessibleItem(item.get());
    update();
}

JTXCTabView::ItemRef JTXCTabView::itemAtIndex(int index) const {
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<size_t>(index)];
}

void JTXCTabView::setSelectedItem(const ItemRef &item) {
    // Selecting the current item again does nothing, so the action runs on changes only.
    if (item == selectedItem_) return;
    if (selectedItem_ && selectedItem_->view()) selectedItem_->view()->hide();
    selectedItem_ = item;
    // The cached gradient image belongs to the previous item; paintEvent makes a new one when it
    // finds this null.
    selectedItemImage_ = QPixmap();
    if (item && item->view()) item->view()->show();
    // Runs after the switch, so the action already sees the new selection and its view.
    if (action_) action_(*this);
    QAccessibleEvent valueChanged(this, QAccessible::ValueChanged);
    QAccessible::updateAccessibility(&valueChanged);
    if (item) {
        // The item has no QObject, so the event is built from its interface, which is created here
        // if needed.
        QAccessibleEvent focus(accessibleItem(item), QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
    update();
}

int JTXCTabView::selectedIndex() const {
    return selectedItem_ ? indexOf(selectedItem_.get()) : -1;
}

void JTXCTabView::selectItemAtIndex(int index) {
    if (index >= 0 && index < static_cast<int>(items_.size()))
        setSelectedItem(items_[static_cast<size_t>(index)]);
    else
        selectedItem_.reset();
}

JTXCTabView::ItemRef JTXCTabView::itemAtPoint(const QPointF &point) const {
    const int n = static_cast<int>(items_.size());
    const qreal x0 = stripX0(width(), n, border_);
    const qreal y0 = stripY0(height(), border_);
    const qreal yUp = height() - point.y();
    // Left edge included, right edge excluded, so neighbouring slots never both match. With no
    // items the range is empty and the answer is null.
    if (point.x() < x0 || point.x() >= x0 + kSlot * n) return nullptr;
    // Both ends count here, so a point exactly on the strip's lower edge still hits the item.
    if (yUp < std::floor(y0) || yUp > std::floor(y0 + kSlot)) return nullptr;
    return itemAtIndex(static_cast<int>(std::floor((point.x() - x0) / kSlot)));
}

QRectF JTXCTabView::rectForItem(const ItemRef &item) const {
    const int index = item ? indexOf(item.get()) : -1;
    if (index < 0) return QRectF();
    return toYDown(slotYUp(width(), height(), static_cast<int>(items_.size()), border_, index),
                   height());
}

QRectF JTXCTabView::separatorRect() const {
    return toYDown(separatorYUp(width(), height(), border_), height());
}

QString JTXCTabView::toolTipAt(const QPointF &point) const {
    const ItemRef item = itemAtPoint(point);
    return item ? item->label() : QString();
}

void JTXCTabView::setBorder(bool border) {
    border_ = border;
    layoutViews();
    update();
}

void JTXCTabView::setBackgroundColor(const QColor &colour) {
    backgroundColor_ = colour;
    update();
}

void JTXCTabView::setSeparatorColor(const QColor &colour) {
    separatorColor_ = colour;
    update();
}

void JTXCTabView::setBorderColor(const QColor &colour) {
    borderColor_ = colour;
    update();
}

void JTXCTabView::layoutViews() {
    // Pinned: the border's gap at the sides and the bottom, the strip above.
    const int b = border_ ? 1 : 0;
    // With a border and a size of 200 x 100 the width is 198 and the height 98 less one slot.
    const QRect content(b, kSlot + b, width() - 2 * b, height() - kSlot - 2 * b);
    // Hidden views are sized as well, so switching items needs no new layout.
    for (const auto &item : items_)
        if (QWidget *view = item->view()) view->setGeometry(content);
}

void JTXCTabView::resizeEvent(QResizeEvent *) {
    layoutViews();
}

QPixmap JTXCTabView::selectedImageWithGradient(const QPixmap &image) const {
    if (image.isNull()) return image;
    // From the highlight colour: its brightness at three quarters at the
    // top, full brightness and a little less saturation at the bottom.
    const QColor base = palette().color(QPalette::Active, QPalette::Highlight).toHsv();
    // A highlight with value 0.8 and saturation 0.5 gives a start value of 0.6, and an end value
    // of 1.0 with saturation 0.45.
    const QColor start = QColor::fromHsvF(base.hsvHueF(), base.hsvSaturationF(),
                                          0.75f * base.valueF(), base.alphaF());
    const QColor end =
        QColor::fromHsvF(base.hsvHueF(), 0.9f * base.hsvSaturationF(), 1.0f, base.alphaF());
    QPixmap result(image.size());
    // Set before painting so the painter works in logical units: a 32 x 32 pixmap at ratio 2 is
    // painted as 16 x 16.
    result.setDevicePixelRatio(image.devicePixelRatio());
    // A new QPixmap has undefined contents, and the gradient may itself be translucent.
    result.fill(Qt::transparent);
    const QSizeF size = image.deviceIndependentSize();
    QPainter painter(&result);
    QLinearGradient gradient(std::floor(size.width() / 2), 0, std::floor(size.width() / 2),
                             size.height());
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    painter.fillRect(QRectF(QPointF(), size), gradient);
    // Only where the image is opaque.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // Only the image's alpha matters here: it scales the gradient's alpha pixel by pixel, and the
    // image's own colours are lost.
    painter.drawPixmap(QPointF(), image);
    return result;
}

void JTXCTabView::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), backgroundColor_);
    if (border_) {
        painter.setPen(borderColor_);
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset centres the one-pixel pen on the outermost pixels, so the line is
        // neither cut off nor spread over two rows.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.fillRect(separatorRect(), separatorColor_);
    const int n = static_cast<int>(items_.size());
    const qreal x0 = stripX0(width(), n, border_);
    const qreal y0 = stripY0(height(), border_);
    for (int i = 0; i < n; ++i) {
        const ItemRef &item = items_[static_cast<size_t>(i)];
        QPixmap image;
        // Tested before the selection, so a selected item that is being tracked shows its plain
        // selected image without the gradient.
        if (item == trackedItem_) {
            image = item->selectedImage();
        } else if (item == selectedItem_) {
            if (selectedItemImage_.isNull())
                selectedItemImage_ = selectedImageWithGradient(item->selectedImage());
            image = selectedItemImage_;
        } else {
            image = item->image();
        }
        if (image.isNull()) continue;
        const QSizeF size = image.deviceIndependentSize();
        // Centres the image in its slot, in y-up coordinates. An odd spare pixel ends up at the
        // right and at the top because both positions round down.
        const QRectF yUp(std::floor(x0 + kSlot * i + (kSlot - size.width()) / 2),
                         std::floor(y0 + (kSlot - size.height()) / 2), size.width(), size.height());
        painter.drawPixmap(toYDown(yUp, height()).topLeft(), image);
    }
}

void JTXCTabView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const ItemRef item = itemAtPoint(event->position());
    if (!item) return;
    // The mouse takes over from a pending arrow key choice, which is then dropped.
    keySelectionTimer_.stop();
    trackedItem_ = item;
    mouseTracking_ = true;
    repaint();
}

void JTXCTabView::mouseMoveEvent(QMouseEvent *event) {
    if (!mouseTracking_) return QWidget::mouseMoveEvent(event);
    // Becomes null when the pointer leaves the strip, so the item is unmarked, and marks again
    // when it returns.
    trackedItem_ = itemAtPoint(event->position());
    repaint();
}

void JTXCTabView::mouseReleaseEvent(QMouseEvent *event) {
    if (!mouseTracking_ || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // Cleared before the selection, so the action does not run with the view still tracking.
    mouseTracking_ = false;
    trackedItem_ = itemAtPoint(event->position());
    // Releasing outside the strip selects nothing. The reset has to wait until after this call,
    // which takes trackedItem_ by reference.
    if (trackedItem_) setSelectedItem(trackedItem_);
    trackedItem_.reset();
    update();
}

void JTXCTabView::selectTrackedItem() {
    // Return gets here before the timeout, which must then not fire as well.
    keySelectionTimer_.stop();
    // Working on a copy lets the tracked mark be cleared before the action runs.
    const ItemRef tracked = trackedItem_;
    trackedItem_.reset();
    if (tracked) setSelectedItem(tracked);
    update();
}

void JTXCTabView::trackByArrow(int step) {
    const int n = static_cast<int>(items_.size());
    if (n == 0) return;
    // While the timer runs, further arrows move on from the tracked item. With A selected, two
    // quick presses of Right track C, and B is never selected.
    const ItemRef base = keySelectionTimer_.isActive() ? trackedItem_ : selectedItem_;
    const int index = base ? indexOf(base.get()) : -1;
    int next;
    if (step > 0)
        next = index < 0 || index + 1 >= n ? 0 : index + 1;
    else
        next = index <= 0 ? n - 1 : index - 1;
    trackedItem_ = items_[static_cast<size_t>(next)];
    update();
    keySelectionTimer_.start();
}

void JTXCTabView::keyPressEvent(QKeyEvent *event) {
    // Keys the content view leaves unhandled travel up to this widget while the focus is
    // elsewhere; they are passed on and do not move the selection.
    if (!hasFocus()) return QWidget::keyPressEvent(event);
    // Keys pressed while the mouse tracks are thrown away.
    if (mouseTracking_) return;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Commits the tracked item at once. With nothing pending the key is still consumed.
        if (keySelectionTimer_.isActive()) selectTrackedItem();
        return;
    case Qt::Key_Right:
        return trackByArrow(+1);
    case Qt::Key_Left:
        return trackByArrow(-1);
    default:
        break;
    }
    // One character goes on; longer or empty ones are swallowed.
    if (event->text().size() == 1) return QWidget::keyPressEvent(event);
}

bool JTXCTabView::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty()) {
            QToolTip::hideText();
            // An ignored tooltip event is offered to the parent widget next, even though this
            // returns true.
            event->ignore();
        } else {
            const ItemRef item = itemAtPoint(help->pos());
            // The slot rectangle makes Qt hide the tip as soon as the pointer leaves this item.
            QToolTip::showText(help->globalPos(), tip, this, rectForItem(item).toAlignedRect());
        }
        return true;
    }
    return QWidget::event(event);
}

void JTXCTabView::changeEvent(QEvent *event) {
    // The gradient follows the palette and the screen's scale.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ScreenChangeInternal)
        selectedItemImage_ = QPixmap();
    QWidget::changeEvent(event);
}

QAccessibleInterface *JTXCTabView::accessibleItem(const ItemRef &item) {
    if (!item) return nullptr;
    // Returning the cached interface keeps its identity stable, which indexOfChild in the tab
    // view's interface depends on.
    for (const auto &entry : accessibleItems_)
        if (entry.first == item.get()) return entry.second;
    auto *iface = new TabItemAccessibility(this, item.get());
    // Registering hands ownership to Qt and gives the interface the id by which it is later
    // deleted.
    QAccessible::registerAccessibleInterface(iface);
    accessibleItems_.emplace_back(item.get(), iface);
    return iface;
}

void JTXCTabView::dropAccessibleItem(const JTXCTabViewItem *item) {
    for (auto it = accessibleItems_.begin(); it != accessibleItems_.end(); ++it)
        if (it->first == item) {
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(it->second));
            accessibleItems_.erase(it);
            // Erasing invalidates the iterator, and an item has at most one entry, so the search
            // ends here. An item never asked for has none, and nothing happens.
            return;
        }
}
