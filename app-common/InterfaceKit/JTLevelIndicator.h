// Three small drawn views:
// - JTLevelIndicator, a horizontal gauge: a white well with a soft shadow,
//   a bar from the left whose length shows `value` between `minValue` and
//   `maxValue`, green below `warningValue`, amber from it and red from
//   `criticalValue`, and a grey remainder. Both parts are shaded by a
//   vertical lighting function with a dark top edge and a light bottom one.
// - JTShadedView darkens the shape its delegate gives.
// - JTBezelBox draws its bounds as a white rounded rectangle.
//
// The gauge's geometry is worked out y-up as its rules read (`layoutFor`)
// and mapped once to the widget's y-down coordinates. With maxValue equal
// to minValue and the value not above it the bar is empty.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <functional>

class JTLevelIndicator : public QWidget {
  public:
    // The bar's colours, as calibrated RGB.
    static QColor normalColor();
    static QColor warningColor();
    static QColor criticalColor();
    static QColor emptyColor();

    struct Values {
        float value = 25, minValue = 0, maxValue = 100, warningValue = 50, criticalValue = 75;
    };
    // Bounds (0, 0, w, h), y-up: the bar's length, the well, the bar slice
    // and the remainder of the well, and the bar's colour.
    struct Layout {
        float barLength;
        QRectF well, bar, remainder;
        QColor barColor;
    };
    static Layout layoutFor(const QSizeF &bounds, const Values &values, qreal devicePixelRatio);
    // The lighting of a bar part at t (0 at the top, 1 at the bottom).
    static QColor levelShading(const QColor &colour, float t);

    explicit JTLevelIndicator(QWidget *parent = nullptr);

    float value() const { return values_.value; }
    void setValue(float value);
    float minValue() const { return values_.minValue; }
    void setMinValue(float value);
    float maxValue() const { return values_.maxValue; }
    void setMaxValue(float value);
    float warningValue() const { return values_.warningValue; }
    void setWarningValue(float value);
    float criticalValue() const { return values_.criticalValue; }
    void setCriticalValue(float value);

    QSize sizeHint() const override { return QSize(120, 18); }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    void drawBarOfColorInRect(QPainter &painter, const QColor &colour, const QRectF &yDown);
    Values values_;
};

class JTShadedView : public QWidget {
  public:
    // Answers the shape in the view's coordinates.
    using Delegate = std::function<QPainterPath()>;
    explicit JTShadedView(QWidget *parent = nullptr) : QWidget(parent) {}
    void setDelegate(Delegate delegate) {
        delegate_ = std::move(delegate);
        update();
    }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    Delegate delegate_;
};

class JTBezelBox : public QWidget {
  public:
    explicit JTBezelBox(QWidget *parent = nullptr) : QWidget(parent) {}

  protected:
    void paintEvent(QPaintEvent *) override;
};
