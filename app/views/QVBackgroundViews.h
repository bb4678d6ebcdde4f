// Views that only paint their background: a transparent area, the window's
// soft vertical gradient (white 0.9 at the bottom to 0.95 at the top), and
// the product logo on a clear ground.
#pragma once

#include <QWidget>

class QVClearView : public QWidget {
  public:
    explicit QVClearView(QWidget *parent = nullptr);

  protected:
    void paintEvent(QPaintEvent *event) override;
};

class JTGradientBackgroundView : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent *event) override;
};

class QVLogoView : public QWidget {
  public:
    explicit QVLogoView(QWidget *parent = nullptr);

  protected:
    void paintEvent(QPaintEvent *event) override;
};
