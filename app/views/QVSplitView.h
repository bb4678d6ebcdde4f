// A split view whose owner lays its panes out after every resize (the
// splitter's own spreading is only a first guess) and hears of every drag
// of a divider.
#pragma once

#include <QSplitter>

#include <functional>

class QVSplitView : public QSplitter {
  public:
    explicit QVSplitView(Qt::Orientation orientation, QWidget *parent = nullptr);

    std::function<void()> resizeSubviews;
    // Divider 0 lies after the first pane; `position` is its offset.
    std::function<void(int divider, int position)> dividerMoved;

  protected:
    void resizeEvent(QResizeEvent *event) override;
};
