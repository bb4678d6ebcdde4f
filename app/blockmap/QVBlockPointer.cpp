/*
 * Turns pointer positions into reports, keeps the list of selected files and limits redraws to
 * about one a second. A pointer event is first mapped to a block by the layout, then compared with
 * what the state remembers, and yields a report when the answer changed.
 */
#include "app/blockmap/QVBlockPointer.h"

#include <algorithm>

QVBlockPointerReport qvBlockPointerMoved(QVBlockPointerState &state, const QVBlockMapLayout &layout,
                                         double x, double yFromTop, bool hover, bool extend,
                                         bool haveMap) {
    const uint32_t previousHover = state.hoverBlock;
    const std::optional<uint32_t> block = layout.blockAtPoint(x, yFromTop);
    // Off the blocks the last hit stays; a click moves it as well as a hover does.
    if (block) state.hoverBlock = *block;
    if (!haveMap) return {};
    const bool got = block.has_value();
    bool *flag = hover ? &state.gotHoverBlock : &state.gotSelectedBlock;
    const bool was = *flag;
    *flag = got;
    uint32_t previous = previousHover;
    if (!hover) {
        previous = state.selectedBlock;
        state.selectedBlock = state.hoverBlock;
    }
    const uint32_t now = hover ? state.hoverBlock : state.selectedBlock;
    // Moving within block 7 reports nothing, and leaving the blocks reports once, as the next miss
    // finds the flag already false.
    if (was == got && (!got || now == previous)) return {};
    if (!got) {
        if (hover) return {QVBlockPointerReport::NotHovering};
        return extend ? QVBlockPointerReport{}
                      : QVBlockPointerReport{QVBlockPointerReport::DeselectAllFiles};
    }
    if (hover) return {QVBlockPointerReport::Hovering, now};
    return {QVBlockPointerReport::SelectedBlock, now, extend};
}

bool QVSelectedCNIDs::select(uint32_t cnid) {
    if (std::find(cnids_.begin(), cnids_.end(), cnid) != cnids_.end()) return false;
    cnids_.push_back(cnid);
    return true;
}

void QVSelectedCNIDs::deselect(uint32_t cnid) {
    cnids_.erase(std::remove(cnids_.begin(), cnids_.end(), cnid), cnids_.end());
}

bool QVSelectedCNIDs::deselectAll() {
    if (cnids_.empty()) return false;
    cnids_.clear();
    return true;
}

QVExtentRedraw qvExtentRedraw(const QVBlockMapLayout &layout, uint64_t start, uint64_t count,
                              double now, double lastUpdateTime, bool updatePending) {
    const uint64_t first = layout.firstVisibleBlock(), shown = layout.numVisibleBlocks();
    // Both ranges are half open: with blocks 100 to 199 shown, a run of 10 from 90 ends at 100 and
    // is ignored.
    if (count == 0 || shown == 0 || start + count <= first || start >= first + shown) return {};
    const double since = now - lastUpdateTime;
    // Tested before updatePending, so an overdue redraw happens at once even with one scheduled.
    if (since > 1.0) return {QVExtentRedraw::RedrawNow};
    if (updatePending) return {QVExtentRedraw::AlreadyScheduled};
    return {QVExtentRedraw::Schedule, 1.0 - since};
}
