/*
 * Passes the splitter's resizes and divider drags on to optional callbacks.
 */
#include "app/views/QVSplitView.h"

QVSplitView::QVSplitView(Qt::Orientation orientation, QWidget *parent)
    : QSplitter(orientation, parent) {
    setChildrenCollapsible(false);
    connect(this, &QSplitter::splitterMoved, this, [this](int position, int index) {
        // Qt counts a hidden handle before the first pane, so its index 1 is divider 0.
        if (dividerMoved) dividerMoved(index - 1, position);
    });
}

void QVSplitView::resizeEvent(QResizeEvent *event) {
    QSplitter::resizeEvent(event);
    if (resizeSubviews) resizeSubviews();
}
