// A Shell sort of pointers that reports each step and can be stopped.
// Gaps 1, 4, 13, 40, ... (3 x previous + 1): the first is the first above
// count / 9 (1 for 8 elements or fewer), each pass uses a third of the
// previous gap, the last pass gap 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// Answers a number below 1 when `a` may stay before `b`.
typedef int (*shell_sort_compare_fn)(const void *a, const void *b, void *context);
// (context, steps done, steps in all, element index); 0 stops the sort at
// once, leaving the array a permutation of its input.
typedef int (*shell_sort_progress_fn)(void *context, uint64_t done, uint64_t total, size_t index);

void shell_sort_with_progress(void **array, size_t count, void *context,
                              shell_sort_compare_fn compare, shell_sort_progress_fn progress);

// The first gap and the number of steps of a whole sort of `count` elements.
size_t shell_sort_first_gap(size_t count);
uint64_t shell_sort_total_steps(size_t count);

// The same sort over any array: `after(x, y)` answers whether x must go
// after y; `step(done, total, index, gap)` comes before each step and false
// stops the sort at once. Elements that compare alike end where the
// pointer sort with the same answers leaves them.
template <class T, class After, class Step>
void shell_sort_array(T *array, size_t count, After &&after, Step &&step) {
    const uint64_t total = shell_sort_total_steps(count);
    uint64_t done = 0;
    for (size_t gap = shell_sort_first_gap(count);; gap /= 3) {
        for (size_t i = gap; i < count; i++) {
            if (!step(++done, total, i, gap)) return;
            T taken = std::move(array[i]);
            size_t j = i;
            while (j >= gap && after(array[j - gap], taken)) {
                array[j] = std::move(array[j - gap]);
                j -= gap;
            }
            array[j] = std::move(taken);
        }
        if (gap == 1) break;
    }
}
