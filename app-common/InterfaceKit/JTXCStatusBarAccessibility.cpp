/*
 * Presents the status bar to accessibility clients as read-only text whose value is the message,
 * with at most one child standing for the progress indicator. A factory gives Qt the bar's
 * interface, and that interface fetches the child from the bar, which makes and keeps it. The
 * child reads its owner's current values when asked, after checking that the owner still exists,
 * and offers a number just in style 0.
 */
#include "InterfaceKit/JTXCStatusBarAccessibility.h"

#include "InterfaceKit/JTXCStatusBar.h"

#include <QWidget>

namespace {

// JTXCStatusBar declares no Q_OBJECT, so the class name Qt passes cannot tell it from a plain
// QWidget; the cast can. Returning null lets Qt try other factories.
QAccessibleInterface *statusBarFactory(const QString &, QObject *object) {
    if (auto *bar = dynamic_cast<JTXCStatusBar *>(object))
        return new JTXCStatusBarAccessibility(bar);
    return nullptr;
}

} // namespace

JTXCStatusBarAccessibility::JTXCStatusBarAccessibility(JTXCStatusBar *bar)
    : QAccessibleWidget(bar, QAccessible::StaticText) {}

void JTXCStatusBarAccessibility::installFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(statusBarFactory);
        return true;
    }();
    (void)installed;
}

JTXCStatusBar *JTXCStatusBarAccessibility::bar() const {
    return static_cast<JTXCStatusBar *>(widget());
}

// Replaces the base class's count of child widgets, so the spinner widget is not listed beside the
// shim.
int JTXCStatusBarAccessibility::childCount() const {
    return bar()->showsProgressIndicator() ? 1 : 0;
}

QAccessibleInterface *JTXCStatusBarAccessibility::child(int index) const {
    if (index != 0 || !bar()->showsProgressIndicator()) return nullptr;
    return bar()->progressIndicatorShim();
}

int JTXCStatusBarAccessibility::indexOfChild(const QAccessibleInterface *child) const {
    // The null test matters while no indicator is shown: child(0) is null then, and a null
    // argument would otherwise match it as index 0.
    return child && child == this->child(0) ? 0 : -1;
}

QAccessibleInterface *JTXCStatusBarAccessibility::childAt(int x, int y) const {
    JTXCStatusBar *b = bar();
    if (!b->showsProgressIndicator()) return nullptr;
    const QPoint local = b->mapFromGlobal(QPoint(x, y));
    return b->progressIndicatorFrame().contains(local) ? b->progressIndicatorShim() : nullptr;
}

QString JTXCStatusBarAccessibility::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return bar()->message();
    if (t == QAccessible::Help) return QString();
    return QAccessibleWidget::text(t);
}

QAccessible::State JTXCStatusBarAccessibility::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.focused = false;
    s.focusable = false;
    s.readOnly = true;
    return s;
}

QWindow *JTXCStatusBarProgressIndicatorAccessibility::window() const {
    if (!owner_) return nullptr;
    return owner_->window()->windowHandle();
}

QAccessibleInterface *JTXCStatusBarProgressIndicatorAccessibility::parent() const {
    return owner_ ? QAccessible::queryAccessibleInterface(owner_.data()) : nullptr;
}

// Also false without an owner, so callers may use owner_ once this has returned true.
bool JTXCStatusBarProgressIndicatorAccessibility::determinate() const {
    return owner_ && owner_->progressIndicatorStyle() == 0;
}

QString JTXCStatusBarProgressIndicatorAccessibility::text(QAccessible::Text t) const {
    if (t == QAccessible::Value && determinate()) return QString::number(owner_->doubleValue());
    return QString();
}

QRect JTXCStatusBarProgressIndicatorAccessibility::rect() const {
    // Until the top-level window has a native handle, there is no screen position to report.
    if (!owner_ || !owner_->window()->windowHandle()) return QRect();
    const QRect frame = owner_->progressIndicatorFrame();
    return QRect(owner_->mapToGlobal(frame.topLeft()), frame.size());
}

QAccessible::State JTXCStatusBarProgressIndicatorAccessibility::state() const {
    QAccessible::State s;
    s.readOnly = true;
    s.busy = owner_ && owner_->progressIndicatorStyle() == 1;
    s.invisible = !owner_ || !owner_->showsProgressIndicator();
    return s;
}

void *JTXCStatusBarProgressIndicatorAccessibility::interface_cast(QAccessible::InterfaceType type) {
    // The cast selects the value interface's own base part; as a bare void pointer, this could
    // carry a different address.
    if (type == QAccessible::ValueInterface && determinate())
        return static_cast<QAccessibleValueInterface *>(this);
    return nullptr;
}

// Reported on the bar's own scale: 50 in a range of 0 to 200 is given as 50, not as a percentage.
QVariant JTXCStatusBarProgressIndicatorAccessibility::currentValue() const {
    return determinate() ? QVariant(owner_->doubleValue()) : QVariant();
}

QVariant JTXCStatusBarProgressIndicatorAccessibility::maximumValue() const {
    return determinate() ? QVariant(owner_->maxValue()) : QVariant();
}

QVariant JTXCStatusBarProgressIndicatorAccessibility::minimumValue() const {
    return determinate() ? QVariant(owner_->minValue()) : QVariant();
}
