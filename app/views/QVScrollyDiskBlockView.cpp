/*
 * Puts a block view and a vertical scroll bar side by side and turns bar, key and wheel input into
 * line numbers. The block view's first line is the one record of the position, and the bar mirrors
 * it. The qvScroll functions work out a target line, scrollToLine moves the block view, and then
 * the bar and the strip are brought up to date. While code sets the bar, updatingScrollbar_ keeps
 * that from being taken for input.
 */
#include "app/views/QVScrollyDiskBlockView.h"

#include "JTApp/JTUserDefaults.h"
#include "app/views/QVDiskView.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

// The scroller's range: its value is a fraction of this.
constexpr int kScrollRange = 1 << 20;

const QString kBlockSizeKey = QStringLiteral("diskViewBlockSize");

uint32_t storedBlockSize() {
    return qvBlockSizeFromDefault(
        JTUserDefaults::standardUserDefaults().integerForKey(kBlockSizeKey));
}

} // namespace

QVScrollyDiskBlockView::QVScrollyDiskBlockView(QWidget *parent)
    : QWidget(parent), scrollBar_(new QScrollBar(Qt::Vertical, this)),
      blockView_(new QVDiskBlockView(this)) {
    // Registered before awakeFromNib reads the block size.
    JTUserDefaults::standardUserDefaults().registerDefaults({{kBlockSizeKey, 5}});
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
    scrollBar_->setRange(0, kScrollRange);
    scrollBar_->setEnabled(false);
    // actionTriggered reports what the user does to the bar, whereas valueChanged would also
    // follow each setValue in updateScrollbar.
    connect(scrollBar_, &QScrollBar::actionTriggered, this,
            [this](int action) { scrollerMoved(action); });
    updateScrollbar();
    layoutChildren();
}

QVScrollyDiskBlockView::~QVScrollyDiskBlockView() = default;

void QVScrollyDiskBlockView::awakeFromNib(QVMainController *controller) {
    layoutChildren();
    blockView_->setBlockSize(storedBlockSize());
    blockView_->setMainController(controller);
    updateScrollbar();
}

void QVScrollyDiskBlockView::defaultsUpdated() {
    const uint32_t size = storedBlockSize();
    // With the size unchanged there is nothing to lay out or redraw.
    if (size == blockView_->blockSize()) return;
    blockView_->setBlockSize(size);
    updateScrollbar();
    redisplayStrip();
}

void QVScrollyDiskBlockView::layoutChildren() {
    const int sw = scrollBar_->sizeHint().width();
    scrollBar_->setGeometry(width() - sw, 0, sw, height());
    // A widget narrower than the scroll bar gives the block view width 0, not a negative one.
    blockView_->setGeometry(0, 0, std::max(width() - sw, 0), height());
    blockView_->reshape();
}

void QVScrollyDiskBlockView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutChildren();
    updateScrollbar();
}

QVScrollerState QVScrollyDiskBlockView::scrollerState() const {
    return qvScrollerState(blockView_->totalLines(), blockView_->visibleLines(),
                           blockView_->firstLine());
}

// Turns the block view's state into whole numbers. A proportion of 0.25 gives a page of 262144 and
// a range up to 786432; a value of 0.5 then puts the knob at 393216. The range must be set before
// the value, which is scaled by the new maximum.
void QVScrollyDiskBlockView::updateScrollbar() {
    const QVScrollerState s = scrollerState();
    const int page = int(s.proportion * kScrollRange);
    updatingScrollbar_ = true;
    // The knob fills the proportion of the track; the value runs over the rest.
    scrollBar_->setPageStep(std::max(page, 1));
    scrollBar_->setRange(0, kScrollRange - std::min(page, kScrollRange));
    scrollBar_->setValue(int(s.value * scrollBar_->maximum()));
    updatingScrollbar_ = false;
}

void QVScrollyDiskBlockView::setDiskSize(uint32_t blocks) {
    blockView_->setDiskSize(blocks);
    updateScrollbar();
}

void QVScrollyDiskBlockView::setBitmap(JTBitmap *bitmap) {
    blockView_->setBitmap(bitmap);
    scrollBar_->setEnabled(bitmap != nullptr);
    // Without a bitmap the bar is disabled and its knob fills the whole track, as there is nowhere
    // to scroll to.
    if (!bitmap) {
        updatingScrollbar_ = true;
        scrollBar_->setPageStep(kScrollRange);
        scrollBar_->setRange(0, 0);
        scrollBar_->setValue(0);
        updatingScrollbar_ = false;
    } else {
        updateScrollbar();
    }
}

void QVScrollyDiskBlockView::redisplayStrip() {
    if (diskView_) diskView_->setNeedsDisplay();
}

void QVScrollyDiskBlockView::scrollToBlock(uint32_t block) {
    blockView_->goToBlock(block);
    updateScrollbar();
    redisplayStrip();
}

void QVScrollyDiskBlockView::scrollToLine(uint32_t line) {
    blockView_->goToLine(line);
    updateScrollbar();
    redisplayStrip();
}

void QVScrollyDiskBlockView::perform(QVScrollCommand command) {
    // When no line comes back, the view stays where it is.
    if (const std::optional<uint32_t> line = qvScrollCommandLine(
            command, blockView_->totalLines(), blockView_->visibleLines(), blockView_->firstLine()))
        scrollToLine(*line);
}

// Runs before the bar takes its new value. An action that leads to no line still ends in the
// queued updateScrollbar, which puts the knob back where the first line says.
void QVScrollyDiskBlockView::scrollerMoved(int action) {
    if (updatingScrollbar_) return;
    switch (action) {
    case QAbstractSlider::SliderPageStepSub:
        perform(QVScrollCommand::ScrollPageUp);
        break;
    case QAbstractSlider::SliderPageStepAdd:
        perform(QVScrollCommand::ScrollPageDown);
        break;
    case QAbstractSlider::SliderSingleStepSub:
        perform(QVScrollCommand::ScrollLineUp);
        break;
    case QAbstractSlider::SliderSingleStepAdd:
        perform(QVScrollCommand::ScrollLineDown);
        break;
    // sliderPosition already holds the place the knob was dragged to, while value() is still the
    // old one. Position 196608 of a maximum of 786432 gives 0.25; a maximum of 0 gives 0 instead
    // of a division by zero.
    case QAbstractSlider::SliderMove: {
        const double value = scrollBar_->maximum()
                                 ? double(scrollBar_->sliderPosition()) / scrollBar_->maximum()
                                 : 0;
        if (const std::optional<uint32_t> line =
                qvScrollKnobLine(value, blockView_->totalLines(), blockView_->visibleLines()))
            scrollToLine(*line);
        break;
    }
    default:
        return;
    }
    // The slider applies its own step after this; the lines decide.
    QMetaObject::invokeMethod(
        this, [this] { updateScrollbar(); }, Qt::QueuedConnection);
}

void QVScrollyDiskBlockView::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Both go forward.
        focusNextPrevChild(true);
        return;
    case Qt::Key_Home:
        perform(QVScrollCommand::MoveToBeginningOfDocument);
        return;
    case Qt::Key_End:
        perform(QVScrollCommand::MoveToEndOfDocument);
        return;
    case Qt::Key_Down:
        perform(QVScrollCommand::ScrollLineDown);
        return;
    case Qt::Key_Up:
        perform(QVScrollCommand::ScrollLineUp);
        return;
    case Qt::Key_PageDown:
        perform(QVScrollCommand::ScrollPageDown);
        return;
    case Qt::Key_PageUp:
        perform(QVScrollCommand::ScrollPageUp);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// QWidget calls this for Tab and Shift+Tab before keyPressEvent sees them, so dropping the
// direction here makes both move forward.
bool QVScrollyDiskBlockView::focusNextPrevChild(bool) {
    return QWidget::focusNextPrevChild(true);
}

void QVScrollyDiskBlockView::wheelEvent(QWheelEvent *event) {
    // One line per unit; a notch of the wheel is 120 eighths of a degree.
    const double lines = event->angleDelta().y() / 120.0;
    if (const std::optional<uint32_t> line = qvScrollWheelLine(
            lines, blockView_->totalLines(), blockView_->visibleLines(), blockView_->firstLine()))
        scrollToLine(*line);
    // Accepted even when nothing moved, so the event does not go on to a parent widget.
    event->accept();
}
