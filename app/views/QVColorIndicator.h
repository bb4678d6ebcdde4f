// A class colour's swatch: the colour with its lower right triangle a third
// darker, framed in grey; the window's background without a colour.
#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QVColorIndicator : public QWidget {
  public:
    explicit QVColorIndicator(QWidget *parent = nullptr);

    const std::optional<QColor> &color() const { return color_; }
    // A different colour redraws.
    void setColor(const std::optional<QColor> &color);

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    std::optional<QColor> color_;
};
