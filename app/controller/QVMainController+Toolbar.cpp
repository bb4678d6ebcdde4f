// The toolbar: Go, the class-set and algorithm pop-ups, the status line and
// the pane show/hide control.
#include "app/controller/QVMainController.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPalette>
#include <QToolBar>
#include <QToolButton>

void QVMainController::initToolbar() {
    QToolBar *bar = mainWindow->toolbar();
    const QColor highlight = mainWindow->palette().color(QPalette::Highlight);
    QAction *go =
        bar->addAction(QVStyleKit::imageOfGoWithSystemHighlightColor(highlight, false, false),
                       QStringLiteral("Go"));
    toolbarItems.insert(QStringLiteral("Go"), QVariant::fromValue<QObject *>(go));
    QAction *pause = bar->addAction(QStringLiteral("Pause"));
    pause->setToolTip(QStringLiteral("Pause defragmentation"));
    toolbarItems.insert(QStringLiteral("Pause"), QVariant::fromValue<QObject *>(pause));
    bar->addSeparator();
    bar->addWidget(classSetPopUp);
    bar->addWidget(defragEnginePopUp);
    statusBar->setMinimumWidth(260);
    statusBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    bar->addWidget(statusBar);

    auto *control = new QWidget(bar);
    auto *layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    using Glyph = QIcon (*)(const QColor &, bool, bool);
    for (Glyph glyph : {Glyph(QVStyleKit::imageOfLeftSidebarWithSystemHighlightColor),
                        Glyph(QVStyleKit::imageOfBottomBarWithSystemHighlightColor),
                        Glyph(QVStyleKit::imageOfRightSidebarWithSystemHighlightColor)}) {
        auto *button = new QToolButton(control);
        button->setIcon(glyph(highlight, false, false));
        button->setIconSize(QSize(24, 24));
        button->setAutoRaise(true);
        layout->addWidget(button);
    }
    showHideViewControl = control;
    bar->addWidget(control);
}

void QVMainController::validateVisibleToolbarItems() {
    // Items are validated against the run state as it changes.
}
