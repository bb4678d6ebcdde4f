// A container whose whole content fades out and in, in one of two modes:
// - image mode (`useImage`): the content is captured into an image once,
//   the real children are hidden and the image is drawn with an opacity
//   that a 0.05 s timer steps by 0.1 (ten steps, half a second); at the end
//   the children are shown again;
// - layer mode (the default): an opacity effect animated over 0.5 s.
// It posts "JTFadeViewWillFadeInNotification", "JTFadeViewDidFadeInNotification",
// "JTFadeViewWillFadeOutNotification" and "JTFadeViewDidFadeOutNotification"
// through JTNotificationCenter with the view as object. While it fades out
// clicks reach none of its content. The first responder of the platform is
// the keyboard focus here.
#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

inline const char *const JTFadeViewWillFadeInNotification = "JTFadeViewWillFadeInNotification";
inline const char *const JTFadeViewDidFadeInNotification = "JTFadeViewDidFadeInNotification";
inline const char *const JTFadeViewWillFadeOutNotification = "JTFadeViewWillFadeOutNotification";
inline const char *const JTFadeViewDidFadeOutNotification = "JTFadeViewDidFadeOutNotification";

class JTFadeView : public QWidget {
  public:
    enum FadeState { Shown = 0, Hidden = 1, FadingIn = 2, FadingOut = 3 };
    static constexpr int kStepMs = 50;
    static constexpr int kLayerFadeMs = 500;

    explicit JTFadeView(QWidget *parent = nullptr);

    bool useImage() const { return useImage_; }
    void setUseImage(bool useImage) { useImage_ = useImage; }
    // The sender takes the keyboard focus when it can, else the fade view.
    void fadeIn(QObject *sender = nullptr);
    void fadeOut(QObject *sender = nullptr);
    int fadeState() const { return fadeState_; }
    float fadeFactor() const { return fadeFactor_; }
    bool hasFadeImage() const { return !fadeImage_.isNull(); }
    bool shouldBeHidden() const;
    // Hidden or shown at once: state 1 or 0, never animated.
    void setVisible(bool visible) override;
    // What a click at the point would reach: nothing while fading out.
    QWidget *hitTest(const QPoint &point);
    // The opacity of layer mode (1 without an effect).
    qreal layerOpacity() const;
    bool isLayerAnimating() const;

    // One step of the image-mode timer.
    void stepFadeIn();
    void stepFadeOut();

  protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override {}

  private:
    void setFadeState(int state);
    void updateFadeImage();
    void hideAllSubviews();
    void unhideHiddenSubviews();
    void chooseFirstResponder(QObject *sender);
    void post(const char *name);
    void makeLayer();
    void animateOpacityTo(qreal opacity);
    void layerAnimationFinished();
    void platformSetVisible(bool visible) { QWidget::setVisible(visible); }

    QImage fadeImage_;
    float fadeFactor_ = 1.0f;
    QTimer fadeTimer_;
    int fadeState_ = Shown;
    std::vector<QPointer<QWidget>> hiddenSubviews_;
    std::vector<QPointer<QWidget>> blockedSubviews_;
    bool useImage_ = false;
    bool fadingIn_ = false; // which step the timer runs
    QGraphicsOpacityEffect *effect_ = nullptr;
    QPropertyAnimation *animation_ = nullptr;
};
