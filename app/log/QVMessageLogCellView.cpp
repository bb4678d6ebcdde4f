/*
 * Keeps one label at the left edge of a row, with stretch after it, and lets a caller replace it.
 */
#include "app/log/QVMessageLogCellView.h"

#include <QHBoxLayout>
#include <QLabel>

QVMessageLogCellView::QVMessageLogCellView(QWidget *parent)
    : QWidget(parent), dateTextField_(new QLabel(this)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->addWidget(dateTextField_);
    layout->addStretch();
}

void QVMessageLogCellView::setDateTextField(QLabel *field) {
    // Without this check the delete below would destroy the very label being installed.
    if (field == dateTextField_) return;
    delete dateTextField_;
    dateTextField_ = field;
    if (field) {
        field->setParent(this);
        static_cast<QHBoxLayout *>(layout())->insertWidget(0, field);
    }
}
