/*
 * Shows a padlock button and keeps it in step with whether the helper grants a named right. A
 * click goes to authorize() or deauthorize() depending on unlocked_; these call the helper first,
 * then change flag and picture through setUnlocked(), then tell the delegate. updateStatus() asks
 * without user interaction and does not tell the delegate. The outer view lays out the lock and
 * names itself as the owner that the delegate receives. Unlocking needs a right set beforehand
 * with setString().
 */
#include "InterfaceKit/JTAuthorizationView.h"

#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/helper/auth_access.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace {

// Interaction modes of the helper's authorisation requests.
constexpr unsigned kInteractionAllowed = 1;
constexpr unsigned kNoInteraction = 0;

// A padlock, its shackle closed or swung open.
QIcon lockIcon(bool open) {
    // 64 by 64 pixels at ratio 2, so the drawing below works in 32 by 32 coordinates.
    QPixmap pixmap(QSize(32, 32) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen shackle(QColor(90, 90, 90), 3);
    painter.setPen(shackle);
    painter.setBrush(Qt::NoBrush);
    // Closed, the shackle spans x 10 to 22 and both legs reach y 16; open, it spans 17 to 29 and
    // the right leg ends at y 11, clear of the body.
    const qreal left = open ? 17 : 10;
    QPainterPath arc;
    arc.moveTo(left, 16);
    arc.lineTo(left, 11);
    arc.arcTo(QRectF(left, 4, 12, 14), 180, -180);
    arc.lineTo(left + 12, open ? 11 : 16);
    painter.drawPath(arc);
    painter.setPen(QPen(QColor(120, 90, 20), 1));
    QLinearGradient body(0, 15, 0, 29);
    body.setColorAt(0, QColor(250, 210, 90));
    body.setColorAt(1, QColor(200, 150, 40));
    painter.setBrush(body);
    // Drawn after the shackle so that the body covers the ends of its legs.
    painter.drawRoundedRect(QRectF(6.5, 15.5, 19, 13), 2, 2);
    return QIcon(pixmap);
}

} // namespace

JTAuthorizationLockView::JTAuthorizationLockView(QWidget *parent)
    : QWidget(parent), button_(new QToolButton(this)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    button_->setAutoRaise(true);
    button_->setIconSize(QSize(32, 32));
    setUnlocked(false);
    QObject::connect(button_, &QToolButton::clicked, this,
                     [this] { unlocked_ ? deauthorize() : authorize(); });
}

void JTAuthorizationLockView::setString(const char *right) {
    // A null right becomes an empty one, which updateStatus() and authorize() treat as not held.
    right_ = QByteArray(right ? right : "");
}

void JTAuthorizationLockView::setUnlocked(bool unlocked) {
    unlocked_ = unlocked;
    button_->setIcon(lockIcon(unlocked));
    button_->setToolTip(
        unlocked ? QCoreApplication::translate("JTAuthorizationView",
                                               "Click the lock to prevent further changes.")
                 : QCoreApplication::translate("JTAuthorizationView",
                                               "Click the lock to make changes."));
}

bool JTAuthorizationLockView::updateStatus() {
    setUnlocked(!right_.isEmpty() && authorise_global(right_.constData(), kNoInteraction) == 0);
    return unlocked_;
}

bool JTAuthorizationLockView::authorize() {
    if (right_.isEmpty()) return false;
    if (authorise_global(right_.constData(), kInteractionAllowed) != 0) {
        setUnlocked(false);
        return false;
    }
    // The state changes before the delegate is told, so isUnlocked() is already true inside the
    // callback.
    setUnlocked(true);
    if (delegate_) delegate_->authorizationViewDidAuthorize(owner_);
    return true;
}

bool JTAuthorizationLockView::deauthorize() {
    // If the helper refuses, the lock stays open and the delegate hears nothing.
    if (deauthorise_global() != 0) return false;
    setUnlocked(false);
    if (delegate_) delegate_->authorizationViewDidDeauthorize(owner_);
    return true;
}

JTAuthorizationView::JTAuthorizationView(QWidget *parent, const QRect &frame)
    : QWidget(parent), lockView_(new JTAuthorizationLockView(this)) {
    lockView_->owner_ = this;
    if (frame.isValid()) setGeometry(frame);
    // Pinned to the left, top and bottom, at least as large as this view.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lockView_);
    lockView_->setAuthorization(JTHelperTool::sharedInstance()->authorization());
}
