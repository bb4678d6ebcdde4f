// The rounded status panel of the main window's toolbar: one line of message
// text, an optional status icon with a short status text at its right end,
// and progress as a thin bar along the bottom (style 0) or a spinner at the
// left end (style 1).
//
// Drawing. One paint routine draws the panel from rectangles that `tile`
// stores; `layoutFor` and `progressLength` are the pure formulas behind
// `tile` and `_updateProgressBounds`, in the panel's own y-up coordinates
// (origin at the bottom left; the frame rectangle in the widget's bounds,
// the others in the frame's coordinates), so tests call them directly. The
// message uses the application font at 11 pixels, the status text the same
// family at 9 pixels. Two looks: the gradient one (the thresholds' system
// version 10.11 or later, which is what `JTVersion::OSXVersion()` gives) and
// the older white panel with a border and shadow; `setElCapitanOrLater`
// chooses one for tests and the gallery.
//
// Changes that the platform would group in animated transactions run here
// at once, and their completions are queued to the event loop, so a change
// made before the loop runs again still overtakes them; `animationId`
// counts show and style requests so that a late completion does not show a
// spinner that a newer request hid or restyled. The spinner fades in and out
// over 250 ms, the status icon cross-fades between images over 250 ms when
// it changes while shown, and the bar's length animates only when
// `shouldAnimateProgressIndicator` is set. Key look: the palette's active
// highlight colours the bar while the window is active, the inactive
// highlight otherwise.
//
// With `maxValue` equal to `minValue`, or with a value that is not finite
// anywhere in the formula, the bar is drawn empty; values are stored as
// given. A value above the range gives a bar that the rounded clip cuts off.
//
// Accessibility: see JTXCStatusBarAccessibility.h. Archiving: a QVariantMap
// with the keys "showsProgressIndicator", "progressIndicatorStyle",
// "status", "statusText", "message", "minValue", "maxValue", "doubleValue".
#pragma once

#include "InterfaceKit/JTAttributedText.h"

#include <QIcon>
#include <QTextLayout>
#include <QVariantMap>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QAccessibleInterface;
class QVariantAnimation;
class JTXCStatusBarSpinner;

class JTXCStatusBar : public QWidget {
  public:
    // What the layout depends on.
    struct LayoutInput {
        QRectF bounds;
        bool isElCapitanOrLater = true;
        bool windowIsKey = false;
        bool showsProgressIndicator = false;
        std::uint64_t progressIndicatorStyle = 0;
        std::int32_t status = 0;
        // Ascent + descent + leading of each font (rounded up by the layout).
        qreal messageLineHeight = 0;
        qreal statusLineHeight = 0;
        qreal statusTextWidth = 0;
    };
    // Where the parts go. `icon` and `statusText` are set only with a status.
    struct Layout {
        QRectF frame;
        QRectF clip;
        QRectF message;
        std::optional<QRectF> icon;
        std::optional<QRectF> statusText;
        bool progressBarVisible = false;
    };
    static Layout layoutFor(const LayoutInput &input);
    // The bar's length in points: 0 when the range is empty or anything in
    // it is not finite; not clamped otherwise.
    static qreal progressLength(double minValue, double maxValue, double doubleValue,
                                qreal clipWidth);

    // The toolbar creates it with the frame (0, 0, 128, 24).
    explicit JTXCStatusBar(QWidget *parent = nullptr, const QRect &frame = QRect(0, 0, 128, 24));
    ~JTXCStatusBar() override;

    // A new bar on this one's frame, given its values through the setters
    // (the message as plain text).
    std::unique_ptr<JTXCStatusBar> copy() const;
    QVariantMap encodeWithCoder() const;
    // A missing key counts as false, zero or no string, as a keyed decoder
    // answers for it.
    static std::unique_ptr<JTXCStatusBar> createWithCoder(const QVariantMap &coder,
                                                          QWidget *parent = nullptr);

    bool showsProgressIndicator() const { return showsProgressIndicator_; }
    void setShowsProgressIndicator(bool shows);
    std::uint64_t progressIndicatorStyle() const { return progressIndicatorStyle_; }
    void setProgressIndicatorStyle(std::uint64_t style);
    // 0 none, 1 information, 2 warning, 3 error.
    std::int32_t status() const { return status_; }
    void setStatus(std::int32_t status);
    QString statusText() const { return statusText_; }
    void setStatusText(const QString &text);
    // A null string is no message.
    QString message() const;
    void setMessage(const QString &message);
    std::optional<JTAttributedText> attributedMessage() const;
    void setAttributedMessage(const std::optional<JTAttributedText> &message);
    // Runs of other fonts and colours over the message (a bold name, a grey
    // tail), drawn while the whole message fits; a new message drops them.
    const QList<QTextLayout::FormatRange> &messageFormats() const { return messageFormats_; }
    void setMessageFormats(const QList<QTextLayout::FormatRange> &formats);
    double minValue() const { return minValue_; }
    void setMinValue(double value);
    double maxValue() const { return maxValue_; }
    void setMaxValue(double value);
    double doubleValue() const { return doubleValue_; }
    void setDoubleValue(double value);
    bool shouldAnimateProgressIndicator() const { return shouldAnimateProgressIndicator_; }
    void setShouldAnimateProgressIndicator(bool animate) {
        shouldAnimateProgressIndicator_ = animate;
    }

    bool isElCapitanOrLater() const { return isElCapitanOrLater_; }
    void setElCapitanOrLater(bool later);
    bool windowIsKey() const { return windowIsKey_; }
    std::uint32_t animationId() const { return animationId_; }
    const QFont &messageFont() const { return messageFont_; }
    const QFont &statusFont() const { return statusFont_; }

    // The stored layout and the parts' visibility, as last drawn.
    const Layout &currentLayout() const { return layout_; }
    qreal currentProgressLength() const { return progressLength_; }
    bool isStatusIconHidden() const { return statusIconHidden_; }
    bool isStatusTextHidden() const { return statusTextHidden_; }
    // What the icon shows (null when it never held an image).
    const QIcon &statusImage() const { return statusImage_; }
    bool isStatusImageCrossFading() const;
    JTXCStatusBarSpinner *progressIndicator() const { return progressIndicator_; }

    void tile();
    // The rectangle the accessibility element stands for, in this widget's
    // coordinates: the spinner's frame for style 1, otherwise the 3-point
    // strip along the bottom of the clip area.
    QRect progressIndicatorFrame() const;
    // Made on first request, registered with Qt's accessibility cache and
    // kept for the bar's lifetime.
    QAccessibleInterface *progressIndicatorShim();

    QSize sizeHint() const override { return QSize(128, 24); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool event(QEvent *event) override;

  private:
    void updateKeyStatus();
    void updateProgressBounds();
    // Runs the completion of the current change once the event loop turns.
    void afterTransaction(std::function<void()> completion);
    // Shows the spinner (generation: the request's `animationId`) or hides it.
    void switchSpinner(bool show, std::uint32_t generation);
    void postShimEvent(int type);
    void postValueChanged(QAccessibleInterface *iface, const QVariant &value);
    void setStatusImage(const QIcon &image, bool animate);
    QRectF toWidget(const QRectF &inFrame) const;

    bool isElCapitanOrLater_;
    bool windowIsKey_;
    bool showsProgressIndicator_ = false;
    std::uint64_t progressIndicatorStyle_ = 0;
    std::int32_t status_ = 0;
    std::uint32_t animationId_ = 0;
    double minValue_ = 0;
    double maxValue_ = 100;
    double doubleValue_ = 0;
    bool shouldAnimateProgressIndicator_ = false;

    QFont messageFont_;
    QFont statusFont_;
    QString message_;
    std::optional<JTAttributedText> attributedMessage_;
    QList<QTextLayout::FormatRange> messageFormats_;
    QString statusText_;

    Layout layout_;
    qreal progressLength_ = 0;
    qreal drawnProgressLength_ = 0;
    QVariantAnimation *progressAnimation_;
    bool statusIconHidden_ = true;
    bool statusTextHidden_ = true;
    QIcon statusImage_;
    QIcon previousStatusImage_;
    QVariantAnimation *crossFade_;

    // The key look, set by updateKeyStatus.
    QColor frameBottom_, frameTop_, backgroundBottom_, backgroundTop_, barColor_;
    int borderWidth_ = 0;
    qreal shadowOpacity_ = 0;

    JTXCStatusBarSpinner *progressIndicator_;
    QAccessibleInterface *progressIndicatorShim_ = nullptr;
    unsigned progressIndicatorShimId_ = 0;
};
