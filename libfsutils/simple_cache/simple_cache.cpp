// The chunk cache kind: its slots, creation and the public calls.
#include "libfsutils/simple_cache.h"
#include "libfsutils/fsu_log.h"
#include "libfsutils/jt_file_descriptor.h"
#include "simple_cache/simple_cache_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>

namespace simple_cache_detail {

// ---- kind slots ----

// Reads shorter than this stay in chunks (node-sized reads are read again).
constexpr uint64_t DIRECT_READ_MIN = 65536;

// Reads a checked range. With `direct`, every part of it where nothing cached
// is dirty or busy goes straight from the provider into the caller's buffer:
// staging it through chunks costs a copy and evicts what is kept for shorter,
// repeated reads. The rest, and everything after a direct read failed, is
// read through the chunks.
int read_range(simple_cache *s, cache_lock &lock, uint64_t offset, uint8_t *out, uint64_t length,
               bool direct) {
    bool first = true;
    while (length > 0) {
        if (direct) {
            int64_t n = read_direct(s, lock, offset, out, length);
            if (n > 0) {
                first = false;
                out += n;
                offset += uint64_t(n);
                length -= uint64_t(n);
                continue;
            }
            if (n < 0) direct = false;
        }
        uint64_t number = offset / s->chunk_len;
        uint64_t in = offset % s->chunk_len;
        uint64_t slice = std::min<uint64_t>(s->chunk_len - in, length);
        if (!direct && in == 0 && length >= 2 * uint64_t(s->chunk_len)) {
            uint64_t run = read_uncached_run(s, lock, number, length / s->chunk_len, out);
            if (run > 0) {
                first = false;
                out += run * s->chunk_len;
                offset += run * s->chunk_len;
                length -= run * s->chunk_len;
                continue;
            }
        }
        if (read_chunk_at(s, lock, number, in, out, slice) != 0) {
            int e = errno;
            int which = (first && in) ? 1 : (slice == s->chunk_len ? 2 : 3);
            fsu_log("[%d] read_chunk_at (%p, %llu) failed, cache_errno %d, chunk_len %lu\n", which,
                    static_cast<void *>(s->self), static_cast<unsigned long long>(offset), e,
                    static_cast<unsigned long>(s->chunk_len));
            errno = e;
            return -1;
        }
        first = false;
        out += slice;
        offset += slice;
        length -= slice;
    }
    return 0;
}

int sc_read(cache_ref cache, uint64_t offset, void *buffer, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    if (s->flags & SC_ERROR) {
        errno = EIO;
        return -1;
    }
    if (offset > s->size || length > s->size - offset) {
        fsu_log("[1] cache_read (%p, %llu, %p, %llu) out-of-range (%llu)\n",
                static_cast<void *>(cache), static_cast<unsigned long long>(offset), buffer,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(s->size));
        errno = EINVAL;
        return -1;
    }
    return read_range(s, lock, offset, static_cast<uint8_t *>(buffer), length,
                      s->vectored && length >= DIRECT_READ_MIN);
}

int sc_read_through(cache_ref cache, uint64_t offset, void *buffer, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    if ((s->flags & SC_ERROR) || offset > s->size || length > s->size - offset) {
        lock.unlock();
        return sc_read(cache, offset, buffer, length); // answers and reports as a read
    }
    // Raw sectors are converted on the way in: only whole blocks are read.
    return read_range(s, lock, offset, static_cast<uint8_t *>(buffer), length, !s->raw);
}

// Writes a checked range into chunks.
int write_chunks(simple_cache *s, cache_lock &lock, uint64_t offset, const uint8_t *in_buffer,
                 uint64_t length) {
    // Every chunk after the first is written from its start.
    uint64_t number = offset / s->chunk_len;
    uint64_t in = offset % s->chunk_len;
    for (; length > 0; ++number, in = 0) {
        uint64_t slice = std::min<uint64_t>(s->chunk_len - in, length);
        bool partial = slice < s->chunk_len;
        chunk *c;
        if (prepare_chunk_for_writing(s, lock, number, partial, &c) != 0) {
            int e = errno;
            if (!partial)
                fsu_log("failed to prepare chunk for writing (%p, %llu) failed, cache_errno "
                        "%d, cache->chunk_len %lu\n",
                        static_cast<void *>(s->self), static_cast<unsigned long long>(number), e,
                        static_cast<unsigned long>(s->chunk_len));
            errno = e;
            return -1;
        }
        const uint64_t changed = changed_units(s, c, in, in_buffer, slice);
        if (c->flags & CCF_IN_TRANSACTION) {
            // The transaction tells only what may differ from the provider:
            // bytes written as the provider already holds them need no log.
            const uint64_t differ = c->dirty_units | changed;
            const uint64_t unit = s->written_unit, dirty = s->dirty_unit;
            for (uint64_t u = in / unit; u <= (in + slice - 1) / unit; ++u) {
                bool may_differ = false;
                for (uint64_t d = u * unit / dirty; d * dirty < (u + 1) * unit; ++d)
                    may_differ = may_differ || ((differ >> d) & 1);
                if (may_differ) c->written |= 1ull << u;
            }
        }
        c->dirty_units |= changed;
        std::memcpy(c->data + in, in_buffer, slice);
        if (!partial)
            free_mask(s, c);
        else if (c->valid_mask)
            mask_set(c->valid_mask, in, slice, true);
        finish_write(s, c);
        in_buffer += slice;
        length -= slice;
        if (length == 0) stamp_dirtied(s);
    }
    return 0;
}

// Writes of whole chunks shorter than this stay in chunks.
constexpr uint64_t DIRECT_WRITE_MIN = 65536;

int sc_write(cache_ref cache, uint64_t offset, const void *buffer, uint64_t length) {
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    if (s->flags & SC_LOG_WRITES) {
        void *frames[6] = {};
        int n = backtrace(frames, 6);
        fsu_log("write (%llu, %llu, %p, %p, %p, %p)\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length), n > 2 ? frames[2] : nullptr,
                n > 3 ? frames[3] : nullptr, n > 4 ? frames[4] : nullptr,
                n > 5 ? frames[5] : nullptr);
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
        fsu_log("[2] cache_write (%p, %llu, %p, %llu) out-of-range (%llu)\n",
                static_cast<void *>(cache), static_cast<unsigned long long>(offset), buffer,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(s->size));
        errno = EINVAL;
        return -1;
    }
    auto *in = static_cast<const uint8_t *>(buffer);
    // The whole chunks of a long write outside a transaction go straight to
    // the provider when none of them is cached: copying them into chunks
    // only to write them back costs a copy and evicts what is kept. A failed
    // direct write is left to the chunks, which retry and report.
    if (s->vectored && length >= DIRECT_WRITE_MIN && !in_transaction(s)) {
        const uint64_t head =
            std::min<uint64_t>((s->chunk_len - offset % s->chunk_len) % s->chunk_len, length);
        const uint64_t whole = (length - head) / s->chunk_len * s->chunk_len;
        if (whole >= DIRECT_WRITE_MIN) {
            if (write_chunks(s, lock, offset, in, head) != 0) return -1;
            if (write_direct(s, lock, offset + head, in + head, whole) != 0 &&
                write_chunks(s, lock, offset + head, in + head, whole) != 0)
                return -1;
            return write_chunks(s, lock, offset + head + whole, in + head + whole,
                                length - head - whole);
        }
    }
    return write_chunks(s, lock, offset, in, length);
}

int sc_flush(cache_ref cache) {
    simple_cache *s = impl(cache);
    {
        cache_lock lock(s->mutex);
        FSU_ASSERT(!in_transaction(s));
        // Held chunks are written once their hold ends: wait for it.
        s->cond.wait(lock, [s] { return !any_held(s); });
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
    const uint64_t first = offset / s->chunk_len;
    const uint64_t last = (offset + length - 1) / s->chunk_len;
    for (uint64_t number = first; number <= last;) {
        chunk *c = tree_lower_bound(s, number);
        if (!c || c->block > last) break;
        if (c->flags & CCF_HELD) { // written once its hold ends
            s->cond.wait(lock);
            continue;
        }
        number = c->block + 1;
        if (dl_on(&c->dirty_list) && flush_chunk_within(s, lock, c, first, last) != 0) return -1;
    }
    return 0;
}

void invalidate_locked(simple_cache *s, cache_lock &lock, uint64_t offset, uint64_t length) {
    FSU_ASSERT(!in_transaction(s));
    if (offset > s->size || length > s->size - offset) {
        fsu_log("cache invalidate (%p, %llu, %llu) out-of-range (%llu)\n",
                static_cast<void *>(s->self), static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(s->size));
        return;
    }
    if (length > 0) {
        const uint64_t end = offset + length;
        const uint64_t last = (end - 1) / s->chunk_len;
        for (uint64_t number = offset / s->chunk_len; number <= last;) {
            chunk *c = tree_lower_bound(s, number);
            if (!c || c->block > last) break;
            if (c->flags & (CCF_FLUSHING | CCF_LOCKED | CCF_LOADING | CCF_HELD)) {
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
                    fsu_log("cache invalidate: out of memory, chunk %llu kept\n",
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
        for (const auto &range : s->direct_writes)
            if ((range.second + 1) * s->chunk_len > end) idle = false;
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
        // last chance, and what it cannot write is lost. With nothing dirty
        // only the device's own flush can fail (a read-only handle to a
        // device already gone): nothing of ours is lost then.
        bool pending;
        {
            cache_lock lock(s->mutex);
            pending = !dl_empty(&s->dirty) || (s->flags & SC_ERROR);
        }
        if (sc_flush(cache) != 0) {
            if (pending)
                fsu_log("simple_cache: final flush failed (%d), unwritten data lost\n", errno);
            else
                fsu_log("simple_cache: final flush of the device failed (%d); nothing was left "
                        "unwritten\n",
                        errno);
        }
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
    fsu_unmap_buffer(s->data, s->data_len); // unlocks it too
    fsu_free(s->chunks, s->chunk_count * sizeof(chunk));
    fsu_free(s->groups, s->chunk_count * sizeof(chunk_group));
    if (s->hash) fsu_free(s->hash, (uint64_t(1) << s->hash_bits) * sizeof(chunk *));
    fsu_free(s->raw_sector, RAW_SECTOR);
    cache_release(s->provider);
    delete s;
    reinterpret_cast<simple_cache_object *>(cache)->s = nullptr;
}

// ---- creation ----

uint32_t chunk_len_for(uint32_t block_size) {
    if (8192 % block_size == 0) return 8192;
    if (block_size < 8192) return 8192 - 8192 % block_size;
    return block_size;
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
    dl_init(&s->held);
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
    s->vectored = !s->raw && cache_writes_vectored(provider);
    s->size = size;
    s->block_size = block_size;
    s->chunk_len = chunk_len_for(block_size);
    // What a transaction wrote is told in sectors where a chunk has at most
    // 64 of them, else in whole chunks.
    s->written_unit = s->chunk_len % 512 == 0 && s->chunk_len / 512 <= 64 ? 512 : s->chunk_len;
    s->dirty_unit = s->chunk_len % block_size == 0 && s->chunk_len / block_size <= 64
                        ? block_size
                        : s->chunk_len;
    s->every_unit = s->chunk_len / s->dirty_unit >= 64
                        ? ~uint64_t(0)
                        : (uint64_t(1) << (s->chunk_len / s->dirty_unit)) - 1;
    s->stride = (s->chunk_len + 4095) & ~4095u;
    s->chunk_count = (options && options->chunk_count) ? options->chunk_count : 512;
    if (s->chunk_count > (SIZE_MAX / 2) / s->stride) return fail(ENOMEM);

    s->chunks = static_cast<chunk *>(fsu_calloc(s->chunk_count * sizeof(chunk)));
    if (!s->chunks) return fail(ENOMEM);
    s->groups = static_cast<chunk_group *>(fsu_calloc(s->chunk_count * sizeof(chunk_group)));
    if (!s->groups) return fail(ENOMEM);
    for (uint64_t i = s->chunk_count; i-- > 0;) {
        s->groups[i].right = s->free_groups;
        s->free_groups = &s->groups[i];
    }
    s->hash_bits = 4;
    while ((uint64_t(1) << s->hash_bits) < s->chunk_count && s->hash_bits < 40) ++s->hash_bits;
    s->hash = static_cast<chunk **>(fsu_calloc((uint64_t(1) << s->hash_bits) * sizeof(chunk *)));
    if (!s->hash) return fail(ENOMEM);
    s->data_len = s->chunk_count * s->stride;
    // Fresh mapped pages are zero-filled and populated in one call: zeroing
    // a heap block here faulted them in one at a time, which added about a
    // sixth to a process that only reads 512 MiB cold through the cache.
    void *area = fsu_map_buffer(s->data_len);
    if (!area) return fail(ENOMEM);
    s->data = static_cast<uint8_t *>(area);
    mlock(s->data, s->data_len); // best effort: dirty data stays out of swap
    for (uint64_t i = 0; i < s->chunk_count; ++i) {
        s->chunks[i].data = s->data + i * s->stride;
        dl_push_head(&s->lru, &s->chunks[i].lru);
    }
    s->created = true;
    return cache;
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

} // namespace simple_cache_detail

using namespace simple_cache_detail;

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

int simple_cache_read_through(cache_ref cache, uint64_t offset, void *buffer, uint64_t length) {
    if (!is_simple_cache(cache)) return cache_read(cache, offset, buffer, length);
    return sc_read_through(cache, offset, buffer, length);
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

void simple_cache_pause_writer(cache_ref cache, bool paused) {
    if (!is_simple_cache(cache)) return;
    simple_cache *s = impl(cache);
    writer_state &g = G();
    {
        std::unique_lock lock(g.mutex);
        s->writer_paused = paused;
        if (paused) {
            unqueue_locked(s);
            // A write-back already under way ends first.
            g.cond.wait(lock, [&] { return g.current != s; });
            return;
        }
    }
    // What was left dirty meanwhile is the writer's again.
    queue_for_writer(s);
}

uint64_t simple_cache_capacity(cache_ref cache) {
    if (!is_simple_cache(cache)) return 0;
    const simple_cache *s = impl(cache);
    return s->chunk_count * s->chunk_len;
}

uint64_t simple_cache_count() {
    std::lock_guard lock(G().mutex);
    return G().count;
}
