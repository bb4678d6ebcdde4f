/*
 * Works out the new first line for keys, wheel and knob, and the scroller's value and proportion
 * for a given position. The limit is total minus visible, the furthest first line that still
 * leaves a full screen; with 100 lines and 20 shown that is 80. Nothing is stored: the current
 * counts come in with each call.
 */
#include "app/blockmap/QVScrollCommands.h"

#include <algorithm>

std::optional<uint32_t> qvScrollCommandLine(QVScrollCommand command, uint32_t total,
                                            uint32_t visible, uint32_t first) {
    const bool fits = total <= visible;
    const uint32_t last = fits ? 0 : total - visible;
    switch (command) {
    case QVScrollCommand::MoveToBeginningOfDocument:
        return 0;
    case QVScrollCommand::MoveToEndOfDocument:
        if (fits) return std::nullopt;
        return last;
    case QVScrollCommand::ScrollLineDown:
        if (fits || first >= last) return std::nullopt;
        return first + 1;
    case QVScrollCommand::ScrollLineUp:
        if (first == 0) return std::nullopt;
        return first - 1;
    case QVScrollCommand::ScrollPageDown:
        if (fits) return std::nullopt;
        // Summed in 64 bits so that a large first line cannot wrap; from 70, a page of 20 passes
        // 80 and stops there.
        return uint64_t(first) + visible >= last ? last : first + visible;
    case QVScrollCommand::ScrollPageUp:
        if (fits) return std::nullopt;
        return first <= visible ? 0 : first - visible;
    }
    return std::nullopt;
}

std::optional<uint32_t> qvScrollWheelLine(double delta, uint32_t total, uint32_t visible,
                                          uint32_t first) {
    if (total <= visible) return std::nullopt;
    const uint32_t last = total - visible;
    const double to = double(first) - delta;
    // Tested apart because a negative double cannot be converted to an unsigned line.
    if (delta > 0 && delta > first) return 0;
    if (delta >= 0) return uint32_t(to);
    return to >= last ? last : uint32_t(to);
}

std::optional<uint32_t> qvScrollKnobLine(double value, uint32_t total, uint32_t visible) {
    if (total <= visible) return std::nullopt;
    return uint32_t(double(total - visible) * std::clamp(value, 0.0, 1.0));
}

QVScrollerState qvScrollerState(uint32_t total, uint32_t visible, uint32_t first) {
    if (total <= visible) return {};
    // Reached with total above visible, so neither divisor is zero.
    return {double(first) / double(total - visible), double(visible) / double(total)};
}

uint32_t qvBlockSizeFromDefault(int64_t stored) {
    if (stored <= 0) return 5;
    return uint32_t(std::min<int64_t>(stored, UINT32_MAX));
}
