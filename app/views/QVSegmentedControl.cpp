/*
 * Builds a row of checkable tool buttons and reads or changes them by index, counting from 0. For
 * an index outside the row, setters and clicks do nothing, and queries return false or an empty
 * icon.
 */
#include "app/views/QVSegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>

QVSegmentedControl::QVSegmentedControl(int segmentCount, QWidget *parent) : QWidget(parent) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < segmentCount; ++i) {
        auto *button = new QToolButton(this);
        button->setCheckable(true);
        button->setIconSize(QSize(24, 24));
        button->setAutoRaise(true);
        // The button has already flipped when clicked is emitted, so the action sees the new
        // state. It is tested at each click, so it may be set after construction.
        connect(button, &QToolButton::clicked, this, [this] {
            if (action) action(*this);
        });
        layout->addWidget(button);
        segments_.push_back(button);
    }
}

bool QVSegmentedControl::isSelectedForSegment(int segment) const {
    return segment >= 0 && segment < segmentCount() && segments_[size_t(segment)]->isChecked();
}

void QVSegmentedControl::setSelectedForSegment(bool selected, int segment) {
    // setChecked does not emit clicked, so a change made here does not run the action.
    if (segment >= 0 && segment < segmentCount()) segments_[size_t(segment)]->setChecked(selected);
}

void QVSegmentedControl::setImageForSegment(const QIcon &image, int segment) {
    if (segment >= 0 && segment < segmentCount()) segments_[size_t(segment)]->setIcon(image);
}

QIcon QVSegmentedControl::imageForSegment(int segment) const {
    return segment >= 0 && segment < segmentCount() ? segments_[size_t(segment)]->icon() : QIcon();
}

void QVSegmentedControl::clickSegment(int segment) {
    if (segment >= 0 && segment < segmentCount()) segments_[size_t(segment)]->click();
}
