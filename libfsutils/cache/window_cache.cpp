// The window kind: every access is checked against the window and shifted
// by its start onto the parent.
#include "libfsutils/window_cache.h"

#include "libfsutils/fsutils_assert.h"

#include <algorithm>
#include <cerrno>
#include <sys/uio.h>

namespace {

// The cast is unchecked, so c must be a cache that window_cache_create built. The public setter
// and getters call assert_window before they rely on it.
window_cache *as_window(cache_ref c) {
    return reinterpret_cast<window_cache *>(c);
}

// (offset, n) lies in the window, and start + offset + n fits in 64 bits.
bool in_window(const window_cache *w, uint64_t offset, uint64_t n) {
    // The order matters: offset <= length is tested first so that length - offset cannot wrap, and
    // the two together bound offset + n by length, so the last subtraction cannot wrap either.
    // With length 100, offset 90 and n 10 pass, n 11 fails, and offset 100 passes only with n 0.
    return offset <= w->length && w->length - offset >= n && w->start <= UINT64_MAX - offset - n;
}

int fail_einval() {
    errno = EINVAL;
    return -1;
}

int window_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    window_cache *w = as_window(c);
    if (!in_window(w, offset, length)) return fail_einval();
    return cache_read(w->parent, w->start + offset, buffer, length);
}

int window_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    window_cache *w = as_window(c);
    if (!in_window(w, offset, length)) return fail_einval();
    return cache_write(w->parent, w->start + offset, buffer, length);
}

int window_flush(cache_ref c) {
    window_cache *w = as_window(c);
    // Only the window's own range is flushed, so the parent's data outside it is not asked for.
    // window_sync differs: it syncs the whole parent.
    return cache_flush_region(w->parent, w->start, w->length);
}

void window_invalidate(cache_ref c) {
    window_cache *w = as_window(c);
    cache_invalidate_region(w->parent, w->start, w->length);
}

int window_flush_region(cache_ref c, uint64_t offset, uint64_t length) {
    window_cache *w = as_window(c);
    if (!in_window(w, offset, length)) return fail_einval();
    return cache_flush_region(w->parent, w->start + offset, length);
}

void window_invalidate_region(cache_ref c, uint64_t offset, uint64_t length) {
    window_cache *w = as_window(c);
    if (offset >= w->length) return;
    // There is no result to report an error with, so a range that runs past the end is cut instead
    // of refused. With length 100, offset 90 and a request of 50, n is 10.
    uint64_t n = std::min(length, w->length - offset);
    if (w->start > UINT64_MAX - offset - n) return;
    cache_invalidate_region(w->parent, w->start + offset, n);
}

int window_move(cache_ref c, uint64_t source, uint64_t destination, uint64_t length,
                const cache_move_options *options) {
    window_cache *w = as_window(c);
    if (!in_window(w, source, length) || !in_window(w, destination, length)) return fail_einval();
    // Both ranges were checked separately, and they are shifted by the same start, so their
    // distance and any overlap stay the same in the parent.
    const int rc =
        cache_move(w->parent, w->start + source, w->start + destination, length, options);
    // The failed write in the window's offsets.
    if (rc != 0 && options && options->failed_write && *options->failed_write != UINT64_MAX &&
        *options->failed_write >= w->start)
        *options->failed_write -= w->start;
    return rc;
}

int window_sync(cache_ref c) {
    return cache_sync(as_window(c)->parent);
}

int window_get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    window_cache *w = as_window(c);
    uint32_t parent_block_size = 0;
    // The block size comes from the parent but the size is the window's own. When the parent
    // fails, neither output is written.
    if (cache_get_geometry(w->parent, nullptr, &parent_block_size) != 0) return -1;
    if (size) *size = w->length;
    if (block_size) *block_size = parent_block_size;
    return 0;
}

int window_set_size(cache_ref c, uint64_t size) {
    // Only the bound of later checks moves; the parent is not resized.
    as_window(c)->length = size;
    return 0;
}

cache_ref window_map(cache_ref c, uint64_t *offset, uint64_t *length) {
    window_cache *w = as_window(c);
    // Without an offset there is nothing to translate: the parent is returned and *length stays as
    // it was.
    if (!offset) return w->parent;
    if (*offset >= w->length) {
        errno = EINVAL;
        return nullptr;
    }
    uint64_t remaining = w->length - *offset;
    // A request past the end is shortened, not refused. With start 4096, length 1000, *offset 900
    // and *length 200, the caller gets back *length 100 and *offset 4996. Both stay untouched on
    // failure.
    uint64_t n = length ? std::min(*length, remaining) : remaining;
    if (w->start > UINT64_MAX - *offset - n) {
        errno = EINVAL;
        return nullptr;
    }
    if (length) *length = n;
    *offset += w->start;
    return w->parent;
}

void window_finalize(cache_ref c) {
    // Releasing the parent may run code that changes errno, so the caller's value is kept across
    // it.
    int saved = errno;
    window_cache *w = as_window(c);
    cache_release(w->parent);
    w->parent = nullptr;
    errno = saved;
}

void assert_window(cache_ref c) {
    // Kind is judged by type id, not by the address of the function table.
    FSU_ASSERT(c->fns->type_id.load() == window_cache_fns.type_id.load());
}

} // namespace

cache_fns window_cache_fns = {
    .version = 0,
    .class_name = "window_cache",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = window_flush,
    .invalidate = window_invalidate,
    .read = window_read,
    .write = window_write,
    .flush_region = window_flush_region,
    .invalidate_region = window_invalidate_region,
    .block_size = nullptr,
    .move = window_move,
    .sync = window_sync,
    .get_geometry = window_get_geometry,
    .set_size = window_set_size,
    .map = window_map,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = window_finalize,
};

int window_cache_write_back_region(cache_ref c, uint64_t offset, uint64_t length) {
    window_cache *w = as_window(c);
    if (!in_window(w, offset, length)) return fail_einval();
    return cache_write_back_region(w->parent, w->start + offset, length);
}

int window_cache_writev(cache_ref c, uint64_t offset, const struct iovec *buffers, int count) {
    window_cache *w = as_window(c);
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) length += buffers[i].iov_len;
    if (!in_window(w, offset, length)) return fail_einval();
    return cache_writev(w->parent, w->start + offset, buffers, count);
}

cache_ref window_cache_create(cache_ref parent, uint64_t start, uint64_t length) {
    if (!parent) {
        errno = EINVAL;
        return nullptr;
    }
    cache_ref c = cache_create_instance(&window_cache_fns, sizeof(window_cache));
    if (!c) return nullptr;
    window_cache *w = as_window(c);
    // The window holds its own reference to the parent, which window_finalize releases. It is
    // taken only after the instance exists, so a failed creation leaves nothing to undo.
    w->parent = cache_retain(parent);
    w->start = start;
    w->length = length;
    return c;
}

void cache_set_window(cache_ref c, uint64_t start, uint64_t length) {
    if (!c) {
        errno = EINVAL;
        return;
    }
    assert_window(c);
    window_cache *w = as_window(c);
    // The range is not compared with the parent here; later accesses check against the new values.
    w->start = start;
    w->length = length;
}

uint64_t cache_get_window_start(cache_ref c) {
    if (!c) {
        errno = EINVAL;
        // 0 is also a valid start, so only errno tells a null cache apart.
        return 0;
    }
    assert_window(c);
    return as_window(c)->start;
}

uint64_t cache_get_window_len(cache_ref c) {
    if (!c) {
        errno = EINVAL;
        return 0;
    }
    assert_window(c);
    return as_window(c)->length;
}
