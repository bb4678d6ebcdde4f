#include "libfsutils/tree_bitmap.h"

#include "libfsutils/fsutils_assert.h"
#include "libfsutils/rbtree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace {

// One past the last block a set can hold.
constexpr uint64_t kLimit = 0xFFFFFFFFu;
// Runs this long or longer are run nodes; shorter ones are bits.
constexpr uint64_t kMinRunNode = BITMAP_CHUNK_LEN + 1;
constexpr uint32_t kIsBitmap = 1;
// Room the tree's zone starts with.
constexpr size_t kZoneSize = 64 * 1024;

// Searches prune on summaries of a subtree: the longest run it owns, which
// length classes its runs fall in, and, as the classes of runs longer than
// 32 blocks are coarse, the shortest of its runs at or above each of a few
// thresholds. A bitmap node owns the runs that start in it, a run reaching
// its last block counted whole (it may go on in the next window's node), so
// its summaries depend on that neighbour too.
constexpr int kThresholds = 4;
constexpr uint32_t kThreshold[kThresholds] = {33, 257, 2049, 16385};

struct tb_node {
    uint32_t offset;      // first block
    uint32_t longest_run; // longest run owned in the subtree
    uint32_t flags;
    uint32_t count;        // run nodes: length; bitmap nodes: longest run owned
    uint64_t mask;         // bitmap nodes: block offset + i is bit 63 - i
    uint64_t own_classes;  // bitmap nodes: length classes of the runs owned
    uint64_t classes;      // length classes of the runs owned in the subtree
    uint32_t own_min_long; // bitmap nodes: shortest run owned longer than 32
    // Shortest run in the subtree at or above each threshold; kNoLong when none.
    uint32_t min_at_least[kThresholds];
};

constexpr uint32_t kNoLong = 0xFFFFFFFFu;
constexpr uint64_t kExactClasses = 32; // lengths up to this have a class each

inline bool is_bitmap(const tb_node *n) {
    return n->flags & kIsBitmap;
}
inline uint32_t own_extent(const tb_node *n) {
    return n->count;
}

// Length classes, one bit each: lengths 1 to 32 exactly, then four classes
// per doubling up to 8191, and one for everything longer. Best-fit searches
// skip subtrees holding no run in the classes that could still improve on
// what they found.
inline unsigned length_class(uint64_t len) {
    if (len <= 32) return unsigned(len ? len - 1 : 0);
    unsigned k = 63u - unsigned(__builtin_clzll(len)); // 5 and up
    unsigned c = 32 + (k - 5) * 4 + unsigned((len >> (k - 2)) & 3);
    return c > 63 ? 63 : c;
}
inline uint64_t class_bit(uint64_t len) {
    return uint64_t(1) << length_class(len);
}
// Classes of every length in [a, b], a <= b.
inline uint64_t class_span(uint64_t a, uint64_t b) {
    unsigned lo = length_class(a), hi = length_class(b);
    uint64_t upto = hi == 63 ? ~uint64_t(0) : (uint64_t(1) << (hi + 1)) - 1;
    return upto & ~((uint64_t(1) << lo) - 1);
}
inline uint64_t own_classes(const tb_node *n) {
    return is_bitmap(n) ? n->own_classes : class_bit(n->count);
}
inline uint32_t own_min_long(const tb_node *n) {
    return is_bitmap(n) ? n->own_min_long : n->count;
}
// The shortest run the node owns at or above threshold t. A bitmap node's
// runs are at most 64 blocks long.
inline uint32_t own_min_at_least(const tb_node *n, int t) {
    uint32_t m = own_min_long(n);
    return m >= kThreshold[t] && m != kNoLong ? m : kNoLong;
}
// Lowest length of a class.
inline uint64_t class_low(unsigned c) {
    if (c < kExactClasses) return c + 1;
    unsigned k = 5 + (c - 32) / 4;
    return (uint64_t(1) << k) + uint64_t((c - 32) % 4) * (uint64_t(1) << (k - 2));
}

// Bits of indexes [i, j) of a mask, 0 <= i <= j <= 64.
inline uint64_t index_mask(unsigned i, unsigned j) {
    if (i >= j) return 0;
    uint64_t ones = (j - i == 64) ? ~0ull : ((1ull << (j - i)) - 1);
    return ones << (64 - j);
}
// First index >= from whose bit is set in m, or 64.
inline unsigned first_one(uint64_t m, unsigned from) {
    if (from >= 64) return 64;
    uint64_t x = m << from;
    return x ? from + __builtin_clzll(x) : 64;
}
// Last index < to whose bit is set in m, or -1.
inline int last_one(uint64_t m, unsigned to) {
    if (to == 0) return -1;
    uint64_t x = m & index_mask(0, to);
    return x ? 63 - __builtin_ctzll(x) : -1;
}

inline uint64_t first_block(const tb_node *n) {
    return is_bitmap(n) ? n->offset + first_one(n->mask, 0) : n->offset;
}
inline uint64_t last_block(const tb_node *n) {
    return is_bitmap(n) ? n->offset + last_one(n->mask, 64) : uint64_t(n->offset) + n->count - 1;
}

int compare_offsets(const void *a, const void *b, void *) {
    // A key is a u32 block number, as is the first field of a node.
    uint32_t ka = *static_cast<const uint32_t *>(a);
    uint32_t kb = static_cast<const tb_node *>(b)->offset;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

} // namespace

struct tree_bitmap {
    rbtree *tree;
    std::shared_mutex lock;
    // While a set is filled from a whole bitmap, bitmap nodes get their
    // summaries in one pass at the end instead of at each insert.
    bool filling = false;
};

struct tb_iterator {
    tree_bitmap *set;
    int direction;
    tb_node *node;
    unsigned pos; // forwards: next index to look at; backwards: bound below which to look
};

namespace {

// ---------------------------------------------------------------------------
// Tree access.

inline tb_node *t_next(const tree_bitmap *s, const tb_node *n) {
    return static_cast<tb_node *>(rbtree_next(s->tree, n));
}
inline tb_node *t_prev(const tree_bitmap *s, const tb_node *n) {
    return static_cast<tb_node *>(rbtree_prev(s->tree, n));
}
inline tb_node *t_left(const tree_bitmap *s, const tb_node *n) {
    return static_cast<tb_node *>(rbtree_left(s->tree, n));
}
inline tb_node *t_right(const tree_bitmap *s, const tb_node *n) {
    return static_cast<tb_node *>(rbtree_right(s->tree, n));
}
inline tb_node *t_root(const tree_bitmap *s) {
    return static_cast<tb_node *>(rbtree_root(s->tree));
}
inline tb_node *t_first(const tree_bitmap *s) {
    return static_cast<tb_node *>(rbtree_first(s->tree));
}
inline tb_node *t_last(const tree_bitmap *s) {
    return static_cast<tb_node *>(rbtree_last(s->tree));
}
inline tb_node *t_find(const tree_bitmap *s, int mode, uint32_t key) {
    return static_cast<tb_node *>(rbtree_find(s->tree, mode, &key));
}

// Starts loading a node: its tree links just before it, and its fields.
inline void prefetch(const tb_node *n) {
    if (!n) return;
    const char *p = reinterpret_cast<const char *>(n);
    __builtin_prefetch(p - 32);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(tb_node) - 1);
}

// Sets a node's subtree summaries from its own runs and its children's;
// answers whether they changed.
bool recompute(const tree_bitmap *s, tb_node *n) {
    uint32_t m = own_extent(n), ml[kThresholds];
    uint64_t c = own_classes(n);
    for (int t = 0; t < kThresholds; t++) ml[t] = own_min_at_least(n, t);
    for (const tb_node *k : {t_left(s, n), t_right(s, n)}) {
        if (!k) continue;
        m = std::max(m, k->longest_run);
        c |= k->classes;
        for (int t = 0; t < kThresholds; t++) ml[t] = std::min(ml[t], k->min_at_least[t]);
    }
    bool changed =
        m != n->longest_run || c != n->classes || std::memcmp(ml, n->min_at_least, sizeof ml) != 0;
    n->longest_run = m;
    n->classes = c;
    std::memcpy(n->min_at_least, ml, sizeof ml);
    return changed;
}

// Recomputes a node's summaries and carries them upwards until a parent's
// stay as they were.
void update_longest(void *payload, void *context) {
    auto *s = static_cast<const tree_bitmap *>(context);
    auto *n = static_cast<tb_node *>(payload);
    recompute(s, n);
    while (auto *p = static_cast<tb_node *>(rbtree_parent(s->tree, n))) {
        if (!recompute(s, p)) return;
        n = p;
    }
}

rbtree *new_tree(tree_bitmap *s) {
    rbtree_desc desc = {kZoneSize, s, compare_offsets, update_longest, nullptr};
    return rbtree_create(&desc);
}

tb_node *new_node(tree_bitmap *s) {
    return static_cast<tb_node *>(rbtree_alloc_node(s->tree, sizeof(tb_node)));
}

int insert_run_node(tree_bitmap *s, uint64_t start, uint64_t end) {
    tb_node *n = new_node(s);
    if (!n) return -1;
    n->offset = static_cast<uint32_t>(start);
    n->count = static_cast<uint32_t>(end - start);
    n->longest_run = n->count;
    n->classes = class_bit(n->count);
    for (int t = 0; t < kThresholds; t++) n->min_at_least[t] = own_min_at_least(n, t);
    rbtree_insert_node(s->tree, n);
    return 0;
}

// Set blocks from the first block of the window after `window` on, through
// following bitmap nodes that continue them: how far a run reaching the
// window's last block goes on. `next` is that window's node, or null.
uint64_t continued_run(const tree_bitmap *s, const tb_node *next, uint64_t window) {
    uint64_t len = 0;
    for (uint64_t w = window + BITMAP_CHUNK_LEN; next && is_bitmap(next) && next->offset == w;
         w += BITMAP_CHUNK_LEN) {
        unsigned lead = first_one(~next->mask, 0);
        len += lead;
        if (lead < 64) break;
        next = t_next(s, next);
    }
    return len;
}

// The summaries of a bitmap node's own runs; `prev` and `next` are the nodes
// before and after it. A run coming in from the window before is that
// window's, counted whole there, and not counted here.
void bits_summary(const tree_bitmap *s, tb_node *n, const tb_node *prev, const tb_node *next) {
    uint32_t longest = 0, min_long = kNoLong;
    uint64_t classes = 0;
    unsigned i = first_one(n->mask, 0);
    if (i == 0 && prev && is_bitmap(prev) &&
        uint64_t(prev->offset) + BITMAP_CHUNK_LEN == n->offset && (prev->mask & 1))
        i = first_one(n->mask, first_one(~n->mask, 0));
    while (i < 64) {
        unsigned j = first_one(~n->mask, i);
        uint64_t len = j - i;
        if (j == 64 && (n->mask & 1)) len += continued_run(s, next, n->offset);
        longest = std::max<uint32_t>(longest, uint32_t(std::min<uint64_t>(len, kLimit)));
        classes |= class_bit(len);
        if (len > kExactClasses) min_long = std::min<uint32_t>(min_long, uint32_t(len));
        i = first_one(n->mask, j);
    }
    n->count = longest;
    n->own_classes = classes;
    n->own_min_long = min_long;
}

tb_node *window_node(const tree_bitmap *s, uint64_t window) {
    if (window >= kLimit) return nullptr;
    tb_node *n = t_find(s, RBTREE_FIND_EXACT, static_cast<uint32_t>(window));
    return n && is_bitmap(n) ? n : nullptr;
}

void refresh_node(tree_bitmap *s, tb_node *n) {
    bits_summary(s, n, t_prev(s, n), t_next(s, n));
    update_longest(n, s);
}

// After the bits of a window changed (or its node came or went): its own
// summaries, and those of the windows on either side, whose runs may go on
// into it.
void refresh_window(tree_bitmap *s, uint64_t window) {
    if (s->filling) return;
    if (tb_node *n = window_node(s, window)) refresh_node(s, n);
    if (window >= BITMAP_CHUNK_LEN)
        if (tb_node *p = window_node(s, window - BITMAP_CHUNK_LEN)) refresh_node(s, p);
    if (tb_node *q = window_node(s, window + BITMAP_CHUNK_LEN)) refresh_node(s, q);
}

int insert_bitmap_node(tree_bitmap *s, uint32_t window, uint64_t bits) {
    tb_node *n = new_node(s);
    if (!n) return -1;
    n->offset = window;
    n->flags = kIsBitmap;
    n->mask = bits;
    n->count = 0;
    n->own_classes = 0;
    n->own_min_long = kNoLong;
    for (uint32_t &m : n->min_at_least) m = kNoLong;
    rbtree_insert_node(s->tree, n);
    refresh_window(s, window);
    return 0;
}

// Ors bits into the bitmap node of a window, creating it when missing.
int or_bits(tree_bitmap *s, uint32_t window, uint64_t bits) {
    if (tb_node *n = t_find(s, RBTREE_FIND_EXACT, window)) {
        FSU_ASSERT(is_bitmap(n));
        n->mask |= bits;
        refresh_window(s, window);
        return 0;
    }
    return insert_bitmap_node(s, window, bits);
}

// Enters a run the set does not hold yet and that touches nothing it holds.
int enter_run(tree_bitmap *s, uint64_t start, uint64_t end) {
    if (end - start >= kMinRunNode) return insert_run_node(s, start, end);
    int rc = 0;
    for (uint64_t b = start; b < end;) {
        uint64_t window = b & ~uint64_t(BITMAP_CHUNK_LEN - 1);
        uint64_t stop = std::min(end, window + BITMAP_CHUNK_LEN);
        if (or_bits(s, static_cast<uint32_t>(window),
                    index_mask(unsigned(b - window), unsigned(stop - window))) != 0)
            rc = -1;
        b = stop;
    }
    return rc;
}

// The first node, in order, holding a block at or after b. The nodes' blocks
// are ordered as the nodes are, so that is a short walk back from the last
// node starting at or before b.
tb_node *first_node_reaching(const tree_bitmap *s, uint64_t b) {
    if (b >= kLimit) return nullptr;
    tb_node *p = t_find(s, RBTREE_FIND_AT_OR_BEFORE, static_cast<uint32_t>(b));
    if (!p) return t_first(s);
    while (tb_node *q = t_prev(s, p)) {
        if (last_block(q) < b) break;
        p = q;
    }
    return last_block(p) >= b ? p : t_next(s, p);
}

bool node_holds(const tb_node *n, uint64_t b) {
    if (!n || b < n->offset) return false;
    if (!is_bitmap(n)) return b < uint64_t(n->offset) + n->count;
    return b < uint64_t(n->offset) + BITMAP_CHUNK_LEN &&
           (n->mask & index_mask(b - n->offset, b - n->offset + 1));
}

// The bitmap node right after n when it continues a run reaching n's last block.
tb_node *continuation_up(const tree_bitmap *s, const tb_node *n) {
    tb_node *q = t_next(s, n);
    if (q && is_bitmap(q) && q->offset == uint64_t(n->offset) + BITMAP_CHUNK_LEN && (q->mask >> 63))
        return q;
    return nullptr;
}

tb_node *continuation_down(const tree_bitmap *s, const tb_node *n) {
    tb_node *p = t_prev(s, n);
    if (p && is_bitmap(p) && uint64_t(p->offset) + BITMAP_CHUNK_LEN == n->offset && (p->mask & 1))
        return p;
    return nullptr;
}

// End of the run of set blocks that holds index i of bitmap node n.
uint64_t bits_run_end(const tree_bitmap *s, const tb_node *n, unsigned i) {
    for (;;) {
        unsigned j = first_one(~n->mask, i);
        if (j < 64) return uint64_t(n->offset) + j;
        const tb_node *q = continuation_up(s, n);
        if (!q) return uint64_t(n->offset) + 64;
        n = q;
        i = 0;
    }
}

// Start of the run of set blocks that holds index i of bitmap node n.
uint64_t bits_run_start(const tree_bitmap *s, const tb_node *n, unsigned i) {
    for (;;) {
        int k = last_one(~n->mask, i);
        if (k >= 0) return uint64_t(n->offset) + k + 1;
        const tb_node *p = continuation_down(s, n);
        if (!p) return n->offset;
        n = p;
        i = 64;
    }
}

// Removes every set block of [start, end).
int clear_blocks(tree_bitmap *s, uint64_t start, uint64_t end) {
    int rc = 0;
    tb_node *n = first_node_reaching(s, start);
    while (n && n->offset < end) {
        tb_node *next = t_next(s, n);
        uint64_t o = n->offset;
        if (is_bitmap(n)) {
            unsigned i = start > o ? unsigned(start - o) : 0;
            unsigned j = unsigned(std::min<uint64_t>(end - o, 64));
            n->mask &= ~index_mask(i, j);
            if (!n->mask) rbtree_delete_node(s->tree, n);
            refresh_window(s, o);
            n = next;
            continue;
        }
        uint64_t oe = o + n->count;
        bool keep_head = o<start, keep_tail = oe> end;
        if (!keep_head && !keep_tail) {
            rbtree_delete_node(s->tree, n);
            n = next;
            continue;
        }
        if (keep_head) {
            if (start - o >= kMinRunNode) {
                n->count = static_cast<uint32_t>(start - o);
                update_longest(n, s);
            } else {
                rbtree_delete_node(s->tree, n);
                if (enter_run(s, o, start) != 0) rc = -1;
            }
            if (!keep_tail) {
                n = next;
                continue;
            }
            if (enter_run(s, end, oe) != 0) rc = -1;
        } else if (oe - end >= kMinRunNode) {
            // No node starts inside a long run, so moving its start keeps the order.
            n->offset = static_cast<uint32_t>(end);
            n->count = static_cast<uint32_t>(oe - end);
            update_longest(n, s);
        } else {
            rbtree_delete_node(s->tree, n);
            if (enter_run(s, end, oe) != 0) rc = -1;
        }
        break; // a run node reaching past the end is the last one touched
    }
    return rc;
}

bool block_is_set(const tree_bitmap *s, uint64_t b) {
    return node_holds(first_node_reaching(s, b), b);
}

// Length of the run of set blocks starting at b (b set).
uint64_t set_run_from(const tree_bitmap *s, uint64_t b) {
    tb_node *n = first_node_reaching(s, b);
    if (!node_holds(n, b)) return 0;
    if (!is_bitmap(n)) return uint64_t(n->offset) + n->count - b;
    return bits_run_end(s, n, unsigned(b - n->offset)) - b;
}

uint64_t set_run_start(const tree_bitmap *s, uint64_t b) {
    tb_node *n = first_node_reaching(s, b);
    if (!is_bitmap(n)) return n->offset;
    return bits_run_start(s, n, unsigned(b - n->offset));
}

int set_blocks(tree_bitmap *s, uint64_t start, uint64_t end) {
    // Widen to the runs it touches, take their blocks out and enter the whole.
    if (start > 0 && block_is_set(s, start - 1)) start = set_run_start(s, start - 1);
    if (end < kLimit && block_is_set(s, end)) end += set_run_from(s, end);
    // A run joining a run node (a freed run next to a long free one) grows
    // that node in place: taking it out of the tree and putting the whole
    // back cost two rebalances and their summary updates for each release.
    // The widened run holds the node whole, and no other node starts inside
    // it once the rest of its blocks are taken out.
    if (end - start >= kMinRunNode) {
        tb_node *n = first_node_reaching(s, start);
        while (n && n->offset < end && is_bitmap(n)) n = t_next(s, n);
        if (n && n->offset < end) {
            const uint64_t o = n->offset, oe = o + n->count;
            int rc = clear_blocks(s, start, o);
            if (oe < end && clear_blocks(s, oe, end) != 0) rc = -1;
            n->offset = static_cast<uint32_t>(start);
            n->count = static_cast<uint32_t>(end - start);
            update_longest(n, s);
            return rc;
        }
    }
    int rc = clear_blocks(s, start, end);
    if (enter_run(s, start, end) != 0) rc = -1;
    return rc;
}

// Clips a run to the block space: [*start, *end).
bool range_bounds(tb_range r, uint64_t *start, uint64_t *end) {
    *start = tb_range_start(r);
    *end = std::min<uint64_t>(*start + tb_range_length(r), kLimit);
    return *start < *end;
}

// ---------------------------------------------------------------------------
// Run cursors.

struct cursor {
    tb_node *node;
    unsigned pos;
};

bool cursor_next(const tree_bitmap *s, cursor &c, uint64_t &start, uint64_t &end) {
    while (tb_node *n = c.node) {
        if (!is_bitmap(n)) {
            start = n->offset;
            end = start + n->count;
            c = {t_next(s, n), 0};
            return true;
        }
        unsigned i = first_one(n->mask, c.pos);
        if (i == 64) {
            c = {t_next(s, n), 0};
            continue;
        }
        start = uint64_t(n->offset) + i;
        for (;;) {
            unsigned j = first_one(~n->mask, i);
            if (j < 64) {
                end = uint64_t(n->offset) + j;
                c = {n, j};
                return true;
            }
            tb_node *q = continuation_up(s, n);
            if (!q) {
                end = uint64_t(n->offset) + 64;
                c = {t_next(s, n), 0};
                return true;
            }
            n = q;
            i = 0;
        }
    }
    return false;
}

bool cursor_prev(const tree_bitmap *s, cursor &c, uint64_t &start, uint64_t &end) {
    while (tb_node *n = c.node) {
        if (!is_bitmap(n)) {
            start = n->offset;
            end = start + n->count;
            c = {t_prev(s, n), 64};
            return true;
        }
        int i = last_one(n->mask, c.pos);
        if (i < 0) {
            c = {t_prev(s, n), 64};
            continue;
        }
        end = uint64_t(n->offset) + i + 1;
        for (;;) {
            int k = last_one(~n->mask, unsigned(i));
            if (k >= 0) {
                start = uint64_t(n->offset) + k + 1;
                c = {n, unsigned(k + 1)};
                return true;
            }
            tb_node *p = continuation_down(s, n);
            if (!p) {
                start = n->offset;
                c = {t_prev(s, n), 64};
                return true;
            }
            n = p;
            i = 64;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Exclusions.

struct exclusion_list {
    uint32_t count;
    const tb_range *runs;
    std::vector<std::pair<uint64_t, uint64_t>> scratch;
};

// Calls fn(start, end) for the slices of [a, b) that share no block with an
// exclusion, from the top down, until fn answers true.
template <typename F> bool for_slices_top_down(exclusion_list &ex, uint64_t a, uint64_t b, F fn) {
    if (ex.count == 0) return fn(a, b);
    auto &cut = ex.scratch;
    cut.clear();
    for (uint32_t k = 0; k < ex.count; k++) {
        uint64_t xs, xe;
        if (!range_bounds(ex.runs[k], &xs, &xe)) continue;
        xs = std::max(xs, a);
        xe = std::min(xe, b);
        if (xs < xe) cut.push_back({xs, xe});
    }
    std::sort(cut.begin(), cut.end());
    // Merge overlapping exclusions so the gaps between them are the slices.
    size_t merged = 0;
    for (size_t k = 0; k < cut.size(); k++) {
        if (merged && cut[k].first <= cut[merged - 1].second)
            cut[merged - 1].second = std::max(cut[merged - 1].second, cut[k].second);
        else
            cut[merged++] = cut[k];
    }
    uint64_t hi = b;
    for (size_t k = merged; k-- > 0;) {
        if (cut[k].second < hi && fn(cut[k].second, hi)) return true;
        hi = cut[k].first;
    }
    return a < hi && fn(a, hi);
}

// Bitmap node runs, each whole, that a search starting at `low` owns in n:
// those starting in n, plus one continuing from below when n starts at or
// before `low` (the node below is then outside the search).
template <typename F>
void owned_runs(const tree_bitmap *s, const tb_node *n, uint64_t low, bool descending, F fn) {
    uint64_t starts[32], ends[32];
    int count = 0;
    unsigned i = first_one(n->mask, 0);
    if (i == 0 && n->offset > low && continuation_down(s, n))
        i = first_one(n->mask, first_one(~n->mask, 0));
    while (i < 64) {
        unsigned j = first_one(~n->mask, i);
        starts[count] = uint64_t(n->offset) + i;
        ends[count] = j < 64 ? uint64_t(n->offset) + j : bits_run_end(s, n, i);
        count++;
        i = first_one(n->mask, j);
    }
    for (int k = 0; k < count; k++) {
        int at = descending ? count - 1 - k : k;
        if (fn(starts[at], ends[at])) return;
    }
}

struct largest_search {
    const tree_bitmap *s;
    uint64_t lo, hi;
    exclusion_list &ex;
    uint64_t best_start = 0, best_len = 0;

    void consider(uint64_t a, uint64_t b) {
        a = std::max(a, lo);
        b = std::min(b, hi);
        if (a >= b || b - a <= best_len) return;
        for_slices_top_down(ex, a, b, [&](uint64_t ps, uint64_t pe) {
            if (pe - ps > best_len) {
                best_start = ps;
                best_len = pe - ps;
            }
            return false;
        });
    }

    // Reverse in-order, skipping subtrees that cannot beat the best.
    void visit(const tb_node *n) {
        if (!n || n->longest_run <= best_len) return;
        if (n->offset < hi) visit(t_right(s, n));
        if (own_extent(n) > best_len && n->offset < hi && last_block(n) >= lo) {
            if (!is_bitmap(n)) {
                consider(n->offset, uint64_t(n->offset) + n->count);
            } else if (best_len < BITMAP_CHUNK_LEN) {
                owned_runs(s, n, lo, true, [&](uint64_t a, uint64_t b) {
                    consider(a, b);
                    return false;
                });
            }
        }
        if (first_block(n) > lo) visit(t_left(s, n));
    }
};

tb_range make_range(uint64_t start, uint64_t len) {
    return len ? tb_range_make(static_cast<uint32_t>(start), static_cast<uint32_t>(len)) : 0;
}

tb_range find_largest(const tree_bitmap *s, uint64_t lo, uint64_t hi, exclusion_list &ex) {
    largest_search search{s, lo, hi, ex};
    search.visit(t_root(s));
    // The run across lo, last as the lowest: the summaries count it in the
    // window where it starts, below the range, which the walk may skip.
    if (lo > 0 && lo < hi && block_is_set(s, lo) && block_is_set(s, lo - 1))
        search.consider(lo, lo + set_run_from(s, lo));
    return make_range(search.best_start, search.best_len);
}

struct wanted_search {
    const tree_bitmap *s;
    uint64_t wanted;
    exclusion_list &ex;
    tb_range found = 0;

    // Reverse in-order through subtrees holding a run node long enough.
    bool visit(const tb_node *n) {
        if (!n || n->longest_run < wanted) return false;
        if (visit(t_right(s, n))) return true;
        if (!is_bitmap(n) && n->count >= wanted &&
            for_slices_top_down(ex, n->offset, uint64_t(n->offset) + n->count,
                                [&](uint64_t a, uint64_t b) {
                                    if (b - a < wanted) return false;
                                    found = make_range(a, b - a);
                                    return true;
                                }))
            return true;
        return visit(t_left(s, n));
    }
};

struct best_fit_search {
    const tree_bitmap *s;
    uint64_t wanted, lo, hi;
    bool allow_shorter;
    bool exact = false;
    uint64_t longer_start = 0, longer_len = 0;   // shortest run longer than wanted
    uint64_t shorter_start = 0, shorter_len = 0; // longest run shorter than wanted
    // No candidate left can be shorter than this: once the best is this
    // short, later runs could only tie, and the first found wins ties.
    uint64_t floor = 0;

    bool consider(uint64_t a, uint64_t b) {
        uint64_t len = b - a;
        if (len == wanted) {
            exact = true;
            longer_start = a;
            longer_len = len;
            return true;
        }
        if (len > wanted) {
            if (!longer_len || len < longer_len) {
                longer_start = a;
                longer_len = len;
            }
            return longer_len <= floor;
        }
        if (allow_shorter && len > shorter_len) {
            shorter_start = a;
            shorter_len = len;
        }
        return false;
    }

    // Lengths that could still change the answer: [*from, *to].
    bool useful(uint64_t *from, uint64_t *to) const {
        *from = allow_shorter && !longer_len ? shorter_len + 1 : wanted;
        *to = longer_len ? longer_len - 1 : kLimit;
        return *from <= *to;
    }
    // The shortest run at or above `from` a subtree's summaries allow.
    static uint64_t shortest_allowed(uint64_t from, uint64_t classes,
                                     const uint32_t *min_at_least) {
        uint64_t c = classes & class_span(from, kLimit);
        if (!c) return kLimit + 1;
        uint64_t len = std::max<uint64_t>(from, class_low(unsigned(__builtin_ctzll(c))));
        if (len <= kExactClasses) return len;
        for (int t = kThresholds; t-- > 0;)
            if (kThreshold[t] <= len) return std::max<uint64_t>(len, min_at_least[t]);
        return len;
    }
    // Whether a subtree (or node) with these summaries may own such a run.
    bool may_hold(uint32_t longest, uint64_t classes, const uint32_t *min_at_least) const {
        uint64_t from, to;
        if (!useful(&from, &to) || longest < from) return false;
        return shortest_allowed(from, classes, min_at_least) <= to;
    }

    // In order, skipping subtrees and nodes that own no run of a length that
    // could still change the answer. Runs reaching outside [lo, hi) are the
    // edge runs, which run() considers, clipped, before and after this walk:
    // every run seen here has its whole length, as the summaries count it.
    bool visit(const tb_node *n) {
        if (!n || !may_hold(n->longest_run, n->classes, n->min_at_least)) return false;
        // Both children are looked at next; on a large set they are rarely in
        // the processor's cache, so fetch them together.
        const tb_node *left = t_left(s, n), *right = t_right(s, n);
        prefetch(left);
        prefetch(right);
        if (first_block(n) > lo && visit(left)) return true;
        uint32_t own[kThresholds];
        for (int t = 0; t < kThresholds; t++) own[t] = own_min_at_least(n, t);
        if (n->offset < hi && last_block(n) >= lo && may_hold(own_extent(n), own_classes(n), own)) {
            auto take = [&](uint64_t a, uint64_t b) {
                return a >= lo && b <= hi && consider(a, b);
            };
            if (!is_bitmap(n)) {
                if (take(n->offset, uint64_t(n->offset) + n->count)) return true;
            } else {
                bool done = false;
                owned_runs(s, n, lo, false, [&](uint64_t a, uint64_t b) {
                    done = take(a, b);
                    return done;
                });
                if (done) return true;
            }
        }
        return last_block(n) + 1 < hi && visit(right);
    }

    // The set run holding block b, when it reaches outside [lo, hi).
    bool edge_run(uint64_t b, uint64_t *a, uint64_t *e) const {
        if (b < lo || b >= hi || !block_is_set(s, b)) return false;
        *a = set_run_start(s, b);
        *e = b + set_run_from(s, b);
        return *a < lo || *e > hi;
    }

    // Candidates in ascending order: the run across lo, the runs inside, the
    // run across hi.
    void run() {
        uint64_t a, e, ha = 0, he = 0;
        bool low_edge = edge_run(lo, &a, &e);
        // Not when it is the run across lo again.
        bool high_edge = hi > lo && edge_run(hi - 1, &ha, &he) && !(low_edge && ha <= lo);
        // After the run across lo, the root's summaries bound every whole
        // run; the run across hi is cut, so it bounds the answer too.
        if (const tb_node *root = t_root(s))
            floor = shortest_allowed(wanted, root->classes, root->min_at_least);
        if (high_edge && hi - ha >= wanted) floor = std::min(floor, hi - ha);
        if (low_edge && consider(lo, std::min(e, hi))) return;
        if (visit(t_root(s))) return;
        if (high_edge) consider(ha, hi);
    }
};

// ---------------------------------------------------------------------------
// On-disk bitmaps.

struct bit_reader {
    const uint8_t *bytes;
    uint64_t nbits;
    bool invert;

    // The 64 bits of window k (most significant first), bits past the end clear.
    uint64_t word(uint64_t k) const {
        uint64_t first_byte = k * 8, nbytes = (nbits + 7) / 8;
        uint64_t w = 0;
        if (first_byte + 8 <= nbytes) {
            std::memcpy(&w, bytes + first_byte, 8);
            w = __builtin_bswap64(w);
        } else {
            for (uint64_t b = first_byte; b < first_byte + 8; b++)
                w = (w << 8) | (b < nbytes ? bytes[b] : 0);
        }
        if (invert) w = ~w;
        uint64_t valid = nbits - k * 64;
        if (valid < 64) w &= index_mask(0, unsigned(valid));
        return w;
    }

    // First bit >= from equal to `value` (after inversion), or nbits.
    uint64_t find(uint64_t from, bool value) const {
        while (from < nbits) {
            uint64_t k = from / 64;
            uint64_t w = word(k);
            if (!value) w = ~w & index_mask(0, unsigned(std::min<uint64_t>(64, nbits - k * 64)));
            unsigned i = first_one(w, unsigned(from % 64));
            if (i < 64) return std::min(k * 64 + i, nbits);
            from = (k + 1) * 64;
        }
        return nbits;
    }
};

// Builds the nodes of an empty set from a whole bitmap, a window at a time:
// runs of 65 blocks or more become run nodes, the rest bits of their windows.
int fill_from_bitmap(tree_bitmap *s, const bit_reader &r) {
    int rc = 0;
    uint64_t windows = (r.nbits + 63) / 64;
    bool open = false; // a run reaches the end of the previous window
    uint64_t open_start = 0;
    uint64_t prev_mask = 0; // bits of the previous window not part of the open run
    uint64_t prev_window = 0;
    auto flush_prev = [&]() {
        // Each window is flushed once, so its node is new.
        if (prev_mask && insert_bitmap_node(s, static_cast<uint32_t>(prev_window), prev_mask) != 0)
            rc = -1;
        prev_mask = 0;
    };
    for (uint64_t k = 0; k < windows; k++) {
        uint64_t base = k * 64;
        uint64_t w = r.word(k);
        uint64_t cur = 0;
        if (open) {
            unsigned lead = first_one(~w, 0);
            if (lead == 64) { // the run goes on through this window
                flush_prev();
                prev_window = base;
                continue;
            }
            uint64_t end = base + lead;
            if (end - open_start >= kMinRunNode) {
                if (insert_run_node(s, open_start, end) != 0) rc = -1;
            } else {
                // Short: it spans the previous window's tail and this one's head.
                prev_mask |= index_mask(unsigned(open_start - prev_window), 64);
                cur |= index_mask(0, lead);
            }
            w &= ~index_mask(0, lead);
            open = false;
        }
        flush_prev();
        if (w & 1) {
            // A run reaches the end of this window: decide when it ends.
            int k0 = last_one(~w, 64);
            open = true;
            open_start = base + unsigned(k0 + 1);
            w &= index_mask(0, unsigned(k0 + 1));
        }
        prev_window = base;
        prev_mask = cur | w;
    }
    if (open) {
        uint64_t end = r.nbits;
        if (end - open_start >= kMinRunNode) {
            if (insert_run_node(s, open_start, end) != 0) rc = -1;
        } else {
            // Within at most two windows: the previous one and the last.
            for (uint64_t b = open_start; b < end;) {
                uint64_t window = b & ~uint64_t(63);
                uint64_t stop = std::min(end, window + 64);
                uint64_t bits = index_mask(unsigned(b - window), unsigned(stop - window));
                if (window == prev_window)
                    prev_mask |= bits;
                else if (or_bits(s, static_cast<uint32_t>(window), bits) != 0)
                    rc = -1;
                b = stop;
            }
        }
    }
    flush_prev();
    return rc;
}

// Enters, in ascending order, runs that touch nothing the set holds and
// no other run given: each node goes in with its summaries already known
// (a short run is owned, whole, by the window it starts in), so no insert
// looks up its neighbours or refreshes a window.
class run_builder {
  public:
    explicit run_builder(tree_bitmap *s) : s_(s) {}

    void add(uint64_t start, uint64_t end) {
        if (end - start >= kMinRunNode) {
            if (insert_run_node(s_, start, end) != 0) rc_ = -1;
            return;
        }
        uint64_t len = end - start;
        for (uint64_t b = start; b < end;) {
            uint64_t window = b & ~uint64_t(BITMAP_CHUNK_LEN - 1);
            uint64_t stop = std::min(end, window + BITMAP_CHUNK_LEN);
            if (!mask_ || window != window_) {
                flush();
                window_ = window;
            }
            mask_ |= index_mask(unsigned(b - window), unsigned(stop - window));
            if (b == start) {
                longest_ = std::max(longest_, uint32_t(len));
                classes_ |= class_bit(len);
                if (len > kExactClasses) min_long_ = std::min(min_long_, uint32_t(len));
            }
            b = stop;
        }
    }

    int finish() {
        flush();
        return rc_;
    }

  private:
    void flush() {
        if (!mask_) return;
        tb_node *n = new_node(s_);
        if (n) {
            n->offset = static_cast<uint32_t>(window_);
            n->flags = kIsBitmap;
            n->mask = mask_;
            n->count = longest_;
            n->own_classes = classes_;
            n->own_min_long = min_long_;
            n->longest_run = longest_;
            n->classes = classes_;
            for (int t = 0; t < kThresholds; t++) n->min_at_least[t] = own_min_at_least(n, t);
            rbtree_insert_node(s_->tree, n);
        } else {
            rc_ = -1;
        }
        mask_ = 0;
        longest_ = 0;
        classes_ = 0;
        min_long_ = kNoLong;
    }

    tree_bitmap *s_;
    int rc_ = 0;
    uint64_t window_ = 0, mask_ = 0, classes_ = 0;
    uint32_t longest_ = 0, min_long_ = kNoLong;
};

void empty_tree(tree_bitmap *s) {
    if (rbtree *fresh = new_tree(s)) {
        rbtree_destroy(s->tree);
        s->tree = fresh;
        return;
    }
    while (void *n = rbtree_first(s->tree)) rbtree_delete_node(s->tree, n);
}

} // namespace

// ---------------------------------------------------------------------------

tree_bitmap *tb_create() {
    auto *s = new (std::nothrow) tree_bitmap;
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    s->tree = new_tree(s);
    if (!s->tree) {
        delete s;
        errno = ENOMEM;
        return nullptr;
    }
    return s;
}

void tb_reset(tree_bitmap *s) {
    std::unique_lock lock(s->lock);
    empty_tree(s);
}

void tb_destroy(tree_bitmap *s) {
    if (!s) return;
    rbtree_destroy(s->tree);
    delete s;
}

int tb_set_range(tree_bitmap *s, tb_range run) {
    uint64_t start, end;
    if (!range_bounds(run, &start, &end)) return 0;
    std::unique_lock lock(s->lock);
    if (set_blocks(s, start, end) == 0) return 0;
    errno = ENOMEM;
    return -1;
}

int tb_clear_range(tree_bitmap *s, tb_range run) {
    uint64_t start, end;
    if (!range_bounds(run, &start, &end)) return 0;
    std::unique_lock lock(s->lock);
    if (clear_blocks(s, start, end) == 0) return 0;
    errno = ENOMEM;
    return -1;
}

int tb_init_from_bitmap(tree_bitmap *s, const uint8_t *bitmap, uint32_t bit_count,
                        bool take_clear) {
    std::unique_lock lock(s->lock);
    empty_tree(s);
    if (!bitmap) bit_count = 0;
    bit_reader r{bitmap, std::min<uint64_t>(bit_count, kLimit), take_clear};
    // Nodes go in without carrying longest runs upwards; one post-order pass
    // sets them afterwards.
    rbtree_set_update_callback(s->tree, nullptr);
    s->filling = true;
    int rc = fill_from_bitmap(s, r);
    s->filling = false;
    rbtree_set_update_callback(s->tree, update_longest);
    for (tb_node *n = t_first(s); n; n = t_next(s, n))
        if (is_bitmap(n)) bits_summary(s, n, t_prev(s, n), t_next(s, n));
    rbtree_iter it;
    rbtree_iter_init(s->tree, RBTREE_POST_ORDER, &it, nullptr);
    while (auto *n = static_cast<tb_node *>(rbtree_iter_next(&it))) recompute(s, n);
    if (rc == 0) return 0;
    errno = ENOMEM;
    return -1;
}

int tb_set_bits_from_bitmap(tree_bitmap *s, const uint8_t *bitmap, uint32_t base,
                            uint32_t bit_count, bool take_clear) {
    if (!bitmap || base >= kLimit) return 0;
    uint64_t nbits = std::min<uint64_t>(bit_count, kLimit - base);
    bit_reader r{bitmap, nbits, take_clear};
    std::unique_lock lock(s->lock);
    int rc = clear_blocks(s, base, base + nbits);
    // The slice's whole windows hold nothing now. Runs lying inside them and
    // touching neither end go in directly; the few others may merge with
    // nodes around the slice and take the general path afterwards.
    const uint64_t inner_lo = (base + BITMAP_CHUNK_LEN - 1) & ~uint64_t(BITMAP_CHUNK_LEN - 1);
    const uint64_t inner_hi = (base + nbits) & ~uint64_t(BITMAP_CHUNK_LEN - 1);
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    run_builder inner(s);
    for (uint64_t pos = r.find(0, true); pos < nbits;) {
        uint64_t end = r.find(pos, false);
        if (base + pos > inner_lo && base + end < inner_hi)
            inner.add(base + pos, base + end);
        else
            edges.push_back({base + pos, base + end});
        pos = r.find(end, true);
    }
    if (inner.finish() != 0) rc = -1;
    for (const auto &[a, b] : edges)
        if (set_blocks(s, a, b) != 0) rc = -1;
    if (rc == 0) return 0;
    errno = ENOMEM;
    return -1;
}

bool tb_equals_bitmap(tree_bitmap *s, const uint8_t *bitmap, uint32_t bit_count, bool take_clear) {
    bit_reader r{bitmap, bitmap ? std::min<uint64_t>(bit_count, kLimit) : 0, take_clear};
    std::shared_lock lock(s->lock);
    cursor c = {t_first(s), 0};
    uint64_t start, end;
    uint64_t pos = r.find(0, true);
    while (cursor_next(s, c, start, end)) {
        if (pos != start) return false;
        uint64_t bend = r.find(pos, false);
        if (bend != end) return false;
        pos = r.find(bend, true);
    }
    return pos >= r.nbits;
}

tb_iterator *tb_iter(tree_bitmap *s, int direction) {
    if (direction != 0 && direction != -1)
        fsutils_assertion_failed("false", __func__, __LINE__, __FILE__);
    auto *it = new (std::nothrow) tb_iterator;
    if (!it) {
        errno = ENOMEM;
        return nullptr;
    }
    s->lock.lock_shared();
    it->set = s;
    it->direction = direction;
    it->node = direction == 0 ? t_first(s) : t_last(s);
    it->pos = direction == 0 ? 0 : 64;
    return it;
}

tb_range tb_iter_next(tb_iterator *it) {
    if (it->direction != 0) return 0;
    cursor c = {it->node, it->pos};
    uint64_t start, end;
    if (!cursor_next(it->set, c, start, end)) return 0;
    it->node = c.node;
    it->pos = c.pos;
    return make_range(start, end - start);
}

tb_range tb_iter_prev(tb_iterator *it) {
    if (it->direction != -1) return 0;
    cursor c = {it->node, it->pos};
    uint64_t start, end;
    if (!cursor_prev(it->set, c, start, end)) return 0;
    it->node = c.node;
    it->pos = c.pos;
    return make_range(start, end - start);
}

void tb_iter_free(tb_iterator *it) {
    if (!it) return;
    it->set->lock.unlock_shared();
    delete it;
}

uint32_t tb_set_run_length(tree_bitmap *s, uint32_t block) {
    std::shared_lock lock(s->lock);
    return static_cast<uint32_t>(set_run_from(s, block));
}

size_t tb_set_runs_from(tree_bitmap *s, uint32_t block, tb_range *runs, size_t max) {
    std::shared_lock lock(s->lock);
    tb_node *n = first_node_reaching(s, block);
    cursor c = {n, n && is_bitmap(n) && block > n->offset ? unsigned(block - n->offset) : 0u};
    uint64_t start, end;
    size_t count = 0;
    while (count < max && cursor_next(s, c, start, end)) {
        start = std::max<uint64_t>(start, block);
        runs[count++] = make_range(start, end - start);
    }
    return count;
}

uint32_t tb_clear_run_length(tree_bitmap *s, uint32_t block) {
    std::shared_lock lock(s->lock);
    tb_node *n = first_node_reaching(s, block);
    if (!n) return 0xFFFFFFFF;
    if (node_holds(n, block)) return 0;
    uint64_t next_set;
    if (!is_bitmap(n))
        next_set = n->offset; // it lies wholly after the block
    else
        next_set = n->offset + first_one(n->mask, block > n->offset ? block - n->offset : 0);
    return static_cast<uint32_t>(next_set - block);
}

uint32_t tb_count_set_bits(tree_bitmap *s, tb_range run) {
    uint64_t start, end;
    if (!range_bounds(run, &start, &end)) return 0;
    std::shared_lock lock(s->lock);
    uint64_t total = 0;
    for (tb_node *n = first_node_reaching(s, start); n && n->offset < end; n = t_next(s, n)) {
        uint64_t o = n->offset;
        if (is_bitmap(n)) {
            unsigned i = start > o ? unsigned(start - o) : 0;
            unsigned j = unsigned(std::min<uint64_t>(end - o, 64));
            total += __builtin_popcountll(n->mask & index_mask(i, j));
        } else {
            total += std::min<uint64_t>(end, o + n->count) - std::max(start, o);
        }
    }
    return static_cast<uint32_t>(total);
}

uint32_t tb_count_ranges(tree_bitmap *s) {
    std::shared_lock lock(s->lock);
    cursor c = {t_first(s), 0};
    uint64_t start, end;
    uint32_t count = 0;
    while (cursor_next(s, c, start, end)) count++;
    return count;
}

tb_range tb_find_largest_run(tree_bitmap *s, tb_range range, uint32_t exclusion_count,
                             const tb_range *exclusions) {
    uint64_t lo, hi;
    if (!range_bounds(range, &lo, &hi)) return 0;
    exclusion_list ex{exclusions ? exclusion_count : 0, exclusions, {}};
    std::shared_lock lock(s->lock);
    return find_largest(s, lo, hi, ex);
}

tb_range tb_find_run(tree_bitmap *s, uint32_t wanted, uint32_t exclusion_count,
                     const tb_range *exclusions) {
    exclusion_list ex{exclusions ? exclusion_count : 0, exclusions, {}};
    std::shared_lock lock(s->lock);
    if (wanted > BITMAP_CHUNK_LEN) {
        wanted_search search{s, wanted, ex};
        if (search.visit(t_root(s))) return search.found;
        return find_largest(s, 0, kLimit, ex);
    }
    // Short wants: every run from the top down.
    cursor c = {t_last(s), 64};
    uint64_t start, end, best_start = 0, best_len = 0;
    tb_range found = 0;
    while (!found && cursor_prev(s, c, start, end)) {
        for_slices_top_down(ex, start, end, [&](uint64_t a, uint64_t b) {
            if (b - a >= wanted) {
                found = make_range(a, b - a);
                return true;
            }
            if (b - a > best_len) {
                best_start = a;
                best_len = b - a;
            }
            return false;
        });
    }
    return found ? found : make_range(best_start, best_len);
}

tb_range tb_find_best_fit(tree_bitmap *s, uint32_t wanted, tb_range range, bool allow_shorter) {
    uint64_t lo, hi;
    if (!range_bounds(range, &lo, &hi)) return 0;
    std::shared_lock lock(s->lock);
    best_fit_search search{s, wanted, lo, hi, allow_shorter};
    search.run();
    if (search.exact) return make_range(search.longer_start, wanted);
    if (search.longer_len) return make_range(search.longer_start, search.longer_len);
    if (allow_shorter) return make_range(search.shorter_start, search.shorter_len);
    return 0;
}

// ---------------------------------------------------------------------------

namespace {

// Checks the summaries of a subtree against its nodes; answers its longest
// run and length classes.
struct summary {
    uint32_t longest;
    uint64_t classes;
    uint32_t min_at_least[kThresholds];
};

summary check_longest(const tree_bitmap *s, const tb_node *n, std::string &why) {
    if (!n) return {0, 0, {kNoLong, kNoLong, kNoLong, kNoLong}};
    if (is_bitmap(n)) {
        tb_node copy = *n;
        bits_summary(s, &copy, t_prev(s, n), t_next(s, n));
        if ((copy.count != n->count || copy.own_classes != n->own_classes ||
             copy.own_min_long != n->own_min_long) &&
            why.empty())
            why = "bitmap node summary wrong at node " + std::to_string(n->offset);
    }
    summary l = check_longest(s, t_left(s, n), why);
    summary r = check_longest(s, t_right(s, n), why);
    uint32_t m = std::max({own_extent(n), l.longest, r.longest});
    uint64_t c = own_classes(n) | l.classes | r.classes;
    summary out = {m, c, {}};
    bool mins_right = true;
    for (int t = 0; t < kThresholds; t++) {
        out.min_at_least[t] =
            std::min({own_min_at_least(n, t), l.min_at_least[t], r.min_at_least[t]});
        mins_right = mins_right && n->min_at_least[t] == out.min_at_least[t];
    }
    if (n->longest_run != m && why.empty())
        why = "longest run " + std::to_string(n->longest_run) + " at node " +
              std::to_string(n->offset) + " should be " + std::to_string(m);
    if ((n->classes != c || !mins_right) && why.empty())
        why = "length classes wrong at node " + std::to_string(n->offset);
    return out;
}

} // namespace

bool tb_check(tree_bitmap *s, std::string *why_out) {
    std::shared_lock lock(s->lock);
    std::string why;
    const char *tree_why = nullptr;
    if (!rbtree_check(s->tree, &tree_why)) why = tree_why;
    const tb_node *prev = nullptr;
    uint64_t bits_run = 0; // length of the bit run reaching the previous node's last block
    for (const tb_node *n = t_first(s); n && why.empty(); prev = n, n = t_next(s, n)) {
        std::string at = " at node " + std::to_string(n->offset);
        if (n->flags & ~kIsBitmap)
            why = "unknown flags" + at;
        else if (is_bitmap(n) && n->offset % BITMAP_CHUNK_LEN)
            why = "bitmap node not aligned" + at;
        else if (is_bitmap(n) && !n->mask)
            why = "empty bitmap node" + at;
        else if (!is_bitmap(n) && n->count < kMinRunNode)
            why = "run node shorter than 65 blocks" + at;
        else if (!is_bitmap(n) && uint64_t(n->offset) + n->count > kLimit)
            why = "run node past the block space" + at;
        if (!why.empty()) break;
        bool touching = prev && first_block(n) == last_block(prev) + 1;
        if (prev && first_block(n) <= last_block(prev))
            why = "nodes overlap or are out of order" + at;
        else if (touching && (!is_bitmap(n) || !is_bitmap(prev)))
            why = "run node touches other set blocks" + at;
        else if (touching && bits_run + first_one(~n->mask, 0) >= kMinRunNode)
            why = "run of bits longer than 64 blocks" + at;
        if (!is_bitmap(n))
            bits_run = 0;
        else if (first_one(~n->mask, 0) == 64)
            bits_run = (touching ? bits_run : 0) + 64;
        else
            bits_run = (n->mask & 1) ? 63 - last_one(~n->mask, 64) : 0;
    }
    if (why.empty()) check_longest(s, t_root(s), why);
    if (why_out) *why_out = why;
    return why.empty();
}
