// Placeholder until the block mover lands: every call fails with ENOSYS.
#include "libfsutils/block_mover.h"

#include <cerrno>

// Sets up a context from a cache reference and the caller's options, while the read, write and
// move calls ignore their arguments and touch neither context nor buffers.
void block_mover_context_init(block_mover_context *context, cache_ref cache,
                              const cache_move_options *options) {
    *context = {};
    context->cache = cache;
    // Null options and a block size of 0 both give 512; a nonzero size such as 4096 is taken
    // unchanged.
    context->block_size = (options && options->block_size) ? options->block_size : 512;
    // With null options, flags and callbacks keep the zeros from the reset above.
    if (options) {
        context->flags = options->flags;
        context->range_callback = options->range_callback;
        context->range_context = options->range_context;
        context->progress_callback = options->progress_callback;
        context->progress_context = options->progress_context;
        context->bad_block_callback = options->bad_block_callback;
        context->bad_block_context = options->bad_block_context;
    }
}

int64_t disk_block_read(block_mover_context *, void *, uint64_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int64_t disk_block_write(block_mover_context *, const void *, uint64_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int block_move_ranges(block_mover_context *, uint64_t, uint64_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int block_move_run(block_mover_context *, uint64_t, uint64_t, uint64_t, cache_progress_callback,
                   void *) {
    // The progress callback is never called; -1 with errno is the only report.
    errno = ENOSYS;
    return -1;
}
