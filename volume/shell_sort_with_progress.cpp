#include "volume/shell_sort_with_progress.h"

namespace {
constexpr size_t kAhead = 16;
}

size_t shell_sort_first_gap(size_t count) {
    size_t gap = 1;
    if (count > 8)
        while (gap <= count / 9) gap = 3 * gap + 1;
    return gap;
}

uint64_t shell_sort_total_steps(size_t count) {
    // Each pass of gap g takes count - g steps; a pass with a gap at or
    // beyond the count takes none (and 0 elements is no step, not -1).
    uint64_t total = 0;
    for (size_t gap = shell_sort_first_gap(count);; gap /= 3) {
        if (gap < count) total += count - gap;
        if (gap == 1) break;
    }
    return total;
}

void shell_sort_with_progress(void **array, size_t count, void *context,
                              shell_sort_compare_fn compare, shell_sort_progress_fn progress) {
    shell_sort_array(
        array, count, [&](const void *x, const void *y) { return compare(x, y, context) > 0; },
        [&](uint64_t done, uint64_t total, size_t i, size_t gap) {
            // The comparison reads what the pointers point at: fetch the
            // pair a later step compares first, before it is needed.
            if (i + kAhead < count) {
                __builtin_prefetch(array[i + kAhead]);
                __builtin_prefetch(array[i + kAhead - gap]);
            }
            return progress(context, done, total, i) != 0;
        });
}
