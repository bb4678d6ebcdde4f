// The generic block mover and the bad-block aware block routines.
#include "libfsutils/block_mover.h"
#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsu_log.h"

#include "libfsutils/fsutils_assert.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One copy buffer per run, never more than this.
constexpr uint64_t kMaxBufferBytes = 16 * 1024 * 1024;
// Differing read-backs of a verified write before it fails.
constexpr int kMaxDifferences = 5;

// Two spare buffers are kept between runs, a verified run's copy and compare
// buffers: mapping fresh ones for every run costs the kernel more than the
// copies of small runs themselves.
std::mutex g_spare_mutex;
struct spare_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
};
spare_buffer g_spares[2];

// Page-aligned buffer, so that kinds doing direct I/O can use it as it is.
struct aligned_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~aligned_buffer() { release(); }
    bool allocate(uint64_t bytes) {
        uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        if (bytes == 0 || bytes > SIZE_MAX - page) {
            errno = ENOMEM;
            return false;
        }
        size = (bytes + page - 1) / page * page;
        {
            std::lock_guard lock(g_spare_mutex);
            for (spare_buffer &spare : g_spares)
                if (spare.data && spare.size >= size) {
                    data = std::exchange(spare.data, nullptr);
                    size = std::exchange(spare.size, 0);
                    return true;
                }
        }
        data = static_cast<uint8_t *>(fsu_map_buffer(size));
        return data != nullptr;
    }
    // Kept in an empty spare slot, or in place of a smaller spare, up to a
    // copy buffer's size; what is not kept is unmapped.
    void release() {
        if (!data) return;
        if (size <= kMaxBufferBytes) {
            std::lock_guard lock(g_spare_mutex);
            spare_buffer *slot = &g_spares[0];
            for (spare_buffer &spare : g_spares)
                if (slot->data && (!spare.data || spare.size < slot->size)) slot = &spare;
            if (!slot->data || slot->size < size) {
                std::swap(data, slot->data);
                std::swap(size, slot->size);
            }
        }
        if (data) fsu_unmap_buffer(data, size);
        data = nullptr;
    }
};

// Checks that `count` blocks from `offset` stay within a file offset.
bool span_fits(const block_mover_context *context, uint64_t offset, uint64_t count) {
    if (context->block_size == 0) {
        errno = EINVAL;
        return false;
    }
    constexpr uint64_t limit = INT64_MAX;
    if (count > limit / context->block_size || offset > limit - count * context->block_size) {
        errno = EOVERFLOW;
        return false;
    }
    return true;
}

enum class bad_block_action { retry, fail, by_flags };

// After the second failed attempt: what the caller's callback wants done.
bad_block_action ask_bad_block(block_mover_context *context) {
    if (!(context->flags & CACHE_MOVE_ASK_BAD) || !context->bad_block_callback)
        return bad_block_action::by_flags;
    int answer = context->bad_block_callback(context->bad_block_context);
    if (answer == 0) FSU_ASSERT(false);
    switch (answer) {
    case 1:
        context->flags = (context->flags & ~CACHE_MOVE_ASK_BAD) | CACHE_MOVE_SKIP_BAD;
        return bad_block_action::by_flags;
    case 2:
        return bad_block_action::fail;
    case 3:
        return bad_block_action::retry;
    default:
        return bad_block_action::by_flags;
    }
}

void report_bad_block(uint64_t offset) {
    fsu_log("Bad block at offset %llu, skipping\n", static_cast<unsigned long long>(offset));
}

// Progress of one range, reported as part of the whole ranged move.
struct range_progress {
    block_mover_context *context;
    uint64_t total;
    uint64_t earlier;
};

int report_range_progress(uint64_t, uint64_t moved, void *argument) {
    auto *p = static_cast<range_progress *>(argument);
    return p->context->progress_callback(p->total, p->earlier + moved,
                                         p->context->progress_context);
}

} // namespace

void block_mover_context_init(block_mover_context *context, cache_ref cache,
                              const cache_move_options *options) {
    *context = {};
    context->cache = cache;
    context->block_size = (options && options->block_size) ? options->block_size : 512;
    if (options) {
        context->flags = options->flags;
        context->range_callback = options->range_callback;
        context->range_context = options->range_context;
        context->progress_callback = options->progress_callback;
        context->progress_context = options->progress_context;
        context->bad_block_callback = options->bad_block_callback;
        context->bad_block_context = options->bad_block_context;
        context->failed_write = options->failed_write;
    }
}

int64_t disk_block_read(block_mover_context *context, void *buffer, uint64_t count,
                        uint64_t offset) {
    if (!span_fits(context, offset, count)) return -1;
    if (count == 0) return 0;
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t bs = context->block_size;
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    int attempts = 0;
    bool single = false;
    while (done < count) {
        uint64_t n = single ? 1 : count - done;
        uint64_t at = offset + done * bs;
        if (cache_read(context->cache, at, out + done * bs, n * bs) == 0) {
            done += n;
            attempts = 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EIO) return -1;
        if (++attempts < 2) continue;
        bad_block_action action = ask_bad_block(context);
        if (action == bad_block_action::retry) {
            attempts = 0;
            continue;
        }
        if (action == bad_block_action::fail || !(context->flags & CACHE_MOVE_SKIP_BAD)) {
            errno = EIO;
            return -1;
        }
        attempts = 0;
        if (n > 1) {
            single = true;
            continue;
        }
        report_bad_block(at);
        std::memset(out + done * bs, 0, bs);
        done += 1;
        single = false;
    }
    return static_cast<int64_t>(count);
}

int64_t disk_block_write(block_mover_context *context, const void *buffer, uint64_t count,
                         uint64_t offset) {
    FSU_ASSERT(buffer);
    if (!span_fits(context, offset, count)) return -1;
    if (count == 0) return 0;
    const uint64_t bs = context->block_size;
    const auto *in = static_cast<const uint8_t *>(buffer);
    aligned_buffer compare;
    if ((context->flags & CACHE_MOVE_VERIFY) && !compare.allocate(count * bs)) return -1;

    uint64_t done = 0;
    int attempts = 0;
    int differences = 0;
    bool single = false;
    while (done < count) {
        uint64_t n = single ? 1 : count - done;
        uint64_t at = offset + done * bs;
        const uint8_t *data = in + done * bs;
        int rc = cache_write(context->cache, at, data, n * bs);
        if (rc == 0 && (context->flags & CACHE_MOVE_VERIFY)) {
            // The read-back must see the device, not what we just wrote
            // into a cache on the way: written out and dropped there. Not
            // made durable: the run's sync, or the caller's for many runs,
            // does that once.
            rc = cache_write_back_region(context->cache, at, n * bs);
            if (rc == 0) rc = cache_read(context->cache, at, compare.data, n * bs);
            if (rc == 0 && std::memcmp(compare.data, data, n * bs) != 0) {
                // Written again; the count runs over the whole call, and
                // at its limit the write fails outright (no skipping).
                if (++differences >= kMaxDifferences) {
                    errno = EIO;
                    return -1;
                }
                continue;
            }
        }
        if (rc == 0) {
            done += n;
            attempts = 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EIO) return -1;
        cache_invalidate_region(context->cache, at, n * bs);
        if (++attempts < 2) continue;
        bad_block_action action = ask_bad_block(context);
        if (action == bad_block_action::retry) {
            attempts = 0;
            differences = 0;
            continue;
        }
        if (action == bad_block_action::fail || !(context->flags & CACHE_MOVE_SKIP_BAD)) {
            if (context->failed_write && !context->rolling_back) {
                // The caller asks which block: the run again, block by block.
                if (n > 1) {
                    attempts = 0;
                    single = true;
                    continue;
                }
                if (*context->failed_write == UINT64_MAX) *context->failed_write = at;
            }
            errno = EIO;
            return -1;
        }
        attempts = 0;
        if (n > 1) {
            single = true;
            continue;
        }
        report_bad_block(at);
        done += 1;
        single = false;
    }
    return static_cast<int64_t>(count);
}

int block_move_run(block_mover_context *context, uint64_t source, uint64_t destination,
                   uint64_t count, cache_progress_callback progress, void *progress_context) {
    if (source == destination) return 0;
    if (!span_fits(context, source, count) || !span_fits(context, destination, count)) return -1;
    if (count == 0) return 0;
    const uint64_t bs = context->block_size;
    const uint64_t slice_blocks = std::min(std::max<uint64_t>(kMaxBufferBytes / bs, 1), count);
    aligned_buffer buffer;
    if (!buffer.allocate(slice_blocks * bs)) return -1;

    const uint64_t distance = source < destination ? destination - source : source - destination;
    const bool rollback = (context->flags & CACHE_MOVE_ROLLBACK) && distance <= count * bs;
    // Copying from the end when moving up keeps unread source blocks from
    // being overwritten by the destination.
    const bool backward = source < destination;

    uint64_t moved = 0;
    int error = 0;
    while (moved < count) {
        uint64_t n = std::min(slice_blocks, count - moved);
        uint64_t index = backward ? count - moved - n : moved;
        uint64_t from = source + index * bs;
        uint64_t to = destination + index * bs;
        int64_t got = disk_block_read(context, buffer.data, n, from);
        if (got != static_cast<int64_t>(n)) {
            if (got >= 0) errno = EIO;
            error = errno;
            break;
        }
        if (disk_block_write(context, buffer.data, n, to) != static_cast<int64_t>(n)) {
            error = errno;
            // A slice that overlaps itself may have overwritten some of its
            // own source before failing; that data is only in the buffer.
            if (distance < n * bs &&
                disk_block_write(context, buffer.data, n, from) != static_cast<int64_t>(n))
                fsu_log("Block move: %llu blocks at %llu could not be written back after a "
                        "failed move: %s\n",
                        static_cast<unsigned long long>(n), static_cast<unsigned long long>(from),
                        strerror(errno));
            break;
        }
        moved += n;
        if (progress && progress(count, moved, progress_context) == 1 && !context->rolling_back) {
            error = ECANCELED;
            break;
        }
    }

    if (error == 0) {
        buffer.release();
        if ((context->flags & CACHE_MOVE_NO_SYNC) || cache_sync(context->cache) == 0) return 0;
        error = errno;
    }
    buffer.release();
    if (context->rolling_back || !rollback || moved == 0) {
        errno = error;
        return -1;
    }
    // Move back what was moved: the last blocks of the run when going
    // backward, the first ones when going forward.
    uint64_t back = backward ? (count - moved) * bs : 0;
    context->rolling_back = true;
    if (block_move_run(context, destination + back, source + back, moved, progress,
                       progress_context) != 0)
        fsu_log("Block move: rolling back %llu blocks from %llu to %llu failed: %s\n",
                static_cast<unsigned long long>(moved),
                static_cast<unsigned long long>(destination + back),
                static_cast<unsigned long long>(source + back), strerror(errno));
    context->rolling_back = false;
    errno = error;
    return -1;
}

int block_move_ranges(block_mover_context *context, uint64_t source, uint64_t destination,
                      uint64_t count) {
    if (!span_fits(context, source, count) || !span_fits(context, destination, count)) return -1;
    if (!context->range_callback)
        return block_move_run(context, source, destination, count, context->progress_callback,
                              context->progress_context);

    const uint64_t bs = context->block_size;
    const bool backward = source <= destination && destination < source + count * bs;
    context->range_callback(backward ? CACHE_RANGE_RESTART_LAST : CACHE_RANGE_RESTART_FIRST,
                            context->range_context);

    struct moved_range {
        uint64_t start, blocks;
    };
    std::vector<moved_range> done;
    uint64_t moved = 0;
    int error = 0;
    for (;;) {
        cache_range_t r =
            context->range_callback(backward ? CACHE_RANGE_NEXT_BACKWARD : CACHE_RANGE_NEXT_FORWARD,
                                    context->range_context);
        uint64_t start = cache_range_start(r);
        uint64_t length = cache_range_length(r);
        if (length == 0 || start >= count) break;
        uint64_t blocks = std::min(count - start, length);
        range_progress p{context, count, moved};
        int rc = block_move_run(context, source + start * bs, destination + start * bs, blocks,
                                context->progress_callback ? report_range_progress : nullptr, &p);
        if (rc != 0) {
            error = errno;
            break;
        }
        done.push_back({start, blocks});
        moved += blocks;
    }

    if (error != 0) {
        // Move the ranges already moved back, newest first; a failure now
        // leaves nothing better to do.
        context->rolling_back = true;
        moved = 0;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            range_progress p{context, count, moved};
            int rc = block_move_run(
                context, destination + it->start * bs, source + it->start * bs, it->blocks,
                context->progress_callback ? report_range_progress : nullptr, &p);
            if (rc != 0) {
                context->rolling_back = false;
                errno = error;
                return -1;
            }
            moved += it->blocks;
        }
        context->rolling_back = false;
    }
    if (context->progress_callback)
        context->progress_callback(moved, moved, context->progress_context);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
