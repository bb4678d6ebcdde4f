// The lock of the main window: a button that shows whether the helper
// tool's global right is held, over the helper client's own authorisation,
// so that unlocking it authorises the same reference that every later
// helper request carries. Clicking it while locked asks for the right with
// user interaction; clicking it while unlocked gives the right back.
#pragma once

#include "authorization/authorization.h"

#include <QByteArray>
#include <QWidget>

class QToolButton;
class JTAuthorizationView;

class JTAuthorizationViewDelegate {
  public:
    virtual ~JTAuthorizationViewDelegate() = default;
    virtual void authorizationViewDidAuthorize(JTAuthorizationView *) {}
    virtual void authorizationViewDidDeauthorize(JTAuthorizationView *) {}
};

// The lock button itself: what the platform's authorisation view does.
class JTAuthorizationLockView : public QWidget {
  public:
    explicit JTAuthorizationLockView(QWidget *parent = nullptr);

    void setAuthorization(AuthorizationRef authorization) { authorization_ = authorization; }
    AuthorizationRef authorization() const { return authorization_; }
    // The right that unlocking asks for.
    void setString(const char *right);
    const QByteArray &string() const { return right_; }
    JTAuthorizationViewDelegate *delegate() const { return delegate_; }
    void setDelegate(JTAuthorizationViewDelegate *delegate) { delegate_ = delegate; }

    bool isUnlocked() const { return unlocked_; }
    // Asks the helper without interaction whether the right is held.
    bool updateStatus();
    // Asks the helper for the right, with interaction.
    bool authorize();
    // Gives the right back.
    bool deauthorize();

    QSize sizeHint() const override { return QSize(32, 32); }

    // The view the delegate is told about.
    JTAuthorizationView *owner() const { return owner_; }

  private:
    friend class JTAuthorizationView;
    void setUnlocked(bool unlocked);

    JTAuthorizationView *owner_ = nullptr;
    QToolButton *button_;
    AuthorizationRef authorization_ = nullptr;
    QByteArray right_;
    JTAuthorizationViewDelegate *delegate_ = nullptr;
    bool unlocked_ = false;
};

class JTAuthorizationView : public QWidget {
  public:
    explicit JTAuthorizationView(QWidget *parent = nullptr, const QRect &frame = QRect());

    JTAuthorizationLockView *lockView() const { return lockView_; }
    JTAuthorizationViewDelegate *delegate() const { return lockView_->delegate(); }
    void setDelegate(JTAuthorizationViewDelegate *delegate) { lockView_->setDelegate(delegate); }
    void setString(const char *right) { lockView_->setString(right); }
    bool updateStatus(QObject * /*sender*/ = nullptr) { return lockView_->updateStatus(); }
    bool authorize(QObject * /*sender*/ = nullptr) { return lockView_->authorize(); }
    bool deauthorize(QObject * /*sender*/ = nullptr) { return lockView_->deauthorize(); }

  private:
    JTAuthorizationLockView *lockView_;
};
