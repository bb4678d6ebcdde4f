/*
 * Finds free clusters by scanning the bits of $Bitmap and marks runs of them as used or free. The
 * allocate calls pair a search through ntfs_scan_bitmap with a marking through ntfs_mark_clusters,
 * which writes the bitmap. Marking can be re-entered while it writes, so changes queue on
 * volume->pending and the outermost call drains the queue. While the queue holds anything, reads
 * of the bitmap are patched with it, so a search sees clusters as taken before they reach the
 * disk.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

// A change of $Bitmap waiting to be written; while any exists every read of
// $Bitmap passes through bitmap_filter, which applies them oldest first.
struct ntfs_pending_change {
    ntfs_pending_change *next = nullptr;
    uint64_t lcn = 0;
    uint64_t count = 0;
    int free_flag = 0;
    // The reader that bitmap_filter replaced, with its context below. Both are valid in the head
    // of the list and are handed on when the head is removed.
    ntfs_read_function saved_function = nullptr;
    void *saved_context = nullptr;
};

namespace {

// Bytes of bitmap per read while scanning; 512 bytes describe 4096 clusters.
constexpr uint32_t SCAN_CHUNK = 512;
constexpr uint32_t MARK_CHUNK = 16384;

// Clips the change to the window just read, then sets or clears bit by bit, lowest bit first. With
// offset 512 and length 512 the window is clusters 4096 to 8191, and cluster 4106 is bit 2 of
// bytes[1]. A change outside the window gives first >= last and does nothing.
void apply_change(const ntfs_pending_change *c, uint64_t offset, uint8_t *bytes, uint64_t length) {
    uint64_t first = std::max(c->lcn, offset * 8);
    uint64_t last = std::min(c->lcn + c->count, (offset + length) * 8);
    for (uint64_t bit = first; bit < last; ++bit) {
        uint8_t mask = uint8_t(1u << (bit % 8));
        uint8_t &b = bytes[bit / 8 - offset];
        if (c->free_flag)
            b &= uint8_t(~mask);
        else
            b |= mask;
    }
}

int64_t bitmap_filter(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                      void *context) {
    auto *volume = static_cast<ntfs_volume *>(context);
    // Dereferenced below without a check: the filter may be installed only while the list has a
    // head.
    ntfs_pending_change *head = volume->pending;
    int64_t got = head->saved_function(stream, offset, buffer, length, head->saved_context);
    if (got <= 0) return got;
    // Oldest first, so a later change to the same cluster wins. Just the bytes delivered are
    // patched, which matters on a short read.
    for (ntfs_pending_change *c = head; c; c = c->next)
        apply_change(c, offset, static_cast<uint8_t *>(buffer), uint64_t(got));
    return got;
}

} // namespace

// Returns 0 with the first run of the wanted length, or 1 with the longest shorter run, whose
// count is 0 if nothing is free. Callers treat a negative result as failure.
int ntfs_scan_bitmap(ntfs_volume *volume, ntfs_run *result, const ntfs_run *range) {
    ntfs_call_scope scope(volume, false);
    uint64_t want = result->count;
    uint64_t start = range->offset;
    // Clamped before adding, because start + range->count could wrap; the volume size then bounds
    // the end.
    uint64_t end = std::min(volume->num_clusters,
                            range->count > UINT64_MAX - start ? UINT64_MAX : start + range->count);
    ntfs_run best{0, 0};
    if (start >= end) {
        *result = best;
        // An empty range is an ordinary "nothing found" and needs no bitmap stream.
        return 1;
    }
    if (!volume->bitmap_stream) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
    uint8_t slice[SCAN_CHUNK];
    uint64_t chunk_first = UINT64_MAX; // first cluster the buffer covers
    uint64_t run_start = 0, run_length = 0;
    uint64_t c = start;
    while (c < end) {
        if (chunk_first == UINT64_MAX || c >= chunk_first + SCAN_CHUNK * 8) {
            // Chunks are aligned to 4096 clusters: for c = 5000 the buffer starts at cluster 4096,
            // byte 512 of the bitmap. The run counters live outside the buffer, so a run can span
            // chunks.
            chunk_first = c / (SCAN_CHUNK * 8) * (SCAN_CHUNK * 8);
            // Rounded up to cover a partial last byte: with end = 5001 the 905 remaining bits need
            // 114 bytes.
            uint64_t bytes = std::min<uint64_t>(SCAN_CHUNK, (end - chunk_first + 7) / 8);
            int64_t got = ntfs_read_stream(volume->bitmap_stream, chunk_first / 8, slice, bytes);
            if (got < 0) {
                fsu_log("ntfs: problem reading bitmap\n");
                return -1;
            }
            if (uint64_t(got) < bytes) {
                fsu_log("ntfs: bitmap file too short!\n");
                return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
            }
        }
        uint8_t byte = slice[(c - chunk_first) / 8];
        // Whole bytes at a time where all eight are alike.
        if (c % 8 == 0 && c + 8 <= end && (byte == 0x00 || byte == 0xFF)) {
            if (byte == 0x00) {
                if (!run_length) run_start = c;
                run_length += 8;
                // A whole byte can overshoot the target by up to seven clusters, so the result is
                // trimmed to want.
                if (run_length >= want) {
                    *result = {run_start, want};
                    return 0;
                }
            } else {
                // A used cluster closes the run. The strict comparison keeps the lowest of equally
                // long runs.
                if (run_length > best.count) best = {run_start, run_length};
                run_length = 0;
            }
            c += 8;
            continue;
        }
        // Reached for mixed bytes and for the unaligned edges of the range.
        if (!(byte & (1u << (c % 8)))) {
            if (!run_length) run_start = c;
            ++run_length;
            if (run_length >= want) {
                *result = {run_start, want};
                return 0;
            }
        } else {
            if (run_length > best.count) best = {run_start, run_length};
            run_length = 0;
        }
        ++c;
    }
    // A run touching the end of the range has no used cluster to close it.
    if (run_length > best.count) best = {run_start, run_length};
    *result = best;
    return 1;
}

// Searches behind the MFT zone, then in front of it, and touches the zone only if both are
// completely full. Returns 0 for a full-length run and 1 for a shorter one, or for none with count
// 0.
int ntfs_find_free_run(ntfs_volume *volume, ntfs_run *run) {
    ntfs_call_scope scope(volume, false);
    uint64_t want = run->count;
    uint64_t zone_end = volume->mft_zone_start + volume->mft_zone_size;
    ntfs_run after{0, want}, before{0, want};
    ntfs_run range{zone_end, volume->num_clusters > zone_end ? volume->num_clusters - zone_end : 0};
    int rc = ntfs_scan_bitmap(volume, &after, &range);
    if (rc <= 0) {
        if (rc == 0) *run = after;
        return rc;
    }
    range = {0, std::min(volume->mft_zone_start, volume->num_clusters)};
    rc = ntfs_scan_bitmap(volume, &before, &range);
    if (rc <= 0) {
        if (rc == 0) *run = before;
        return rc;
    }
    *run = after.count >= before.count ? after : before;
    // A short run outside the zone is preferred to a full one inside it.
    if (run->count) return 1;
    // Nothing outside the zone: give up half of it at a time, from the top.
    while (volume->mft_zone_size >= 2) {
        uint64_t old_size = volume->mft_zone_size;
        // The reduction stays in the volume. A zone at 1000 of size 100 first releases 1050 to
        // 1099, then 1025 to 1049, and so on until fewer than two clusters remain.
        volume->mft_zone_size /= 2;
        ntfs_run released{volume->mft_zone_start + volume->mft_zone_size,
                          old_size - volume->mft_zone_size};
        ntfs_run found{0, want};
        rc = ntfs_scan_bitmap(volume, &found, &released);
        if (rc < 0) return -1;
        if (rc == 0 || found.count) {
            *run = found;
            return rc;
        }
    }
    *run = {0, 0};
    return 1;
}

// May succeed with fewer clusters than asked for, so the caller has to look at run->count
// afterwards.
int ntfs_allocate_run(ntfs_volume *volume, ntfs_run *run) {
    ntfs_call_scope scope(volume, false);
    if (ntfs_find_free_run(volume, run) < 0) return -1;
    if (run->count == 0) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    return ntfs_allocate_clusters(volume, run);
}

// Takes the total from runs[0].count and returns how many runs were filled. If space or capacity
// runs out it returns 0 and frees the runs already taken; errors give -1 after the same undo.
int ntfs_allocate_runs(ntfs_volume *volume, ntfs_run *runs, uint32_t capacity) {
    ntfs_call_scope scope(volume, false);
    // Read first, since the first run found overwrites runs[0].
    uint64_t remaining = runs[0].count;
    uint32_t n = 0;
    auto undo = [&](int result) {
        // Best effort: the allocation fails already.
        for (uint32_t i = 0; i < n; ++i) (void)ntfs_free_clusters(volume, &runs[i]);
        return result;
    };
    while (remaining) {
        if (n == capacity) return undo(0);
        ntfs_run r{0, remaining};
        if (ntfs_find_free_run(volume, &r) < 0) return undo(-1);
        if (r.count == 0) return undo(0);
        // Each piece is marked before the next search, otherwise that search would find it again.
        if (ntfs_allocate_clusters(volume, &r) < 0) return undo(-1);
        runs[n++] = r;
        remaining -= r.count;
    }
    return int(n);
}

// Takes the full count or fails, unlike ntfs_allocate_run. The given offset is where the search
// starts.
int ntfs_allocate_run_near(ntfs_volume *volume, ntfs_run *run) {
    ntfs_call_scope scope(volume, false);
    ntfs_run found{0, run->count};
    ntfs_run range{run->offset,
                   volume->num_clusters > run->offset ? volume->num_clusters - run->offset : 0};
    int rc = ntfs_scan_bitmap(volume, &found, &range);
    if (rc < 0) return -1;
    if (rc != 0) {
        found = {0, run->count};
        // The second pass reaches past the hint so that a run straddling it is found: for offset
        // 100 and count 10, clusters 95 to 104 qualify although the first pass saw just five of
        // them.
        range = {0, run->offset + run->count};
        rc = ntfs_scan_bitmap(volume, &found, &range);
        if (rc < 0) return -1;
        if (rc != 0) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    }
    *run = found;
    return ntfs_allocate_clusters(volume, run);
}

int ntfs_allocate_clusters(ntfs_volume *volume, const ntfs_run *run) {
    return ntfs_mark_clusters(volume, run, 0);
}

int ntfs_free_clusters(ntfs_volume *volume, const ntfs_run *run) {
    return ntfs_mark_clusters(volume, run, 1);
}

// Returns 0 for a nested call as soon as its change is queued; the outer call does the writing and
// reports any failure of it.
int ntfs_mark_clusters(ntfs_volume *volume, const ntfs_run *run, int free_flag) {
    ntfs_call_scope scope(volume, false);
    if (!run->count) return 0;
    ntfs_stream *bitmap = volume->bitmap_stream;
    if (!bitmap) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
    uint64_t bits = ntfs_stream_size(bitmap) * 8;
    // Compared by subtraction, so a huge offset or count can't wrap past the check.
    if (run->offset > bits || run->count > bits - run->offset)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    auto *change = new (std::nothrow) ntfs_pending_change();
    if (!change) return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
    change->lcn = run->offset;
    change->count = run->count;
    change->free_flag = free_flag;
    // A count of zero is left untouched, and freeing is clamped so that it can't wrap below zero.
    if (volume->used_clusters) {
        if (free_flag)
            volume->used_clusters -= std::min(volume->used_clusters, run->count);
        else
            volume->used_clusters += run->count;
    }
    if (volume->pending) {
        // A marking call further up writes it.
        ntfs_pending_change *tail = volume->pending;
        while (tail->next) tail = tail->next;
        // Appended at the tail to keep the order in which changes were made. The outer loop finds
        // it there and deletes it.
        tail->next = change;
        return 0;
    }
    change->saved_function =
        ntfs_set_read_function(bitmap, bitmap_filter, volume, &change->saved_context);
    volume->pending = change;
    int result = 0;
    std::vector<uint8_t> bytes;
    // Entries queued by the writes below are picked up by the same loop. After a failure it writes
    // no more but still unlinks and deletes every entry.
    while (volume->pending) {
        ntfs_pending_change *c = volume->pending;
        // Whole bytes that hold the run: lcn 10 and count 10 touch bits 10 to 19, so bytes 1 and
        // 2.
        uint64_t first = c->lcn / 8, last = (c->lcn + c->count + 7) / 8;
        for (uint64_t at = first; at < last && result == 0;) {
            uint64_t slice = std::min<uint64_t>(MARK_CHUNK, last - at);
            bytes.resize(slice);
            // The read comes back through bitmap_filter with the change already applied, so
            // writing the same bytes back is the whole update. Later queued changes may be
            // included too; setting or clearing a bit twice does no harm.
            if (ntfs_read_stream(bitmap, at, bytes.data(), slice) != int64_t(slice) ||
                ntfs_write_non_resident(bitmap, at, bytes.data(), slice) != int64_t(slice))
                result = -1;
            at += slice;
        }
        ntfs_pending_change *next = c->next;
        // The filter takes the original reader from the head, so the next entry must inherit it
        // before this one is deleted.
        if (next) {
            next->saved_function = c->saved_function;
            next->saved_context = c->saved_context;
            volume->pending = next;
        } else {
            // The filter is removed before the list becomes empty, because it can't run without a
            // head.
            ntfs_set_read_function(bitmap, c->saved_function, c->saved_context, nullptr);
            volume->pending = nullptr;
        }
        delete c;
    }
    return result;
}
