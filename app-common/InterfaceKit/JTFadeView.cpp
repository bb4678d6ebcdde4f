/*
 * Runs a view's fades as a state machine with two engines behind it. A fade posts its Will
 * notification, then starts either a timer that steps the factor paintEvent draws the captured
 * image with, or an animation of an opacity effect; the Did notification follows when that engine
 * reaches its end. State changes go through setFadeState, because it also blocks and releases the
 * children's mouse input. A fade can be reversed midway, so images, child lists and opacity are
 * reused, not rebuilt.
 */
#include "InterfaceKit/JTFadeView.h"

#include "InterfaceKit/JTCategories.h"
#include "JTApp/JTNotificationCenter.h"

#include <QGraphicsOpacityEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

namespace {

// The opacity in tenths, so that ten steps of 0.1 end exactly.
float stepped(float factor, float step) {
    // A factor of 0.3 plus 0.1 becomes round(4.0) / 10 = 0.4; a step past either end is clamped to
    // 0 or 1.
    return std::clamp(std::round((factor + step) * 10.0f) / 10.0f, 0.0f, 1.0f);
}

} // namespace

JTFadeView::JTFadeView(QWidget *parent) : QWidget(parent) {
    fadeTimer_.setInterval(kStepMs);
    fadeTimer_.setTimerType(Qt::PreciseTimer);
    // The direction is read at each tick, so one connection serves both fades and a reversal only
    // has to flip the flag.
    QObject::connect(&fadeTimer_, &QTimer::timeout, this,
                     [this] { fadingIn_ ? stepFadeIn() : stepFadeOut(); });
}

void JTFadeView::post(const char *name) {
    JTNotificationCenter::defaultCenter().postNotificationName(QString::fromLatin1(name), this);
}

bool JTFadeView::shouldBeHidden() const {
    return isHidden() || (effect_ && effect_->opacity() == 0);
}

qreal JTFadeView::layerOpacity() const {
    return effect_ ? effect_->opacity() : 1.0;
}

bool JTFadeView::isLayerAnimating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void JTFadeView::setFadeState(int state) {
    fadeState_ = state;
    // While fading out nothing inside takes a click: the view swallows them.
    const bool block = state == FadingOut;
    if (block) {
        for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!child->testAttribute(Qt::WA_TransparentForMouseEvents)) {
                // Only children that did not have the attribute are changed and recorded, so
                // releasing them later leaves alone a child that was transparent to the mouse on
                // its own account.
                child->setAttribute(Qt::WA_TransparentForMouseEvents);
                blockedSubviews_.emplace_back(child);
            }
    } else {
        for (const auto &child : blockedSubviews_)
            if (child) child->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        blockedSubviews_.clear();
    }
}

void JTFadeView::setVisible(bool visible) {
    if (visible) {
        fadeFactor_ = 1.0f;
        setFadeState(Shown);
    } else {
        fadeFactor_ = 0.0f;
        setFadeState(Hidden);
        if (!useImage_ && effect_) {
            // At once: no animation runs.
            if (animation_) animation_->stop();
            // The animation is stopped first, since its next tick would overwrite this opacity.
            effect_->setOpacity(0);
        }
    }
    QWidget::setVisible(visible);
}

QWidget *JTFadeView::hitTest(const QPoint &point) {
    if (fadeState_ == FadingOut) return nullptr;
    if (!rect().contains(point)) return nullptr;
    QWidget *child = childAt(point);
    return child ? child : this;
}

void JTFadeView::chooseFirstResponder(QObject *sender) {
    auto *widget = qobject_cast<QWidget *>(sender);
    if (widget && widget->focusPolicy() != Qt::NoFocus && widget->isEnabled())
        widget->setFocus();
    else
        setFocus();
}

void JTFadeView::updateFadeImage() {
    fadeImage_ = QImage();
    // Goes through the base class, because this class's setVisible would also reset the state and
    // the factor that a reversed fade continues from.
    platformSetVisible(true);
    fadeImage_ = JTImageGrabbing::imageRepFromRect(this, rect());
    update();
}

void JTFadeView::hideAllSubviews() {
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!child->isHidden()) {
            // Children already hidden are not recorded and so stay hidden afterwards. On a
            // reversal this finds nothing new and the earlier list stays valid.
            child->hide();
            hiddenSubviews_.emplace_back(child);
        }
}

void JTFadeView::unhideHiddenSubviews() {
    for (const auto &child : hiddenSubviews_)
        if (child) child->show();
    hiddenSubviews_.clear();
}

void JTFadeView::makeLayer() {
    if (effect_) return;
    effect_ = new QGraphicsOpacityEffect(this);
    // A hidden view starts transparent, so its first fade in has a range to run through.
    effect_->setOpacity(isHidden() ? 0 : 1);
    setGraphicsEffect(effect_);
    animation_ = new QPropertyAnimation(effect_, "opacity", this);
    animation_->setDuration(kLayerFadeMs);
    // Only a completed animation tells: stop() does not emit finished.
    QObject::connect(animation_, &QPropertyAnimation::finished, this,
                     [this] { layerAnimationFinished(); });
}

void JTFadeView::animateOpacityTo(qreal opacity) {
    animation_->stop();
    // Starting from the current opacity lets a reversed fade go on without a jump, though it still
    // takes the full duration.
    animation_->setStartValue(effect_->opacity());
    animation_->setEndValue(opacity);
    animation_->start();
}

void JTFadeView::layerAnimationFinished() {
    if (fadeState_ == FadingOut) {
        post(JTFadeViewDidFadeOutNotification);
        setVisible(false);
    } else {
        post(JTFadeViewDidFadeInNotification);
    }
}

void JTFadeView::fadeIn(QObject *sender) {
    if (fadeState_ != Hidden && fadeState_ != FadingOut) return;
    post(JTFadeViewWillFadeInNotification);
    if (useImage_) {
        fadeTimer_.stop();
        chooseFirstResponder(sender);
        setUpdatesEnabled(false);
        // A reversed fade keeps its image: the children are hidden by then and a new capture would
        // lack them.
        if (fadeImage_.isNull()) updateFadeImage();
        hideAllSubviews();
        platformSetVisible(true);
        setUpdatesEnabled(true);
        fadingIn_ = true;
        fadeTimer_.start();
    } else {
        makeLayer();
        animateOpacityTo(1.0);
        // This sets the state to Shown, so FadingIn has to be set after it, below.
        setVisible(true);
    }
    setFadeState(FadingIn);
}

void JTFadeView::stepFadeIn() {
    fadeFactor_ = stepped(fadeFactor_, 0.1f);
    if (fadeFactor_ >= 1.0f) {
        // Dropping the image makes the next fade capture the content as it is then.
        fadeImage_ = QImage();
        fadeTimer_.stop();
        setFadeState(Shown);
        unhideHiddenSubviews();
        // The focus moves on from the fade view to the content.
        if (hasFocus()) focusNextChild();
        post(JTFadeViewDidFadeInNotification);
    }
    update();
}

void JTFadeView::fadeOut(QObject *sender) {
    if (fadeState_ != Shown && fadeState_ != FadingIn) return;
    post(JTFadeViewWillFadeOutNotification);
    if (useImage_) {
        fadeTimer_.stop();
        // The focus is settled before the children are hidden, as Qt moves it on by itself when
        // the focused widget is hidden.
        chooseFirstResponder(sender);
        if (fadeImage_.isNull()) updateFadeImage();
        hideAllSubviews();
        fadingIn_ = false;
        fadeTimer_.start();
    } else {
        makeLayer();
        animateOpacityTo(0.0);
    }
    setFadeState(FadingOut);
}

void JTFadeView::stepFadeOut() {
    fadeFactor_ = stepped(fadeFactor_, -0.1f);
    if (fadeFactor_ <= 0.0f) {
        fadeImage_ = QImage();
        fadeTimer_.stop();
        setFadeState(Hidden);
        // The view is hidden before its children are shown again; under a hidden parent they are
        // only marked to appear with it and do not flash.
        platformSetVisible(false);
        // Visible again the next time the view is shown.
        unhideHiddenSubviews();
        post(JTFadeViewDidFadeOutNotification);
    }
    update();
}

void JTFadeView::paintEvent(QPaintEvent *event) {
    if (!useImage_ || (fadeState_ != FadingIn && fadeState_ != FadingOut) || fadeImage_.isNull())
        return;
    QPainter painter(this);
    painter.setOpacity(fadeFactor_);
    const QRect dirty = event->rect();
    const qreal ratio = fadeImage_.devicePixelRatio();
    // The source rectangle is in image pixels: at a ratio of 2, a dirty area at (10, 20) of 30 by
    // 40 reads (20, 40) of 60 by 80.
    painter.drawImage(dirty.topLeft(), fadeImage_,
                      QRectF(dirty.x() * ratio, dirty.y() * ratio, dirty.width() * ratio,
                             dirty.height() * ratio));
}
