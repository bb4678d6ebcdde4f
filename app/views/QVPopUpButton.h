// A pop-up button: a button showing the selected item of its menu. Items
// carry a tag and an optional key equivalent; choosing one selects it and
// calls the button's action. The menu can also serve as a submenu of the
// menu bar, where choosing an item does the same.
#pragma once

#include <QKeySequence>
#include <QToolButton>

#include <functional>

class QAction;
class QActionGroup;
class QMenu;

class QVPopUpButton : public QToolButton {
  public:
    explicit QVPopUpButton(QWidget *parent = nullptr);

    QMenu *menu() const { return menu_; }
    void removeAllItems();
    QAction *addItemWithTitle(const QString &title, int tag,
                              const QKeySequence &keyEquivalent = {});
    void addSeparator();
    // Every item, separators included (they count in indexes).
    QList<QAction *> itemArray() const;
    int numberOfItems() const { return int(itemArray().size()); }
    QAction *itemAtIndex(int index) const;
    QAction *selectedItem() const;
    // -1 when none is selected.
    int indexOfSelectedItem() const;
    int indexOfItemWithTag(int tag) const;
    void selectItemAtIndex(int index);
    void selectItem(QAction *item);

    void setAction(std::function<void(QVPopUpButton *)> action) { action_ = std::move(action); }

  private:
    QMenu *menu_;
    QActionGroup *group_;
    std::function<void(QVPopUpButton *)> action_;
};
