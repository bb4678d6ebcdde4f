// A stand-alone rollover pop-up button, sized to its cell. Clicks beside
// the capsule are not its own and go on to the widget below.
#pragma once

#include "InterfaceKit/JTRolloverPopupCell.h"

#include <QWidget>

#include <memory>

class JTRolloverPopupView : public QWidget {
  public:
    explicit JTRolloverPopupView(QWidget *parent = nullptr);

    JTRolloverPopupCell &cell() const { return *cell_; }
    QSize preferredSize() const;
    void resizeToPreferredSize() { resize(preferredSize()); }
    QSize sizeHint() const override { return preferredSize(); }
    // Whether a point of the widget lies on the capsule.
    bool hitTest(const QPointF &point) const;

  protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

  private:
    std::shared_ptr<JTRolloverPopupCell> cell_;
};
