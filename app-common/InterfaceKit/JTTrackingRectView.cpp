/*
 * Turns the control's raw mouse events into single enter and exit calls on the owner. Installing
 * turns on mouse tracking, hooks an event filter and takes a fresh tag. The filter then tests each
 * pointer position against the frame and calls the owner only when the inside state flips. Removal
 * unhooks the filter, and a reset is a removal followed by a new install.
 */
#include "InterfaceKit/JTTrackingRectView.h"

#include "InterfaceKit/JTRolloverPopupCell.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace {
int64_t nextTag = 1;
}

JTTrackingRectView::JTTrackingRectView(QWidget *control, const QRectF &frame,
                                       JTRolloverPopupCell *owner, bool assumeInside)
    : control_(control), frame_(frame), owner_(owner), inside_(assumeInside) {
    install();
}

void JTTrackingRectView::install() {
    if (!control_) return;
    // Moves are reported without a button down only with tracking on.
    control_->setMouseTracking(true);
    control_->installEventFilter(this);
    tag_ = nextTag++;
    haveTrackingRect_ = true;
}

void JTTrackingRectView::removeTrackingRect() {
    if (!haveTrackingRect_) return;
    // Clearing the flag first makes a second call, such as the destructor's, do nothing.
    haveTrackingRect_ = false;
    if (control_) control_->removeEventFilter(this);
}

void JTTrackingRectView::resetTrackingRect() {
    if (!haveTrackingRect_) return;
    removeTrackingRect();
    // A pointer still inside is reported as entered again on its next move, under the new tag.
    inside_ = false;
    install();
}

bool JTTrackingRectView::eventFilter(QObject *watched, QEvent *event) {
    if (watched != control_ || !haveTrackingRect_) return false;
    bool inside = inside_;
    switch (event->type()) {
    case QEvent::Enter:
        inside = frame_.contains(static_cast<QEnterEvent *>(event)->position());
        break;
    case QEvent::MouseMove:
        inside = frame_.contains(static_cast<QMouseEvent *>(event)->position());
        break;
    case QEvent::Leave:
        inside = false;
        break;
    default:
        return false;
    }
    if (inside != inside_) {
        // Stored before the call, since no member may be touched after it.
        inside_ = inside;
        // The owner may replace this view while it handles the event.
        const int64_t tag = tag_;
        if (inside)
            owner_->mouseEntered(tag);
        else
            owner_->mouseExited(tag);
    }
    // The control still gets the event itself.
    return false;
}
