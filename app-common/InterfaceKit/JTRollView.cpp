/*
 * Draws a string list that rolls past a fixed frame and turns mouse presses into moves of the
 * chosen row. Strip presses, timer repeats and row clicks go through move(), which clamps the
 * step, changes the index and shifts scrollOffset_ so that the rows at first stay where they were;
 * scrollTimer_ then brings the offset back to 0. Painting and hit testing both place rows by
 * geometryFor() plus that offset, so they must change together. A press leaves its state in
 * moving_ or tentativeNewItem_, and the release clears it.
 */
#include "InterfaceKit/JTRollView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

// The 22 points taken off the height are 11 at each end for the strips. A height of 70 gives
// floor(48 / 15) = 3 rows and, with the integer division 3 / 2 = 1, a baseY of 26: the chosen row
// covers y-up 26 to 41.
JTRollView::Geometry JTRollView::geometryFor(const QSizeF &bounds) {
    const qreal w = bounds.width(), h = bounds.height();
    Geometry g;
    g.rows = static_cast<int>(std::floor((h - 22) / kRowHeight));
    g.baseY = std::floor(g.rows / 2) * kRowHeight + 11;
    g.topStrip = QRectF(1, h - 10, w - 2, 9);
    g.bottomStrip = QRectF(1, 1, w - 2, 9);
    return g;
}

int64_t JTRollView::hitTest(qreal height, qreal y, uint64_t selected, uint64_t count,
                            qreal scrollOffset) {
    if (y < 11 || y > height - 11) return -1;
    const qreal top = geometryFor(QSizeF(0, height)).baseY + scrollOffset;
    // Both branches rely on the cast cutting towards zero, with later rows lying lower. With top =
    // 26, y = 20 gives 21 / 15, so r = 1, the row below; y = 30 gives -4 / 15, so r = 0; y = 45
    // gives -19 / 15, so r = -1.
    const int64_t r = top > y ? static_cast<int64_t>((top + kRowHeight - y) / kRowHeight)
                              : static_cast<int64_t>((top - y) / kRowHeight);
    const int64_t s = static_cast<int64_t>(selected);
    if ((r < 0 && -r > s) || (r > 0 && s + r >= static_cast<int64_t>(count))) return -1;
    return s + r;
}

float JTRollView::scrolledOnce(float offset) {
    if (std::fabs(offset) < 6) return 0;
    // The step grows by 6 for each full 16 points of distance, so long rolls start fast and slow
    // down. One row of 15 goes 15, 9, 3, 0 in three ticks; 40 first moves by 18 to 22.
    const float step = 6 * std::floor(std::fabs(offset) * 0.0625f + 1);
    return offset > 0 ? offset - step : offset + step;
}

JTRollView::JTRollView(QWidget *parent) : QWidget(parent) {
    scrollTimer_.setInterval(kScrollTickMs);
    QObject::connect(&scrollTimer_, &QTimer::timeout, this, [this] { scrollSome(); });
    repeatTimer_.setSingleShot(true);
    // The repeat's cadence is felt: no coarse timer's slack.
    repeatTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&repeatTimer_, &QTimer::timeout, this, [this] { repeatMove(); });
}

QRectF JTRollView::toYDown(const QRectF &r) const {
    // A y-up rectangle's y is its lower edge, so its height must come off too to get the upper
    // edge that Qt expects: y 26 with height 15 in a widget of 70 becomes 29.
    return QRectF(r.x(), height() - r.y() - r.height(), r.width(), r.height());
}

void JTRollView::setContent(const QStringList &content) {
    content_ = content;
    selectedIndex_ = 0;
    update();
}

// The index is stored before the observer is told, so the observer reads the new value. The range
// is not checked here: selectedItem() answers an index past the end with a null string. Called
// directly, this jumps without rolling.
void JTRollView::setSelectedIndex(uint64_t index) {
    if (index == selectedIndex_) return;
    selectedIndex_ = index;
    if (selectedIndexChanged_) selectedIndexChanged_(index);
    update();
}

QString JTRollView::selectedItem() const {
    return selectedIndex_ < uint64_t(content_.size()) ? content_[qsizetype(selectedIndex_)]
                                                      : QString();
}

void JTRollView::setSelectedItem(const QString &item) {
    const qsizetype index = content_.indexOf(item);
    setSelectedIndex(index < 0 ? 0 : uint64_t(index));
}

void JTRollView::move(int64_t d) {
    const int64_t n = content_.size();
    const int64_t s = static_cast<int64_t>(selectedIndex_);
    if (n == 0) return;
    // Clamping comes before the zero test, so a move at either end of the list does nothing. From
    // row 3 of 5, a step of 4 becomes 1.
    if (d < 0 && s < -d) d = -s;
    if (d >= 0 && s + d >= n) d = n - 1 - s;
    if (d == 0) return;
    setSelectedIndex(uint64_t(s + d));
    // Row i is drawn at baseY + offset + (s - i) * 15. Raising s by d would lift the rows by 15 *
    // d at once; taking that off the offset keeps them in place for the timer to roll.
    scrollOffset_ -= float(kRowHeight * d);
    update();
    if (!scrollTimer_.isActive()) scrollTimer_.start();
}

void JTRollView::scrollSome() {
    scrollOffset_ = scrolledOnce(scrollOffset_);
    if (scrollOffset_ == 0) scrollTimer_.stop();
    update();
}

void JTRollView::repeatMove() {
    move(moving_);
    // The timer is single-shot and started again here, which lets the first wait differ from the
    // later ones. It goes on at the end of the list until the release stops it.
    repeatTimer_.start(kRepeatIntervalMs);
}

int64_t JTRollView::hitTestItem(const QPointF &point) const {
    return hitTest(height(), height() - point.y(), selectedIndex_, uint64_t(content_.size()),
                   scrollOffset_);
}

void JTRollView::mousePressEvent(QMouseEvent *event) {
    const Geometry g = geometryFor(size());
    const QPointF p(event->position().x(), height() - event->position().y());
    auto inside = [](const QRectF &r, const QPointF &q) {
        return q.x() >= r.left() && q.x() < r.right() && q.y() >= r.top() && q.y() < r.bottom();
    };
    if (inside(g.bottomStrip, p)) {
        move(+1);
        moving_ = +1;
        repeatTimer_.start(kRepeatDelayMs);
    } else if (inside(g.topStrip, p)) {
        move(-1);
        moving_ = -1;
        repeatTimer_.start(kRepeatDelayMs);
    } else {
        tentativeNewItem_ = hitTestItem(event->position());
    }
    update();
}

void JTRollView::mouseReleaseEvent(QMouseEvent *event) {
    if (moving_ != 0) {
        moving_ = 0;
        repeatTimer_.stop();
        update();
    }
    if (tentativeNewItem_ != -1) {
        const int64_t row = hitTestItem(event->position());
        // The row must be the same at press and release, each measured with the offset of that
        // moment. A click on the row already chosen moves nothing but still tells the delegate.
        if (row == tentativeNewItem_) {
            move(row - static_cast<int64_t>(selectedIndex_));
            if (delegate_) delegate_(*this);
        }
        tentativeNewItem_ = -1;
    }
}

void JTRollView::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    const qreal w = width(), h = height();
    const Geometry g = geometryFor(size());
    const int64_t n = content_.size();
    const int64_t s = static_cast<int64_t>(selectedIndex_);
    painter.fillRect(event->rect(), QColor::fromRgbF(1, 1, 1, 0.9f));
    const QColor strip = palette().color(QPalette::Highlight);
    auto triangle = [&](qreal tipY, qreal baseY) {
        QPainterPath path;
        path.moveTo(w / 2, h - tipY);
        path.lineTo(w / 2 - 3, h - baseY);
        path.lineTo(w / 2 + 3, h - baseY);
        path.closeSubpath();
        painter.fillPath(path, Qt::black);
    };
    if (moving_ < 0) painter.fillRect(toYDown(g.topStrip), strip);
    if (n > 0 && s != 0) triangle(h - 2, h - 7); // earlier rows exist
    if (moving_ > 0) painter.fillRect(toYDown(g.bottomStrip), strip);
    if (s + 1 < n) triangle(2, 7); // later rows exist
    // The frame of the chosen row.
    const QRectF frame = toYDown(QRectF(0, g.baseY, w, kRowHeight)).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1.0));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRect(frame);
    if (n == 0) return;

    QFont font = painter.font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    // Half-visible rows at the edges are cut off here, so that their text does not run over the
    // strips.
    painter.setClipRect(toYDown(QRectF(0, 11, w, h - 22)));
    const qreal y0 = g.baseY + scrollOffset_;
    // The drawing starts at the topmost row that still shows. At height 70 and offset 0, t = 70 -
    // 11 - 26 = 33 and m = 2, so up to two rows above the chosen one are drawn, fewer near the
    // start of the list.
    const int64_t t = static_cast<int64_t>(h - 11 - y0);
    const int64_t m = static_cast<int64_t>((t + kRowHeight) / kRowHeight - 1);
    const int64_t k = m < 0 ? s : std::min(s, m);
    const QFontMetricsF metrics(font);
    for (int64_t i = s - k; i < n && i < s - k + g.rows + 2; ++i) {
        const QRectF text = toYDown(QRectF(2, y0 + (s - i) * kRowHeight, w - 4, kRowHeight));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(content_[qsizetype(i)], Qt::ElideMiddle, text.width()));
    }
}
