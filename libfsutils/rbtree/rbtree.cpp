/*
 * Keeps payloads in an ordered binary tree balanced by red and black colours, with optional
 * private memory, ordered lookup, six iteration orders and a self-check. Callers hold payload
 * pointers; the code steps back from these to the node header lying just before them. A node is
 * allocated detached, linked by insert, unlinked by remove, which makes it detached again, and
 * then released at once or parked for a later flush. Missing children point at one read-only
 * sentinel shared by the trees, so a tree must be created before other calls compare against it.
 * The real root hangs to the right of a dummy node inside the handle, which spares linking code a
 * special case for the root.
 */
#include "libfsutils/rbtree.h"

#include "libfsutils/fsutils_assert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Asserts with the message text of the original checks, which clang-format
// would otherwise respell.
#define RB_ASSERT(expr, text)                                                                      \
    ((expr) ? (void)0 : fsutils_assertion_failed(text, __func__, __LINE__, __FILE__))

namespace {

const char *const kDetachedText =
    "pnode->left == sentinel && pnode->right == sentinel && node_parent (pnode) == sentinel";

// ---------------------------------------------------------------------------
// The shared sentinel: its own page, made read-only once filled in.

rbtree_node *g_sentinel;
std::once_flag g_sentinel_once;
alignas(4096) unsigned char g_fallback_page[4096];

// Runs once, under call_once in rbtree_create. The sentinel is black and points to itself on all
// three links, so colour tests and child reads work on it without a null check.
void make_sentinel() {
    long page = sysconf(_SC_PAGESIZE);
    size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        // Still a page of its own; protect it if the page size allows.
        mem = g_fallback_page;
        size = sizeof g_fallback_page;
    }
    auto *s = static_cast<rbtree_node *>(mem);
    s->left = s;
    s->right = s;
    s->parent_and_colour = reinterpret_cast<uintptr_t>(s) | 1;
    // From here on, a stray write to the sentinel faults instead of corrupting the trees that
    // share it. That is why code that sets a child's parent or colour must first rule out the
    // sentinel.
    mprotect(mem, size, PROT_READ);
    g_sentinel = s;
}

inline rbtree_node *sentinel() {
    return g_sentinel;
}

// ---------------------------------------------------------------------------
// Node helpers.

inline rbtree_node *node_parent(const rbtree_node *n) {
    // Bit 0 of the parent word holds the colour, 1 for black, so it must be masked off before the
    // rest is used as a pointer. This needs nodes at even addresses.
    return reinterpret_cast<rbtree_node *>(n->parent_and_colour & ~uintptr_t(1));
}
inline bool is_black(const rbtree_node *n) {
    return n->parent_and_colour & 1;
}
inline bool is_red(const rbtree_node *n) {
    return !is_black(n);
}
inline void set_parent(rbtree_node *n, rbtree_node *p) {
    n->parent_and_colour = reinterpret_cast<uintptr_t>(p) | (n->parent_and_colour & 1);
}
inline void set_black(rbtree_node *n) {
    n->parent_and_colour |= 1;
}
inline void set_red(rbtree_node *n) {
    n->parent_and_colour &= ~uintptr_t(1);
}
inline void copy_colour(rbtree_node *to, const rbtree_node *from) {
    to->parent_and_colour = (to->parent_and_colour & ~uintptr_t(1)) | (from->parent_and_colour & 1);
}
inline void *payload_of(rbtree_node *n) {
    return n + 1;
}
inline rbtree_node *node_of(const void *payload) {
    return const_cast<rbtree_node *>(static_cast<const rbtree_node *>(payload)) - 1;
}
inline void *payload_or_null(rbtree_node *n) {
    return n == sentinel() ? nullptr : payload_of(n);
}
// The dummy root (and a detached node) has the sentinel as parent.
inline bool is_top(const rbtree_node *n) {
    return node_parent(n) == sentinel();
}
inline rbtree_node *child(rbtree_node *n, bool right) {
    return right ? n->right : n->left;
}
// A descent by key is a chain of cache misses, and with unordered keys the
// side taken is mispredicted half the time; fetching both children while the
// comparator runs starts the needed one's miss early either way.
inline void prefetch_children(const rbtree_node *n) {
    __builtin_prefetch(n->left);
    __builtin_prefetch(n->right);
}

// ---------------------------------------------------------------------------
// Private allocation zone: 64 KiB slabs, each holding nodes of one size, so a
// freed node finds its size class from its address. Slabs come in chunks that
// double in size up to 4 MiB.

constexpr size_t kSlabSize = 64 * 1024;
constexpr size_t kMaxChunkSlabs = 64;
constexpr int kMaxClasses = 8;

// Header at the start of a slab. next matters while the slab is spare; node_size is filled in when
// a size class takes the slab, and zone_free reads it back.
struct zone_slab {
    zone_slab *next; // spare slabs
    size_t node_size;
};
// Nodes start a cache line into the slab, so small nodes do not straddle lines.
constexpr size_t kSlabHeader = 64;
static_assert(sizeof(zone_slab) <= kSlabHeader);

// One node size with its bump range, the unused part of its current slab, and its list of freed
// nodes. A freed node's first word serves as the list link.
struct zone_class {
    size_t size;
    char *bump;
    char *end;
    void *free_list;
};

} // namespace

// Slabs move from spare to a size class and stay there; memory goes back to the system when the
// whole zone is destroyed. The tree handle is itself allocated here, so its rounded size takes up
// one of the eight classes.
struct rbtree_zone {
    std::vector<void *> chunks;
    zone_slab *spare = nullptr;
    size_t next_chunk_slabs = 1;
    int class_count = 0;
    zone_class classes[kMaxClasses] = {};
};

namespace {

bool zone_add_chunk(rbtree_zone *z, size_t slabs) {
    // Aligning the chunk to the slab size makes each slab in it start on a 64 KiB boundary, which
    // the address mask in zone_free depends on.
    void *chunk = std::aligned_alloc(kSlabSize, slabs * kSlabSize);
    if (!chunk) return false;
    try {
        z->chunks.push_back(chunk);
    } catch (const std::bad_alloc &) {
        std::free(chunk);
        return false;
    }
    // Pushing from the last slab to the first leaves the lowest address on top of the spare list,
    // so slabs are handed out in ascending order.
    for (size_t i = slabs; i-- > 0;) {
        auto *s = reinterpret_cast<zone_slab *>(static_cast<char *>(chunk) + i * kSlabSize);
        s->next = z->spare;
        z->spare = s;
    }
    return true;
}

zone_slab *zone_new_slab(rbtree_zone *z) {
    if (!z->spare) {
        size_t slabs = z->next_chunk_slabs;
        // If the larger chunk can't be had, a single slab is tried before giving up; with slabs
        // already 1, that retry would be the same request.
        if (!zone_add_chunk(z, slabs) && (slabs == 1 || !zone_add_chunk(z, 1))) return nullptr;
        z->next_chunk_slabs = std::min(slabs * 2, kMaxChunkSlabs);
    }
    zone_slab *s = z->spare;
    z->spare = s->next;
    return s;
}

rbtree_zone *zone_create(size_t initial_size) {
    auto *z = new (std::nothrow) rbtree_zone;
    if (!z) return nullptr;
    // Rounds up to whole slabs: 100000 bytes give 2 slabs, and the next chunk will then have 4.
    // The first chunk is capped at 64 slabs, and the zone grows past it on demand.
    size_t slabs = std::min((initial_size + kSlabSize - 1) / kSlabSize, kMaxChunkSlabs);
    if (!zone_add_chunk(z, slabs)) {
        delete z;
        return nullptr;
    }
    z->next_chunk_slabs = std::min(slabs * 2, kMaxChunkSlabs);
    return z;
}

void zone_destroy(rbtree_zone *z) {
    for (void *chunk : z->chunks) std::free(chunk);
    delete z;
}

zone_class *zone_find_class(rbtree_zone *z, size_t size) {
    for (int i = 0; i < z->class_count; i++)
        if (z->classes[i].size == size) return &z->classes[i];
    return nullptr;
}

// Serves a request from the class's freed nodes first, then from its bump range, then from a new
// slab. Answers null when the size exceeds 65472 bytes, when a ninth distinct size is asked for,
// or when memory runs out. The memory is not cleared.
void *zone_alloc(rbtree_zone *z, size_t size) {
    // Rounding to 8 keeps nodes aligned and lets near sizes share a class: 50 and 56 both become
    // 56.
    size = (size + 7) & ~size_t(7);
    if (size > kSlabSize - kSlabHeader) return nullptr;
    zone_class *c = zone_find_class(z, size);
    if (!c) {
        if (z->class_count == kMaxClasses) return nullptr;
        c = &z->classes[z->class_count++];
        *c = {size, nullptr, nullptr, nullptr};
    }
    if (c->free_list) {
        void *p = c->free_list;
        c->free_list = *static_cast<void **>(p);
        return p;
    }
    // A new class has both pointers null, so the difference is 0 and its first allocation lands
    // here. When a slab is used up, a tail smaller than one node is left behind.
    if (static_cast<size_t>(c->end - c->bump) < size) {
        zone_slab *s = zone_new_slab(z);
        if (!s) return nullptr;
        s->node_size = size;
        c->bump = reinterpret_cast<char *>(s) + kSlabHeader;
        c->end = reinterpret_cast<char *>(s) + kSlabSize;
    }
    void *p = c->bump;
    c->bump += size;
    return p;
}

void zone_free(rbtree_zone *z, void *p) {
    // Nodes don't cross a slab boundary, so clearing the low 16 bits of the address yields the
    // slab header and with it the node's size.
    auto *slab = reinterpret_cast<zone_slab *>(reinterpret_cast<uintptr_t>(p) & ~(kSlabSize - 1));
    zone_class *c = zone_find_class(z, slab->node_size);
    FSU_ASSERT(c != nullptr);
    *static_cast<void **>(p) = c->free_list;
    c->free_list = p;
}

} // namespace

// The handle, built in raw memory by rbtree_create, which must therefore set each field itself.
// The dummy root is black and its left link stays at the sentinel.
struct rbtree {
    rbtree_node root; // dummy: its right child is the real root
    rbtree_compare_fn compare;
    rbtree_update_fn update;
    rbtree_release_fn release;
    void *context;
    rbtree_zone *zone;
    bool deferred_release;
    rbtree_node *deferred; // chained through left
    uint32_t count;
    uintptr_t user_data;
};

namespace {

inline rbtree_node *dummy(const rbtree *t) {
    return const_cast<rbtree_node *>(&t->root);
}
inline rbtree_node *real_root(const rbtree *t) {
    return t->root.right;
}

inline void call_update(rbtree *t, rbtree_node *n) {
    // The dummy has no payload behind it, just the remaining handle fields, so it must not reach
    // the callback.
    if (t->update && n != dummy(t)) t->update(payload_of(n), t->context);
}

void free_node(rbtree *t, rbtree_node *n) {
    // The callback runs first, while the payload is still intact; zone_free then overwrites the
    // start of the node with its list link.
    if (t->release) t->release(payload_of(n), t->context);
    if (t->zone)
        zone_free(t->zone, n);
    else
        std::free(n);
}

void replace_child(rbtree_node *p, rbtree_node *old_child, rbtree_node *new_child) {
    if (p->left == old_child)
        p->left = new_child;
    else
        p->right = new_child;
}

// The child on side R (true: right). The fix-up steps below are written once
// for each side so that every rotation's direction is known at compile time.
template <bool R> inline rbtree_node *&side(rbtree_node *n) {
    if constexpr (R)
        return n->right;
    else
        return n->left;
}

// After the rotation x is a child of y and y a child of p, so a callback that combines its
// children's values sees fresh ones at each step. Ancestors above p are not visited here.
[[gnu::noinline]] void rotate_updates(rbtree *t, rbtree_node *x, rbtree_node *y, rbtree_node *p) {
    t->update(payload_of(x), t->context);
    t->update(payload_of(y), t->context);
    if (p != dummy(t)) t->update(payload_of(p), t->context);
}

// Rotates x down to the left (L) or right; its child on the other side comes up.
template <bool L> inline void rotate(rbtree *t, rbtree_node *x, rbtree_node *s) {
    rbtree_node *y = side<L>(x);
    rbtree_node *inner = side<!L>(y);
    side<L>(x) = inner;
    // The inner subtree may be empty, and the sentinel's page can't be written.
    if (inner != s) set_parent(inner, x);
    uintptr_t xpc = x->parent_and_colour;
    rbtree_node *p = reinterpret_cast<rbtree_node *>(xpc & ~uintptr_t(1));
    // Rotation moves links and leaves colours where they are: y takes x's old parent but keeps its
    // own colour bit. Callers recolour separately.
    y->parent_and_colour = reinterpret_cast<uintptr_t>(p) | (y->parent_and_colour & 1);
    replace_child(p, x, y);
    side<!L>(y) = x;
    x->parent_and_colour = reinterpret_cast<uintptr_t>(y) | (xpc & 1);
    if (t->update) rotate_updates(t, x, y, p);
}

// One repair step for red z under red p, p being g's left (PL) or right
// child. Answers the node to continue from, or null when the tree is whole.
template <bool PL>
inline rbtree_node *insert_step(rbtree *t, rbtree_node *z, rbtree_node *p, rbtree_node *g,
                                rbtree_node *s) {
    rbtree_node *u = side<PL>(g);
    // A red uncle can be fixed by recolouring alone, but g turns red and may now clash with its
    // own parent, so the repair goes on from g.
    if (is_red(u)) {
        set_black(p);
        set_black(u);
        set_red(g);
        return g;
    }
    // z is the inner grandchild, which one rotation at g can't fix, so it is first turned to the
    // outside. With g 30, p 10 and z 20, rotating 10 puts 20 above it; the steps below then leave
    // black 20 on top of red 10 and 30.
    if (z == side<PL>(p)) {
        rotate<PL>(t, p, s);
        p = z;
    }
    set_black(p);
    set_red(g);
    rotate<!PL>(t, g, s);
    return nullptr;
}

void insert_fixup(rbtree *t, rbtree_node *z, rbtree_node *s) {
    for (;;) {
        rbtree_node *p = node_parent(z);
        // The dummy is black too, so this also stops the climb once z is the real root.
        if (is_black(p)) break;
        // p is red, so not the root: g is a real node.
        rbtree_node *g = node_parent(p);
        z = p == g->left ? insert_step<true>(t, z, p, g, s) : insert_step<false>(t, z, p, g, s);
        if (!z) break;
    }
    // Recolouring may have turned the root red. Blackening it adds one to the black height of all
    // paths alike, and keeps the rule that a red node has a real grandparent position above it.
    set_black(real_root(t));
}

// One repair step for a doubly black x, the left (XL) or right child of xp.
// Answers true when the tree is whole.
template <bool XL>
inline bool remove_step(rbtree *t, rbtree_node *&x, rbtree_node *&xp, rbtree_node *s) {
    // w can't be the sentinel: x's side is one black short, so the other side must hold at least
    // one real black node. The colour writes to w below rely on this.
    rbtree_node *w = side<XL>(xp);
    // Turning a red sibling up gives x a black sibling under a red xp, which reduces this to the
    // cases below without changing black heights.
    if (is_red(w)) {
        set_black(w);
        set_red(xp);
        rotate<XL>(t, xp, s);
        w = side<XL>(xp);
    }
    rbtree_node *near = side<!XL>(w);
    rbtree_node *far = side<XL>(w);
    // Reddening w shortens its side to match x's, so the shortage moves up to xp. If xp is red,
    // the loop in remove_fixup ends and blackening it settles the count.
    if (is_black(near) && is_black(far)) {
        set_red(w);
        x = xp;
        xp = node_parent(x);
        return false;
    }
    // Only the near nephew is red. Rotating w away from x brings that nephew up as the new sibling
    // with a red far child, which the final rotation needs.
    if (is_black(far)) {
        set_black(near);
        set_red(w);
        rotate<!XL>(t, w, s);
        w = side<XL>(xp);
        far = side<XL>(w);
    }
    // w takes over xp's place and colour, while xp comes down black on x's side and supplies the
    // missing black there. The far nephew turns black to replace w, so both sides balance and the
    // repair ends.
    copy_colour(w, xp);
    set_black(xp);
    set_black(far);
    rotate<XL>(t, xp, s);
    x = real_root(t);
    return true;
}

// x may be the sentinel, which can't record a parent, so xp is passed along separately. Must run
// after the unlinking, since it compares x with the current root and with xp's children.
void remove_fixup(rbtree *t, rbtree_node *x, rbtree_node *xp, rbtree_node *s) {
    while (x != real_root(t) && is_black(x)) {
        bool done =
            x == xp->left ? remove_step<true>(t, x, xp, s) : remove_step<false>(t, x, xp, s);
        if (done) break;
    }
    // The sentinel is black, so it is never written here.
    if (is_red(x)) set_black(x);
}

} // namespace

// ---------------------------------------------------------------------------

rbtree *rbtree_create(const rbtree_desc *desc) {
    if (!desc || !desc->compare) {
        errno = EINVAL;
        return nullptr;
    }
    std::call_once(g_sentinel_once, make_sentinel);
    rbtree_zone *zone = nullptr;
    void *mem;
    // A non-zero zone_size gives the tree its own zone, and nodes and handle both come from it;
    // zero means malloc for both.
    if (desc->zone_size) {
        zone = zone_create(desc->zone_size);
        mem = zone ? zone_alloc(zone, sizeof(rbtree)) : nullptr;
        if (!mem && zone) zone_destroy(zone);
    } else {
        mem = std::malloc(sizeof(rbtree));
    }
    if (!mem) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *t = static_cast<rbtree *>(mem);
    rbtree_node *s = sentinel();
    t->root.left = s;
    t->root.right = s;
    t->root.parent_and_colour = reinterpret_cast<uintptr_t>(s) | 1;
    t->compare = desc->compare;
    t->update = desc->update;
    t->release = desc->release;
    t->context = desc->context;
    t->zone = zone;
    t->deferred_release = false;
    t->deferred = nullptr;
    t->count = 0;
    t->user_data = 0;
    return t;
}

rbtree *rbtree_create_with_comparator(rbtree_compare_fn compare, void *context, size_t zone_size) {
    rbtree_desc desc = {zone_size, context, compare, nullptr, nullptr};
    return rbtree_create(&desc);
}

// With a zone the whole memory goes in one step, so no release callback runs, neither for linked
// nodes nor for parked ones. Without a zone, parked nodes are flushed and each linked node passes
// through free_node. Null is accepted.
void rbtree_destroy(rbtree *t) {
    if (!t) return;
    if (t->zone) {
        zone_destroy(t->zone); // the handle lives in the zone too
        return;
    }
    rbtree_flush_released(t);
    rbtree_node *s = sentinel();
    rbtree_node *n = real_root(t);
    // Bottom-up: unhook each leaf from its parent, then release it.
    while (n != s && n != dummy(t)) {
        if (n->left != s) {
            n = n->left;
        } else if (n->right != s) {
            n = n->right;
        } else {
            rbtree_node *p = node_parent(n);
            replace_child(p, n, s);
            free_node(t, n);
            n = p;
        }
    }
    std::free(t);
}

// Returns a zeroed payload whose node is detached, as rbtree_insert_node demands, or null with
// errno set to ENOMEM. The node belongs to this tree's allocator, so it must be released through
// the same tree.
void *rbtree_alloc_node(rbtree *t, size_t payload_size) {
    size_t size = sizeof(rbtree_node) + payload_size;
    void *mem = t->zone ? zone_alloc(t->zone, size) : std::malloc(size);
    if (!mem) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memset(mem, 0, size);
    auto *n = static_cast<rbtree_node *>(mem);
    rbtree_node *s = sentinel();
    n->left = s;
    n->right = s;
    n->parent_and_colour = reinterpret_cast<uintptr_t>(s) | 1;
    return payload_of(n);
}

// Equal keys are accepted: a tie goes right, so a new node comes after the equal ones already
// present. The node must be detached; one that is still linked or parked trips the assertion.
void rbtree_insert_node(rbtree *t, void *payload) {
    rbtree_node *s = sentinel();
    rbtree_node *pnode = node_of(payload);
    RB_ASSERT(pnode->left == s && pnode->right == s && node_parent(pnode) == s, kDetachedText);
    // y ends as the new node's parent, link as the empty link taken.
    rbtree_node *y = dummy(t);
    rbtree_node **link = &y->right;
    // In an empty tree the node goes straight to the dummy's right link and the comparator is not
    // called.
    if (*link != s) {
        rbtree_compare_fn compare = t->compare;
        void *context = t->context;
        y = *link;
        for (;;) {
            prefetch_children(y);
            link = compare(payload, payload_of(y), context) < 0 ? &y->left : &y->right;
            if (*link == s) break;
            y = *link;
        }
    }
    pnode->parent_and_colour = reinterpret_cast<uintptr_t>(y); // red
    *link = pnode;
    t->count++;
    // Runs before the rebalancing, for the new parent alone; rotations then call it for the nodes
    // they move. The new node itself is not reported unless a rotation lifts it.
    call_update(t, y);
    insert_fixup(t, pnode, s);
}

// Unlinks the node without freeing it and returns the same payload. Nodes are relinked rather than
// payloads copied, so pointers to other payloads stay valid.
void *rbtree_remove_node(rbtree *t, void *payload) {
    rbtree_node *s = sentinel();
    rbtree_node *z = node_of(payload);
    // Everything needed from z is read before anything is written.
    rbtree_node *zl = z->left;
    rbtree_node *zr = z->right;
    uintptr_t zpc = z->parent_and_colour;
    rbtree_node *zp = reinterpret_cast<rbtree_node *>(zpc & ~uintptr_t(1));
    RB_ASSERT(zp != s, "node_parent (z) != sentinel");
    // y is the node spliced out: z itself, or its successor when z has two
    // children; x takes y's place under xp.
    rbtree_node *x;
    rbtree_node *xp;
    // Colour that leaves the tree. With two children, the successor takes z's colour, so what is
    // lost is the successor's own.
    bool removed_black;
    if (zl == s || zr == s) {
        x = zl == s ? zr : zl;
        xp = zp;
        removed_black = zpc & 1;
        if (x != s) set_parent(x, zp);
        replace_child(zp, z, x);
        t->count--;
        call_update(t, xp);
    } else {
        rbtree_node *y = zr;
        x = y->right;
        // Without a left child, zr is itself the successor, and x's parent after the move is y
        // rather than z. Otherwise the leftmost node below zr is cut out and x takes its place.
        if (y->left == s) {
            // The successor is z's right child and keeps its right subtree.
            xp = y;
            removed_black = is_black(y);
        } else {
            do {
                y = y->left;
            } while (y->left != s);
            x = y->right;
            uintptr_t ypc = y->parent_and_colour;
            xp = reinterpret_cast<rbtree_node *>(ypc & ~uintptr_t(1));
            removed_black = ypc & 1;
            xp->left = x;
            if (x != s) set_parent(x, xp);
            y->right = zr;
            set_parent(zr, y);
        }
        y->left = zl;
        set_parent(zl, y);
        y->parent_and_colour = zpc;
        replace_child(zp, z, y);
        t->count--;
        if (t->update) {
            call_update(t, xp);
            call_update(t, zp);
            call_update(t, y);
        }
    }
    // Losing a red node changes no black height. After a black one, a red x can simply turn black
    // to make up for it; otherwise the shortage is worked upwards.
    if (removed_black) {
        if (is_red(x))
            set_black(x); // the sentinel is black, so never written
        else
            remove_fixup(t, x, xp, s);
    }
    // Makes the node detached again, so that it can be inserted anew or passed to
    // rbtree_release_node, which checks for this state.
    z->left = s;
    z->right = s;
    z->parent_and_colour = reinterpret_cast<uintptr_t>(s) | 1;
    return payload;
}

void rbtree_release_node(rbtree *t, void *payload) {
    rbtree_node *s = sentinel();
    rbtree_node *pnode = node_of(payload);
    RB_ASSERT(pnode->left == s && pnode->right == s && node_parent(pnode) == s, kDetachedText);
    if (t->deferred_release) {
        // The left link becomes null or another parked node, not the sentinel, so the node no
        // longer counts as detached and a second release trips the assertion.
        pnode->left = t->deferred;
        t->deferred = pnode;
        return;
    }
    free_node(t, pnode);
}

void rbtree_delete_node(rbtree *t, void *payload) {
    rbtree_release_node(t, rbtree_remove_node(t, payload));
}

void rbtree_set_deferred_release(rbtree *t, bool on) {
    // Parked nodes are freed before the mode is switched off, so none wait on a list that later
    // releases no longer use.
    if (!on) rbtree_flush_released(t);
    t->deferred_release = on;
}

void rbtree_flush_released(rbtree *t) {
    while (rbtree_node *n = t->deferred) {
        // The link is read first because free_node gives the memory back. Nodes are freed in the
        // reverse of the order they were parked.
        t->deferred = n->left;
        free_node(t, n);
    }
}

// One descent serves the five modes. after holds the nearest node above the key met so far and
// before the nearest below it. With 10, 20 and 30 stored, key 15 ends with after 20 and before 10.
// The comparator must agree with the tree's order and gets the key as its first argument.
void *rbtree_find_with(const rbtree *t, int mode, rbtree_compare_fn compare, const void *key,
                       void *context) {
    if (mode < RBTREE_FIND_EXACT || mode > RBTREE_FIND_BEFORE) return nullptr;
    rbtree_node *s = sentinel();
    rbtree_node *x = real_root(t);
    rbtree_node *after = s;
    rbtree_node *before = s;
    while (x != s) {
        prefetch_children(x);
        int c = compare(key, payload_of(x), context);
        if (c < 0) {
            after = x;
            x = x->left;
        } else if (c > 0) {
            before = x;
            x = x->right;
        } else if (mode <= RBTREE_FIND_AT_OR_BEFORE) {
            // Among equal nodes this is the one nearest the root on the path, which need not be
            // the first in order.
            return payload_of(x);
        } else {
            // The strict modes step past equal nodes: looking for the node after 20 goes right
            // from 20 and so finds 30.
            x = mode == RBTREE_FIND_AFTER ? x->right : x->left;
        }
    }
    switch (mode) {
    case RBTREE_FIND_AT_OR_AFTER:
    case RBTREE_FIND_AFTER:
        return payload_or_null(after);
    case RBTREE_FIND_AT_OR_BEFORE:
    case RBTREE_FIND_BEFORE:
        return payload_or_null(before);
    default:
        return nullptr;
    }
}

void *rbtree_find(const rbtree *t, int mode, const void *key) {
    return rbtree_find_with(t, mode, t->compare, key, t->context);
}

void *rbtree_first(const rbtree *t) {
    rbtree_node *s = sentinel();
    rbtree_node *x = real_root(t);
    if (x == s) return nullptr;
    while (x->left != s) x = x->left;
    return payload_of(x);
}

void *rbtree_last(const rbtree *t) {
    rbtree_node *s = sentinel();
    rbtree_node *x = real_root(t);
    if (x == s) return nullptr;
    while (x->right != s) x = x->right;
    return payload_of(x);
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. Gives null for the last node and for a detached one.
void *rbtree_next(const rbtree *t, const void *payload) {
    rbtree_node *s = sentinel();
    rbtree_node *x = node_of(payload);
    if (x->right != s) {
        x = x->right;
        while (x->left != s) x = x->left;
        return payload_of(x);
    }
    rbtree_node *p = node_parent(x);
    // The dummy must stop the climb, since the real root is its right child and would otherwise be
    // climbed past.
    while (p != dummy(t) && p != s && x == p->right) {
        x = p;
        p = node_parent(p);
    }
    return (p == dummy(t) || p == s) ? nullptr : payload_of(p);
}

void *rbtree_prev(const rbtree *t, const void *payload) {
    rbtree_node *s = sentinel();
    rbtree_node *x = node_of(payload);
    if (x->left != s) {
        x = x->left;
        while (x->right != s) x = x->right;
        return payload_of(x);
    }
    rbtree_node *p = node_parent(x);
    while (p != dummy(t) && p != s && x == p->left) {
        x = p;
        p = node_parent(p);
    }
    return (p == dummy(t) || p == s) ? nullptr : payload_of(p);
}

void *rbtree_root(const rbtree *t) {
    return payload_or_null(real_root(t));
}

void *rbtree_parent(const rbtree *t, const void *payload) {
    rbtree_node *p = node_parent(node_of(payload));
    return (p == dummy(t) || p == sentinel()) ? nullptr : payload_of(p);
}

void *rbtree_left(const rbtree *, const void *payload) {
    return payload_or_null(node_of(payload)->left);
}

void *rbtree_right(const rbtree *, const void *payload) {
    return payload_or_null(node_of(payload)->right);
}

bool rbtree_is_left_child(const rbtree *, const void *payload) {
    rbtree_node *n = node_of(payload);
    rbtree_node *p = node_parent(n);
    // The root answers false because the dummy's left link is the sentinel.
    return p != sentinel() && p->left == n;
}

bool rbtree_node_is_detached(const void *payload) {
    rbtree_node *n = node_of(payload);
    rbtree_node *s = sentinel();
    return n->left == s && n->right == s && node_parent(n) == s;
}

uint32_t rbtree_count(const rbtree *t) {
    return t->count;
}
void rbtree_set_user_data(rbtree *t, uintptr_t word) {
    t->user_data = word;
}
uintptr_t rbtree_user_data(const rbtree *t) {
    return t->user_data;
}
void rbtree_set_update_callback(rbtree *t, rbtree_update_fn update) {
    t->update = update;
}

// ---------------------------------------------------------------------------
// Iteration. `a` is the side taken first (left unless mirrored).

namespace {

rbtree_node *descend(rbtree_node *x, bool a) {
    rbtree_node *s = sentinel();
    if (x == s) return s;
    while (child(x, a) != s) x = child(x, a);
    return x;
}

// First node of a post-order walk of x's subtree: the leaf reached going to
// side a when possible, else the other side.
rbtree_node *post_first(rbtree_node *x, bool a) {
    rbtree_node *s = sentinel();
    if (x == s) return s;
    for (;;) {
        if (child(x, a) != s)
            x = child(x, a);
        else if (child(x, !a) != s)
            x = child(x, !a);
        else
            return x;
    }
}

// Starts at the dummy, whose right link leads to the whole tree. With a true, the sides swap and
// the walk runs from the largest node to the smallest.
rbtree_node *in_order_next(rbtree_node *n, bool a) {
    rbtree_node *s = sentinel();
    if (is_top(n)) return descend(n->right, a);
    if (child(n, !a) != s) return descend(child(n, !a), a);
    rbtree_node *p = node_parent(n);
    while (!is_top(p) && n == child(p, !a)) {
        n = p;
        p = node_parent(p);
    }
    return is_top(p) ? s : p;
}

rbtree_node *pre_order_next(rbtree_node *n, bool a) {
    rbtree_node *s = sentinel();
    if (is_top(n)) return n->right;
    if (child(n, a) != s) return child(n, a);
    if (child(n, !a) != s) return child(n, !a);
    // At a leaf, climbs until it leaves a first-side child whose sibling exists. Reaching the
    // dummy means that the whole tree has been visited.
    for (;;) {
        rbtree_node *p = node_parent(n);
        if (is_top(p)) return s;
        if (n == child(p, a) && child(p, !a) != s) return child(p, !a);
        n = p;
    }
}

rbtree_node *post_order_next(rbtree_node *n, bool a) {
    rbtree_node *s = sentinel();
    if (is_top(n)) return post_first(n->right, a);
    rbtree_node *p = node_parent(n);
    if (is_top(p)) return s;
    // Coming from the first child, the other subtree has to be finished before the parent. For 20
    // over 10 and 30 this yields 10, 30, 20.
    if (n == child(p, a) && child(p, !a) != s) return post_first(child(p, !a), a);
    return p;
}

} // namespace

// Without a start, the iterator rests on the dummy, before the first node. With one, that node is
// current and the next step gives its follower. An unknown order starts at the end.
void rbtree_iter_init(const rbtree *t, int order, rbtree_iter *iter, const void *start) {
    iter->order = order;
    if (order < RBTREE_IN_ORDER || order > RBTREE_REVERSE_POST_ORDER)
        iter->node = sentinel();
    else
        iter->node = start ? node_of(start) : dummy(t);
}

void rbtree_iter_set(rbtree_iter *iter, const void *payload) {
    iter->node = payload ? node_of(payload) : sentinel();
}

void *rbtree_iter_current(const rbtree_iter *iter) {
    // Null both before the first step and after the last; rbtree_iter_at_end tells the two apart.
    if (iter->node == sentinel() || is_top(iter->node)) return nullptr;
    return payload_of(iter->node);
}

bool rbtree_iter_at_end(const rbtree_iter *iter) {
    return iter->node == sentinel();
}

// Finds the next node from the current one's links, so step forward before removing the current
// node: a removed node has none left and ends the walk. At the end, further calls keep returning
// null.
void *rbtree_iter_next(rbtree_iter *iter) {
    rbtree_node *n = iter->node;
    if (n == sentinel()) return nullptr;
    bool a = iter->order >= RBTREE_REVERSE_IN_ORDER; // mirrored orders go right first
    // The remainder picks the kind of walk, so an order and its mirror must be numbered three
    // apart.
    switch (iter->order % 3) {
    case 0:
        n = in_order_next(n, a);
        break;
    case 1:
        n = pre_order_next(n, a);
        break;
    default:
        n = post_order_next(n, a);
        break;
    }
    iter->node = n;
    return payload_or_null(n);
}

// ---------------------------------------------------------------------------

namespace {

// Carried through the recursion. prev is the node visited just before in key order, so comparing
// neighbours is enough to prove the whole order.
struct check_state {
    const rbtree *t;
    rbtree_node *prev;
    uint32_t count;
    const char *why;
};

// Answers the black height of x's subtree, or -1 after recording a fault.
int check_subtree(check_state &st, rbtree_node *x, rbtree_node *parent, int depth) {
    rbtree_node *s = sentinel();
    if (x == s) return 1;
    // A valid tree with a 32-bit count is at most about 64 levels deep, twice the base-2 logarithm
    // of the count, so a greater depth points to broken links and the recursion must stop.
    if (depth > 128) {
        st.why = "tree too deep (cycle?)";
        return -1;
    }
    if (node_parent(x) != parent) {
        st.why = "parent link does not match";
        return -1;
    }
    if (is_red(x) && (is_red(x->left) || is_red(x->right))) {
        st.why = "red node with a red child";
        return -1;
    }
    int lh = check_subtree(st, x->left, x, depth + 1);
    if (lh < 0) return -1;
    // Must run between the two recursive calls, when prev is the in-order predecessor. Equal
    // neighbours pass, as insertion allows them.
    if (st.prev && st.t->compare(payload_of(st.prev), payload_of(x), st.t->context) > 0) {
        st.why = "nodes out of order";
        return -1;
    }
    st.prev = x;
    st.count++;
    int rh = check_subtree(st, x->right, x, depth + 1);
    if (rh < 0) return -1;
    if (lh != rh) {
        st.why = "black heights differ";
        return -1;
    }
    // An empty subtree counts 1, so a black node over two red leaves gives 2, as each red leaf
    // returns 1.
    return lh + (is_black(x) ? 1 : 0);
}

} // namespace

bool rbtree_check(const rbtree *t, const char **why) {
    check_state st = {t, nullptr, 0, nullptr};
    rbtree_node *s = sentinel();
    // The sentinel and dummy come first because the later checks read through them. check_subtree
    // records its own reason on failure, so the count is compared only after a full walk.
    if (s->left != s || s->right != s || node_parent(s) != s || !is_black(s))
        st.why = "sentinel changed";
    else if (t->root.left != s || !is_black(&t->root) || node_parent(&t->root) != s)
        st.why = "dummy root changed";
    else if (!is_black(real_root(t)))
        st.why = "root is red";
    else if (check_subtree(st, real_root(t), dummy(t), 0) >= 0 && st.count != t->count)
        st.why = "node count is wrong";
    if (why) *why = st.why;
    return st.why == nullptr;
}
