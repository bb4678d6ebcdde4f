// The block view's decisions that do not draw: what a pointer move or click
// reports to the main controller, the list of selected files, and when an
// extent change is worth a redraw.
#pragma once

#include "app/blockmap/QVBlockMapLayout.h"

#include <cstdint>
#include <vector>

// The pointer's last block, and the last block a click or drag hit.
struct QVBlockPointerState {
    bool gotHoverBlock = false;
    uint32_t hoverBlock = 0;
    bool gotSelectedBlock = false;
    uint32_t selectedBlock = 0;
};

// What the controller is told after one pointer event.
struct QVBlockPointerReport {
    enum Kind { None, Hovering, NotHovering, SelectedBlock, DeselectAllFiles };
    Kind kind = None;
    uint32_t block = 0;
    bool extend = false;
    bool operator==(const QVBlockPointerReport &) const = default;
};

// A move (hover) or a click or drag (not hover, extend with Shift or
// Control) at a point of the view, y from the top; without a map nothing is
// reported. The same state in and out, as the view keeps it.
QVBlockPointerReport qvBlockPointerMoved(QVBlockPointerState &state, const QVBlockMapLayout &layout,
                                         double x, double yFromTop, bool hover, bool extend,
                                         bool haveMap);

// The selected files' CNIDs in the order they were selected, each once.
class QVSelectedCNIDs {
  public:
    // True when it was added (the view then redraws).
    bool select(uint32_t cnid);
    void deselect(uint32_t cnid);
    // True when there was something to clear.
    bool deselectAll();
    const std::vector<uint32_t> &list() const { return cnids_; }

  private:
    std::vector<uint32_t> cnids_;
};

// What a changed run of blocks asks of the view: nothing when it lies
// outside the visible blocks or a redraw is already scheduled; else a
// redraw now when a second has passed since the last, or one scheduled for
// the rest of that second.
struct QVExtentRedraw {
    enum Kind { Ignore, RedrawNow, Schedule, AlreadyScheduled };
    Kind kind = Ignore;
    double delay = 0; // seconds, for Schedule
};
QVExtentRedraw qvExtentRedraw(const QVBlockMapLayout &layout, uint64_t start, uint64_t count,
                              double now, double lastUpdateTime, bool updatePending);
