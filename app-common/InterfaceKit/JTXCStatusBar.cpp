/*
 * Draws a one-line status panel whose setters store a value, recompute what depends on it and ask
 * for a repaint. Whatever affects geometry goes through tile, which fills layout_ from layoutFor
 * and then rescales the progress bar; paintEvent draws from that stored layout. A status or
 * spinner appears in two steps: room is made at once and the part is revealed by a queued call,
 * while hiding gives the room back in a queued call. These calls read the members again when they
 * run, so they depend on a running event loop. Value and indicator changes are also announced to
 * accessibility clients.
 */
#include "InterfaceKit/JTXCStatusBar.h"

#include "InterfaceKit/JTXCStatusBarAccessibility.h"
#include "InterfaceKit/JTXCStatusBarSpinner.h"
#include "InterfaceKit/JTXCStatusBarStyleKit.h"
#include "JTApp/JTVersion.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Times both the bar's length animation and the icon's cross-fade.
constexpr int kAnimationMilliseconds = 250;

qreal lineHeight(const QFont &font) {
    const QFontMetricsF metrics(font);
    return metrics.ascent() + metrics.descent() + metrics.leading();
}

QColor grey(qreal level) {
    return QColor::fromRgbF(level, level, level);
}

// A gradient from `bottom` at the rectangle's bottom edge to `top` at its top.
QLinearGradient verticalGradient(const QRectF &r, const QColor &bottom, const QColor &top) {
    // Widget y grows downwards, so bottom() is the larger y and stop 0 lies at the lower edge.
    QLinearGradient gradient(QPointF(r.center().x(), r.bottom()), QPointF(r.center().x(), r.top()));
    gradient.setColorAt(0, bottom);
    gradient.setColorAt(1, top);
    return gradient;
}

QPainterPath roundedRect(const QRectF &r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

} // namespace

// Works from the outside in: the frame, then the message row, then the room a spinner takes from
// its left and a status from its right. With bounds of 128 by 24, the newer look, a message line
// of 13 and no status, h is 22 and the message is (7, 6, 112, 13). Rows are centred in h, which
// leaves out 1 point at the top and bottom, hence the + 1 on each y.
JTXCStatusBar::Layout JTXCStatusBar::layoutFor(const LayoutInput &in) {
    Layout out;
    const QRectF &b = in.bounds;
    const bool olderKey = !in.isElCapitanOrLater && in.windowIsKey;
    QRectF f = b;
    // Both older frames leave the lowest row of the widget free; in the key state paintEvent lets
    // the shadow show there.
    if (!in.isElCapitanOrLater)
        f = in.windowIsKey ? QRectF(b.x() + 1, b.y() + 1, b.width() - 2, b.height() - 1)
                           : QRectF(b.x(), b.y() + 1, b.width(), b.height() - 1);
    out.frame = f;
    // The gradient look insets the background (and so the clip) by 1 point;
    // the older look has one layer for both.
    out.clip = in.isElCapitanOrLater ? QRectF(1, 1, f.width() - 2, f.height() - 2)
                                     : QRectF(0, 0, f.width(), f.height());
    out.progressBarVisible = in.showsProgressIndicator && in.progressIndicatorStyle == 0;

    const qreal h = f.height() - 2;
    const qreal l1 = std::ceil(in.messageLineHeight);
    const qreal l2 = std::ceil(in.statusLineHeight);
    // The older key frame already starts 1 point in and is 2 narrower, so its smaller insets keep
    // the message at the same place in the widget: 1 + 6 = 7, and 126 - 14 = 128 - 16 = 112.
    QRectF m(olderKey ? 6 : 7, std::ceil((h - l1) * 0.5) + 1, f.width() - (olderKey ? 14 : 16), l1);
    if (in.showsProgressIndicator && in.progressIndicatorStyle == 1) {
        m.translate(20, 0);
        m.setWidth(std::max<qreal>(16, m.width() - 20));
    }
    if (in.status != 0) {
        const qreal s = in.statusTextWidth;
        // 20 is the icon's 16 plus a gap of 4; the text takes its rounded-up width plus another 4.
        // For a message 112 wide at x 7 and a status text 10 wide, the message shrinks to 78, the
        // icon starts at 89 and the text at 109, ending at 119 where the message ended before.
        // When the minimum of 16 applies, icon and text can run past the right edge.
        m.setWidth(std::max<qreal>(16, m.width() - 20 - (std::ceil(s) + 4)));
        const QRectF icon(m.x() + m.width() + 4, std::floor((h - 16) * 0.5) + 1, 16, 16);
        out.icon = icon;
        out.statusText = QRectF(icon.x() + 16 + 4, std::floor((h - l2) * 0.5) + 1, s, l2);
    }
    out.message = m;
    return out;
}

// Maps the value linearly onto the clip: 25 in a range of 0 to 100 over 126 points gives 31.5. A
// value below that range gives a negative length, which paintEvent does not draw.
qreal JTXCStatusBar::progressLength(double minValue, double maxValue, double doubleValue,
                                    qreal clipWidth) {
    if (!std::isfinite(minValue) || !std::isfinite(maxValue) || !std::isfinite(doubleValue) ||
        maxValue == minValue)
        return 0;
    const double length = (doubleValue - minValue) / (maxValue - minValue) * clipWidth;
    // Finite inputs can still overflow in the subtractions or the product, so the result is tested
    // again.
    return std::isfinite(length) ? length : 0;
}

// Members are set directly rather than through the setters, so no accessibility event is posted
// while the bar is being built. The closing updateKeyStatus and tile derive colours and layout
// from them, so the fonts, the key state and the system flag have to be set before those two
// calls. An unknown system version selects the older look.
JTXCStatusBar::JTXCStatusBar(QWidget *parent, const QRect &frame)
    : QWidget(parent), progressAnimation_(new QVariantAnimation(this)),
      crossFade_(new QVariantAnimation(this)) {
    JTXCStatusBarAccessibility::installFactory();
    setGeometry(frame);
    messageFont_ = QApplication::font();
    messageFont_.setPixelSize(11);
    statusFont_ = QApplication::font();
    statusFont_.setPixelSize(9);
    windowIsKey_ = isActiveWindow();
    const auto system = JTVersion::OSXVersion();
    isElCapitanOrLater_ =
        system && *system >= *JTVersion::versionFromString(QStringLiteral("10.11.0"));
    message_ = QStringLiteral("Status");
    statusText_ = QStringLiteral("50");

    progressAnimation_->setDuration(kAnimationMilliseconds);
    QObject::connect(progressAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant &value) {
                         drawnProgressLength_ = value.toReal();
                         update();
                     });
    crossFade_->setDuration(kAnimationMilliseconds);
    crossFade_->setStartValue(0.0);
    crossFade_->setEndValue(1.0);
    QObject::connect(crossFade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    QObject::connect(crossFade_, &QVariantAnimation::finished, this, [this] {
        // The old image is drawn just while the fade runs, so it can be released here.
        previousStatusImage_ = QIcon();
        update();
    });

    // Placed once, at its left end (at a height of 24: (8, 4, 16, 16)).
    const int h = frame.height();
    const int yUp = -static_cast<int>(std::floor(h * 0.5 - 16));
    progressIndicator_ = new JTXCStatusBarSpinner(this);
    progressIndicator_->setGeometry(8, h - (yUp + 16), 16, 16);
    progressIndicator_->hide();

    updateKeyStatus();
    tile();
}

JTXCStatusBar::~JTXCStatusBar() {
    // An id of 0 means that the shim was never made. Otherwise Qt's cache owns it, and deleting by
    // id both removes and frees it.
    if (progressIndicatorShimId_ != 0)
        QAccessible::deleteAccessibleInterface(progressIndicatorShimId_);
}

// Because the setters queue their second step, a status or spinner on the copy appears after the
// event loop has run. Message formats, the animation flag and a look chosen with
// setElCapitanOrLater are not carried over.
std::unique_ptr<JTXCStatusBar> JTXCStatusBar::copy() const {
    auto bar = std::make_unique<JTXCStatusBar>(nullptr, geometry());
    bar->setShowsProgressIndicator(showsProgressIndicator_);
    bar->setProgressIndicatorStyle(progressIndicatorStyle_);
    bar->setStatus(status_);
    bar->setStatusText(statusText());
    bar->setMessage(message());
    bar->setMinValue(minValue_);
    bar->setMaxValue(maxValue_);
    bar->setDoubleValue(doubleValue_);
    return bar;
}

// The message is stored as plain text, without its font, colour or formats. The style is written
// as an unsigned 64-bit number, which createWithCoder reads back with toULongLong.
QVariantMap JTXCStatusBar::encodeWithCoder() const {
    return {{QStringLiteral("showsProgressIndicator"), showsProgressIndicator_},
            {QStringLiteral("progressIndicatorStyle"),
             QVariant::fromValue<qulonglong>(progressIndicatorStyle_)},
            {QStringLiteral("status"), QVariant::fromValue<qint32>(status_)},
            {QStringLiteral("statusText"), statusText()},
            {QStringLiteral("message"), message()},
            {QStringLiteral("minValue"), minValue_},
            {QStringLiteral("maxValue"), maxValue_},
            {QStringLiteral("doubleValue"), doubleValue_}};
}

// Each key overwrites the constructor's default, so a missing maxValue becomes 0 rather than 100;
// if minValue is missing too, the range is empty and no bar is drawn. The new bar has the default
// frame, as the geometry is not among the keys.
std::unique_ptr<JTXCStatusBar> JTXCStatusBar::createWithCoder(const QVariantMap &coder,
                                                              QWidget *parent) {
    auto bar = std::make_unique<JTXCStatusBar>(parent);
    auto value = [&](const char *key) { return coder.value(QLatin1String(key)); };
    bar->setShowsProgressIndicator(value("showsProgressIndicator").toBool());
    bar->setProgressIndicatorStyle(value("progressIndicatorStyle").toULongLong());
    bar->setStatus(value("status").toInt());
    bar->setStatusText(value("statusText").toString());
    bar->setMessage(value("message").toString());
    bar->setMinValue(value("minValue").toDouble());
    bar->setMaxValue(value("maxValue").toDouble());
    bar->setDoubleValue(value("doubleValue").toDouble());
    return bar;
}

// Passing this as the context ties the queued call to the bar: if the bar is destroyed first, Qt
// drops the call, so completions may capture this. Completions run in the order they were queued.
void JTXCStatusBar::afterTransaction(std::function<void()> completion) {
    QMetaObject::invokeMethod(this, std::move(completion), Qt::QueuedConnection);
}

// The generation guards just the show step. For a show (1) followed by a hide (2) before the loop
// runs, the first completion finds 2 and does nothing, and the second hides. For a hide followed
// by a show, the hide completes first and the show after it, so the spinner ends up shown.
void JTXCStatusBar::switchSpinner(bool show, std::uint32_t generation) {
    if (show) {
        // The message makes room now; the spinner fades in afterwards unless
        // a newer request came in between.
        afterTransaction([this, generation] {
            if (animationId_ == generation) progressIndicator_->animatedShow();
        });
        tile();
    } else {
        // The message keeps its indent until this runs; tile then lays out whatever state holds at
        // that moment.
        afterTransaction([this] {
            tile();
            progressIndicator_->animatedHide();
        });
    }
}

void JTXCStatusBar::setShowsProgressIndicator(bool shows) {
    const std::uint32_t generation = ++animationId_;
    if (shows == showsProgressIndicator_) return;
    showsProgressIndicator_ = shows;
    // In style 0 there is no spinner to fade: tile switches the bar through progressBarVisible.
    if (progressIndicatorStyle_ == 1)
        switchSpinner(shows, generation);
    else
        tile();
    // The shim itself is neither made anew nor freed with the indicator; the event tells clients
    // that the child came or went, in step with childCount of the bar's interface.
    postShimEvent(shows ? QAccessible::ObjectCreated : QAccessible::ObjectDestroyed);
}

void JTXCStatusBar::setProgressIndicatorStyle(std::uint64_t style) {
    const std::uint32_t generation = ++animationId_;
    if (style == progressIndicatorStyle_) return;
    progressIndicatorStyle_ = style;
    // layoutFor ignores the style while no indicator is shown, so storing it is enough.
    if (!showsProgressIndicator_) return;
    switchSpinner(style != 0, generation);
    // The element now stands for another rectangle.
    postShimEvent(QAccessible::LocationChanged);
    postShimEvent(QAccessible::LocationChanged);
}

// The order keeps the message from being drawn across the icon: a new status narrows the message
// before the icon is revealed, and a cleared one hides the icon before the message widens.
void JTXCStatusBar::setStatus(std::int32_t status) {
    if (status == status_) return;
    status_ = status;
    const QIcon *image = status == 1   ? &JTXCStatusBarStyleKit::imageOfInfo()
                         : status == 2 ? &JTXCStatusBarStyleKit::imageOfWarning()
                         : status == 3 ? &JTXCStatusBarStyleKit::imageOfError()
                                       : nullptr;
    // A hidden icon takes its image at once; a shown one cross-fades.
    if (image) setStatusImage(*image, !statusIconHidden_);
    if (status != 0) {
        tile();
        afterTransaction([this] {
            // A status cleared in the meantime keeps the parts hidden.
            if (status_ == 0) return;
            statusIconHidden_ = false;
            statusTextHidden_ = false;
            update();
        });
    } else {
        statusIconHidden_ = true;
        statusTextHidden_ = true;
        update();
        // tile reads the status when it runs, so a status set again before then keeps its room.
        afterTransaction([this] { tile(); });
    }
}

// The stop has to come first: start does nothing on a running animation, so a change in mid-fade
// would not begin again at 0. In that case the image that was fading in becomes the one that fades
// out.
void JTXCStatusBar::setStatusImage(const QIcon &image, bool animate) {
    crossFade_->stop();
    previousStatusImage_ = animate ? statusImage_ : QIcon();
    statusImage_ = image;
    if (animate) crossFade_->start();
    update();
}

bool JTXCStatusBar::isStatusImageCrossFading() const {
    return crossFade_->state() == QAbstractAnimation::Running;
}

// While a status is set, the width of this text is taken from the message, so a change needs a new
// layout.
void JTXCStatusBar::setStatusText(const QString &text) {
    statusText_ = text;
    tile();
}

QString JTXCStatusBar::message() const {
    return attributedMessage_ ? attributedMessage_->string : message_;
}

// The attributed message must go, since message and attributedMessage prefer it to message_. A
// repaint is enough because the layout does not depend on the message's text.
void JTXCStatusBar::setMessage(const QString &message) {
    message_ = message;
    attributedMessage_.reset();
    messageFormats_.clear();
    update();
    postValueChanged(nullptr, message_);
}

// Null and empty differ here: an empty string still counts as a message, while a null one gives
// nullopt and paintEvent draws no text.
std::optional<JTAttributedText> JTXCStatusBar::attributedMessage() const {
    if (attributedMessage_) return attributedMessage_;
    if (message_.isNull()) return std::nullopt;
    return JTAttributedText{message_, messageFont_, {}};
}

// Clearing makes message_ null as well, so attributedMessage returns nullopt instead of falling
// back on an earlier plain string.
void JTXCStatusBar::setAttributedMessage(const std::optional<JTAttributedText> &message) {
    attributedMessage_ = message;
    message_ = message ? message->string : QString();
    messageFormats_.clear();
    update();
    postValueChanged(nullptr, message_);
}

// Formats have to be set after the message they belong to, because both message setters clear
// them.
void JTXCStatusBar::setMessageFormats(const QList<QTextLayout::FormatRange> &formats) {
    messageFormats_ = formats;
    update();
}

void JTXCStatusBar::setMinValue(double value) {
    if (value == minValue_) return;
    minValue_ = value;
    updateProgressBounds();
}

void JTXCStatusBar::setMaxValue(double value) {
    if (value == maxValue_) return;
    maxValue_ = value;
    updateProgressBounds();
}

// NaN is unequal to itself, so setting it again still counts as a change; progressLength turns it
// into 0. The event goes to the shim, which is made here if needed, even while no indicator is
// shown.
void JTXCStatusBar::setDoubleValue(double value) {
    if (value == doubleValue_) return;
    doubleValue_ = value;
    updateProgressBounds();
    postValueChanged(progressIndicatorShim(), value);
}

void JTXCStatusBar::setElCapitanOrLater(bool later) {
    isElCapitanOrLater_ = later;
    updateKeyStatus();
    tile();
}

// Sets the values of both looks whichever is in use: paintEvent takes the gradients for the newer
// one, the border and shadow for the older. The bar's colour is cached from the palette, so this
// must run again when the palette changes.
void JTXCStatusBar::updateKeyStatus() {
    const bool key = windowIsKey_;
    frameBottom_ = grey(key ? 0.64 : 0.82);
    frameTop_ = grey(key ? 0.80 : 0.82);
    backgroundBottom_ = grey(key ? 0.93 : 0.95);
    backgroundTop_ = grey(key ? 1.0 : 0.95);
    borderWidth_ = key ? 0 : 1;
    shadowOpacity_ = key ? 0.25 : 0;
    barColor_ = palette().color(key ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
    update();
}

// Rectangles kept from an earlier status are not drawn, because the hidden flags stay set while
// there is none.
void JTXCStatusBar::tile() {
    LayoutInput in;
    in.bounds = QRectF(0, 0, width(), height());
    in.isElCapitanOrLater = isElCapitanOrLater_;
    in.windowIsKey = windowIsKey_;
    in.showsProgressIndicator = showsProgressIndicator_;
    in.progressIndicatorStyle = progressIndicatorStyle_;
    in.status = status_;
    in.messageLineHeight = lineHeight(messageFont_);
    in.statusLineHeight = lineHeight(statusFont_);
    if (status_ != 0)
        in.statusTextWidth = QFontMetricsF(statusFont_).horizontalAdvance(statusText_);
    Layout next = layoutFor(in);
    // Without a status the icon and its text keep their last place.
    if (!next.icon) next.icon = layout_.icon;
    if (!next.statusText) next.statusText = layout_.statusText;
    layout_ = next;
    // Must follow the assignment above, since it scales the bar to the width of layout_.clip.
    updateProgressBounds();
    update();
}

// progressLength_ is the target and drawnProgressLength_ is what paintEvent uses. An animation
// starts from the drawn length, so a bar on its way from 0 to 63 that is interrupted at 20 moves
// on from 20 instead of jumping.
void JTXCStatusBar::updateProgressBounds() {
    progressLength_ = progressLength(minValue_, maxValue_, doubleValue_, layout_.clip.width());
    progressAnimation_->stop();
    if (shouldAnimateProgressIndicator_) {
        progressAnimation_->setStartValue(drawnProgressLength_);
        progressAnimation_->setEndValue(progressLength_);
        progressAnimation_->start();
    } else {
        drawnProgressLength_ = progressLength_;
    }
    update();
}

// The spinner keeps the place given in the constructor, so style 1 answers the same rectangle
// whether or not it is visible. For style 0, a 128 by 24 panel in the newer look gives (0, 21,
// 126, 3).
QRect JTXCStatusBar::progressIndicatorFrame() const {
    if (progressIndicatorStyle_ == 1) return progressIndicator_->geometry();
    // The clip area's own bounds, read as this widget's coordinates: the
    // bottom strip of the widget.
    return QRect(0, height() - 3, qRound(layout_.clip.width()), 3);
}

// Repeated calls return the same pointer, which indexOfChild relies on when it compares addresses.
// Registration hands the object to Qt's cache; the id is kept so that the destructor can free it.
QAccessibleInterface *JTXCStatusBar::progressIndicatorShim() {
    if (!progressIndicatorShim_) {
        progressIndicatorShim_ = new JTXCStatusBarProgressIndicatorAccessibility(this);
        progressIndicatorShimId_ = QAccessible::registerAccessibleInterface(progressIndicatorShim_);
    }
    return progressIndicatorShim_;
}

void JTXCStatusBar::postShimEvent(int type) {
    QAccessibleEvent event(progressIndicatorShim(), static_cast<QAccessible::Event>(type));
    QAccessible::updateAccessibility(&event);
}

// A null iface stands for the bar itself: the event then names the widget, and Qt finds its
// interface through the installed factory.
void JTXCStatusBar::postValueChanged(QAccessibleInterface *iface, const QVariant &value) {
    if (iface) {
        QAccessibleValueChangeEvent event(iface, value);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleValueChangeEvent event(this, value);
        QAccessible::updateAccessibility(&event);
    }
}

void JTXCStatusBar::resizeEvent(QResizeEvent *) {
    tile();
}

// Activation needs tile as well as new colours, because the older look's frame and insets depend
// on the key state. A palette change affects just the cached bar colour. The base class still
// receives each event.
bool JTXCStatusBar::event(QEvent *event) {
    // The window's activation reaches its shown children as these two.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        windowIsKey_ = event->type() == QEvent::WindowActivate;
        updateKeyStatus();
        tile();
    } else if (event->type() == QEvent::PaletteChange) {
        updateKeyStatus();
    }
    return QWidget::event(event);
}

// Flips a rectangle from the frame's y-up coordinates to the widget's y-down ones. In a frame at
// (0, 0) of a widget 24 high, the message (7, 6, 112, 13) gets y = 24 - (0 + 6 + 13) = 5.
QRectF JTXCStatusBar::toWidget(const QRectF &r) const {
    const QRectF &f = layout_.frame;
    return QRectF(f.x() + r.x(), height() - (f.y() + r.y() + r.height()), r.width(), r.height());
}

void JTXCStatusBar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF &f = layout_.frame;
    // The frame is already in the widget's bounds, so toWidget would add its offset twice. The
    // older key frame (1, 1, 126, 23) becomes (1, 0, 126, 23) in a widget 24 high.
    const QRectF frame(f.x(), height() - (f.y() + f.height()), f.width(), f.height());
    qreal clipRadius = 4;
    if (isElCapitanOrLater_) {
        p.fillPath(roundedRect(frame, 4), verticalGradient(frame, frameBottom_, frameTop_));
        // Shrinking by 1 leaves the frame gradient visible as a thin rim, and the inner radius is
        // 4 - 1 = 3. The bar is clipped with that same radius.
        const QRectF background = frame.adjusted(1, 1, -1, -1);
        p.fillPath(roundedRect(background, 3),
                   verticalGradient(background, backgroundBottom_, backgroundTop_));
        clipRadius = 3;
    } else {
        if (shadowOpacity_ > 0) {
            QColor shade(Qt::black);
            shade.setAlphaF(shadowOpacity_);
            p.fillPath(roundedRect(frame.translated(0, 1), 4), shade);
        }
        p.fillPath(roundedRect(frame, 4), Qt::white);
        if (borderWidth_ > 0) {
            p.setPen(QPen(palette().color(QPalette::Mid), borderWidth_));
            // A pen is centred on its path, so moving the path in by half a point puts the 1-point
            // line just inside the frame.
            p.drawPath(roundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 3.5));
        }
    }

    if (layout_.progressBarVisible && drawnProgressLength_ > 0) {
        const QRectF clip = toWidget(layout_.clip);
        // Without the save and restore, the message and status would be clipped to the bar's path
        // too.
        p.save();
        p.setClipPath(roundedRect(clip, clipRadius));
        p.fillRect(QRectF(clip.left(), clip.bottom() - 3, drawnProgressLength_, 3), barColor_);
        p.restore();
    }

    const QRectF m = toWidget(layout_.message);
    const std::optional<JTAttributedText> text = attributedMessage();
    if (text) {
        const QFont font = text->font.value_or(messageFont_);
        p.setFont(font);
        p.setPen(text->foregroundColor.value_or(QColor(Qt::black)));
        const QString shown =
            QFontMetricsF(font).elidedText(text->string, Qt::ElideMiddle, m.width());
        // Format ranges count positions in the full text, so they would not match an elided
        // string, which is drawn plain.
        if (!messageFormats_.isEmpty() && shown == text->string) {
            QTextLayout runs(text->string, font);
            runs.setFormats(messageFormats_);
            runs.beginLayout();
            QTextLine line = runs.createLine();
            if (line.isValid()) line.setLineWidth(m.width());
            runs.endLayout();
            p.save();
            // The elision above measured the base font; runs in a wider font are held within the
            // message rectangle by this clip.
            p.setClipRect(m);
            runs.draw(&p, m.topLeft());
            p.restore();
        } else {
            p.drawText(m, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
        }
    }

    if (!statusTextHidden_ && layout_.statusText) {
        p.setFont(statusFont_);
        p.setPen(Qt::black);
        // The rectangle is exactly as wide as the measured advance, so TextDontClip lets strokes
        // that reach beyond it show.
        p.drawText(toWidget(*layout_.statusText),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                   statusText_);
    }
    if (!statusIconHidden_ && layout_.icon) {
        const QRect icon = toWidget(*layout_.icon).toRect();
        if (isStatusImageCrossFading()) {
            // At t = 0.25 the old image is painted at 0.75 and the new one at 0.25. With no fade
            // running, the opacity stays 1.
            const qreal t = crossFade_->currentValue().toReal();
            p.setOpacity(1 - t);
            previousStatusImage_.paint(&p, icon);
            p.setOpacity(t);
        }
        statusImage_.paint(&p, icon);
        p.setOpacity(1);
    }
}
