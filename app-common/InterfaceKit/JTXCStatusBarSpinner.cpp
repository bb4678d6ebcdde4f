/*
 * Two animations drive the painting: one moves the opacity, the other counts the step. Both only
 * store a value and call update(), and paintEvent works from those stored values. The animated
 * calls set up the fade, while the show and hide events start and stop the turning, so a plain
 * show() or hide() does that too.
 */
#include "InterfaceKit/JTXCStatusBarSpinner.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace {
constexpr int kSpokes = 12;
constexpr int kFadeMilliseconds = 250;
} // namespace

JTXCStatusBarSpinner::JTXCStatusBarSpinner(QWidget *parent)
    : QWidget(parent), fade_(new QVariantAnimation(this)), turn_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    fade_->setDuration(kFadeMilliseconds);
    QObject::connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        opacity_ = value.toReal();
        update();
    });
    // A completed fade-in also emits finished, so the flag decides whether to hide.
    QObject::connect(fade_, &QVariantAnimation::finished, this, [this] {
        if (fadingOut_) hide();
    });
    turn_->setStartValue(0);
    turn_->setEndValue(kSpokes);
    turn_->setDuration(1000);
    turn_->setLoopCount(-1);
    QObject::connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The end value 12 is the same position as 0; the remainder folds it back.
        const int step = value.toInt() % kSpokes;
        if (step == step_) return;
        step_ = step;
        update();
    });
}

void JTXCStatusBarSpinner::animatedShow() {
    fade_->stop();
    fadingOut_ = false;
    // A fade-out caught at 0.4 turns round from 0.4; a hidden widget starts from 0.
    if (isHidden()) opacity_ = 0;
    show();
    fade_->setStartValue(opacity_);
    fade_->setEndValue(1.0);
    fade_->start();
}

void JTXCStatusBarSpinner::animatedHide() {
    fade_->stop();
    if (isHidden()) return;
    fadingOut_ = true;
    fade_->setStartValue(opacity_);
    fade_->setEndValue(0.0);
    fade_->start();
}

void JTXCStatusBarSpinner::showEvent(QShowEvent *) {
    turn_->start();
}
void JTXCStatusBarSpinner::hideEvent(QHideEvent *) {
    turn_->stop();
}

void JTXCStatusBarSpinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / 16, side / 16);
    // The spoke at the current step is darkest; the ones behind it fade out.
    for (int i = 0; i < kSpokes; ++i) {
        // Adding kSpokes keeps the remainder from going negative: at step 0, spoke 11 has age 1
        // (alpha about 0.93) and spoke 1 has age 11 (alpha 0.25).
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor color(Qt::black);
        color.setAlphaF(1.0 - 0.75 * age / (kSpokes - 1));
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.restore();
    }
}
