// Diagnostics: a consistency check against the provider and dumps.
#include "libfsutils/fsu_log.h"
#include "libfsutils/simple_cache.h"
#include "simple_cache/simple_cache_internal.h"

#include <algorithm>

using namespace simple_cache_detail;

// Compares cached chunks with the provider and logs what the cache holds. Each function holds the
// cache's mutex from start to end, so chunks found in the tree stay put while they are read. The
// two walks step by block number, asking the tree for the next chunk at or above the last one plus
// one. The check returns 1 when nothing differed, and 0 for a mismatch, a failed read or no memory
// for its buffer.
int cache_check_consistency(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    auto *buffer = static_cast<uint8_t *>(fsu_malloc(s->chunk_len));
    if (!buffer) return 0;
    int consistent = 1;
    for (chunk *c = tree_lower_bound(s, 0); c; c = tree_lower_bound(s, c->block + 1)) {
        // Dirty chunks differ from the provider by design, and the other states mean I/O is under
        // way or the data never arrived.
        if (c->flags & (CCF_DIRTY | CCF_FLUSHING | CCF_LOCKED | CCF_LOADING | CCF_LOAD_FAILED))
            continue;
        const uint64_t offset = c->block * s->chunk_len;
        // Clips the chunk at the end of the cache: with 8192-byte chunks and size 20000, block 2
        // compares 3616 bytes.
        const uint64_t length =
            offset < s->size ? std::min<uint64_t>(s->chunk_len, s->size - offset) : 0;
        if (length && real_read(s, offset, buffer, length) != 0) {
            fsu_log("cache_check_consistency: read failed (%d)!\n", errno);
            consistent = 0;
            break;
        }
        if (std::memcmp(buffer, c->data, length) != 0) {
            fsu_log("cache_check_consistency: chunk at block %llu is inconsistenct!\n",
                    static_cast<unsigned long long>(c->block));
            consistent = 0;
        }
    }
    fsu_free(buffer, s->chunk_len);
    return consistent;
}

void cache_dump(cache_ref cache) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    auto print = [](uint64_t first, uint64_t last, bool dirty) {
        const char *state = dirty ? "DIRTY" : "CLEAN";
        if (first == last)
            fsu_log_text("%llu %s\n", static_cast<unsigned long long>(first), state);
        else
            fsu_log_text("%llu-%llu %s\n", static_cast<unsigned long long>(first),
                         static_cast<unsigned long long>(last), state);
    };
    bool have = false, run_dirty = false;
    uint64_t first = 0, last = 0;
    for (chunk *c = tree_lower_bound(s, 0); c; c = tree_lower_bound(s, c->block + 1)) {
        bool dirty = c->flags & CCF_DIRTY;
        // Without `have`, a clean block 1 would join the initial zeros and print as "0-1". Clean
        // blocks 3, 4, 5 and dirty 6 give "3-5 CLEAN" and "6 DIRTY".
        if (have && c->block == last + 1 && dirty == run_dirty) {
            last = c->block;
            continue;
        }
        if (have) print(first, last, run_dirty);
        have = true;
        first = last = c->block;
        run_dirty = dirty;
    }
    // The loop prints a run only when the next one starts, so the last is still pending here.
    if (have) print(first, last, run_dirty);
}

void cache_dump_chunk(cache_ref cache, uint64_t offset) {
    FSU_ASSERT(is_simple_cache(cache));
    simple_cache *s = impl(cache);
    cache_lock lock(s->mutex);
    chunk *c = tree_find(s, offset / s->chunk_len);
    if (!c) {
        fsu_log_text("No chunk at offset %llu\n", static_cast<unsigned long long>(offset));
        return;
    }
    fsu_log_text("Chunk at block %llu:\n  valid_mask : %p\n  flags      : %04x\n",
                 static_cast<unsigned long long>(c->block), static_cast<void *>(c->valid_mask),
                 c->flags);
    // Rounded up, as chunks need not be multiples of 16: 7800 bytes give 488 lines, the last with
    // 8 bytes.
    const uint64_t lines = (s->chunk_len + 15) / 16;
    auto line_len = [&](uint64_t i) { return std::min<uint64_t>(16, s->chunk_len - i * 16); };
    auto print_line = [&](uint64_t i) {
        fsu_log_text("%04x : ", static_cast<unsigned>(i * 16));
        for (uint64_t j = 0; j < line_len(i); ++j) fsu_log_text("%02x ", c->data[i * 16 + j]);
        fsu_log_text("\n");
    };
    auto same = [&](uint64_t a, uint64_t b) {
        return line_len(a) == line_len(b) &&
               std::memcmp(c->data + a * 16, c->data + b * 16, line_len(a)) == 0;
    };
    for (uint64_t i = 0; i < lines;) {
        print_line(i);
        uint64_t j = i + 1;
        while (j < lines && same(j, i)) ++j;
        // A single repeat is printed in full; two or more collapse into one "*".
        if (j - i - 1 >= 2)
            fsu_log_text("*\n");
        else if (j - i - 1 == 1)
            print_line(i + 1);
        i = j;
    }
}
