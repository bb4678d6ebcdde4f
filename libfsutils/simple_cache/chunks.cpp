// Chunks: the lookup tree, claiming a free chunk, loading and writing back.
#include "libfsutils/fsu_log.h"
#include "simple_cache/simple_cache_internal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <vector>

namespace simple_cache_detail {

// ---- lookup: a hash for exact finds, groups in a splay tree for order ----

chunk_group *splay(chunk_group *t, uint64_t key) {
    if (!t) return t;
    chunk_group n{};
    chunk_group *l = &n, *r = &n;
    for (;;) {
        if (key < t->key) {
            if (!t->left) break;
            if (key < t->left->key) {
                chunk_group *y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (!t->left) break;
            }
            r->left = t;
            r = t;
            t = t->left;
        } else if (key > t->key) {
            if (!t->right) break;
            if (key > t->right->key) {
                chunk_group *y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (!t->right) break;
            }
            l->right = t;
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    l->right = t->left;
    r->left = t->right;
    t->left = n.right;
    t->right = n.left;
    return t;
}

chunk **hash_slot(simple_cache *s, uint64_t number) {
    return &s->hash[(number * 0x9e3779b97f4a7c15ULL) >> (64 - s->hash_bits)];
}

chunk *tree_find(simple_cache *s, uint64_t number) {
    chunk *c = *hash_slot(s, number);
    while (c && c->block != number) c = c->hash_next;
    return c;
}

// The cached chunk with the smallest number >= `number`.
chunk *tree_lower_bound(simple_cache *s, uint64_t number) {
    const uint64_t key = number >> GROUP_SHIFT;
    s->group_root = splay(s->group_root, key);
    chunk_group *g = s->group_root;
    if (!g) return nullptr;
    uint64_t bits = 0;
    if (g->key == key) bits = g->bits & (~uint64_t(0) << (number & 63));
    if (!bits && g->key <= key) {
        // The root is the group of `number` or the one before it: the next
        // group is the first of its right subtree.
        g = g->right;
        while (g && g->left) g = g->left;
        if (!g) return nullptr;
    }
    if (!bits) bits = g->bits;
    chunk *c = tree_find(s, (g->key << GROUP_SHIFT) | uint64_t(std::countr_zero(bits)));
    FSU_ASSERT(c);
    return c;
}

namespace {

chunk_group *recent_group(simple_cache *s, uint64_t key) {
    for (chunk_group *g : s->recent_groups)
        if (g && g->key == key) return g;
    return nullptr;
}

void remember_group(simple_cache *s, chunk_group *g) {
    s->recent_groups[1] = s->recent_groups[0];
    s->recent_groups[0] = g;
}

} // namespace

void tree_insert(simple_cache *s, chunk *c) {
    const uint64_t key = c->block >> GROUP_SHIFT;
    const uint64_t bit = uint64_t(1) << (c->block & 63);
    chunk_group *g = recent_group(s, key);
    if (!g) {
        chunk_group *t = splay(s->group_root, key);
        if (t && t->key == key) {
            g = t;
        } else {
            g = s->free_groups;
            FSU_ASSERT(g);
            s->free_groups = g->right;
            g->key = key;
            g->bits = 0;
            g->left = g->right = nullptr;
            if (t) {
                if (key < t->key) {
                    g->left = t->left;
                    g->right = t;
                    t->left = nullptr;
                } else {
                    g->right = t->right;
                    g->left = t;
                    t->right = nullptr;
                }
            }
        }
        s->group_root = g;
        remember_group(s, g);
    }
    FSU_ASSERT(!(g->bits & bit));
    g->bits |= bit;
    chunk **slot = hash_slot(s, c->block);
    c->hash_next = *slot;
    *slot = c;
    c->flags |= CCF_IN_TREE;
}

void tree_remove(simple_cache *s, chunk *c) {
    FSU_ASSERT(c->flags & CCF_IN_TREE);
    const uint64_t key = c->block >> GROUP_SHIFT;
    const uint64_t bit = uint64_t(1) << (c->block & 63);
    chunk_group *g = recent_group(s, key);
    if (!g) {
        g = s->group_root = splay(s->group_root, key);
        FSU_ASSERT(g && g->key == key);
        remember_group(s, g);
    }
    FSU_ASSERT(g->bits & bit);
    g->bits &= ~bit;
    if (!g->bits) {
        chunk_group *t = splay(s->group_root, key);
        FSU_ASSERT(t == g);
        if (!t->left) {
            s->group_root = t->right;
        } else {
            chunk_group *x = splay(t->left, key);
            x->right = t->right;
            s->group_root = x;
        }
        for (chunk_group *&recent : s->recent_groups)
            if (recent == g) recent = nullptr;
        g->left = nullptr;
        g->right = s->free_groups;
        s->free_groups = g;
    }
    chunk **slot = hash_slot(s, c->block);
    while (*slot != c) slot = &(*slot)->hash_next;
    *slot = c->hash_next;
    c->hash_next = nullptr;
    c->flags &= ~CCF_IN_TREE;
}

// ---- chunk bookkeeping (cache mutex held) ----

void chunk_unref(simple_cache *s, chunk *c) {
    FSU_ASSERT(c->refcount);
    if (--c->refcount == 0) {
        s->cond.notify_all();
        // Only a dirty chunk of a cache on the writer's queue can be work it
        // passed over; waking it for any other cost a futex call and a
        // context switch per chunk (a paused cache's B-tree writes, one per
        // node, are most of a compaction's catalog lookups).
        if ((c->flags & CCF_DIRTY) && s->queued.load(std::memory_order_relaxed) &&
            !s->settling.load(std::memory_order_relaxed))
            wake_writer();
    }
}

void free_mask(simple_cache *s, chunk *c) {
    if (!c->valid_mask) return;
    fsu_free(c->valid_mask, mask_len(s));
    c->valid_mask = nullptr;
}

void mark_dirty(simple_cache *s, chunk *c, bool stamp) {
    c->flags |= CCF_DIRTY;
    if (c->flags & CCF_HELD) return; // joins the dirty list at the release
    if (in_transaction(s)) {
        FSU_ASSERT((c->flags & CCF_IN_TRANSACTION) && !c->dirty_list.next);
    } else if (!dl_on(&c->dirty_list)) {
        // Kept in ascending chunk order so that write-back runs forward;
        // searched from the tail since writes mostly run forward too.
        dlink *pos = s->dirty.prev;
        while (pos != &s->dirty && owner<&chunk::dirty_list>(pos)->block > c->block)
            pos = pos->prev;
        dl_insert_after(pos, &c->dirty_list);
        c->dirty_since = s->flush_generation;
        s->forward_streak.store(c->block == s->last_dirtied_chunk + 1
                                    ? s->forward_streak.load(std::memory_order_relaxed) + 1
                                    : 0,
                                std::memory_order_relaxed);
        s->last_dirtied_chunk = c->block;
        // A writer waiting for the cache to settle starts at once when it is
        // under pressure, unless the cache is being written back on reuse or
        // a thread streams through it.
        const uint64_t dirty = s->dirty_count.load(std::memory_order_relaxed) + 1;
        s->dirty_count.store(dirty, std::memory_order_relaxed);
        if (dirty == writer_pressure(s) && s->settling.load(std::memory_order_relaxed) &&
            !streaming_forward(s) &&
            std::chrono::steady_clock::now() -
                    s->last_reuse_write.load(std::memory_order_relaxed) >=
                SETTLE_TIME)
            wake_writer();
    }
    // Only the writer reads the time; a write of many chunks stamps it once.
    if (stamp) stamp_dirtied(s);
    queue_for_writer(s);
}

// Drops a chunk's cached contents; it stays on the least-recently-used list.
void evict(simple_cache *s, chunk *c) {
    if (c->flags & CCF_IN_TREE) tree_remove(s, c);
    c->flags &= ~(CCF_DIRTY | CCF_LOAD_FAILED | CCF_WRITE_FAILED);
    c->dirty_units = 0;
    if (dl_on(&c->dirty_list)) leave_dirty_list(s, c);
    if (dl_on(&c->shadow)) dl_remove(&c->shadow);
    free_mask(s, c);
}

// ---- provider I/O (no cache mutex held) ----

// Reads a chunk's bytes (up to `size`, zero-filled after it), retrying
// transient errors.
int load_chunk_bytes(simple_cache *s, uint64_t offset, uint8_t *buffer, uint64_t size) {
    uint64_t length = offset < size ? std::min<uint64_t>(s->chunk_len, size - offset) : 0;
    std::memset(buffer + length, 0, s->chunk_len - length);
    if (length == 0) return 0;
    for (unsigned attempt = 0;; ++attempt) {
        if (real_read(s, offset, buffer, length) == 0) return 0;
        int e = errno;
        fsu_log("pread, attempt %u (%p, %llu, %lld) failed [%d]\n", attempt,
                static_cast<void *>(buffer), static_cast<unsigned long long>(length),
                static_cast<long long>(offset), e);
        if (attempt + 1 >= IO_ATTEMPTS || !retryable(e)) {
            errno = e;
            return -1;
        }
    }
}

// ---- chunk operations (cache mutex held through `lock`) ----

// Claims the least recently used chunk for reuse; only the tail is examined.
// 0: *out is claimed; it stays on the list, out of the tree. 1: the tail was
// in use and has been waited for, or dirty and has been written back; the
// cache mutex was let go meanwhile, so the caller looks again before it
// claims anew. -1 with errno: no chunk can be had.
int claim_free_chunk(simple_cache *s, cache_lock &lock, chunk **out) {
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    if (dl_empty(&s->lru)) {
        errno = ENOBUFS;
        return -1;
    }
    chunk *c = owner<&chunk::lru>(s->lru.prev);
    if (c->refcount || (c->flags & (CCF_LOCKED | CCF_LOADING | CCF_FLUSHING))) {
        s->cond.wait(lock);
        return 1;
    }
    if (c->flags & CCF_DIRTY) {
        if (!s->no_writer.load(std::memory_order_relaxed))
            s->last_reuse_write.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
        return flush_chunk(s, lock, c) != 0 ? -1 : 1;
    }
    if (c->flags & CCF_IN_TREE) tree_remove(s, c);
    if (dl_on(&c->shadow)) dl_remove(&c->shadow);
    if (dl_on(&c->dirty_list)) leave_dirty_list(s, c);
    free_mask(s, c);
    c->flags = 0;
    c->dirty_units = 0;
    *out = c;
    return 0;
}

void init_chunk(simple_cache *s, chunk *c, uint64_t number) {
    FSU_ASSERT(!(c->flags & (CCF_DIRTY | CCF_IN_TRANSACTION)) && !c->refcount);
    c->block = number;
    c->flags = CCF_LOCKED;
    c->written = 0;
    c->dirty_units = 0;
    tree_insert(s, c);
    lru_to_head(s, c);
}

// Finds a chunk, or creates one (LOCKED) when `create` is set. A found chunk
// is not LOCKED when creating.
int get_chunk(simple_cache *s, cache_lock &lock, uint64_t number, bool create, chunk **out) {
    for (;;) {
        chunk *c = tree_find(s, number);
        if (c) {
            if (!off_lru(c)) lru_to_head(s, c);
            if (create && (c->flags & CCF_LOCKED)) {
                s->cond.wait(lock);
                continue;
            }
            *out = c;
            return 0;
        }
        if (!create) {
            *out = nullptr;
            return 0;
        }
        if (in_direct_write(s, number)) { // its bytes are on their way to the provider
            s->cond.wait(lock);
            continue;
        }
        chunk *f;
        int claimed = claim_free_chunk(s, lock, &f);
        if (claimed < 0) return -1;
        if (claimed > 0) continue;
        if (tree_find(s, number)) continue; // created meanwhile; f stays free
        init_chunk(s, f, number);
        *out = f;
        return 0;
    }
}

// Fills the missing bytes of a masked chunk from the provider. The caller
// holds the chunk LOCKED and referenced; it comes back unlocked.
int load_missing(simple_cache *s, cache_lock &lock, chunk *c) {
    FSU_ASSERT(c->flags & CCF_LOCKED);
    if (c->flags & CCF_LOADING) {
        c->flags &= ~CCF_LOCKED;
        s->cond.notify_all();
        s->cond.wait(lock, [c] { return !(c->flags & CCF_LOADING); });
        if (c->flags & CCF_LOAD_FAILED) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    if (c->flags & CCF_LOAD_FAILED) {
        c->flags &= ~CCF_LOCKED;
        s->cond.notify_all();
        errno = EIO;
        return -1;
    }
    if (!c->valid_mask || mask_all(c->valid_mask, 0, s->chunk_len)) {
        free_mask(s, c);
        c->flags &= ~CCF_LOCKED;
        s->cond.notify_all();
        return 0;
    }
    c->flags = (c->flags | CCF_LOADING) & ~CCF_LOCKED;
    s->cond.notify_all();
    const uint64_t offset = c->block * s->chunk_len;
    const uint64_t size = s->size;
    lock.unlock();
    auto *scratch = static_cast<uint8_t *>(fsu_malloc(s->chunk_len));
    int r = -1;
    if (scratch)
        r = load_chunk_bytes(s, offset, scratch, size);
    else
        errno = ENOMEM;
    int e = errno;
    lock.lock();
    s->cond.wait(lock, [c] { return !(c->flags & CCF_LOCKED); });
    if (r != 0) {
        c->flags = (c->flags | CCF_LOAD_FAILED) & ~CCF_LOADING;
    } else if (c->valid_mask) {
        // Bytes written meanwhile keep their new data.
        for (uint64_t i = 0; i < s->chunk_len; ++i)
            if (!mask_bit(c->valid_mask, i)) c->data[i] = scratch[i];
        free_mask(s, c);
    }
    c->flags &= ~CCF_LOADING;
    s->cond.notify_all();
    fsu_free(scratch, s->chunk_len);
    if (r != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

namespace {

int write_back(simple_cache *s, cache_lock &lock, chunk *c, uint64_t low, uint64_t high);

// The bytes of a chunk a write-back writes: from its first dirty unit to
// its last, cut at `length`, in one write, so that a change within a chunk
// reaches the provider as one write, as the whole chunk did; only bytes the
// provider already holds are left out. False when nothing is dirty.
bool dirty_span(const simple_cache *s, uint64_t units, uint64_t length, uint64_t *from,
                uint64_t *to) {
    if (!units) return false;
    const uint64_t unit = s->dirty_unit;
    *from = uint64_t(std::countr_zero(units)) * unit;
    *to = std::min<uint64_t>(uint64_t(64 - std::countl_zero(units)) * unit, length);
    return *from < *to;
}

// A neighbour joins a run only as it is: whole, dirty, idle, unreferenced,
// outside the transaction and never failed. Anything else is left to its own
// write-back, which knows how to wait, merge and report.
bool joins_run(const simple_cache *s, const chunk *n) {
    return n && (n->flags & CCF_DIRTY) && !n->refcount && !n->valid_mask &&
           !(n->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING | CCF_LOAD_FAILED |
                         CCF_WRITE_FAILED | CCF_IN_TRANSACTION | CCF_HELD)) &&
           n->block * uint64_t(s->chunk_len) < s->size && !in_direct_read(s, n->block);
}

// Writes `c` (marked flushing, referenced, its dirty units taken as
// `c_units`) with the dirty neighbours that may join it, chunk numbers
// low..high: the dirty span of each, one vectored write for each stretch in
// which those spans lie back to back. Answers 1 when no neighbour joined: the caller
// writes `c` alone. Otherwise 0, or -1 with the errno of the first chunk that
// failed: a run the provider refused is written again chunk by chunk with
// the usual retries, so that only the chunk that fails on its own is marked
// failed.
int write_run(simple_cache *s, cache_lock &lock, chunk *c, uint64_t c_units, uint64_t low,
              uint64_t high) {
    constexpr uint64_t MAX_RUN = 256;
    const uint64_t number = c->block;
    chunk *ahead[MAX_RUN], *run[MAX_RUN];
    uint64_t units[MAX_RUN];
    uint64_t after = 0, before = 0;
    for (chunk *n; after + 1 < MAX_RUN && number + after < high &&
                   joins_run(s, n = tree_find(s, number + after + 1));)
        ahead[after++] = n;
    for (chunk *n; before + after + 1 < MAX_RUN && number - before > low &&
                   joins_run(s, n = tree_find(s, number - before - 1));)
        run[before++] = n;
    if (before + after == 0) return 1;
    std::reverse(run, run + before);
    run[before] = c;
    std::copy(ahead, ahead + after, run + before + 1);
    const uint64_t count = before + 1 + after;
    struct stretch {
        uint64_t offset, end;
        size_t first, count; // of `buffers`
    };
    std::vector<struct iovec> buffers;
    std::vector<stretch> stretches;
    for (uint64_t i = 0; i < count; ++i) {
        chunk *x = run[i];
        if (x != c) {
            x->flags = (x->flags & ~CCF_DIRTY) | CCF_FLUSHING;
            chunk_ref(x);
            units[i] = x->dirty_units;
            x->dirty_units = 0;
        } else {
            units[i] = c_units;
        }
        const uint64_t base = x->block * s->chunk_len;
        uint64_t from, to;
        if (!dirty_span(s, units[i], std::min<uint64_t>(s->chunk_len, s->size - base), &from, &to))
            continue;
        stretch *last = stretches.empty() ? nullptr : &stretches.back();
        if (last && last->end == base + from) {
            last->end = base + to;
            // Chunks claimed one after another lie back to back in the data
            // area: one buffer for them spares the kernel a step per chunk.
            struct iovec &previous = buffers.back();
            if (static_cast<uint8_t *>(previous.iov_base) + previous.iov_len == x->data + from) {
                previous.iov_len += size_t(to - from);
                continue;
            }
            ++last->count;
        } else {
            stretches.push_back({base + from, base + to, buffers.size(), 1});
        }
        buffers.push_back({x->data + from, size_t(to - from)});
    }
    lock.unlock();
    int r = 0;
    for (const stretch &st : stretches) {
        r = cache_writev(s->provider, st.offset, buffers.data() + st.first, int(st.count));
        if (r != 0) break;
    }
    int e = errno;
    lock.lock();
    for (uint64_t i = 0; i < count; ++i) {
        chunk *x = run[i];
        x->flags &= ~CCF_FLUSHING;
        if (r != 0) {
            // Its data did not change: nobody writes a flushing chunk.
            x->flags |= CCF_DIRTY;
            x->dirty_units |= units[i];
        } else if (!(x->flags & CCF_DIRTY) && dl_on(&x->dirty_list)) {
            leave_dirty_list(s, x);
        }
    }
    s->cond.notify_all();
    int result = 0;
    if (r != 0) {
        fsu_log("flush_run (%p, %llu-%llu) failed, cache_errno %d; writing chunk by chunk\n",
                static_cast<void *>(s->self), static_cast<unsigned long long>(run[0]->block),
                static_cast<unsigned long long>(run[count - 1]->block), e);
        for (uint64_t i = 0; i < count; ++i) {
            if (write_back(s, lock, run[i], run[i]->block, run[i]->block) != 0 && result == 0) {
                result = -1;
                e = errno;
            }
        }
    }
    for (uint64_t i = 0; i < count; ++i) chunk_unref(s, run[i]);
    s->cond.notify_all();
    errno = e;
    return result;
}

// Writes one chunk back (its dirty span), with the neighbours low..high
// that may join it. The chunk must not belong to the open transaction.
int write_back(simple_cache *s, cache_lock &lock, chunk *c, uint64_t low, uint64_t high) {
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    FSU_ASSERT(!(c->flags & CCF_IN_TRANSACTION));
    chunk_ref(c);
    for (;;) {
        // A read straight from the provider over this chunk must not see it
        // half written.
        s->cond.wait(lock, [s, c] {
            return !(c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING)) &&
                   !in_direct_read(s, c->block);
        });
        // A chunk that was written back meanwhile may have been taken into a
        // transaction since: its pre-transaction state is on the provider.
        if (!(c->flags & CCF_DIRTY) || off_lru(c)) {
            chunk_unref(s, c);
            return 0;
        }
        if (c->flags & (CCF_LOAD_FAILED | CCF_WRITE_FAILED)) {
            c->flags |= CCF_WRITE_FAILED;
            latch_error(s);
            chunk_unref(s, c);
            errno = EIO;
            return -1;
        }
        if (s->flags & SC_ERROR) {
            chunk_unref(s, c);
            errno = EIO;
            return -1;
        }
        if (!c->valid_mask) break;
        c->flags |= CCF_LOCKED;
        if (load_missing(s, lock, c) != 0) {
            c->flags |= CCF_WRITE_FAILED;
            latch_error(s);
            chunk_unref(s, c);
            errno = EIO;
            return -1;
        }
    }
    c->flags = (c->flags & ~CCF_DIRTY) | CCF_FLUSHING;
    const uint64_t units = c->dirty_units;
    c->dirty_units = 0;
    const uint64_t number = c->block;
    const uint64_t offset = number * s->chunk_len;
    const uint64_t length =
        offset < s->size ? std::min<uint64_t>(s->chunk_len, s->size - offset) : 0;
    if (s->vectored && length > 0 && low < high) {
        int r = write_run(s, lock, c, units, low, high);
        if (r <= 0) return r; // write_run released the reference
    }
    lock.unlock();
    int r = 0, e = 0;
    uint64_t from, to;
    for (unsigned attempt = 0; dirty_span(s, units, length, &from, &to); ++attempt) {
        r = cache_write(s->provider, offset + from, c->data + from, to - from);
        if (r == 0) break;
        e = errno;
        fsu_log("flush_chunk, attempt %u (%p, %llu) failed, cache_errno %d, chunk_len %lu\n",
                attempt, static_cast<void *>(s->self), static_cast<unsigned long long>(number), e,
                static_cast<unsigned long>(s->chunk_len));
        if (attempt + 1 >= IO_ATTEMPTS || !retryable(e)) break;
    }
    lock.lock();
    c->flags &= ~CCF_FLUSHING;
    if (r != 0) {
        c->flags |= CCF_DIRTY | CCF_WRITE_FAILED;
        c->dirty_units |= units;
        latch_error(s);
    } else if (!(c->flags & CCF_DIRTY) && dl_on(&c->dirty_list)) {
        leave_dirty_list(s, c);
    }
    chunk_unref(s, c);
    s->cond.notify_all();
    if (r != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

} // namespace

int flush_chunk(simple_cache *s, cache_lock &lock, chunk *c) {
    return write_back(s, lock, c, 0, UINT64_MAX);
}

int flush_chunk_within(simple_cache *s, cache_lock &lock, chunk *c, uint64_t low, uint64_t high) {
    return write_back(s, lock, c, low, high);
}

// Gets a chunk ready to be written into: LOCKED and referenced, in the open
// transaction when there is one (a chunk that holds unwritten data from before
// the transaction is first copied, the original kept aside on the shadow
// list).
int prepare_chunk_for_writing(simple_cache *s, cache_lock &lock, uint64_t number, bool partial,
                              chunk **out) {
    for (;;) {
        const bool transaction = in_transaction(s);
        chunk *c = tree_find(s, number);
        if (!c && in_direct_write(s, number)) { // its bytes are on their way to the provider
            s->cond.wait(lock);
            continue;
        }
        if (!c) {
            chunk *f;
            int claimed = claim_free_chunk(s, lock, &f);
            if (claimed < 0) return -1;
            if (claimed > 0) continue;
            if (partial) {
                f->valid_mask = static_cast<uint8_t *>(fsu_calloc(mask_len(s)));
                if (!f->valid_mask) {
                    errno = ENOMEM;
                    return -1;
                }
            }
            init_chunk(s, f, number);
            // A whole-chunk write leaves nothing of what the chunk held: it
            // is all new. A partial one marks what it writes (nothing held).
            if (!partial) f->dirty_units = all_units(s);
            if (transaction) enter_transaction(s, f);
            chunk_ref(f);
            *out = f;
            return 0;
        }
        if (!off_lru(c)) lru_to_head(s, c);
        if ((c->flags & CCF_LOCKED) || (!transaction && (c->flags & CCF_FLUSHING))) {
            s->cond.wait(lock);
            continue;
        }
        if (c->flags & CCF_LOAD_FAILED) {
            errno = EIO;
            return -1;
        }
        if (!transaction || (c->flags & CCF_IN_TRANSACTION) ||
            !(c->flags & (CCF_DIRTY | CCF_FLUSHING))) {
            if (transaction && !(c->flags & CCF_IN_TRANSACTION)) enter_transaction(s, c);
            c->flags |= CCF_LOCKED;
            chunk_ref(c);
            *out = c;
            return 0;
        }
        // Keep the pre-transaction contents aside.
        chunk *f;
        int claimed = claim_free_chunk(s, lock, &f);
        if (claimed < 0) return -1;
        if (claimed > 0) continue;
        uint8_t *mask = nullptr;
        if (partial && c->valid_mask) {
            mask = static_cast<uint8_t *>(fsu_malloc(mask_len(s)));
            if (!mask) {
                errno = ENOMEM;
                return -1;
            }
            std::memcpy(mask, c->valid_mask, mask_len(s));
        }
        tree_remove(s, c);
        dl_push_head(&s->shadow, &c->shadow);
        init_chunk(s, f, number);
        std::memcpy(f->data, c->data, s->chunk_len);
        f->valid_mask = mask;
        // The kept copy's changes may not reach the provider first.
        f->dirty_units = all_units(s);
        enter_transaction(s, f);
        chunk_ref(f);
        *out = f;
        return 0;
    }
}

void finish_write(simple_cache *s, chunk *c) {
    mark_dirty(s, c, false);
    c->flags &= ~CCF_LOCKED;
    // The last reference's release wakes the waiters itself.
    if (c->refcount > 1) s->cond.notify_all();
    chunk_unref(s, c);
}

// Loads a run of whole chunks that are not cached with one provider read
// (sequential reads would otherwise cost one provider call per chunk). Only
// clean, idle chunks are claimed, without waiting, so that no thread waits
// for a free chunk while holding others. When chunks lie back to back in the
// data area, the run stops where they stop doing so and the provider reads
// straight into them: a scratch buffer would cost a third copy. Chunks are
// filled only from their own memory or a private buffer, never from the
// caller's buffer, which another thread could change meanwhile. Answers the
// number of chunks read into `buffer`; 0 leaves the caller to read chunk by
// chunk, which also gives a failing provider its retries and messages.
uint64_t read_uncached_run(simple_cache *s, cache_lock &lock, uint64_t number, uint64_t count,
                           uint8_t *buffer) {
    constexpr uint64_t MAX_RUN = 128;
    count = std::min({count, MAX_RUN, std::max<uint64_t>(s->chunk_count / 4, 1)});
    const bool in_place = s->stride == s->chunk_len;
    chunk *claimed[MAX_RUN];
    uint64_t n = 0;
    while (n < count && !tree_find(s, number + n) && !in_direct_write(s, number + n) &&
           !dl_empty(&s->lru)) {
        chunk *c = owner<&chunk::lru>(s->lru.prev);
        if (c->refcount || (c->flags & (CCF_DIRTY | CCF_LOCKED | CCF_LOADING | CCF_FLUSHING)))
            break;
        if (in_place && n > 0 && c->data != claimed[n - 1]->data + s->chunk_len) break;
        chunk *f;
        if (claim_free_chunk(s, lock, &f) != 0) break; // cannot wait or write: checked above
        init_chunk(s, f, number + n);
        chunk_ref(f);
        claimed[n++] = f;
    }
    if (n == 0) return 0;
    const uint64_t length = n * s->chunk_len;
    const uint64_t offset = number * s->chunk_len;
    lock.unlock();
    uint8_t *target = in_place ? claimed[0]->data : static_cast<uint8_t *>(fsu_malloc(length));
    int r = target ? real_read(s, offset, target, length) : -1;
    lock.lock();
    if (r == 0) std::memcpy(buffer, target, length);
    for (uint64_t i = 0; i < n; ++i) {
        chunk *c = claimed[i];
        c->flags &= ~CCF_LOCKED;
        if (r != 0)
            evict(s, c);
        else if (!in_place)
            std::memcpy(c->data, target + i * s->chunk_len, s->chunk_len);
        chunk_unref(s, c);
    }
    s->cond.notify_all();
    if (!in_place) fsu_free(target, length);
    return r == 0 ? n : 0;
}

int64_t read_direct(simple_cache *s, cache_lock &lock, uint64_t offset, void *buffer,
                    uint64_t length) {
    if (length == 0) return 0;
    const uint64_t first = offset / s->chunk_len;
    const uint64_t last = (offset + length - 1) / s->chunk_len;
    // A range being written straight to the provider is read through the
    // chunks, which wait for that write.
    if (in_ranges(s->direct_writes, first, last)) return 0;
    for (uint64_t number = first; number <= last;) {
        chunk *c = tree_lower_bound(s, number);
        if (!c || c->block > last) break;
        if (c->valid_mask ||
            (c->flags & (CCF_DIRTY | CCF_FLUSHING | CCF_LOCKED | CCF_LOADING | CCF_LOAD_FAILED |
                         CCF_WRITE_FAILED | CCF_IN_TRANSACTION | CCF_HELD))) {
            if (c->block * s->chunk_len <= offset) return 0;
            length = c->block * s->chunk_len - offset;
            break;
        }
        number = c->block + 1;
    }
    const std::pair<uint64_t, uint64_t> range(first, (offset + length - 1) / s->chunk_len);
    s->direct_reads.push_back(range);
    lock.unlock();
    int r = real_read(s, offset, buffer, length);
    int e = errno;
    lock.lock();
    auto &reads = s->direct_reads;
    reads.erase(std::find(reads.begin(), reads.end(), range));
    s->cond.notify_all();
    errno = e;
    return r == 0 ? int64_t(length) : -1;
}

int write_direct(simple_cache *s, cache_lock &lock, uint64_t offset, const uint8_t *buffer,
                 uint64_t length) {
    const uint64_t first = offset / s->chunk_len;
    const uint64_t last = (offset + length - 1) / s->chunk_len;
    chunk *c = tree_lower_bound(s, first);
    if ((c && c->block <= last) || in_ranges(s->direct_reads, first, last) ||
        in_ranges(s->direct_writes, first, last))
        return 1;
    return write_released(s, lock, {first, last}, offset, buffer, length);
}

int write_released(simple_cache *s, cache_lock &lock, std::pair<uint64_t, uint64_t> range,
                   uint64_t offset, const void *buffer, uint64_t length) {
    s->direct_writes.push_back(range);
    lock.unlock();
    const int r = cache_write(s->provider, offset, buffer, length);
    const int e = errno;
    lock.lock();
    auto &writes = s->direct_writes;
    writes.erase(std::find(writes.begin(), writes.end(), range));
    s->cond.notify_all();
    errno = e;
    return r == 0 ? 0 : -1;
}

int read_chunk_at(simple_cache *s, cache_lock &lock, uint64_t number, uint64_t in, uint8_t *buffer,
                  uint64_t length) {
    for (;;) {
        chunk *c;
        if (get_chunk(s, lock, number, true, &c) != 0) return -1;
        if (c->flags & CCF_LOCKED) {
            // New: load it whole, in place.
            chunk_ref(c);
            const uint64_t offset = number * s->chunk_len;
            const uint64_t size = s->size;
            lock.unlock();
            int r = load_chunk_bytes(s, offset, c->data, size);
            int e = errno;
            lock.lock();
            c->flags &= ~CCF_LOCKED;
            if (r != 0)
                c->flags |= CCF_LOAD_FAILED;
            else
                std::memcpy(buffer, c->data + in, length);
            chunk_unref(s, c);
            s->cond.notify_all();
            if (r != 0) {
                errno = e;
                return -1;
            }
            return 0;
        }
        if (c->flags & CCF_LOAD_FAILED) {
            errno = EIO;
            return -1;
        }
        if (c->valid_mask && !mask_all(c->valid_mask, in, length)) {
            c->flags |= CCF_LOCKED;
            chunk_ref(c);
            int r = load_missing(s, lock, c);
            int e = errno;
            chunk_unref(s, c);
            if (r != 0) {
                errno = e;
                return -1;
            }
            continue; // look again: it may have changed while we waited
        }
        std::memcpy(buffer, c->data + in, length);
        return 0;
    }
}

} // namespace simple_cache_detail
