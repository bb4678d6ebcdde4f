// A row of segments that are each on or off on their own (any number at
// once), drawn as image buttons side by side; a click flips its segment and
// runs the action.
#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>
#include <vector>

class QToolButton;

class QVSegmentedControl : public QWidget {
  public:
    QVSegmentedControl(int segmentCount, QWidget *parent = nullptr);

    int segmentCount() const { return int(segments_.size()); }
    bool isSelectedForSegment(int segment) const;
    void setSelectedForSegment(bool selected, int segment);
    void setImageForSegment(const QIcon &image, int segment);
    QIcon imageForSegment(int segment) const;
    // A click, as the user makes it.
    void clickSegment(int segment);

    std::function<void(QVSegmentedControl &)> action;

  private:
    std::vector<QToolButton *> segments_;
};
