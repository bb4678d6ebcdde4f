// Generic cache calls: dispatch to a kind's slots, with the fallbacks that
// let a kind leave most of them empty.
#include "libfsutils/cache.h"

#include "libfsutils/block_mover.h"
#include "libfsutils/fsutils_assert.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/window_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/uio.h>
#include <vector>

namespace {

// An entry is identified by the address of the holder's pointer, one entry per slot. The list
// keeps that address and cache_finalize reads through it, so a slot must be cleared before its
// storage goes away.
struct weak_ref_entry {
    cache_ref *slot;
    cache_weak_ref_callback callback;
    void *argument;
};

// One mutex and condition for the whole library: kind registration, the weak
// reference list and the count of finalisations that weak readers wait on.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<weak_ref_entry> g_weak_refs;
// Counts finalisations of weakly referenced objects. It is not kept per object, so a weak reader
// waits for all of them.
int g_finalizing = 0;
// Starts at 1 because a type_id of 0 marks a kind not yet registered.
uint32_t g_next_type_id = 1;

// Registers a kind once, at its first instance. The first test avoids the mutex; the second, under
// it, stops two threads from both giving an id. The id is stored last with release order, so
// whoever sees it non-zero also sees class_finalize.
void register_kind(cache_fns *fns) {
    if (fns->type_id.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(g_mutex);
    if (fns->type_id.load(std::memory_order_relaxed) != 0) return;
    fns->class_finalize = cache_finalize;
    fns->type_id.store(g_next_type_id++, std::memory_order_release);
}

} // namespace

// The caller owns the single reference of the new object. Everything past the common header is
// only zeroed, so a kind must construct its own members, as jt_fd_create does for its atomics.
cache_ref cache_create_instance(cache_fns *fns, size_t size) {
    FSU_ASSERT(fns && size >= sizeof(cache_object));
    register_kind(fns);
    auto *cache = static_cast<cache_object *>(std::calloc(1, size));
    if (!cache) {
        errno = ENOMEM;
        return nullptr;
    }
    cache->fns = fns;
    // calloc gives raw memory, so the atomic must be constructed in place; cache_finalize destroys
    // it before the free.
    new (&cache->refcount) std::atomic<long>(1);
    return cache;
}

cache_ref cache_retain(cache_ref cache) {
    if (cache) cache->refcount.fetch_add(1, std::memory_order_relaxed);
    return cache;
}

// Never takes the count from 1 to 0. From 2 it goes to 1 and returns; at 1 the count stays and the
// finaliser is called, so that a weak reader can still raise it to 2 and keep the object alive.
void cache_release(cache_ref cache) {
    if (!cache) return;
    long count = cache->refcount.load(std::memory_order_acquire);
    while (count > 1) {
        // A failed exchange reloads count, so the loop tests the fresh value before it tries
        // again.
        if (cache->refcount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
            return;
    }
    // The last reference: the finaliser decides under the library mutex,
    // since a weak reader may have taken a new reference meanwhile.
    cache->fns->class_finalize(cache);
}

long cache_retain_count(cache_ref cache) {
    return cache ? cache->refcount.load(std::memory_order_acquire) : 0;
}

const char *cache_class_name(cache_ref cache) {
    return cache ? cache->fns->class_name : nullptr;
}

// Entered with the caller's reference still counted. It first decides under the mutex whether the
// object really ends, then runs the kind's finaliser, empties the weak slots, tells their holders
// and frees the memory.
void cache_finalize(cache_ref cache) {
    bool weakly_referenced = false;
    {
        std::lock_guard lock(g_mutex);
        // Revived by a weak reader: just give up our reference. The reader
        // may release its own at the same moment without the mutex, so only a
        // decrement from a count above 1 is ours to make; seeing 1 means the
        // object is ours alone again.
        long count = cache->refcount.load(std::memory_order_acquire);
        while (count > 1) {
            if (cache->refcount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
                return;
        }
        for (const auto &entry : g_weak_refs) {
            if (*entry.slot == cache) {
                weakly_referenced = true;
                break;
            }
        }
        // Raised under the same lock as the count test above. A weak reader thus either took its
        // reference earlier, and the loop saw it, or comes later and waits.
        if (weakly_referenced) ++g_finalizing;
    }

    // Runs without the mutex, which is not recursive: a finaliser may release other caches and so
    // come back into cache_finalize. It must not call cache_weak_ref_copy, which could wait for
    // this very finalisation.
    if (cache->fns->finalize) cache->fns->finalize(cache);

    if (weakly_referenced) {
        std::vector<weak_ref_entry> emptied;
        {
            std::lock_guard lock(g_mutex);
            if (cache->refcount.load(std::memory_order_acquire) == 1) {
                auto it = g_weak_refs.begin();
                while (it != g_weak_refs.end()) {
                    if (*it->slot == cache) {
                        *it->slot = nullptr;
                        emptied.push_back(*it);
                        it = g_weak_refs.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        // The entries were moved to a local list so that callbacks run without the mutex and may
        // set or clear weak references. They must not copy one: g_finalizing is still raised here,
        // and the copy would never return.
        for (const auto &entry : emptied)
            if (entry.callback) entry.callback(entry.argument);
        {
            std::lock_guard lock(g_mutex);
            // Lowered under the mutex, so that a reader between its test and its sleep cannot miss
            // the wake-up that follows.
            --g_finalizing;
        }
        g_cond.notify_all();
    }
    cache->refcount.~atomic();
    std::free(cache);
}

// Stores the pointer without taking a reference. Setting a slot that is already listed replaces
// its callback and argument, so no slot is told twice.
void cache_weak_ref_set(cache_ref *slot, cache_ref cache, cache_weak_ref_callback callback,
                        void *argument) {
    std::lock_guard lock(g_mutex);
    *slot = cache;
    for (auto &entry : g_weak_refs) {
        if (entry.slot == slot) {
            entry.callback = callback;
            entry.argument = argument;
            return;
        }
    }
    g_weak_refs.push_back({slot, callback, argument});
}

// Removes the entry without calling its callback, which is kept for an object that ends by itself.
void cache_weak_ref_clear(cache_ref *slot) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_weak_refs, [slot](const weak_ref_entry &e) { return e.slot == slot; });
    *slot = nullptr;
}

// Turns a weak reference into a counted one that the caller must release, or null once the object
// has gone.
cache_ref cache_weak_ref_copy(cache_ref *slot) {
    std::unique_lock lock(g_mutex);
    // The wait gives up the mutex, which the finaliser needs to empty the slot. Reading the slot
    // and retaining then happen under one lock, so the object cannot start to end in between.
    g_cond.wait(lock, [] { return g_finalizing == 0; });
    return cache_retain(*slot);
}

// Fills the whole length or returns -1, perhaps with the front of the buffer already written. The
// sparse offset is tested before the cache, so it reads as zeros even with a null cache.
int cache_read(cache_ref cache, uint64_t offset, void *buffer, uint64_t length) {
    if (offset == CACHE_SPARSE_OFFSET) {
        std::memset(buffer, 0, length);
        return 0;
    }
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->read) return cache->fns->read(cache, offset, buffer, length);

    auto *out = static_cast<uint8_t *>(buffer);
    // Each turn serves one mapped piece. For 100 bytes at offset 50, a map that answers 30 leaves
    // 70 bytes at offset 80 for the next turn.
    while (length > 0) {
        uint64_t mapped_offset = offset;
        uint64_t mapped_length = length;
        cache_ref provider =
            cache->fns->map ? cache->fns->map(cache, &mapped_offset, &mapped_length) : nullptr;
        if (!provider) {
            // When a map exists but fails, its own errno is left for the caller.
            if (!cache->fns->map) errno = ENOSYS;
            return -1;
        }
        // A piece longer than asked would overrun the buffer and wrap length below zero.
        if (mapped_length == 0 || mapped_length > length) {
            // A map that makes no progress would loop for ever.
            errno = EIO;
            return -1;
        }
        if (mapped_offset == CACHE_SPARSE_OFFSET) {
            std::memset(out, 0, mapped_length);
        } else {
            // A map that names its own cache would make the call below recurse without end.
            FSU_ASSERT(provider != cache);
            if (cache_read(provider, mapped_offset, out, mapped_length) != 0) return -1;
        }
        out += mapped_length;
        offset += mapped_length;
        length -= mapped_length;
    }
    return 0;
}

// Unlike cache_read this has no fallback through map: a kind without a write slot cannot be
// written.
int cache_write(cache_ref cache, uint64_t offset, const void *buffer, uint64_t length) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (!cache->fns->write) {
        errno = ENOSYS;
        return -1;
    }
    return cache->fns->write(cache, offset, buffer, length);
}

namespace {

// Kinds given a vectored write: entries below the count are complete and
// never change, so readers take no lock.
struct writev_kind {
    const cache_fns *kind;
    cache_writev_call call;
};
// A fixed array, because entries must not move while readers walk them without a lock.
constexpr int MAX_WRITEV_KINDS = 16;
writev_kind g_writev_kinds[MAX_WRITEV_KINDS];
std::atomic<int> g_writev_kind_count{0};

// The acquire load pairs with the release store of the count, so each entry below n is seen
// complete. Null tells the caller to use its fallback.
cache_writev_call registered_writev(const cache_fns *kind) {
    const int n = g_writev_kind_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_writev_kinds[i].kind == kind) return g_writev_kinds[i].call;
    return nullptr;
}

// Kinds given a region write-back, kept as the vectored writes are.
struct write_back_kind {
    const cache_fns *kind;
    cache_write_back_call call;
};
constexpr int MAX_WRITE_BACK_KINDS = 16;
write_back_kind g_write_back_kinds[MAX_WRITE_BACK_KINDS];
std::atomic<int> g_write_back_kind_count{0};

cache_write_back_call registered_write_back(const cache_fns *kind) {
    const int n = g_write_back_kind_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_write_back_kinds[i].kind == kind) return g_write_back_kinds[i].call;
    return nullptr;
}

} // namespace

// The first call registered for a kind stays; later ones are ignored. The mutex keeps writers
// apart, and the lookup can run under it because it takes no lock.
void cache_register_write_back(const cache_fns *kind, cache_write_back_call call) {
    std::lock_guard lock(g_mutex);
    if (registered_write_back(kind)) return;
    const int n = g_write_back_kind_count.load(std::memory_order_relaxed);
    FSU_ASSERT(n < MAX_WRITE_BACK_KINDS);
    g_write_back_kinds[n] = {kind, call};
    // Published only after the entry is filled; the other order would let a reader use a
    // half-written one.
    g_write_back_kind_count.store(n + 1, std::memory_order_release);
}

void cache_register_writev(const cache_fns *kind, cache_writev_call call) {
    std::lock_guard lock(g_mutex);
    if (registered_writev(kind)) return;
    const int n = g_writev_kind_count.load(std::memory_order_relaxed);
    FSU_ASSERT(n < MAX_WRITEV_KINDS);
    g_writev_kinds[n] = {kind, call};
    g_writev_kind_count.store(n + 1, std::memory_order_release);
}

// Without a vectored path the buffers go out one by one, so a failure can leave the earlier ones
// written.
int cache_writev(cache_ref cache, uint64_t offset, const struct iovec *buffers, int count) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (is_jt_fd(cache)) return jt_fd_writev(cache, offset, buffers, count);
    if (cache->fns == &window_cache_fns) return window_cache_writev(cache, offset, buffers, count);
    if (cache_writev_call call = registered_writev(cache->fns))
        return call(cache, offset, buffers, count);
    for (int i = 0; i < count; ++i) {
        if (buffers[i].iov_len == 0) continue;
        if (cache_write(cache, offset, buffers[i].iov_base, buffers[i].iov_len) != 0) return -1;
        // Buffers of 512 and 1024 bytes at offset 4096 land at 4096 and 4608.
        offset += buffers[i].iov_len;
    }
    return 0;
}

// A window cache hands its writes to its parent, so the answer is that of the first cache below
// that is not a window.
bool cache_writes_vectored(cache_ref cache) {
    while (cache && cache->fns == &window_cache_fns)
        cache = reinterpret_cast<window_cache *>(cache)->parent;
    return cache && (is_jt_fd(cache) || registered_writev(cache->fns));
}

int cache_flush(cache_ref cache) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->flush) return cache->fns->flush(cache);
    if (cache->fns->flush_region) return cache->fns->flush_region(cache, 0, cache_size(cache));
    return 0;
}

// Returns 0 for a failure as well as for an empty cache; cache_get_geometry tells them apart.
uint64_t cache_size(cache_ref cache) {
    uint64_t size = 0;
    if (cache_get_geometry(cache, &size, nullptr) != 0) return 0;
    return size;
}

// Follows map downwards while offset and length are translated in place, each level working on the
// values left by the one above. A cache without map is its own provider, even with one_level. Null
// means that a map failed.
cache_ref cache_map_provider(cache_ref cache, uint64_t *offset, uint64_t *length, bool one_level) {
    // A hole has nothing beneath it, and the sparse marker must not reach the next map as if it
    // were a real offset.
    while (cache && (!offset || *offset != CACHE_SPARSE_OFFSET)) {
        if (!cache->fns->map) return cache;
        cache_ref next = cache->fns->map(cache, offset, length);
        if (one_level || !next || next == cache) return next;
        cache = next;
    }
    return cache;
}

// Passes null for both offset and length, as cache_invalidate does, so each map slot must accept
// null pointers.
cache_ref cache_base_provider(cache_ref cache) {
    return cache_map_provider(cache, nullptr, nullptr, false);
}

// Goes down only to the first cache with an invalidate slot; whatever lies below is left to that
// kind.
void cache_invalidate(cache_ref cache) {
    while (cache) {
        if (cache->fns->invalidate) {
            cache->fns->invalidate(cache);
            return;
        }
        if (!cache->fns->map) return;
        cache_ref next = cache_map_provider(cache, nullptr, nullptr, true);
        if (!next || next == cache) return;
        cache = next;
    }
}

// Without a region slot the whole cache is flushed, which covers the region at a higher cost.
int cache_flush_region(cache_ref cache, uint64_t offset, uint64_t length) {
    if (cache && cache->fns->flush_region) return cache->fns->flush_region(cache, offset, length);
    return cache_flush(cache);
}

void cache_invalidate_region(cache_ref cache, uint64_t offset, uint64_t length) {
    if (cache && cache->fns->invalidate_region)
        cache->fns->invalidate_region(cache, offset, length);
}

int cache_write_back_region(cache_ref cache, uint64_t offset, uint64_t length) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (is_jt_fd(cache)) return jt_fd_write_back_region(cache, offset, length);
    if (cache->fns == &window_cache_fns)
        return window_cache_write_back_region(cache, offset, length);
    if (cache_write_back_call call = registered_write_back(cache->fns))
        return call(cache, offset, length);
    // The flush comes first and must succeed: dropping the region after a failed one could lose
    // data not yet written.
    if (cache_flush_region(cache, offset, length) != 0) return -1;
    cache_invalidate_region(cache, offset, length);
    return 0;
}

uint32_t cache_block_size(cache_ref cache) {
    if (!cache) return 512;
    if (cache->fns->block_size) return cache->fns->block_size(cache);
    uint32_t block_size = 0;
    // A geometry call that fails or reports 0 falls through to 512.
    if (cache->fns->get_geometry && cache->fns->get_geometry(cache, nullptr, &block_size) == 0 &&
        block_size != 0)
        return block_size;
    return 512;
}

// Callers here pass null for the value they do not need, so a get_geometry slot must accept either
// pointer as null.
int cache_get_geometry(cache_ref cache, uint64_t *size, uint32_t *block_size) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (!cache->fns->get_geometry) {
        errno = ENOSYS;
        return -1;
    }
    return cache->fns->get_geometry(cache, size, block_size);
}

int cache_set_size(cache_ref cache, uint64_t size) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (!cache->fns->set_size) {
        errno = ENOSYS;
        return -1;
    }
    return cache->fns->set_size(cache, size);
}

int cache_sync(cache_ref cache) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    return cache->fns->sync ? cache->fns->sync(cache) : 0;
}

int cache_move(cache_ref cache, uint64_t source, uint64_t destination, uint64_t length,
               const cache_move_options *options) {
    if (source == destination) return 0;
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->move) return cache->fns->move(cache, source, destination, length, options);
    uint32_t block_size = (options && options->block_size) ? options->block_size : 512;
    // The generic move counts whole blocks and would drop the rest: 1300 bytes in blocks of 512
    // would move 1024 and leave 276 behind.
    if (length % block_size != 0) {
        errno = EINVAL;
        return -1;
    }
    return cache_move_generic(cache, source, destination, length, options);
}

// Does not go through the move slot, so a kind's own move can fall back on it, as the descriptor
// kind does. The division rounds down; callers check the length first.
int cache_move_generic(cache_ref cache, uint64_t source, uint64_t destination, uint64_t length,
                       const cache_move_options *options) {
    block_mover_context context;
    block_mover_context_init(&context, cache, options);
    return block_move_ranges(&context, source, destination, length / context.block_size);
}

int cache_read_skipping_bad_blocks(cache_ref cache, void *buffer, uint64_t block_count,
                                   uint64_t offset, const cache_move_options *options) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->read_skipping_bad_blocks)
        return cache->fns->read_skipping_bad_blocks(cache, buffer, block_count, offset, options);
    block_mover_context context;
    block_mover_context_init(&context, cache, options);
    // Any result that is not negative counts as success and becomes 0.
    return disk_block_read(&context, buffer, block_count, offset) < 0 ? -1 : 0;
}

int cache_write_skipping_bad_blocks(cache_ref cache, const void *buffer, uint64_t block_count,
                                    uint64_t offset, const cache_move_options *options) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->write_skipping_bad_blocks)
        return cache->fns->write_skipping_bad_blocks(cache, buffer, block_count, offset, options);
    block_mover_context context;
    block_mover_context_init(&context, cache, options);
    return disk_block_write(&context, buffer, block_count, offset) < 0 ? -1 : 0;
}

int cache_zero_range(cache_ref cache, uint64_t offset, uint64_t length) {
    if (!cache) {
        errno = EBADF;
        return -1;
    }
    if (cache->fns->zero_range) return cache->fns->zero_range(cache, offset, length);
    if (!cache->fns->write) {
        errno = ENOSYS;
        return -1;
    }
    static const uint8_t zeros[4096] = {};
    while (length > 0) {
        // 10000 bytes go out as 4096, 4096 and 1808.
        uint64_t slice = std::min<uint64_t>(length, sizeof zeros);
        if (cache->fns->write(cache, offset, zeros, slice) != 0) return -1;
        offset += slice;
        length -= slice;
    }
    return 0;
}

cache_ref cache_open_related(cache_ref cache, const char *path, int flags) {
    if (!cache || !cache->fns->open_related) return nullptr;
    return cache->fns->open_related(cache, path, flags);
}

// True only when holes cover the whole range, so an empty range is true. Data, a failed map or a
// piece of impossible length all give false, and the caller cannot tell which.
bool cache_range_is_sparse(cache_ref cache, uint64_t offset, uint64_t length, bool one_level) {
    while (length > 0) {
        uint64_t mapped_offset = offset;
        uint64_t mapped_length = length;
        cache_ref provider = cache_map_provider(cache, &mapped_offset, &mapped_length, one_level);
        if (!provider || mapped_offset != CACHE_SPARSE_OFFSET) return false;
        if (mapped_length == 0 || mapped_length > length) return false;
        offset += mapped_length;
        length -= mapped_length;
    }
    return true;
}

// length is the range on entry and the number of sparse bytes on success; a failure leaves it as
// it was. A range of 30 sparse, 50 stored and 20 sparse bytes gives 50. A cache without map has no
// holes to report.
int cache_amount_sparse_in_range(cache_ref cache, uint64_t offset, uint64_t *length) {
    if (!cache || !cache->fns->map) {
        if (!cache) {
            errno = EBADF;
            return -1;
        }
        *length = 0;
        return 0;
    }
    uint64_t remaining = *length;
    uint64_t sparse = 0;
    while (remaining > 0) {
        uint64_t mapped_offset = offset;
        uint64_t mapped_length = remaining;
        cache_ref provider = cache_map_provider(cache, &mapped_offset, &mapped_length, false);
        if (!provider) return -1;
        // A longer piece would wrap remaining round to a huge value, and the loop would run far
        // past the range.
        FSU_ASSERT(mapped_length <= remaining);
        if (mapped_length == 0) {
            errno = EIO;
            return -1;
        }
        if (mapped_offset == CACHE_SPARSE_OFFSET) sparse += mapped_length;
        offset += mapped_length;
        remaining -= mapped_length;
    }
    *length = sparse;
    return 0;
}
