// The write-back chunk cache.
//
// Chunk states (flags): free (on the least-recently-used list, not in the
// tree), cached clean, cached dirty (also on the dirty list), in the open
// transaction (on the transaction list instead of the least-recently-used
// list, never written back), or shadowed (the pre-transaction copy of a chunk
// the transaction wrote: out of the tree, on the shadow list, still on the
// least-recently-used list and still written back when dirty).
//
// All chunk data and masks are changed under the cache mutex. Provider I/O
// runs outside it while the chunk is marked: LOCKED (a new chunk being loaded
// in place), LOADING (a masked chunk's missing bytes being read into a scratch
// buffer) or FLUSHING (being written back; nobody writes into it meanwhile).
// A reference (refcount) keeps a chunk from being reused or written in the
// background. No thread holds a chunk reference while it waits for a free
// chunk, so waiting for one cannot deadlock.
#include "libfsutils/simple_cache.h"

#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsutils_assert.h"
#include "libfsutils/jt_file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>

namespace {

// Chunk flags.
constexpr uint16_t CCF_IN_TREE = 0x01;
constexpr uint16_t CCF_DIRTY = 0x02;
constexpr uint16_t CCF_FLUSHING = 0x04;
constexpr uint16_t CCF_LOCKED = 0x08;
constexpr uint16_t CCF_LOAD_FAILED = 0x10;
constexpr uint16_t CCF_LOADING = 0x20;
constexpr uint16_t CCF_WRITE_FAILED = 0x40;
constexpr uint16_t CCF_IN_TRANSACTION = 0x80;

// Cache flags (guarded by the cache mutex).
constexpr uint16_t SC_READ_ONLY = 0x0001;
constexpr uint16_t SC_RAW = 0x0002;
constexpr uint16_t SC_RAW_OFFSET = 0x007c; // user-data offset inside a raw sector
constexpr uint16_t SC_IN_TRANSACTION = 0x0100;
constexpr uint16_t SC_ERROR = 0x0200;
constexpr uint16_t SC_LOG_WRITES = 0x0400;

constexpr uint32_t RAW_SECTOR = 2352;
constexpr uint32_t RAW_BLOCK = 2048;
constexpr int IO_ATTEMPTS = 5;

// Circular doubly linked list; a node's next is null while it is on no list.
struct dlink {
    dlink *next;
    dlink *prev;
};

void dl_init(dlink *anchor) {
    anchor->next = anchor->prev = anchor;
}
bool dl_empty(const dlink *anchor) {
    return anchor->next == anchor;
}
bool dl_on(const dlink *node) {
    return node->next != nullptr;
}
void dl_insert_after(dlink *pos, dlink *node) {
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}
void dl_remove(dlink *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}
void dl_push_head(dlink *anchor, dlink *node) {
    dl_insert_after(anchor, node);
}

struct chunk {
    uint64_t block;      // chunk number
    chunk *left, *right; // lookup tree
    chunk *hash_next;    // lookup hash chain
    dlink shadow;
    dlink lru; // least-recently-used list, or the transaction list
    dlink dirty_list;
    uint16_t flags;
    uint32_t refcount;
    uint8_t *valid_mask;  // null: every byte valid; else one bit per byte, MSB first
    uint64_t dirty_since; // flush generation when it joined the dirty list
    uint8_t *data;
};

template <dlink chunk::*Member> chunk *owner(dlink *node) {
    static const chunk probe{};
    const size_t offset =
        reinterpret_cast<const char *>(&(probe.*Member)) - reinterpret_cast<const char *>(&probe);
    return reinterpret_cast<chunk *>(reinterpret_cast<char *>(node) - offset);
}

struct registry_entry;

struct simple_cache {
    cache_ref self = nullptr;
    // Guarded by the writer mutex.
    registry_entry *entry = nullptr;
    simple_cache *queue_next = nullptr;
    simple_cache *queue_prev = nullptr;
    bool queued = false;
    bool no_writer = true;

    cache_ref provider = nullptr;
    bool created = false;
    bool raw = false;
    uint32_t raw_offset = 0;
    uint16_t flags = 0;
    uint64_t chunk_count = 0;
    uint64_t size = 0;
    uint32_t block_size = 0;
    uint32_t chunk_len = 0;
    uint32_t stride = 0;
    uint8_t *raw_sector = nullptr;
    chunk *chunks = nullptr;
    uint8_t *data = nullptr;
    size_t data_len = 0;
    std::mutex mutex;
    std::mutex raw_mutex;
    dlink lru{};
    dlink dirty{};
    dlink transaction{};
    dlink shadow{};
    std::condition_variable cond;
    chunk *root = nullptr;
    chunk **hash = nullptr; // exact lookups; the tree serves ordered walks
    unsigned hash_bits = 0;
    uint64_t flush_generation = 1;
};

struct simple_cache_object {
    cache_object header;
    simple_cache *s;
};

simple_cache *impl(cache_ref cache) {
    return reinterpret_cast<simple_cache_object *>(cache)->s;
}

// The registry finds the chunk cache of a provider. It holds the cache by a
// weak reference, so that a lookup racing with the last release waits for the
// finalisation and then creates a new cache instead of reviving a dying one.
struct registry_entry {
    registry_entry *next;
    registry_entry *prev;
    cache_ref provider;
    cache_ref slot;
    int pins;
    bool linked;
    bool gone;
};

// Process-wide state, never destroyed: the writer thread outlives static
// destruction.
struct writer_state {
    std::mutex mutex;
    std::condition_variable cond;
    registry_entry *buckets[256] = {};
    uint64_t count = 0;
    simple_cache *queue_head = nullptr;
    simple_cache *queue_tail = nullptr;
    simple_cache *current = nullptr; // the cache the writer is working on
    bool started = false;
};

writer_state &G() {
    static writer_state *state = new writer_state;
    return *state;
}

size_t bucket_of(cache_ref provider) {
    return reinterpret_cast<uintptr_t>(provider) & 0xff;
}

bool retryable(int e) {
    return e == EINTR || e == EIO || e == ENOMEM || e == EBUSY || e == EAGAIN || e == ENOBUFS;
}

bool in_transaction(const simple_cache *s) {
    return s->flags & SC_IN_TRANSACTION;
}

// ---- validity masks ----

size_t mask_len(const simple_cache *s) {
    return (s->chunk_len + 7) / 8;
}
bool mask_bit(const uint8_t *mask, uint64_t i) {
    return mask[i >> 3] & (0x80 >> (i & 7));
}

void mask_set(uint8_t *mask, uint64_t from, uint64_t count, bool on) {
    uint64_t i = from, end = from + count;
    for (; i < end && (i & 7); ++i)
        on ? mask[i >> 3] |= 0x80 >> (i & 7) : mask[i >> 3] &= ~(0x80 >> (i & 7));
    if (end - i >= 8) {
        std::memset(mask + (i >> 3), on ? 0xff : 0, (end - i) >> 3);
        i += (end - i) & ~uint64_t(7);
    }
    for (; i < end; ++i) on ? mask[i >> 3] |= 0x80 >> (i & 7) : mask[i >> 3] &= ~(0x80 >> (i & 7));
}

bool mask_all(const uint8_t *mask, uint64_t from, uint64_t count) {
    uint64_t i = from, end = from + count;
    for (; i < end && (i & 7); ++i)
        if (!mask_bit(mask, i)) return false;
    for (; end - i >= 8; i += 8)
        if (mask[i >> 3] != 0xff) return false;
    for (; i < end; ++i)
        if (!mask_bit(mask, i)) return false;
    return true;
}

bool mask_none(const uint8_t *mask, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        if (mask_bit(mask, i)) return false;
    return true;
}

// ---- lookup tree (top-down splay by chunk number) ----

chunk *splay(chunk *t, uint64_t key) {
    if (!t) return t;
    chunk n{};
    chunk *l = &n, *r = &n;
    for (;;) {
        if (key < t->block) {
            if (!t->left) break;
            if (key < t->left->block) {
                chunk *y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (!t->left) break;
            }
            r->left = t;
            r = t;
            t = t->left;
        } else if (key > t->block) {
            if (!t->right) break;
            if (key > t->right->block) {
                chunk *y = t->right;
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
    s->root = splay(s->root, number);
    chunk *t = s->root;
    if (!t || t->block >= number) return t;
    t = t->right;
    while (t && t->left) t = t->left;
    return t;
}

void tree_insert(simple_cache *s, chunk *c) {
    c->left = c->right = nullptr;
    if (s->root) {
        chunk *t = splay(s->root, c->block);
        FSU_ASSERT(t->block != c->block);
        if (c->block < t->block) {
            c->left = t->left;
            c->right = t;
            t->left = nullptr;
        } else {
            c->right = t->right;
            c->left = t;
            t->right = nullptr;
        }
    }
    s->root = c;
    chunk **slot = hash_slot(s, c->block);
    c->hash_next = *slot;
    *slot = c;
    c->flags |= CCF_IN_TREE;
}

void tree_remove(simple_cache *s, chunk *c) {
    FSU_ASSERT(c->flags & CCF_IN_TREE);
    chunk *t = splay(s->root, c->block);
    FSU_ASSERT(t == c);
    if (!t->left) {
        s->root = t->right;
    } else {
        chunk *x = splay(t->left, c->block);
        x->right = t->right;
        s->root = x;
    }
    c->left = c->right = nullptr;
    chunk **slot = hash_slot(s, c->block);
    while (*slot != c) slot = &(*slot)->hash_next;
    *slot = c->hash_next;
    c->hash_next = nullptr;
    c->flags &= ~CCF_IN_TREE;
}

// ---- chunk bookkeeping (cache mutex held) ----

void wake_writer() {
    G().cond.notify_all();
}

void chunk_ref(chunk *c) {
    ++c->refcount;
}

void chunk_unref(simple_cache *s, chunk *c) {
    FSU_ASSERT(c->refcount);
    if (--c->refcount == 0) {
        s->cond.notify_all();
        // Only a dirty chunk can be work the writer passed over; waking it for
        // every clean chunk cost a futex call and a context switch per chunk.
        if (c->flags & CCF_DIRTY) wake_writer();
    }
}

void lru_to_head(simple_cache *s, chunk *c) {
    if (dl_on(&c->lru)) dl_remove(&c->lru);
    dl_push_head(&s->lru, &c->lru);
}

void free_mask(simple_cache *s, chunk *c) {
    fsu_free(c->valid_mask, mask_len(s));
    c->valid_mask = nullptr;
}

void queue_for_writer(simple_cache *s) {
    writer_state &g = G();
    std::lock_guard lock(g.mutex);
    if (s->no_writer || s->queued) return;
    s->queue_prev = g.queue_tail;
    s->queue_next = nullptr;
    (g.queue_tail ? g.queue_tail->queue_next : g.queue_head) = s;
    g.queue_tail = s;
    s->queued = true;
    g.cond.notify_all();
}

void unqueue_locked(simple_cache *s) { // writer mutex held
    writer_state &g = G();
    if (!s->queued) return;
    (s->queue_prev ? s->queue_prev->queue_next : g.queue_head) = s->queue_next;
    (s->queue_next ? s->queue_next->queue_prev : g.queue_tail) = s->queue_prev;
    s->queue_next = s->queue_prev = nullptr;
    s->queued = false;
}

void mark_dirty(simple_cache *s, chunk *c) {
    c->flags |= CCF_DIRTY;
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
    }
    queue_for_writer(s);
}

void latch_error(simple_cache *s) {
    s->flags |= SC_ERROR;
}

// Drops a chunk's cached contents; it stays on the least-recently-used list.
void evict(simple_cache *s, chunk *c) {
    if (c->flags & CCF_IN_TREE) tree_remove(s, c);
    c->flags &= ~(CCF_DIRTY | CCF_LOAD_FAILED | CCF_WRITE_FAILED);
    if (dl_on(&c->dirty_list)) dl_remove(&c->dirty_list);
    if (dl_on(&c->shadow)) dl_remove(&c->shadow);
    free_mask(s, c);
}

// ---- provider I/O (no cache mutex held) ----

int real_read(simple_cache *s, uint64_t offset, void *buffer, uint64_t length) {
    if (!s->raw) return cache_read(s->provider, offset, buffer, length);
    FSU_ASSERT(!(offset % RAW_BLOCK));
    std::lock_guard lock(s->raw_mutex);
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint64_t block = offset / RAW_BLOCK; length > 0; ++block) {
        int r = cache_read(s->provider, block * RAW_SECTOR, s->raw_sector, RAW_SECTOR);
        if (r != 0) return r;
        uint64_t piece = std::min<uint64_t>(length, RAW_BLOCK);
        std::memcpy(out, s->raw_sector + s->raw_offset, piece);
        out += piece;
        length -= piece;
    }
    return 0;
}

// Reads a chunk's bytes (up to `size`, zero-filled after it), retrying
// transient errors.
int load_chunk_bytes(simple_cache *s, uint64_t offset, uint8_t *buffer, uint64_t size) {
    uint64_t length = offset < size ? std::min<uint64_t>(s->chunk_len, size - offset) : 0;
    std::memset(buffer + length, 0, s->chunk_len - length);
    if (length == 0) return 0;
    for (unsigned attempt = 0;; ++attempt) {
        if (real_read(s, offset, buffer, length) == 0) return 0;
        int e = errno;
        std::fprintf(stderr, "pread, attempt %u (%p, %llu, %lld) failed [%d]\n", attempt,
                     static_cast<void *>(buffer), static_cast<unsigned long long>(length),
                     static_cast<long long>(offset), e);
        if (attempt + 1 >= IO_ATTEMPTS || !retryable(e)) {
            errno = e;
            return -1;
        }
    }
}

// ---- chunk operations (cache mutex held through `lock`) ----

using cache_lock = std::unique_lock<std::mutex>;

// Takes the least recently used chunk for reuse; only the tail is examined.
// EBUSY: the tail is in use, wait and retry. EAGAIN: the tail was written
// back, retry at once. The chunk taken stays on the list, out of the tree.
int flush_chunk(simple_cache *s, cache_lock &lock, chunk *c);

int take_free_chunk(simple_cache *s, cache_lock &lock, chunk **out) {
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
        errno = EBUSY;
        return -1;
    }
    if (c->flags & CCF_DIRTY) {
        if (flush_chunk(s, lock, c) != 0) return -1;
        errno = EAGAIN;
        return -1;
    }
    if (c->flags & CCF_IN_TREE) tree_remove(s, c);
    if (dl_on(&c->shadow)) dl_remove(&c->shadow);
    if (dl_on(&c->dirty_list)) dl_remove(&c->dirty_list);
    free_mask(s, c);
    c->flags = 0;
    *out = c;
    return 0;
}

void init_chunk(simple_cache *s, chunk *c, uint64_t number) {
    FSU_ASSERT(!(c->flags & (CCF_DIRTY | CCF_IN_TRANSACTION)) && !c->refcount);
    c->block = number;
    c->flags = CCF_LOCKED;
    tree_insert(s, c);
    lru_to_head(s, c);
}

// Joins the open transaction: off the least-recently-used list, on the
// transaction list.
void enter_transaction(simple_cache *s, chunk *c) {
    c->flags |= CCF_IN_TRANSACTION;
    if (dl_on(&c->lru)) dl_remove(&c->lru);
    dl_push_head(&s->transaction, &c->lru);
}

// Finds a chunk, or creates one (LOCKED) when `create` is set. A found chunk
// is not LOCKED when creating.
int get_chunk(simple_cache *s, cache_lock &lock, uint64_t number, bool create, chunk **out) {
    for (;;) {
        chunk *c = tree_find(s, number);
        if (c) {
            if (!(c->flags & CCF_IN_TRANSACTION)) lru_to_head(s, c);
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
        chunk *f;
        if (take_free_chunk(s, lock, &f) != 0) {
            if (errno == EBUSY) {
                s->cond.wait(lock);
                continue;
            }
            if (errno == EAGAIN) continue;
            return -1;
        }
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

// Writes one chunk back. The chunk must not belong to the open transaction.
int flush_chunk(simple_cache *s, cache_lock &lock, chunk *c) {
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    FSU_ASSERT(!(c->flags & CCF_IN_TRANSACTION));
    chunk_ref(c);
    for (;;) {
        s->cond.wait(lock, [c] { return !(c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING)); });
        // A chunk that was written back meanwhile may have been taken into a
        // transaction since: its pre-transaction state is on the provider.
        if (!(c->flags & CCF_DIRTY) || (c->flags & CCF_IN_TRANSACTION)) {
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
    const uint64_t number = c->block;
    const uint64_t offset = number * s->chunk_len;
    const uint64_t length =
        offset < s->size ? std::min<uint64_t>(s->chunk_len, s->size - offset) : 0;
    lock.unlock();
    int r = 0, e = 0;
    for (unsigned attempt = 0; length > 0; ++attempt) {
        r = cache_write(s->provider, offset, c->data, length);
        if (r == 0) break;
        e = errno;
        std::fprintf(stderr,
                     "flush_chunk, attempt %u (%p, %llu) failed, cache_errno %d, chunk_len %lu\n",
                     attempt, static_cast<void *>(s->self), static_cast<unsigned long long>(number),
                     e, static_cast<unsigned long>(s->chunk_len));
        if (attempt + 1 >= IO_ATTEMPTS || !retryable(e)) break;
    }
    lock.lock();
    c->flags &= ~CCF_FLUSHING;
    if (r != 0) {
        c->flags |= CCF_DIRTY | CCF_WRITE_FAILED;
        latch_error(s);
    } else if (!(c->flags & CCF_DIRTY) && dl_on(&c->dirty_list)) {
        dl_remove(&c->dirty_list);
    }
    chunk_unref(s, c);
    s->cond.notify_all();
    if (r != 0) {
        errno = e;
        return -1;
    }
    return 0;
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
        if (!c) {
            chunk *f;
            if (take_free_chunk(s, lock, &f) != 0) {
                if (errno == EBUSY) {
                    s->cond.wait(lock);
                    continue;
                }
                if (errno == EAGAIN) continue;
                return -1;
            }
            if (partial) {
                f->valid_mask = static_cast<uint8_t *>(fsu_calloc(mask_len(s)));
                if (!f->valid_mask) {
                    errno = ENOMEM;
                    return -1;
                }
            }
            init_chunk(s, f, number);
            if (transaction) enter_transaction(s, f);
            chunk_ref(f);
            *out = f;
            return 0;
        }
        if (!(c->flags & CCF_IN_TRANSACTION)) lru_to_head(s, c);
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
        if (take_free_chunk(s, lock, &f) != 0) {
            if (errno == EBUSY) {
                s->cond.wait(lock);
                continue;
            }
            if (errno == EAGAIN) continue;
            return -1;
        }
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
        enter_transaction(s, f);
        chunk_ref(f);
        *out = f;
        return 0;
    }
}

void finish_write(simple_cache *s, chunk *c) {
    mark_dirty(s, c);
    c->flags &= ~CCF_LOCKED;
    chunk_unref(s, c);
    s->cond.notify_all();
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
    while (n < count && !tree_find(s, number + n) && !dl_empty(&s->lru)) {
        chunk *c = owner<&chunk::lru>(s->lru.prev);
        if (c->refcount || (c->flags & (CCF_DIRTY | CCF_LOCKED | CCF_LOADING | CCF_FLUSHING)))
            break;
        if (in_place && n > 0 && c->data != claimed[n - 1]->data + s->chunk_len) break;
        chunk *f;
        if (take_free_chunk(s, lock, &f) != 0) break; // cannot wait or write: checked above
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

// ---- kind slots ----

int sc_read(cache_ref cache, uint64_t offset, void *buffer, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    if (offset > s->size || length > s->size - offset) {
        std::fprintf(stderr, "[1] cache_read (%p, %llu, %p, %llu) out-of-range (%llu)\n",
                     static_cast<void *>(cache), static_cast<unsigned long long>(offset), buffer,
                     static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(s->size));
        errno = EINVAL;
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    bool first = true;
    while (length > 0) {
        uint64_t number = offset / s->chunk_len;
        uint64_t in = offset % s->chunk_len;
        uint64_t piece = std::min<uint64_t>(s->chunk_len - in, length);
        if (in == 0 && length >= 2 * uint64_t(s->chunk_len)) {
            uint64_t run = read_uncached_run(s, lock, number, length / s->chunk_len, out);
            if (run > 0) {
                first = false;
                out += run * s->chunk_len;
                offset += run * s->chunk_len;
                length -= run * s->chunk_len;
                continue;
            }
        }
        if (read_chunk_at(s, lock, number, in, out, piece) != 0) {
            int e = errno;
            int which = (first && in) ? 1 : (piece == s->chunk_len ? 2 : 3);
            std::fprintf(stderr,
                         "[%d] read_chunk_at (%p, %llu) failed, cache_errno %d, chunk_len %lu\n",
                         which, static_cast<void *>(cache), static_cast<unsigned long long>(offset),
                         e, static_cast<unsigned long>(s->chunk_len));
            errno = e;
            return -1;
        }
        first = false;
        out += piece;
        offset += piece;
        length -= piece;
    }
    return 0;
}

int sc_write(cache_ref cache, uint64_t offset, const void *buffer, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    if (s->flags & SC_LOG_WRITES) {
        void *frames[6] = {};
        int n = backtrace(frames, 6);
        std::fprintf(
            stderr, "write (%llu, %llu, %p, %p, %p, %p)\n", static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(length), n > 2 ? frames[2] : nullptr,
            n > 3 ? frames[3] : nullptr, n > 4 ? frames[4] : nullptr, n > 5 ? frames[5] : nullptr);
    }
    // Raw sectors are shown converted: writing chunks back would put 2048-byte
    // blocks where raw sectors lie, so such a cache never takes writes.
    if ((s->flags & SC_READ_ONLY) || s->raw) {
        errno = EACCES;
        return -1;
    }
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    if (offset > s->size || length > s->size - offset) {
        std::fprintf(stderr, "[2] cache_write (%p, %llu, %p, %llu) out-of-range (%llu)\n",
                     static_cast<void *>(cache), static_cast<unsigned long long>(offset), buffer,
                     static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(s->size));
        errno = EINVAL;
        return -1;
    }
    auto *in_buffer = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        uint64_t number = offset / s->chunk_len;
        uint64_t in = offset % s->chunk_len;
        uint64_t piece = std::min<uint64_t>(s->chunk_len - in, length);
        bool partial = piece < s->chunk_len;
        chunk *c;
        if (prepare_chunk_for_writing(s, lock, number, partial, &c) != 0) {
            int e = errno;
            if (!partial)
                std::fprintf(stderr,
                             "failed to prepare chunk for writing (%p, %llu) failed, cache_errno "
                             "%d, cache->chunk_len %lu\n",
                             static_cast<void *>(cache), static_cast<unsigned long long>(number), e,
                             static_cast<unsigned long>(s->chunk_len));
            errno = e;
            return -1;
        }
        std::memcpy(c->data + in, in_buffer, piece);
        if (!partial)
            free_mask(s, c);
        else if (c->valid_mask)
            mask_set(c->valid_mask, in, piece, true);
        finish_write(s, c);
        in_buffer += piece;
        offset += piece;
        length -= piece;
    }
    return 0;
}

int sc_flush(cache_ref cache) {
    simple_cache *s = impl(cache);
    {
        cache_lock lock(s->mutex);
        FSU_ASSERT(!in_transaction(s));
        if (s->flags & SC_ERROR) {
            errno = EIO;
            return -1;
        }
        // Writes back what was dirty when the flush began; chunks dirtied
        // later by other threads do not keep it going.
        const uint64_t generation = s->flush_generation++;
        for (;;) {
            chunk *next = nullptr;
            for (dlink *d = s->dirty.next; d != &s->dirty; d = d->next) {
                chunk *c = owner<&chunk::dirty_list>(d);
                if (c->dirty_since <= generation && !(c->flags & CCF_IN_TRANSACTION)) {
                    next = c;
                    break;
                }
            }
            if (!next) break;
            if (flush_chunk(s, lock, next) != 0) return -1;
        }
    }
    return cache_flush(s->provider);
}

int sc_flush_region(cache_ref cache, uint64_t offset, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    FSU_ASSERT(!in_transaction(s));
    if (offset > s->size || length > s->size - offset) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0) return 0;
    const uint64_t last = (offset + length - 1) / s->chunk_len;
    for (uint64_t number = offset / s->chunk_len; number <= last;) {
        chunk *c = tree_lower_bound(s, number);
        if (!c || c->block > last) break;
        number = c->block + 1;
        if (dl_on(&c->dirty_list) && flush_chunk(s, lock, c) != 0) return -1;
    }
    return 0;
}

void invalidate_locked(simple_cache *s, cache_lock &lock, uint64_t offset, uint64_t length) {
    FSU_ASSERT(!in_transaction(s));
    if (offset > s->size || length > s->size - offset) {
        std::fprintf(stderr, "cache invalidate (%p, %llu, %llu) out-of-range (%llu)\n",
                     static_cast<void *>(s->self), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(s->size));
        return;
    }
    if (length > 0) {
        const uint64_t end = offset + length;
        const uint64_t last = (end - 1) / s->chunk_len;
        for (uint64_t number = offset / s->chunk_len; number <= last;) {
            chunk *c = tree_lower_bound(s, number);
            if (!c || c->block > last) break;
            if (c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING)) {
                s->cond.wait(lock);
                continue; // look the chunk up again
            }
            number = c->block + 1;
            const uint64_t start = c->block * s->chunk_len;
            const uint64_t stop = std::min<uint64_t>(start + s->chunk_len, s->size);
            if ((offset <= start && end >= stop) || !(c->flags & CCF_DIRTY)) {
                evict(s, c);
                continue;
            }
            // Partly covered and dirty: only the range's bytes become invalid.
            if (!c->valid_mask) {
                c->valid_mask = static_cast<uint8_t *>(fsu_malloc(mask_len(s)));
                if (!c->valid_mask) {
                    std::fprintf(stderr, "cache invalidate: out of memory, chunk %llu kept\n",
                                 static_cast<unsigned long long>(c->block));
                    continue;
                }
                mask_set(c->valid_mask, 0, s->chunk_len, true);
            }
            const uint64_t from = std::max(offset, start) - start;
            const uint64_t to = std::min(end, start + s->chunk_len) - start;
            mask_set(c->valid_mask, from, to - from, false);
            if (mask_none(c->valid_mask, s->chunk_len)) evict(s, c);
        }
    }
    if (s->flags & SC_ERROR) {
        for (uint64_t i = 0; i < s->chunk_count; ++i)
            if (s->chunks[i].flags & CCF_WRITE_FAILED) return;
        s->flags &= ~SC_ERROR;
        s->cond.notify_all();
        if (!dl_empty(&s->dirty)) queue_for_writer(s);
    }
}

void sc_invalidate_region(cache_ref cache, uint64_t offset, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    invalidate_locked(s, lock, offset, length);
}

void sc_invalidate(cache_ref cache) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    invalidate_locked(s, lock, 0, s->size);
}

// Runs a provider call that writes (offset, length) behind the cache's back.
// Dirty edge chunks that hold other data are pinned so that the writer cannot
// merge half-written provider bytes into them meanwhile, and the range is
// invalidated before and after.
template <typename Call>
int around_provider_write(simple_cache *s, uint64_t offset, uint64_t length, Call call) {
    chunk *pins[2] = {};
    {
        cache_lock lock(s->mutex);
        // Out of range the invalidation below would do nothing, leaving
        // cached chunks to overwrite what the provider writes.
        if (offset > s->size || length > s->size - offset) {
            errno = EINVAL;
            return -1;
        }
        if (length > 0) {
            const uint64_t first = offset / s->chunk_len;
            const uint64_t last = (offset + length - 1) / s->chunk_len;
            chunk *c;
            if (offset % s->chunk_len && get_chunk(s, lock, first, false, &c) == 0 && c &&
                (c->flags & CCF_DIRTY)) {
                chunk_ref(c);
                pins[0] = c;
            }
            if ((offset + length) % s->chunk_len && get_chunk(s, lock, last, false, &c) == 0 && c &&
                c != pins[0] && (c->flags & CCF_DIRTY)) {
                chunk_ref(c);
                pins[1] = c;
            }
        }
        invalidate_locked(s, lock, offset, length);
    }
    int r = call();
    int e = errno;
    {
        cache_lock lock(s->mutex);
        for (chunk *c : pins)
            if (c) chunk_unref(s, c);
        invalidate_locked(s, lock, offset, length);
    }
    errno = e;
    return r;
}

int sc_move(cache_ref cache, uint64_t source, uint64_t destination, uint64_t length,
            const cache_move_options *options) {
    simple_cache *s = impl(cache);
    if (sc_flush_region(cache, source, length) != 0) return -1;
    // The destination is invalidated before the provider moves: unwritten
    // data there goes to the provider first, so that a move that fails
    // before reaching it (bad arguments, an unreadable source) loses nothing.
    if (sc_flush_region(cache, destination, length) != 0) return -1;
    return around_provider_write(s, destination, length, [&] {
        return cache_move(s->provider, source, destination, length, options);
    });
}

int sc_sync(cache_ref cache) {
    return cache_sync(impl(cache)->provider);
}

int sc_get_geometry(cache_ref cache, uint64_t *size, uint32_t *block_size) {
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    if (size) *size = s->size;
    if (block_size) *block_size = s->block_size;
    return 0;
}

// Waits until no chunk that reaches past `end` has I/O in flight.
void wait_past_end_idle(simple_cache *s, cache_lock &lock, uint64_t end, uint16_t busy) {
    for (;;) {
        bool idle = true;
        for (uint64_t i = 0; i < s->chunk_count && idle; ++i) {
            const chunk &c = s->chunks[i];
            if ((c.flags & busy) && (c.block + 1) * s->chunk_len > end) idle = false;
        }
        if (idle) return;
        s->cond.wait(lock);
    }
}

// The provider was cut at `end`: what the chunks hold past it no longer
// exists, and a later grow must read zeros there, not the old bytes.
void trim_past_end(simple_cache *s, cache_lock &lock, uint64_t end) {
    wait_past_end_idle(s, lock, end, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    for (uint64_t i = 0; i < s->chunk_count; ++i) {
        chunk *c = &s->chunks[i];
        if (!(c->flags & CCF_IN_TREE) && !dl_on(&c->shadow)) continue;
        const uint64_t start = c->block * s->chunk_len;
        if (start >= end) {
            evict(s, c);
        } else if (end - start < s->chunk_len) {
            std::memset(c->data + (end - start), 0, s->chunk_len - (end - start));
            if (c->valid_mask)
                mask_set(c->valid_mask, end - start, s->chunk_len - (end - start), true);
        }
    }
}

int sc_set_size(cache_ref cache, uint64_t size) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    const uint64_t old_size = s->size;
    if (size < old_size) {
        // No I/O may run past the new end while the provider is cut: a
        // write-back would extend it again with bytes that are gone, a load
        // would come back short and fail the chunk.
        s->size = size;
        wait_past_end_idle(s, lock, size, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    }
    lock.unlock();
    if (cache_set_size(s->provider, size) != 0) {
        int e = errno;
        lock.lock();
        if (s->size == size) s->size = old_size;
        errno = e;
        return -1;
    }
    lock.lock();
    if (size < old_size) trim_past_end(s, lock, size);
    s->size = size;
    return 0;
}

cache_ref sc_map(cache_ref cache, uint64_t *, uint64_t *) {
    return impl(cache)->provider;
}

cache_ref sc_open_related(cache_ref cache, const char *path, int flags) {
    cache_ref related = cache_open_related(impl(cache)->provider, path, flags);
    if (!related) return nullptr;
    cache_ref result = simple_cache_create(related, 0);
    int e = errno;
    cache_release(related);
    errno = e;
    return result;
}

uint64_t skip_length(uint64_t block_count, const cache_move_options *options) {
    uint32_t block_size = (options && options->block_size) ? options->block_size : 512;
    return block_count * block_size;
}

int sc_read_skipping_bad_blocks(cache_ref cache, void *buffer, uint64_t block_count,
                                uint64_t offset, const cache_move_options *options) {
    if (sc_flush_region(cache, offset, skip_length(block_count, options)) != 0) return -1;
    return cache_read_skipping_bad_blocks(impl(cache)->provider, buffer, block_count, offset,
                                          options);
}

int sc_write_skipping_bad_blocks(cache_ref cache, const void *buffer, uint64_t block_count,
                                 uint64_t offset, const cache_move_options *options) {
    simple_cache *s = impl(cache);
    return around_provider_write(s, offset, skip_length(block_count, options), [&] {
        return cache_write_skipping_bad_blocks(s->provider, buffer, block_count, offset, options);
    });
}

void sc_finalize(cache_ref cache);

cache_fns g_simple_cache_fns = {
    .version = 0,
    .class_name = "simple_cache",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = sc_flush,
    .invalidate = sc_invalidate,
    .read = sc_read,
    .write = sc_write,
    .flush_region = sc_flush_region,
    .invalidate_region = sc_invalidate_region,
    .block_size = nullptr,
    .move_blocks = nullptr,
    .move = sc_move,
    .sync = sc_sync,
    .get_geometry = sc_get_geometry,
    .set_size = sc_set_size,
    .map = sc_map,
    .zero_range = nullptr,
    .open_related = sc_open_related,
    .read_skipping_bad_blocks = sc_read_skipping_bad_blocks,
    .write_skipping_bad_blocks = sc_write_skipping_bad_blocks,
    .finalize = sc_finalize,
};

void sc_finalize(cache_ref cache) {
    simple_cache *s = impl(cache);
    if (!s) return;
    writer_state &g = G();
    {
        std::unique_lock lock(g.mutex);
        unqueue_locked(s);
        s->no_writer = true;
        g.cond.wait(lock, [&] { return g.current != s; });
    }
    if (s->created) {
        // Closing paths flush first and see the error there; this is the
        // last chance, and what it cannot write is lost.
        if (sc_flush(cache) != 0)
            std::fprintf(stderr, "simple_cache: final flush failed (%d), unwritten data lost\n",
                         errno);
        sc_invalidate(cache);
    }
    {
        // Only now leave the registry: until the final flush is done, a new
        // cache over the same provider would load chunks this one has not
        // written yet, and its own flush would later put the old bytes back.
        // A lookup meanwhile finds the entry and waits for the finalisation.
        std::unique_lock lock(g.mutex);
        if (s->entry && s->entry->linked) {
            registry_entry *e = s->entry;
            (e->prev ? e->prev->next : g.buckets[bucket_of(e->provider)]) = e->next;
            if (e->next) e->next->prev = e->prev;
            e->linked = false;
            --g.count;
        }
    }
    if (s->chunks)
        for (uint64_t i = 0; i < s->chunk_count; ++i)
            fsu_free(s->chunks[i].valid_mask, mask_len(s));
    if (s->data) {
        munlock(s->data, s->data_len);
        fsu_free(s->data, s->data_len);
    }
    fsu_free(s->chunks, s->chunk_count * sizeof(chunk));
    if (s->hash) fsu_free(s->hash, (uint64_t(1) << s->hash_bits) * sizeof(chunk *));
    fsu_free(s->raw_sector, RAW_SECTOR);
    cache_release(s->provider);
    delete s;
    reinterpret_cast<simple_cache_object *>(cache)->s = nullptr;
}

// ---- the writer thread ----

void writer_main() {
    pthread_setname_np(pthread_self(), "Cache Writer");
    writer_state &g = G();
    std::unique_lock lock(g.mutex);
    for (;;) {
        bool passed_over = false;
        simple_cache *s = g.queue_head;
        while (s) {
            g.current = s;
            lock.unlock();
            enum { idle, wrote, busy } outcome = busy;
            {
                cache_lock cl(s->mutex);
                if (dl_empty(&s->dirty) || (s->flags & SC_ERROR)) {
                    std::lock_guard gl(g.mutex);
                    unqueue_locked(s);
                    outcome = idle;
                } else {
                    for (dlink *d = s->dirty.next; d != &s->dirty; d = d->next) {
                        chunk *c = owner<&chunk::dirty_list>(d);
                        if (c->refcount == 0 &&
                            !(c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING))) {
                            if (flush_chunk(s, cl, c) != 0)
                                std::fprintf(stderr,
                                             "flush_chunk failed in background thread (%d)\n",
                                             errno);
                            outcome = wrote;
                            break;
                        }
                    }
                }
            }
            lock.lock();
            simple_cache *next;
            if (outcome == busy && s->queued) {
                passed_over = true;
                next = s->queue_next;
            } else {
                next = g.queue_head;
            }
            g.current = nullptr;
            g.cond.notify_all();
            s = next;
        }
        // A cache whose dirty chunks were all in use is looked at again soon:
        // the release that frees them cannot take this mutex to wake us.
        if (passed_over)
            g.cond.wait_for(lock, std::chrono::milliseconds(5));
        else
            g.cond.wait(lock, [&] { return g.queue_head != nullptr; });
    }
}

// ---- creation ----

uint32_t chunk_len_for(uint32_t block_size) {
    if (8192 % block_size == 0) return 8192;
    if (block_size < 8192) return 8192 - 8192 % block_size;
    return block_size;
}

// Raw CD sectors: the 12-byte sync pattern, then the mode in byte 15.
bool detect_raw(simple_cache *s, uint64_t &size, uint32_t &block_size) {
    if (block_size != RAW_SECTOR || size < RAW_SECTOR) return false;
    if (!s->raw_sector) s->raw_sector = static_cast<uint8_t *>(fsu_malloc(RAW_SECTOR));
    if (!s->raw_sector || cache_read(s->provider, 0, s->raw_sector, RAW_SECTOR) != 0) return false;
    static const uint8_t sync[12] = {0,    0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0};
    if (std::memcmp(s->raw_sector, sync, sizeof sync) != 0) return false;
    uint8_t mode = s->raw_sector[15];
    if (mode != 1 && mode != 2) return false;
    s->raw_offset = mode == 1 ? 16 : 24;
    block_size = RAW_BLOCK;
    size = size / RAW_SECTOR * RAW_BLOCK;
    return true;
}

cache_ref build_cache(cache_ref provider, const simple_cache_options *options) {
    cache_ref cache = cache_create_instance(&g_simple_cache_fns, sizeof(simple_cache_object));
    if (!cache) return nullptr;
    auto *s = new (std::nothrow) simple_cache;
    if (!s) {
        cache_release(cache);
        errno = ENOMEM;
        return nullptr;
    }
    reinterpret_cast<simple_cache_object *>(cache)->s = s;
    s->self = cache;
    s->provider = cache_retain(provider);
    dl_init(&s->lru);
    dl_init(&s->dirty);
    dl_init(&s->transaction);
    dl_init(&s->shadow);
    auto fail = [&](int e) {
        cache_release(cache);
        errno = e;
        return nullptr;
    };

    uint64_t size = 0;
    uint32_t block_size = 0;
    if (cache_get_geometry(provider, &size, &block_size) != 0) return fail(errno);
    if (block_size == 0) block_size = 512;
    if (detect_raw(s, size, block_size)) {
        s->raw = true;
        s->flags |= SC_RAW | SC_READ_ONLY | (s->raw_offset & SC_RAW_OFFSET);
    } else {
        fsu_free(s->raw_sector, RAW_SECTOR);
        s->raw_sector = nullptr;
    }
    s->size = size;
    s->block_size = block_size;
    s->chunk_len = chunk_len_for(block_size);
    s->stride = (s->chunk_len + 4095) & ~4095u;
    s->chunk_count = (options && options->chunk_count) ? options->chunk_count : 512;
    if (s->chunk_count > (SIZE_MAX / 2) / s->stride) return fail(ENOMEM);

    s->chunks = static_cast<chunk *>(fsu_calloc(s->chunk_count * sizeof(chunk)));
    if (!s->chunks) return fail(ENOMEM);
    s->hash_bits = 4;
    while ((uint64_t(1) << s->hash_bits) < s->chunk_count && s->hash_bits < 40) ++s->hash_bits;
    s->hash = static_cast<chunk **>(fsu_calloc((uint64_t(1) << s->hash_bits) * sizeof(chunk *)));
    if (!s->hash) return fail(ENOMEM);
    s->data_len = s->chunk_count * s->stride;
    s->data = static_cast<uint8_t *>(fsu_valloc(s->data_len));
    if (!s->data) return fail(ENOMEM);
    std::memset(s->data, 0, s->data_len);
    mlock(s->data, s->data_len); // best effort: dirty data stays out of swap
    for (uint64_t i = 0; i < s->chunk_count; ++i) {
        s->chunks[i].data = s->data + i * s->stride;
        dl_push_head(&s->lru, &s->chunks[i].lru);
    }
    s->created = true;
    return cache;
}

void registry_entry_gone(void *argument) {
    auto *entry = static_cast<registry_entry *>(argument);
    std::lock_guard lock(G().mutex);
    entry->gone = true;
    if (entry->pins == 0) delete entry;
}

void refresh_geometry(cache_ref cache) {
    simple_cache *s = impl(cache);
    uint64_t size = 0;
    uint32_t block_size = 0;
    if (cache_get_geometry(s->provider, &size, &block_size) != 0) return;
    if (block_size == 0) block_size = 512;
    std::lock_guard lock(s->mutex);
    if (s->raw) {
        if (block_size != RAW_SECTOR) return;
        block_size = RAW_BLOCK;
        size = size / RAW_SECTOR * RAW_BLOCK;
    }
    s->size = size;
    s->block_size = block_size;
}

// Looks the provider up; answers the live cache retained, or null.
cache_ref registry_lookup(writer_state &g, std::unique_lock<std::mutex> &lock, cache_ref provider,
                          bool &found) {
    found = false;
    registry_entry *entry = g.buckets[bucket_of(provider)];
    while (entry && entry->provider != provider) entry = entry->next;
    if (!entry) return nullptr;
    found = true;
    ++entry->pins;
    lock.unlock();
    cache_ref cache = cache_weak_ref_copy(&entry->slot);
    lock.lock();
    if (--entry->pins == 0 && entry->gone) delete entry;
    return cache;
}

} // namespace

cache_ref simple_cache_create(cache_ref provider, uint64_t chunk_count) {
    simple_cache_options options{false, chunk_count};
    return simple_cache_create_with_options(provider, &options);
}

cache_ref simple_cache_create_with_options(cache_ref provider,
                                           const simple_cache_options *options) {
    if (!provider) {
        errno = EINVAL;
        return nullptr;
    }
    writer_state &g = G();
    cache_ref built = nullptr;
    std::unique_lock lock(g.mutex);
    for (;;) {
        bool found;
        cache_ref existing = registry_lookup(g, lock, provider, found);
        if (existing) {
            lock.unlock();
            if (built) cache_release(built);
            refresh_geometry(existing);
            return existing;
        }
        if (found) continue; // it was being finalised: look again
        if (built) break;
        // Built outside the mutex: it reads the provider, which may itself be
        // a chunk cache.
        lock.unlock();
        built = build_cache(provider, options);
        if (!built) return nullptr;
        lock.lock();
    }
    simple_cache *s = impl(built);
    bool writer = !(options && options->no_background_writer);
    if (writer && !g.started) {
        try {
            std::thread t(writer_main);
            // Named here as well, so the thread carries its name as soon as
            // the first cache exists (it also names itself on start).
            pthread_setname_np(t.native_handle(), "Cache Writer");
            t.detach();
            g.started = true;
        } catch (...) {
            lock.unlock();
            cache_release(built);
            errno = EAGAIN;
            return nullptr;
        }
    }
    auto *entry = new (std::nothrow) registry_entry{};
    if (!entry) {
        lock.unlock();
        cache_release(built);
        errno = ENOMEM;
        return nullptr;
    }
    entry->provider = provider;
    entry->linked = true;
    entry->next = g.buckets[bucket_of(provider)];
    if (entry->next) entry->next->prev = entry;
    g.buckets[bucket_of(provider)] = entry;
    ++g.count;
    s->entry = entry;
    s->no_writer = !writer;
    cache_weak_ref_set(&entry->slot, built, registry_entry_gone, entry);
    return built;
}

cache_ref simple_cache_open(jt_open_callback open_callback, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    cache_ref descriptor = jt_fd_open(open_callback, path, flags, mode);
    if (!descriptor) return nullptr;
    cache_ref cache = simple_cache_create(descriptor, 0);
    int e = errno;
    cache_release(descriptor); // the cache holds the only reference
    errno = e;
    return cache;
}

bool is_simple_cache(cache_ref cache) {
    return cache && cache->fns == &g_simple_cache_fns;
}

void cache_set_read_only(cache_ref c, bool on) {
    FSU_ASSERT(is_simple_cache(c));
    simple_cache *s = impl(c);
    std::lock_guard lock(s->mutex);
    if (on)
        s->flags |= SC_READ_ONLY;
    else
        s->flags &= ~SC_READ_ONLY;
}

bool cache_read_only(cache_ref c) {
    FSU_ASSERT(is_simple_cache(c));
    simple_cache *s = impl(c);
    std::lock_guard lock(s->mutex);
    return s->flags & SC_READ_ONLY;
}

void cache_start_logging_writes(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    s->flags |= SC_LOG_WRITES;
}

void cache_stop_logging_writes(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    s->flags &= ~SC_LOG_WRITES;
}

uint64_t simple_cache_count() {
    std::lock_guard lock(G().mutex);
    return G().count;
}

void cache_begin_transaction(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    FSU_ASSERT(!in_transaction(s));
    s->flags |= SC_IN_TRANSACTION;
}

// Waits until no chunk of a list is being loaded or written: a transaction
// ends in one step under the mutex, so that no write slips in between.
template <dlink chunk::*Member>
void wait_list_idle(simple_cache *s, cache_lock &lock, dlink *anchor, uint16_t busy) {
    for (;;) {
        bool idle = true;
        for (dlink *d = anchor->next; d != anchor && idle; d = d->next)
            if (owner<Member>(d)->flags & busy) idle = false;
        if (idle) return;
        s->cond.wait(lock);
    }
}

void cache_commit_transaction(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    FSU_ASSERT(in_transaction(s));
    // A kept-aside copy still being written back is waited for, so that its
    // old data cannot land after the new.
    wait_list_idle<&chunk::shadow>(s, lock, &s->shadow, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    s->flags &= ~SC_IN_TRANSACTION;
    while (!dl_empty(&s->shadow)) evict(s, owner<&chunk::shadow>(s->shadow.next));
    while (!dl_empty(&s->transaction)) {
        chunk *c = owner<&chunk::lru>(s->transaction.next);
        dl_remove(&c->lru);
        c->flags &= ~CCF_IN_TRANSACTION;
        FSU_ASSERT(!c->dirty_list.next);
        dl_push_head(&s->lru, &c->lru);
        if (c->flags & CCF_DIRTY) {
            c->flags &= ~CCF_DIRTY;
            mark_dirty(s, c);
        }
    }
    s->cond.notify_all();
    queue_for_writer(s);
}

void cache_rollback_transaction(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    FSU_ASSERT(in_transaction(s));
    wait_list_idle<&chunk::lru>(s, lock, &s->transaction, CCF_LOCKED | CCF_LOADING);
    s->flags &= ~SC_IN_TRANSACTION;
    while (!dl_empty(&s->transaction)) {
        chunk *c = owner<&chunk::lru>(s->transaction.next);
        dl_remove(&c->lru);
        if (c->flags & CCF_IN_TREE) tree_remove(s, c);
        c->flags &= ~(CCF_IN_TRANSACTION | CCF_DIRTY | CCF_LOAD_FAILED | CCF_WRITE_FAILED);
        free_mask(s, c);
        dl_push_head(&s->lru, &c->lru);
    }
    while (!dl_empty(&s->shadow)) {
        chunk *c = owner<&chunk::shadow>(s->shadow.next);
        dl_remove(&c->shadow);
        tree_insert(s, c);
    }
    s->cond.notify_all();
    if (!dl_empty(&s->dirty)) queue_for_writer(s);
}

int cache_check_consistency(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    auto *buffer = static_cast<uint8_t *>(fsu_malloc(s->chunk_len));
    if (!buffer) return 0;
    int consistent = 1;
    for (chunk *c = tree_lower_bound(s, 0); c; c = tree_lower_bound(s, c->block + 1)) {
        if (c->flags & (CCF_DIRTY | CCF_FLUSHING | CCF_LOCKED | CCF_LOADING | CCF_LOAD_FAILED))
            continue;
        const uint64_t offset = c->block * s->chunk_len;
        const uint64_t length =
            offset < s->size ? std::min<uint64_t>(s->chunk_len, s->size - offset) : 0;
        if (length && real_read(s, offset, buffer, length) != 0) {
            std::fprintf(stderr, "cache_check_consistency: read failed (%d)!\n", errno);
            consistent = 0;
            break;
        }
        if (std::memcmp(buffer, c->data, length) != 0) {
            std::fprintf(stderr, "cache_check_consistency: chunk at block %llu is inconsistenct!\n",
                         static_cast<unsigned long long>(c->block));
            consistent = 0;
        }
    }
    fsu_free(buffer, s->chunk_len);
    return consistent;
}

void cache_dump(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    auto print = [](uint64_t first, uint64_t last, bool dirty) {
        const char *state = dirty ? "DIRTY" : "CLEAN";
        if (first == last)
            std::printf("%llu %s\n", static_cast<unsigned long long>(first), state);
        else
            std::printf("%llu-%llu %s\n", static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(last), state);
    };
    bool have = false, run_dirty = false;
    uint64_t first = 0, last = 0;
    for (chunk *c = tree_lower_bound(s, 0); c; c = tree_lower_bound(s, c->block + 1)) {
        bool dirty = c->flags & CCF_DIRTY;
        if (have && c->block == last + 1 && dirty == run_dirty) {
            last = c->block;
            continue;
        }
        if (have) print(first, last, run_dirty);
        have = true;
        first = last = c->block;
        run_dirty = dirty;
    }
    if (have) print(first, last, run_dirty);
    std::fflush(stdout);
}

void cache_dump_chunk(cache_ref cache, uint64_t offset) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    chunk *c = tree_find(s, offset / s->chunk_len);
    if (!c) {
        std::printf("No chunk at offset %llu\n", static_cast<unsigned long long>(offset));
        std::fflush(stdout);
        return;
    }
    std::printf("Chunk at block %llu:\n  valid_mask : %p\n  flags      : %04x\n",
                static_cast<unsigned long long>(c->block), static_cast<void *>(c->valid_mask),
                c->flags);
    const uint64_t lines = (s->chunk_len + 15) / 16;
    auto line_len = [&](uint64_t i) { return std::min<uint64_t>(16, s->chunk_len - i * 16); };
    auto print_line = [&](uint64_t i) {
        std::printf("%04x : ", static_cast<unsigned>(i * 16));
        for (uint64_t j = 0; j < line_len(i); ++j) std::printf("%02x ", c->data[i * 16 + j]);
        std::printf("\n");
    };
    auto same = [&](uint64_t a, uint64_t b) {
        return line_len(a) == line_len(b) &&
               std::memcmp(c->data + a * 16, c->data + b * 16, line_len(a)) == 0;
    };
    for (uint64_t i = 0; i < lines;) {
        print_line(i);
        uint64_t j = i + 1;
        while (j < lines && same(j, i)) ++j;
        if (j - i - 1 >= 2)
            std::printf("*\n");
        else if (j - i - 1 == 1)
            print_line(i + 1);
        i = j;
    }
    std::fflush(stdout);
}
