// The tracking rectangle of a pop-up cell: a rectangle of the control that
// draws the cell, watched through the control's mouse-move and leave events,
// reporting enter and exit to its owner.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <cstdint>

class JTRolloverPopupCell;

class JTTrackingRectView : public QObject {
  public:
    JTTrackingRectView(QWidget *control, const QRectF &frame, JTRolloverPopupCell *owner,
                       bool assumeInside = false);
    ~JTTrackingRectView() override { removeTrackingRect(); }

    int64_t trackingRectTag() const { return tag_; }
    bool haveTrackingRect() const { return haveTrackingRect_; }
    QRectF frame() const { return frame_; }
    QWidget *control() const { return control_; }

    void removeTrackingRect();
    // A new rectangle over the same frame (the pointer taken to be outside).
    void resetTrackingRect();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void install();

    QPointer<QWidget> control_;
    QRectF frame_;
    JTRolloverPopupCell *owner_;
    int64_t tag_ = 0;
    bool haveTrackingRect_ = false;
    bool inside_;
};
