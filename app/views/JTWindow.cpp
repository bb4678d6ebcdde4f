/*
 * Keeps one process-wide flag and a list of live windows and panels, and sets their minimise hint
 * from it. Constructors enrol the widget and apply the flag, so later widgets follow an earlier
 * switch. Destructors must take it out again, since the list holds raw pointers.
 */
#include "app/views/JTWindow.h"

#include <QEvent>
#include <QList>
#include <QWindowStateChangeEvent>
#include <algorithm>

namespace {

bool disabled = false;
QList<QWidget *> &windows() {
    static QList<QWidget *> all;
    return all;
}

void applyFlag(QWidget *w) {
    w->setWindowFlag(Qt::WindowMinimizeButtonHint, !disabled);
}

// Undoes a minimise that the window system made anyway.
void refuseMinimise(QWidget *w, QEvent *event) {
    // Only the minimised bit is cleared, so a maximised window stays maximised. The state change
    // this causes finds isMinimized() false and goes no further.
    if (disabled && event->type() == QEvent::WindowStateChange && w->isMinimized())
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

} // namespace

JTWindow::JTWindow(QWidget *parent) : QMainWindow(parent) {
    windows().append(this);
    applyFlag(this);
}

JTWindow::~JTWindow() {
    windows().removeAll(this);
}

void JTWindow::disableMiniaturizeInAllWindows() {
    disabled = true;
    for (QWidget *w : windows()) applyFlag(w);
}

bool JTWindow::miniaturizeDisabled() {
    return disabled;
}

void JTWindow::setMiniaturizeDisabledForTesting(bool value) {
    disabled = value;
    for (QWidget *w : windows()) applyFlag(w);
}

void JTWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    refuseMinimise(this, event);
}

JTPanel::JTPanel(QWidget *parent) : QWidget(parent, Qt::Tool) {
    windows().append(this);
    applyFlag(this);
}

JTPanel::~JTPanel() {
    windows().removeAll(this);
}

void JTPanel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    refuseMinimise(this, event);
}
