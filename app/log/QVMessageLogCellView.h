// A table cell of the log with a date field beside its content.
#pragma once

#include <QWidget>

class QLabel;

class QVMessageLogCellView : public QWidget {
  public:
    explicit QVMessageLogCellView(QWidget *parent = nullptr);
    QLabel *dateTextField() const { return dateTextField_; }
    void setDateTextField(QLabel *field);

  private:
    QLabel *dateTextField_;
};
