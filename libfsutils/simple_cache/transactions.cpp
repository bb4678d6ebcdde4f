// Transactions: writes held back and committed or rolled back whole.
#include "libfsutils/simple_cache.h"
#include "simple_cache/simple_cache_internal.h"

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
