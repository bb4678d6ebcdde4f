// How the scrolling block view moves by whole lines: the commands of the
// keyboard and the scroller, the scroll wheel and the scroller's knob, over
// T total lines, V visible lines and the first visible line F. No answer
// means the command does nothing.
#pragma once

#include <cstdint>
#include <optional>

enum class QVScrollCommand {
    MoveToBeginningOfDocument,
    MoveToEndOfDocument,
    ScrollLineDown,
    ScrollLineUp,
    ScrollPageDown,
    ScrollPageUp,
};

std::optional<uint32_t> qvScrollCommandLine(QVScrollCommand command, uint32_t total,
                                            uint32_t visible, uint32_t first);
// d lines, positive towards the top.
std::optional<uint32_t> qvScrollWheelLine(double delta, uint32_t total, uint32_t visible,
                                          uint32_t first);
// The knob dragged to a value in [0, 1].
std::optional<uint32_t> qvScrollKnobLine(double value, uint32_t total, uint32_t visible);

// The scroller's value and knob proportion for the lines shown.
struct QVScrollerState {
    double value = 0;
    double proportion = 1.0;
    bool operator==(const QVScrollerState &) const = default;
};
QVScrollerState qvScrollerState(uint32_t total, uint32_t visible, uint32_t first);

// The block size of the stored "diskViewBlockSize": 0 gives 5.
uint32_t qvBlockSizeFromDefault(int64_t stored);
