// The status bar's spinning indicator for progress of unknown length: twelve
// spokes turning once a second while the widget is shown, faded in and out
// when shown or hidden through the animated calls. The fade is an animation
// of the opacity the widget paints with (a graphics effect would be simpler,
// but Qt draws effects misplaced when a parent is rendered at another scale).
#pragma once

#include <QWidget>

class QVariantAnimation;

class JTXCStatusBarSpinner : public QWidget {
  public:
    explicit JTXCStatusBarSpinner(QWidget *parent);

    // Shows the widget and fades it in from where its opacity stands.
    void animatedShow();
    // Fades the widget out and hides it at the end of the fade.
    void animatedHide();

    qreal opacity() const { return opacity_; }
    int step() const { return step_; }

  protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    QVariantAnimation *fade_;
    qreal opacity_ = 1;
    QVariantAnimation *turn_;
    bool fadingOut_ = false;
    int step_ = 0;
};
