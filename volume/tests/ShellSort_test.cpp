/*
 * Checks a shell sort over an array of pointers that reports each step to a progress function and
 * stops when that function returns 0. The tests compare the gap and step counts with worked
 * values, the order with std::sort, and the array after an early stop with its input.
 */
#include "volume/shell_sort_with_progress.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <vector>

namespace {

int compareInts(const void *a, const void *b, void *) {
    const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing instead of subtracting cannot overflow for ints far apart.
    return x < y ? -1 : x > y;
}

struct Progress {
    uint64_t calls = 0, lastDone = 0, total = 0;
    uint64_t stopAt = 0; // 0: never
};

int recordProgress(void *context, uint64_t done, uint64_t total, size_t) {
    auto *p = static_cast<Progress *>(context);
    p->calls++;
    p->lastDone = done;
    p->total = total;
    // Nonzero means go on. With stopAt 1, a first call with done 1 already gives 0.
    return p->stopAt == 0 || done < p->stopAt;
}

std::vector<void *> pointersTo(std::vector<int> &values) {
    std::vector<void *> pointers;
    // The reference matters: a copy would give the address of the loop variable. The vector must
    // not grow while the pointers are in use.
    for (int &v : values) pointers.push_back(&v);
    return pointers;
}

} // namespace

TEST(ShellSort, FirstGapAndStepTotal) {
    struct Case {
        size_t count, gap;
        // A pass with gap g takes count - g steps. For 100 the gaps are 13, 4 and 1, giving 87 +
        // 96 + 99 = 282.
        uint64_t steps;
    } cases[] = {
        {0, 1, 0}, {1, 1, 0}, {8, 1, 7}, {9, 4, 8 + 5}, {100, 13, 99 + 96 + 87},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(shell_sort_first_gap(c.count), c.gap);
        EXPECT_EQ(shell_sort_total_steps(c.count), c.steps);
        std::vector<int> values(c.count);
        std::iota(values.rbegin(), values.rend(), 0);
        std::vector<void *> pointers = pointersTo(values);
        Progress p;
        shell_sort_with_progress(pointers.data(), pointers.size(), &p, compareInts, recordProgress);
        EXPECT_EQ(p.calls, c.steps);
        if (c.steps) {
            EXPECT_EQ(p.total, c.steps);
        }
    }
}

TEST(ShellSort, SortsAsStdSortDoesAndStopsAtOnce) {
    std::mt19937 random(7);
    for (size_t count : {2u, 9u, 100u, 5000u}) {
        SCOPED_TRACE(count);
        std::vector<int> values(count);
        for (int &v : values) v = int(random() % 50); // many ties
        std::vector<void *> pointers = pointersTo(values);
        Progress p;
        shell_sort_with_progress(pointers.data(), pointers.size(), &p, compareInts, recordProgress);
        std::vector<int> sorted, expected = values;
        // Values are compared, not pointers, because equal ints may end up in either order.
        for (void *q : pointers) sorted.push_back(*static_cast<int *>(q));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);

        // A 0 from the progress function at its first call leaves the
        // array untouched, a permutation of its input.
        std::vector<void *> again = pointersTo(values);
        std::vector<void *> before = again;
        Progress stop;
        stop.stopAt = 1;
        shell_sort_with_progress(again.data(), again.size(), &stop, compareInts, recordProgress);
        EXPECT_EQ(stop.calls, 1u);
        EXPECT_EQ(again, before);

        // Stopped half way: still a permutation.
        Progress half;
        // For 9 elements this is 13 / 2 + 1 = 7, two steps into the second pass, as the first
        // takes 5.
        half.stopAt = shell_sort_total_steps(count) / 2 + 1;
        shell_sort_with_progress(again.data(), again.size(), &half, compareInts, recordProgress);
        // Sorting by address shows a lost or doubled pointer even where the ints are equal.
        std::vector<void *> a = again, b = before;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}
