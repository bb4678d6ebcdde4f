// Transactions: writes held back and committed or rolled back whole.
#include "libfsutils/simple_cache.h"
#include "simple_cache/simple_cache_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace simple_cache_detail {

void enter_transaction(simple_cache *s, chunk *c) {
    c->flags |= CCF_IN_TRANSACTION;
    if (dl_on(&c->lru)) dl_remove(&c->lru);
    dl_push_head(&s->transaction, &c->lru);
}

} // namespace simple_cache_detail

using namespace simple_cache_detail;

void cache_begin_transaction(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    FSU_ASSERT(!in_transaction(s));
    FSU_ASSERT(!any_held(s));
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

namespace {

// A chunk leaving a transaction goes back to the cache's use order; its
// changes join the dirty list the writer drains.
void return_to_lru(simple_cache *s, chunk *c) {
    c->written = 0;
    dl_push_head(&s->lru, &c->lru);
    if (c->flags & CCF_DIRTY) {
        c->flags &= ~CCF_DIRTY;
        mark_dirty(s, c);
    }
}

void commit(cache_ref cache, bool hold) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    FSU_ASSERT(in_transaction(s));
    // A kept-aside copy still being written back is waited for, so that its
    // old data cannot land after the new.
    wait_list_idle<&chunk::shadow>(s, lock, &s->shadow, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    s->flags &= ~SC_IN_TRANSACTION;
    // A held commit keeps the copies aside until its release, so that it
    // can still be undone.
    if (!hold)
        while (!dl_empty(&s->shadow)) evict(s, owner<&chunk::shadow>(s->shadow.next));
    while (!dl_empty(&s->transaction)) {
        chunk *c = owner<&chunk::lru>(s->transaction.next);
        dl_remove(&c->lru);
        c->flags &= ~CCF_IN_TRANSACTION;
        FSU_ASSERT(!c->dirty_list.next);
        if (hold && (c->flags & CCF_DIRTY)) {
            c->flags |= CCF_HELD;
            dl_push_head(&s->held, &c->lru);
            continue;
        }
        return_to_lru(s, c);
    }
    s->cond.notify_all();
    queue_for_writer(s);
}

// Drops the changes of the chunks on `list` (they leave it with the `mark`
// flag cleared, unloaded) and puts back the copies kept aside of chunks
// that were being written.
void undo_chunks(simple_cache *s, dlink *list, uint16_t mark) {
    while (!dl_empty(list)) {
        chunk *c = owner<&chunk::lru>(list->next);
        dl_remove(&c->lru);
        if (c->flags & CCF_IN_TREE) tree_remove(s, c);
        c->flags &= ~(mark | CCF_DIRTY | CCF_LOAD_FAILED | CCF_WRITE_FAILED);
        c->written = 0;
        c->dirty_units = 0;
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

} // namespace

void cache_commit_transaction(cache_ref cache) {
    commit(cache, false);
}

void cache_commit_transaction_held(cache_ref cache) {
    commit(cache, true);
}

std::vector<cache_run> cache_held_runs(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    std::vector<cache_run> runs;
    std::lock_guard lock(s->mutex);
    const uint64_t unit = s->written_unit;
    for (dlink *d = s->held.next; d != &s->held; d = d->next) {
        const chunk *c = owner<&chunk::lru>(d);
        const uint64_t base = c->block * s->chunk_len;
        for (uint64_t u = 0; u < 64 && u * unit < s->chunk_len; ++u) {
            if (!(c->written & (1ull << u))) continue;
            const uint64_t at = base + u * unit;
            if (at >= s->size) break;
            runs.push_back({at, std::min<uint64_t>(unit, s->size - at)});
        }
    }
    std::sort(runs.begin(), runs.end(),
              [](const cache_run &a, const cache_run &b) { return a.offset < b.offset; });
    std::vector<cache_run> merged;
    for (const cache_run &r : runs) {
        if (!merged.empty() && merged.back().offset + merged.back().length == r.offset)
            merged.back().length += r.length;
        else
            merged.push_back(r);
    }
    return merged;
}

bool cache_range_held(cache_ref cache, uint64_t offset, uint64_t length) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    if (length == 0) return false;
    std::lock_guard lock(s->mutex);
    const uint64_t first = offset / s->chunk_len, last = (offset + length - 1) / s->chunk_len;
    for (dlink *d = s->held.next; d != &s->held; d = d->next) {
        const chunk *c = owner<&chunk::lru>(d);
        if (c->block >= first && c->block <= last) return true;
    }
    return false;
}

void cache_release_held(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    wait_list_idle<&chunk::shadow>(s, lock, &s->shadow, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    while (!dl_empty(&s->shadow)) evict(s, owner<&chunk::shadow>(s->shadow.next));
    while (!dl_empty(&s->held)) {
        chunk *c = owner<&chunk::lru>(s->held.next);
        dl_remove(&c->lru);
        c->flags &= ~CCF_HELD;
        return_to_lru(s, c);
    }
    s->cond.notify_all();
    queue_for_writer(s);
}

int cache_write_beside_held(cache_ref cache, uint64_t offset, const void *buffer, uint64_t length) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    if (length == 0) return 0;
    cache_lock lock(s->mutex);
    if (s->flags & SC_READ_ONLY) {
        errno = EACCES;
        return -1;
    }
    if (offset > s->size || length > s->size - offset) {
        errno = EINVAL;
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint64_t first = offset / s->chunk_len, last = (offset + length - 1) / s->chunk_len;
    const std::pair<uint64_t, uint64_t> range(first, last);
    // No load or direct transfer of these chunks may run meanwhile: a load
    // could keep the old bytes.
    for (;;) {
        bool busy =
            in_ranges(s->direct_reads, first, last) || in_ranges(s->direct_writes, first, last);
        for (chunk *c = tree_lower_bound(s, first); c && c->block <= last && !busy;
             c = tree_lower_bound(s, c->block + 1))
            busy = (c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING)) != 0;
        if (!busy) break;
        s->cond.wait(lock);
    }
    // Every cached copy (held ones too, which do not log it) takes the bytes,
    // so that no later write-back puts the old ones back.
    for (chunk *c = tree_lower_bound(s, first); c && c->block <= last;
         c = tree_lower_bound(s, c->block + 1)) {
        const uint64_t base = c->block * s->chunk_len;
        const uint64_t from = std::max(offset, base);
        const uint64_t to = std::min(offset + length, base + s->chunk_len);
        std::memcpy(c->data + (from - base), in + (from - offset), to - from);
        if (c->valid_mask) mask_set(c->valid_mask, from - base, to - from, true);
    }
    return write_released(s, lock, range, offset, buffer, length);
}

void cache_rollback_held(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    // Nothing writes a held chunk back; a copy kept aside may be being
    // written (its old data then stands on the provider, as it may).
    wait_list_idle<&chunk::shadow>(s, lock, &s->shadow, CCF_FLUSHING | CCF_LOCKED | CCF_LOADING);
    wait_list_idle<&chunk::lru>(s, lock, &s->held, CCF_LOCKED | CCF_LOADING);
    undo_chunks(s, &s->held, CCF_HELD);
}

void cache_rollback_transaction(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    FSU_ASSERT(in_transaction(s));
    wait_list_idle<&chunk::lru>(s, lock, &s->transaction, CCF_LOCKED | CCF_LOADING);
    s->flags &= ~SC_IN_TRANSACTION;
    undo_chunks(s, &s->transaction, CCF_IN_TRANSACTION);
}
