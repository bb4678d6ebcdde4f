/*
 * Swaps an overlay in and out over the content by keeping both in one grid cell, the overlay under
 * the fade view. Showing fades the content out over the new overlay; hiding fades it back in and
 * leaves the removal to a notification sent when the fade has ended.
 */
#include "app/views/QVMainView.h"

#include "InterfaceKit/JTFadeView.h"
#include "JTApp/JTNotificationCenter.h"

#include <QGridLayout>

QVMainView::QVMainView(QWidget *parent) : QWidget(parent), grid_(new QGridLayout(this)) {
    grid_->setContentsMargins(0, 0, 0, 0);
}

void QVMainView::setContent(QWidget *content) {
    grid_->addWidget(content, 0, 0);
}

void QVMainView::removeOverlay() {
    if (!overlayView_) return;
    // The overlay is detached, not deleted: without a parent it no longer dies with this view. The
    // callers reset overlayView_.
    grid_->removeWidget(overlayView_);
    overlayView_->hide();
    overlayView_->setParent(nullptr);
}

QVMainView::~QVMainView() {
    // The observer's callback captures this view, so it must not outlive it.
    if (fadeInObserver_) JTNotificationCenter::defaultCenter().removeObserver(fadeInObserver_);
}

JTFadeView *QVMainView::fadeView() {
    if (fadeView_) return fadeView_;
    const QList<QWidget *> children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    if (children.isEmpty()) return nullptr;
    fadeView_ = dynamic_cast<JTFadeView *>(children[0]);
    if (!fadeView_ && children.size() > 1) fadeView_ = dynamic_cast<JTFadeView *>(children[1]);
    return fadeView_;
}

void QVMainView::awakeFromNib() {
    if (JTFadeView *fade = fadeView()) fade->setUseImage(true);
}

void QVMainView::showOverlay(QWidget *overlay, bool animate) {
    JTFadeView *fade = fadeView();
    const bool fadingIn = fade && fade->fadeState() == JTFadeView::FadingIn;
    // The same overlay is shown again if the content is already fading in, since that fade would
    // end by removing it.
    if (overlay == overlayView_ && !fadingIn) return;
    if (fade) {
        if (animate)
            fade->fadeOut(this);
        else
            fade->setVisible(false);
    }
    removeOverlay();
    // Pinned to all four edges: the content's cell of the grid.
    overlay->setGeometry(rect());
    grid_->addWidget(overlay, 0, 0);
    overlay->show();
    // The overlay was added last and would otherwise cover the content while it is still fading
    // out.
    if (fade) overlay->stackUnder(fade);
    overlayView_ = overlay;
}

void QVMainView::hideOverlay() {
    JTFadeView *fade = fadeView();
    if (!fade) {
        didFadeIn();
        return;
    }
    JTNotificationCenter &center = JTNotificationCenter::defaultCenter();
    // Replacing the old observer keeps repeated calls from leaving several registered.
    if (fadeInObserver_) center.removeObserver(fadeInObserver_);
    fadeInObserver_ = center.addObserverForName(JTFadeViewDidFadeInNotification, fade,
                                                [this](const JTNotification &) { didFadeIn(); });
    fade->fadeIn(this);
}

void QVMainView::didFadeIn() {
    removeOverlay();
    overlayView_ = nullptr;
}

bool QVMainView::showingOverlay() {
    JTFadeView *fade = fadeView();
    return overlayView_ && !(fade && fade->fadeState() == JTFadeView::FadingIn);
}
