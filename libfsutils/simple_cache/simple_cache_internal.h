// Private to the chunk cache: its chunk states, the structures the writer
// thread and the registry share, and the calls its files make of each other.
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
//
// Files: simple_cache.cpp (the kind's slots, creation, the public calls),
// chunks.cpp (lookup, claiming, loading and writing back chunks), writer.cpp
// (the "Cache Writer" thread and the registry of caches by provider),
// transactions.cpp, raw_sectors.cpp (CD images of 2352-byte sectors) and
// diagnostics.cpp.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsutils_assert.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace simple_cache_detail {

// Chunk flags.
constexpr uint16_t CCF_IN_TREE = 0x01;
constexpr uint16_t CCF_DIRTY = 0x02;
constexpr uint16_t CCF_FLUSHING = 0x04;
constexpr uint16_t CCF_LOCKED = 0x08;
constexpr uint16_t CCF_LOAD_FAILED = 0x10;
constexpr uint16_t CCF_LOADING = 0x20;
constexpr uint16_t CCF_WRITE_FAILED = 0x40;
constexpr uint16_t CCF_IN_TRANSACTION = 0x80;
// Committed but held: off the least-recently-used and dirty lists, written
// back only once the hold is released.
constexpr uint16_t CCF_HELD = 0x100;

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

inline void dl_init(dlink *anchor) {
    anchor->next = anchor->prev = anchor;
}
inline bool dl_empty(const dlink *anchor) {
    return anchor->next == anchor;
}
inline bool dl_on(const dlink *node) {
    return node->next != nullptr;
}
inline void dl_insert_after(dlink *pos, dlink *node) {
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}
inline void dl_remove(dlink *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}
inline void dl_push_head(dlink *anchor, dlink *node) {
    dl_insert_after(anchor, node);
}

struct chunk {
    uint64_t block;   // chunk number
    chunk *hash_next; // lookup hash chain
    dlink shadow;
    dlink lru; // least-recently-used list, or the transaction list
    dlink dirty_list;
    uint16_t flags;
    uint32_t refcount;
    uint8_t *valid_mask;  // null: every byte valid; else one bit per byte, MSB first
    uint64_t dirty_since; // flush generation when it joined the dirty list
    uint64_t written;     // units (written_unit bytes) written in the transaction
    // Units (dirty_unit bytes) whose bytes may differ from the provider's;
    // a write-back writes from the first of them to the last.
    uint64_t dirty_units;
    uint8_t *data;
};

// The ordered index: a splay tree of groups of 64 consecutive chunk numbers,
// each with a bit per cached number. A stream of chunks claimed in order
// touches a few groups near the root instead of splaying every chunk through
// a tree of them; exact lookups go through the hash.
constexpr unsigned GROUP_SHIFT = 6;
struct chunk_group {
    uint64_t key;  // chunk number >> GROUP_SHIFT
    uint64_t bits; // cached numbers of the group, bit (number & 63)
    chunk_group *left, *right;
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
    // Changed under the writer mutex; read without it where a stale answer
    // costs no more than a needless or a late wake of the writer.
    std::atomic<bool> queued = false;
    // Changed under the writer mutex; read without it to spare a cache
    // without a writer that mutex on every chunk it dirties.
    std::atomic<bool> no_writer = true;
    bool writer_paused = false; // simple_cache_pause_writer
    // The writer leaves the cache alone while it is being dirtied (below):
    // chunk releases then need not wake it.
    std::atomic<bool> settling = false;

    cache_ref provider = nullptr;
    bool created = false;
    bool raw = false;
    // The provider is a descriptor (or a window on one): runs of chunks are
    // written in one vectored write and long uncached reads skip the chunks.
    bool vectored = false;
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
    dlink held{}; // chunks of a transaction committed held, by their lru links
    // What the writer reads to decide whether a cache is still settling
    // (writer_settling) is changed under the cache mutex but kept in atomics,
    // so that the writer can ask without that mutex: the thread dirtying the
    // cache holds it nearly all the time.
    std::atomic<uint64_t> dirty_count = 0; // chunks on the dirty list
    // When a chunk was last dirtied: the writer waits for a cache to settle,
    // so that a sequential writer's chunks go out in long runs.
    std::atomic<std::chrono::steady_clock::time_point> last_dirtied{};
    // When a thread that needed a chunk last wrote a dirty one back itself.
    std::atomic<std::chrono::steady_clock::time_point> last_reuse_write{};
    // The chunk last put on the dirty list, and how many put there before it
    // ran forward chunk by chunk up to it: a thread streaming forward.
    uint64_t last_dirtied_chunk = UINT64_MAX;
    std::atomic<uint64_t> forward_streak = 0;
    uint32_t written_unit = 0;
    // What a write-back writes at least: a provider block where a chunk has
    // at most 64 of them, else the whole chunk.
    uint32_t dirty_unit = 0;
    uint64_t every_unit = 0; // the dirty units of a whole chunk
    std::condition_variable cond;
    chunk_group *groups = nullptr;      // chunk_count of them: a cached chunk needs at most one
    chunk_group *free_groups = nullptr; // linked through right
    chunk_group *group_root = nullptr;
    // The groups last found, found again without a splay: a stream of
    // chunks adds at one end of the cached numbers and reuses at the other.
    chunk_group *recent_groups[2] = {};
    chunk **hash = nullptr; // exact lookups; the groups serve ordered walks
    unsigned hash_bits = 0;
    uint64_t flush_generation = 1;
    // Chunk-number ranges being read straight from the provider into a
    // caller's buffer; no chunk in one is written back meanwhile.
    std::vector<std::pair<uint64_t, uint64_t>> direct_reads;
    // Chunk-number ranges being written straight to the provider; no chunk
    // of one is created meanwhile.
    std::vector<std::pair<uint64_t, uint64_t>> direct_writes;
};

struct simple_cache_object {
    cache_object header;
    simple_cache *s;
};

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

inline simple_cache *impl(cache_ref cache) {
    return reinterpret_cast<simple_cache_object *>(cache)->s;
}

// The process-wide writer and registry state (writer.cpp).
writer_state &G();

using cache_lock = std::unique_lock<std::mutex>;

inline size_t bucket_of(cache_ref provider) {
    return reinterpret_cast<uintptr_t>(provider) & 0xff;
}

inline bool retryable(int e) {
    return e == EINTR || e == EIO || e == ENOMEM || e == EBUSY || e == EAGAIN || e == ENOBUFS;
}

inline bool in_transaction(const simple_cache *s) {
    return s->flags & SC_IN_TRANSACTION;
}

// ---- validity masks ----

inline size_t mask_len(const simple_cache *s) {
    return (s->chunk_len + 7) / 8;
}
inline bool mask_bit(const uint8_t *mask, uint64_t i) {
    return mask[i >> 3] & (0x80 >> (i & 7));
}

inline void mask_set(uint8_t *mask, uint64_t from, uint64_t count, bool on) {
    uint64_t i = from, end = from + count;
    for (; i < end && (i & 7); ++i)
        on ? mask[i >> 3] |= 0x80 >> (i & 7) : mask[i >> 3] &= ~(0x80 >> (i & 7));
    if (end - i >= 8) {
        std::memset(mask + (i >> 3), on ? 0xff : 0, (end - i) >> 3);
        i += (end - i) & ~uint64_t(7);
    }
    for (; i < end; ++i) on ? mask[i >> 3] |= 0x80 >> (i & 7) : mask[i >> 3] &= ~(0x80 >> (i & 7));
}

inline bool mask_all(const uint8_t *mask, uint64_t from, uint64_t count) {
    uint64_t i = from, end = from + count;
    for (; i < end && (i & 7); ++i)
        if (!mask_bit(mask, i)) return false;
    for (; end - i >= 8; i += 8)
        if (mask[i >> 3] != 0xff) return false;
    for (; i < end; ++i)
        if (!mask_bit(mask, i)) return false;
    return true;
}

inline bool mask_none(const uint8_t *mask, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        if (mask_bit(mask, i)) return false;
    return true;
}

// ---- dirty units ----

inline uint64_t all_units(const simple_cache *s) {
    return s->every_unit;
}

// The units of chunk bytes in..in+length that `source` changes: those whose
// bytes are already dirty need no look, and those the chunk does not hold
// all of are taken as changed.
inline uint64_t changed_units(const simple_cache *s, const chunk *c, uint64_t in,
                              const uint8_t *source, uint64_t length) {
    if (c->dirty_units == s->every_unit) return 0; // a fresh chunk written whole
    const uint64_t unit = s->dirty_unit;
    const uint64_t first = in / unit, last = (in + length - 1) / unit;
    const uint64_t span = (last - first == 63 ? ~uint64_t(0) : (uint64_t(2) << (last - first)) - 1)
                          << first;
    if ((c->dirty_units & span) == span) return 0;
    uint64_t changed = 0;
    for (uint64_t u = first; u <= last; ++u) {
        const uint64_t bit = uint64_t(1) << u;
        if (c->dirty_units & bit) continue;
        const uint64_t from = std::max(in, u * unit);
        const uint64_t to = std::min(in + length, (u + 1) * unit);
        if ((c->valid_mask && !mask_all(c->valid_mask, from, to - from)) ||
            std::memcmp(c->data + from, source + (from - in), to - from) != 0)
            changed |= bit;
    }
    return changed;
}

inline bool in_ranges(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t first,
                      uint64_t last) {
    for (const auto &range : ranges)
        if (first <= range.second && last >= range.first) return true;
    return false;
}
inline bool in_direct_read(const simple_cache *s, uint64_t number) {
    return in_ranges(s->direct_reads, number, number);
}
inline bool in_direct_write(const simple_cache *s, uint64_t number) {
    return in_ranges(s->direct_writes, number, number);
}

inline void chunk_ref(chunk *c) {
    ++c->refcount;
}

// Chunks of the open transaction and held chunks are kept off the
// least-recently-used list.
inline bool off_lru(const chunk *c) {
    return c->flags & (CCF_IN_TRANSACTION | CCF_HELD);
}
inline bool any_held(const simple_cache *s) {
    return !dl_empty(&s->held);
}
inline void lru_to_head(simple_cache *s, chunk *c) {
    if (dl_on(&c->lru)) dl_remove(&c->lru);
    dl_push_head(&s->lru, &c->lru);
}

// Takes a chunk off the dirty list.
inline void leave_dirty_list(simple_cache *s, chunk *c) {
    dl_remove(&c->dirty_list);
    s->dirty_count.store(s->dirty_count.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
}

// The background writer writes a cache back only once it has not been
// dirtied for SETTLE_TIME, or once three quarters of its chunks are dirty:
// chunks written back while a sequential writer is still filling them go
// out in short runs, each a system call, and the writer then competes with
// it for the cache mutex. A streaming writer that reuses its chunks writes
// them back faster itself, its data still in its own processor's cache,
// than this thread does from another (32 KiB writes through the page cache:
// 0.49-0.55 of raw pwrite's speed at a quarter, 0.57-0.60 at three quarters).
// Nor does pressure start it while the thread filling the cache writes dirty
// chunks back as it reuses them (last_reuse_write): that thread drains the
// cache itself, and this one would only take turns with it at the file's
// lock and the cache mutex (0.50-0.56 against 0.63-0.68 without its help).
// Nothing is promised about when a chunk reaches the provider before a
// flush, so waiting costs no safety.
// Nor does pressure start it while a thread streams forward through the
// cache (a quarter of its chunks dirtied one after the next): that thread
// reuses the oldest chunks next and writes them back itself in long runs,
// while this one would take the very chunks it waits for and make it wait
// for this thread to be scheduled (32 KiB writes through the page cache:
// 0.57-0.63 of raw pwrite with pressure starting it, as without the writer
// once it does not). Nor did it pay to have this thread write back the runs
// a stream leaves behind (woken once per 1 MiB run, ending 512 KiB behind
// the stream, the stream passing over chunks being written): on a file the
// stream's own write-backs and this thread's take turns at the file's lock,
// and on a busy machine this thread is scheduled too late to stay ahead
// (0.51-0.66 of raw pwrite against 0.56-0.84 without that help, load 31-33).
constexpr std::chrono::milliseconds SETTLE_TIME{2};
inline uint64_t writer_pressure(const simple_cache *s) {
    return std::max<uint64_t>(1, s->chunk_count / 4 * 3);
}
inline bool streaming_forward(const simple_cache *s) {
    return s->forward_streak.load(std::memory_order_relaxed) >=
           std::max<uint64_t>(1, s->chunk_count / 4);
}
// Whether the writer leaves a dirty cache to settle at `now` (the rules
// above). Needs no cache mutex: the writer asks first without it, and a
// stale answer only moves a write-back by a look of the writer's.
inline bool writer_settling(const simple_cache *s, std::chrono::steady_clock::time_point now) {
    constexpr auto relaxed = std::memory_order_relaxed;
    return (s->dirty_count.load(relaxed) < writer_pressure(s) || streaming_forward(s) ||
            now - s->last_reuse_write.load(relaxed) < SETTLE_TIME) &&
           now - s->last_dirtied.load(relaxed) < SETTLE_TIME;
}

inline void latch_error(simple_cache *s) {
    s->flags |= SC_ERROR;
}

// ---- chunks.cpp (cache mutex held unless said otherwise) ----

chunk *tree_find(simple_cache *s, uint64_t number);
chunk *tree_lower_bound(simple_cache *s, uint64_t number);
void tree_insert(simple_cache *s, chunk *c);
void tree_remove(simple_cache *s, chunk *c);
void chunk_unref(simple_cache *s, chunk *c);
void free_mask(simple_cache *s, chunk *c);
// Puts a chunk on the dirty list and the cache on the writer's queue;
// `stamp` records when, for the writer (finish_write leaves it to its caller).
void mark_dirty(simple_cache *s, chunk *c, bool stamp = true);
void evict(simple_cache *s, chunk *c);
int load_chunk_bytes(simple_cache *s, uint64_t offset, uint8_t *buffer, uint64_t size);
int claim_free_chunk(simple_cache *s, cache_lock &lock, chunk **out);
void init_chunk(simple_cache *s, chunk *c, uint64_t number);
int get_chunk(simple_cache *s, cache_lock &lock, uint64_t number, bool create, chunk **out);
int load_missing(simple_cache *s, cache_lock &lock, chunk *c);
// Writes a chunk back, with adjacent dirty chunks in one vectored write where
// the provider takes them; _within keeps those to chunk numbers low..high.
int flush_chunk(simple_cache *s, cache_lock &lock, chunk *c);
int flush_chunk_within(simple_cache *s, cache_lock &lock, chunk *c, uint64_t low, uint64_t high);
int prepare_chunk_for_writing(simple_cache *s, cache_lock &lock, uint64_t number, bool partial,
                              chunk **out);
// Ends a write into a chunk from prepare_chunk_for_writing; the caller
// stamps last_dirtied (stamp_dirtied) once it is done with its chunks.
void finish_write(simple_cache *s, chunk *c);
inline void stamp_dirtied(simple_cache *s) {
    if (!s->no_writer.load(std::memory_order_relaxed))
        s->last_dirtied.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
}
uint64_t read_uncached_run(simple_cache *s, cache_lock &lock, uint64_t number, uint64_t count,
                           uint8_t *buffer);
int read_chunk_at(simple_cache *s, cache_lock &lock, uint64_t number, uint64_t in, uint8_t *buffer,
                  uint64_t length);
// Reads the longest head of a range in which every cached chunk is clean and
// idle (so holds what the provider holds) straight from the provider into
// `buffer`. Answers its length (0: the first chunk is dirty or busy), or -1
// with errno when the read failed (the caller then reads through the chunks,
// which retry and report).
int64_t read_direct(simple_cache *s, cache_lock &lock, uint64_t offset, void *buffer,
                    uint64_t length);
// Writes `buffer` to the provider with the lock released, the chunks of
// `range` (first, last) listed as under a direct write meanwhile so that no
// load or other transfer of them runs. 0; -1 with errno.
int write_released(simple_cache *s, cache_lock &lock, std::pair<uint64_t, uint64_t> range,
                   uint64_t offset, const void *buffer, uint64_t length);
// Writes whole chunks, none of them cached, straight from `buffer` to the
// provider. 1: not taken (a chunk is cached, or a direct read or write
// overlaps); 0: written; -1 with errno: the write failed.
int write_direct(simple_cache *s, cache_lock &lock, uint64_t offset, const uint8_t *buffer,
                 uint64_t length);

// ---- writer.cpp ----

void wake_writer();
void queue_for_writer(simple_cache *s);
void unqueue_locked(simple_cache *s); // writer mutex held
void writer_main();
void registry_entry_gone(void *argument);
cache_ref registry_lookup(writer_state &g, std::unique_lock<std::mutex> &lock, cache_ref provider,
                          bool &found);

// ---- transactions.cpp ----

void enter_transaction(simple_cache *s, chunk *c);

// ---- raw_sectors.cpp ----

// Reads through the provider; a raw cache reads whole sectors and keeps
// their user data. No cache mutex held.
int real_read(simple_cache *s, uint64_t offset, void *buffer, uint64_t length);
// Raw CD sectors: the 12-byte sync pattern, then the mode in byte 15. On a
// match, converts size and block size to those of the user data.
bool detect_raw(simple_cache *s, uint64_t &size, uint32_t &block_size);

// ---- simple_cache.cpp ----

extern cache_fns g_simple_cache_fns;
int sc_flush(cache_ref cache);
void sc_invalidate(cache_ref cache);

} // namespace simple_cache_detail
