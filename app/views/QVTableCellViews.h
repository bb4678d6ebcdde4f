// The cell views of the colour key (a swatch per row) and of the volume
// list (a device name field per row).
#pragma once

#include "app/views/QVColorIndicator.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QVKeyTableCellView : public QWidget {
  public:
    using QWidget::QWidget;
    QVColorIndicator *colorIndicator() const { return colorIndicator_; }
    void setColorIndicator(QVColorIndicator *indicator) { colorIndicator_ = indicator; }

  private:
    QPointer<QVColorIndicator> colorIndicator_;
};

class QVVolumeTableCellView : public QWidget {
  public:
    using QWidget::QWidget;
    QLabel *deviceField() const { return deviceField_; }
    void setDeviceField(QLabel *field) { deviceField_ = field; }

  private:
    QPointer<QLabel> deviceField_;
};
