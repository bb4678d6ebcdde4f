// The "Cache Writer" thread, shared by every chunk cache of the process, and
// the registry that finds the chunk cache of a provider.
#include "libfsutils/fsu_log.h"
#include "simple_cache/simple_cache_internal.h"

#include <chrono>
#include <pthread.h>

namespace simple_cache_detail {

writer_state &G() {
    static writer_state *state = new writer_state;
    return *state;
}

void wake_writer() {
    G().cond.notify_all();
}

void queue_for_writer(simple_cache *s) {
    // Called with the cache mutex held, under which the writer unqueues a
    // cache: a cache seen queued stays queued until the caller lets go, and
    // the writer then finds its new dirty chunk. A chunk cache dirties chunk
    // after chunk; the global mutex is taken only to queue.
    if (s->queued.load(std::memory_order_relaxed) || s->no_writer.load(std::memory_order_relaxed))
        return;
    writer_state &g = G();
    std::lock_guard lock(g.mutex);
    if (s->no_writer || s->writer_paused || s->queued) return;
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

// ---- the writer thread ----

void writer_main() {
    pthread_setname_np(pthread_self(), "Cache Writer");
    writer_state &g = G();
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(g.mutex);
    for (;;) {
        bool passed_over = false;
        // The earliest time a settling cache is due.
        clock::time_point due = clock::time_point::max();
        simple_cache *s = g.queue_head;
        while (s) {
            g.current = s;
            lock.unlock();
            enum { idle, wrote, busy } outcome = busy;
            if (s->dirty_count.load(std::memory_order_relaxed) != 0 &&
                writer_settling(s, clock::now())) {
                // Still being dirtied: asked without the cache mutex, which
                // the thread dirtying it holds nearly all the time. Taking it
                // at every look made that thread wait for this one and wake
                // it again on each release.
                s->settling.store(true, std::memory_order_relaxed);
                due = std::min(due, s->last_dirtied.load(std::memory_order_relaxed) + SETTLE_TIME);
            } else {
                cache_lock cl(s->mutex);
                if (dl_empty(&s->dirty) || (s->flags & SC_ERROR)) {
                    std::lock_guard gl(g.mutex);
                    unqueue_locked(s);
                    s->settling.store(false, std::memory_order_relaxed);
                    outcome = idle;
                } else if (const auto now = clock::now(); writer_settling(s, now)) {
                    s->settling.store(true, std::memory_order_relaxed);
                    due = std::min(due,
                                   s->last_dirtied.load(std::memory_order_relaxed) + SETTLE_TIME);
                } else {
                    s->settling.store(false, std::memory_order_relaxed);
                    for (dlink *d = s->dirty.next; d != &s->dirty; d = d->next) {
                        chunk *c = owner<&chunk::dirty_list>(d);
                        if (c->refcount == 0 &&
                            !(c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING))) {
                            if (flush_chunk(s, cl, c) != 0)
                                fsu_log("flush_chunk failed in background thread (%d)\n", errno);
                            outcome = wrote;
                            break;
                        }
                    }
                    if (outcome == busy) passed_over = true;
                }
            }
            lock.lock();
            simple_cache *next;
            if (outcome == busy && s->queued) {
                next = s->queue_next;
            } else {
                next = g.queue_head;
            }
            g.current = nullptr;
            g.cond.notify_all();
            s = next;
        }
        // A cache whose dirty chunks were all in use is looked at again soon:
        // the release that frees them cannot take this mutex to wake us. A
        // settling cache is looked at again when it is due, or when it comes
        // under pressure.
        if (passed_over) due = std::min(due, clock::now() + std::chrono::milliseconds(5));
        if (due != clock::time_point::max())
            g.cond.wait_until(lock, due);
        else
            g.cond.wait(lock, [&] { return g.queue_head != nullptr; });
    }
}

void registry_entry_gone(void *argument) {
    auto *entry = static_cast<registry_entry *>(argument);
    std::lock_guard lock(G().mutex);
    entry->gone = true;
    if (entry->pins == 0) delete entry;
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

} // namespace simple_cache_detail
