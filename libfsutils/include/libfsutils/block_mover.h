// The generic block mover: copies a run of blocks inside one cache, in either
// direction, optionally over a caller's ranges only, with progress, cancel,
// bad-block skipping, verified writes and rollback of overlapping moves.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>

struct block_mover_context {
    cache_ref cache;
    uint32_t block_size;
    uint32_t flags; // CACHE_MOVE_*; the bad-block answers may change them
    cache_range_callback range_callback;
    void *range_context;
    cache_progress_callback progress_callback;
    void *progress_context;
    cache_bad_block_callback bad_block_callback;
    void *bad_block_context;
    uint64_t *failed_write; // see cache_move_options
    bool rolling_back;      // set while failed work is being moved back: no cancelling then
};

// Fills a context from a cache and its move options (null options: 512-byte
// blocks, no flags, no callbacks).
void block_mover_context_init(block_mover_context *context, cache_ref cache,
                              const cache_move_options *options);

// Read or write `count` blocks at a byte offset; the count, or -1 with errno.
// EIO is retried; with CACHE_MOVE_SKIP_BAD a failing slice is retried block
// by block and a block that still fails is skipped (zeros when reading, left
// unwritten when writing). With CACHE_MOVE_VERIFY every write is written
// back, dropped and read back (cache_write_back_region, which must make that
// read come from the device); that makes nothing durable.
[[nodiscard]] int64_t disk_block_read(block_mover_context *context, void *buffer, uint64_t count,
                                      uint64_t offset);
[[nodiscard]] int64_t disk_block_write(block_mover_context *context, const void *buffer,
                                       uint64_t count, uint64_t offset);

// Moves `count` blocks from byte offset `source` to `destination`: 0 or -1.
// block_move_ranges moves only the range callback's ranges when there is one;
// block_move_run moves one contiguous run. Offsets past INT64_MAX: EOVERFLOW.
[[nodiscard]] int block_move_ranges(block_mover_context *context, uint64_t source,
                                    uint64_t destination, uint64_t count);
[[nodiscard]] int block_move_run(block_mover_context *context, uint64_t source,
                                 uint64_t destination, uint64_t count,
                                 cache_progress_callback progress, void *progress_context);
