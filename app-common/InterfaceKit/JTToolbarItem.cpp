/*
 * Enables or disables the views of toolbar items, from the target's answer or from the item's own
 * state. validateVisibleItems() walks the toolbar's actions and calls validate() on each item,
 * whose type decides which source counts.
 */
#include "InterfaceKit/JTToolbarItem.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QToolBar>

JTToolbarItemBase::JTToolbarItemBase(const QString &identifier, QObject *parent)
    : QWidgetAction(parent), identifier_(identifier) {}

void JTToolbarItemBase::perform() {
    if (action_) action_(*this);
}

void JTToolbarItemBase::defaultValidate() {
    if (QWidget *widget = view()) widget->setEnabled(isEnabled());
}

// Subclasses match too, and a null view gives false, so validate() can use the control once this
// test has passed.
bool JTToolbarItem::isControl(const QWidget *view) {
    return qobject_cast<const QAbstractButton *>(view) || qobject_cast<const QComboBox *>(view) ||
           qobject_cast<const QAbstractSlider *>(view) ||
           qobject_cast<const QAbstractSpinBox *>(view) || qobject_cast<const QLineEdit *>(view);
}

void JTToolbarItem::validate() {
    QWidget *control = view();
    if (!itemAction() || !target() || !isControl(control)) return defaultValidate();
    std::optional<bool> answer = target()->validateUserInterfaceItem(*this);
    // An answer of false is still an answer: this second question is put only when the first
    // returned nothing.
    if (!answer) answer = target()->validateToolbarItem(*this);
    control->setEnabled(answer.value_or(false));
}

void JTToolbarItemWithViewAndNormalValidation::validate() {
    QWidget *widget = view();
    if (!widget) return; // nothing that can be enabled
    const std::optional<bool> answer =
        target() ? target()->validateToolbarItem(*this) : std::optional<bool>();
    widget->setEnabled(answer.value_or(false));
}

void JTToolbarValidation::validateVisibleItems(QToolBar *toolbar) {
    // Separators and other plain actions fail the cast and are skipped.
    for (QAction *action : toolbar->actions())
        if (auto *item = dynamic_cast<JTToolbarItemBase *>(action)) item->validate();
}
