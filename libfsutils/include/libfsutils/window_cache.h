// The window kind ("window_cache"): a byte range [start, start + length) of a
// parent cache shown as a cache of its own that begins at offset 0. A
// partition is a window over its disk.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>

struct iovec;

struct window_cache {
    cache_object header;
    cache_ref parent; // retained
    uint64_t start;   // byte offset in the parent
    uint64_t length;  // bytes
};

extern cache_fns window_cache_fns;

// A window onto `parent`, which it retains; EINVAL and null without a parent.
// The window is not checked against the parent's size.
cache_ref window_cache_create(cache_ref parent, uint64_t start, uint64_t length);
// cache_write_back_region on a window: checked against it and passed to the
// parent.
[[nodiscard]] int window_cache_write_back_region(cache_ref window, uint64_t offset,
                                                 uint64_t length);
// cache_writev on a window: checked against it and passed to the parent.
[[nodiscard]] int window_cache_writev(cache_ref window, uint64_t offset,
                                      const struct iovec *buffers, int count);

// These take a window only (null: EINVAL, nothing done, 0 answered).
void cache_set_window(cache_ref window, uint64_t start, uint64_t length);
uint64_t cache_get_window_start(cache_ref window);
uint64_t cache_get_window_len(cache_ref window);
