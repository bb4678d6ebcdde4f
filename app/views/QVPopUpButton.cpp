/*
 * Keeps the menu, an exclusive action group and the button's text in step, with the checked action
 * of the group as the one record of the selection. Adding an item puts it into both the menu and
 * the group, and choosing one goes through selectItem before the button's action runs, so the
 * callback already sees the new selection.
 */
#include "app/views/QVPopUpButton.h"

#include <QActionGroup>
#include <QMenu>

QVPopUpButton::QVPopUpButton(QWidget *parent)
    : QToolButton(parent), menu_(new QMenu(this)), group_(new QActionGroup(this)) {
    group_->setExclusive(true);
    setMenu(menu_);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
}

void QVPopUpButton::removeAllItems() {
    for (QAction *a : menu_->actions()) {
        menu_->removeAction(a);
        group_->removeAction(a);
        delete a;
    }
    setText(QString());
}

QAction *QVPopUpButton::addItemWithTitle(const QString &title, int tag,
                                         const QKeySequence &keyEquivalent) {
    auto *item = new QAction(title, menu_);
    item->setData(tag);
    item->setCheckable(true);
    item->setShortcut(keyEquivalent);
    group_->addAction(item);
    menu_->addAction(item);
    connect(item, &QAction::triggered, this, [this, item] {
        selectItem(item);
        if (action_) action_(this);
    });
    // The first item becomes the selection as soon as it is added; action_ is not called for it.
    if (!selectedItem()) selectItem(item);
    return item;
}

void QVPopUpButton::addSeparator() {
    menu_->addSeparator();
}

QList<QAction *> QVPopUpButton::itemArray() const {
    return menu_->actions();
}

QAction *QVPopUpButton::itemAtIndex(int index) const {
    const QList<QAction *> items = itemArray();
    return index >= 0 && index < items.size() ? items[index] : nullptr;
}

QAction *QVPopUpButton::selectedItem() const {
    return group_->checkedAction();
}

int QVPopUpButton::indexOfSelectedItem() const {
    QAction *selected = selectedItem();
    return selected ? int(itemArray().indexOf(selected)) : -1;
}

// Separators are skipped because their empty data would read as 0 and match a search for tag 0.
int QVPopUpButton::indexOfItemWithTag(int tag) const {
    const QList<QAction *> items = itemArray();
    for (qsizetype i = 0; i < items.size(); ++i)
        if (!items[i]->isSeparator() && items[i]->data().toInt() == tag) return int(i);
    return -1;
}

void QVPopUpButton::selectItemAtIndex(int index) {
    selectItem(itemAtIndex(index));
}

// Selecting from code does not call action_, because setChecked emits no triggered signal.
void QVPopUpButton::selectItem(QAction *item) {
    if (!item || item->isSeparator()) return;
    item->setChecked(true);
    setText(item->text());
}
