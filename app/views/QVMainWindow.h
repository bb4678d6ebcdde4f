// The main window, built in code: menus, the toolbar with the status bar,
// the volume list on the left, the block map and the most-fragmented list in
// the middle, the side pane's tab view on the right and the log pane at the
// bottom. It makes the widgets and hands them to the controller's outlets;
// what they show is the controller's business.
#pragma once

#include "app/views/JTWindow.h"

#include <QKeySequence>

class QAction;
class QMenu;
class QTextEdit;
class QToolBar;
class QVMainController;

class QVMainWindow : public JTWindow {
  public:
    explicit QVMainWindow(QVMainController *controller);

    QToolBar *toolbar() const { return toolbar_; }
    QTextEdit *logView() const { return logView_; }
    QWidget *logPane() const { return logPane_; }
    QMenu *debugMenu() const { return debugMenu_; }
    // Excluded from the Windows menu (which this platform does not have).
    bool excludedFromWindowsMenu() const { return excludedFromWindowsMenu_; }
    void setExcludedFromWindowsMenu(bool excluded) { excludedFromWindowsMenu_ = excluded; }
    // The check mark of this window's item in a Window menu: mixed while
    // minimised, on while it is the active window, else off.
    Qt::CheckState windowMenuItemState() const;

  protected:
    void closeEvent(QCloseEvent *event) override;
    // Every key that reaches the window goes to the block map.
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void buildMenus();
    static QAction *addItem(QMenu *menu, const QString &title, const char *action,
                            const QKeySequence &key = QKeySequence());
    QWidget *buildVolumeList();
    QWidget *buildMainView();
    QWidget *buildDiskInfoPane();
    QWidget *buildClassKeyPane();
    QWidget *buildFileInfoPane();
    QWidget *buildLogPane();

    QVMainController *controller_;
    QToolBar *toolbar_;
    QTextEdit *logView_ = nullptr;
    QWidget *logPane_ = nullptr;
    QMenu *debugMenu_ = nullptr;
    bool excludedFromWindowsMenu_ = false;
};
