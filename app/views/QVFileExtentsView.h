// The file information panel's bar of a file's extents: the file runs from
// the top (its first block) to the bottom, one band per extent in two
// alternating blue-greys; what no listed extent covers stays light grey.
#pragma once

#include <QVariantList>
#include <QWidget>

class QVFileExtentsView : public QWidget {
  public:
    explicit QVFileExtentsView(QWidget *parent = nullptr);

    // Extent dictionaries with "FileBlock", "DiskBlock" and "BlockCount".
    // Setting does not redraw.
    const QVariantList &extents() const { return extents_; }
    void setExtents(const QVariantList &extents) { extents_ = extents; }
    uint64_t totalSize() const { return totalSize_; }
    void setTotalSize(uint64_t blocks) { totalSize_ = blocks; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QVariantList extents_;
    uint64_t totalSize_ = 0;
};
