#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

uint32_t ntfs_relocation_targets(ntfs_volume *volume, const ntfs_run *source_run,
                                 ntfs_relocation *table, uint32_t capacity) {
    ntfs_call_scope scope(volume, false);
    if (!volume || !source_run || !table || capacity == 0 || source_run->count == 0 ||
        source_run->offset == NTFS_SPARSE_LCN) {
        if (volume) NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
        return 0;
    }
    std::vector<ntfs_run> runs;
    try {
        runs.assign(capacity, ntfs_run{0, 0});
    } catch (const std::bad_alloc &) {
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return 0;
    }
    runs[0].count = source_run->count;
    int n = ntfs_allocate_runs(volume, runs.data(), capacity);
    if (n <= 0) {
        if (n == 0) NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
        return 0;
    }
    uint64_t source = source_run->offset;
    for (int i = 0; i < n; ++i) {
        table[i] = {source, runs[i].offset, runs[i].count};
        source += runs[i].count;
    }
    return uint32_t(n);
}

namespace {

struct resize_state {
    ntfs_volume *volume;
    ntfs_resize_progress progress;
    void *context;
    uint64_t total = 0; // clusters to move
    uint64_t moved = 0; // clusters moved before the current move
    std::vector<ntfs_relocation> table;
    uint64_t old_clusters = 0, old_sectors = 0, old_size = 0;
};

void report(resize_state &r, uint32_t phase, uint32_t value) {
    if (r.progress) r.progress(phase, value, r.context);
}

int move_progress(uint64_t, uint64_t blocks_moved, void *context) {
    auto &r = *static_cast<resize_state *>(context);
    if (r.total) report(r, 1, uint32_t((r.moved + blocks_moved) * 10000 / r.total));
    return 0;
}

// Makes what was written so far durable: data copies before the records
// that name them, records before their old clusters can be reused.
int make_durable(ntfs_volume *volume) {
    if (cache_flush(volume->cache) != 0 || cache_sync(volume->cache) != 0)
        return NTFS_ERROR(volume, NTFS_ERR_IO);
    return 0;
}

// When $MFT or $MFTMirr moved, the boot sectors (still of the old size)
// name the new place before the old one can be reused. A volume that filled
// its partition gave its middle cluster, the backup's place, to the moves:
// only the primary is written then.
int write_boot_for_old_size(resize_state &r) {
    ntfs_volume *volume = r.volume;
    uint64_t ss = volume->sector_size;
    bool middle = r.old_sectors * ss == r.old_size;
    if ((!middle &&
         ntfs_volume_write(volume, r.old_size - ss, volume->boot, NTFS_BOOT_SECTOR_SIZE) < 0) ||
        ntfs_volume_write(volume, 0, volume->boot, NTFS_BOOT_SECTOR_SIZE) < 0)
        return -1;
    return make_durable(volume);
}

void forget_maps(ntfs_volume *volume) {
    for (ntfs_ring *l = volume->streams.next; l != &volume->streams; l = l->next)
        ntfs_stream_forget_map(reinterpret_cast<ntfs_stream *>(l));
}

// $BadClus's "$Bad" maps the whole volume and moves with none of it.
bool is_bad_list(uint64_t number, const ntfs_attr_header &h) {
    return number == NTFS_FILE_BADCLUS && h.type == NTFS_AT_DATA && h.name_length > 0;
}

std::vector<ntfs_run> runs_of(ntfs_attr_record *attribute, bool *failed) {
    std::vector<ntfs_run> runs;
    ntfs_run_iterator *it = ntfs_runs_of_attr(attribute);
    if (!it) {
        *failed = true;
        return runs;
    }
    while (const ntfs_run *run = ntfs_next_run(it)) runs.push_back(*run);
    *failed = ntfs_run_iterator_failed(it);
    ntfs_free_run_iterator(it);
    return runs;
}

bool reaches_past(const ntfs_run &run, uint64_t end) {
    return run.offset != NTFS_SPARSE_LCN && run.offset + run.count > end;
}

// Calls visit(number, record, attribute, header) for every non-resident
// attribute of every record in use; -1 on a device failure or when visit
// fails. Records that cannot be read as records are not files and are passed.
template <class Visit> int each_non_resident(ntfs_volume *volume, Visit visit) {
    uint64_t records = ntfs_mft_record_count(volume);
    for (uint64_t n = 0; n < records; ++n) {
        ntfs_file_record *record = ntfs_file(volume, n);
        if (!record) {
            if (volume->last_error == NTFS_ERR_IO || volume->last_error == NTFS_ERR_NOMEM)
                return -1;
            continue;
        }
        ntfs_record_header rh;
        ntfs_decode_record_header(ntfs_bytes(record), &rh);
        int result = 0;
        if (rh.flags & NTFS_RECORD_IN_USE) {
            bool at_end = false;
            for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a && result == 0;
                 a = ntfs_next_attr(record, a, &at_end)) {
                ntfs_attr_header h;
                ntfs_attr_get_header(a, &h);
                if (h.non_resident && !is_bad_list(n, h)) result = visit(n, record, a, h);
            }
        }
        ntfs_release_file(record);
        if (result < 0) return -1;
    }
    return 0;
}

// Moves the runs of one attribute that reach past `end` and rewrites its
// pairs. The sources are freed only once the record holding the new pairs
// is written; on failure the attribute keeps its runs and what was allocated
// for it is given back.
int relocate_attribute(resize_state &r, uint64_t number, ntfs_file_record *record,
                       ntfs_attr_record *attribute, uint64_t end) {
    ntfs_volume *volume = r.volume;
    bool failed = false;
    std::vector<ntfs_run> runs = runs_of(attribute, &failed);
    if (failed) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    bool any = false;
    for (const ntfs_run &run : runs) any = any || reaches_past(run, end);
    if (!any) return 0;
    ntfs_attr_header h;
    ntfs_attr_get_header(attribute, &h);
    // The mirror must stay one run that holds its records.
    bool mirror = number == NTFS_FILE_MFTMIRR && h.type == NTFS_AT_DATA;
    std::vector<ntfs_relocation> moves;
    std::vector<ntfs_run> sources;
    auto give_back = [&](int result) {
        for (const ntfs_relocation &m : moves) {
            ntfs_run dst{m.destination, m.count};
            (void)ntfs_free_clusters(volume, &dst); // best effort: the move fails already
        }
        return result;
    };
    ntfs_run_builder *builder = ntfs_run_builder_new(volume);
    if (!builder) return -1;
    for (const ntfs_run &run : runs) {
        if (!reaches_past(run, end)) {
            if (ntfs_run_builder_add(builder, &run) < 0) {
                ntfs_run_builder_free(builder);
                return give_back(-1);
            }
            continue;
        }
        uint32_t capacity = mirror ? 1 : uint32_t(r.table.size());
        uint32_t n = ntfs_relocation_targets(volume, &run, r.table.data(), capacity);
        if (n == 0) {
            ntfs_run_builder_free(builder);
            return give_back(-1);
        }
        sources.push_back(run);
        for (uint32_t i = 0; i < n; ++i) {
            moves.push_back(r.table[i]);
            ntfs_run dst{r.table[i].destination, r.table[i].count};
            if (ntfs_run_builder_add(builder, &dst) < 0) {
                ntfs_run_builder_free(builder);
                return give_back(-1);
            }
        }
    }
    if (mirror && (moves.size() != 1 ||
                   moves[0].count * volume->cluster_size < 4ull * volume->mft_record_size)) {
        ntfs_run_builder_free(builder);
        return give_back(NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED));
    }
    uint64_t cs = volume->cluster_size;
    for (const ntfs_relocation &m : moves) {
        cache_move_options options{};
        options.block_size = uint32_t(cs);
        options.progress_callback = move_progress;
        options.progress_context = &r;
        if (cache_move(volume->cache, volume->offset + m.source * cs,
                       volume->offset + m.destination * cs, m.count * cs, &options) != 0) {
            ntfs_run_builder_free(builder);
            return give_back(NTFS_ERROR(volume, NTFS_ERR_IO));
        }
        r.moved += m.count;
    }
    if (make_durable(volume) < 0) {
        ntfs_run_builder_free(builder);
        return give_back(-1);
    }
    std::vector<uint8_t> saved(ntfs_bytes(record), ntfs_bytes(record) + volume->mft_record_size);
    int rc = ntfs_run_builder_finish(builder, record, attribute);
    ntfs_run_builder_free(builder);
    if (rc == 0) rc = ntfs_write_record_of(record);
    if (rc < 0) {
        std::memcpy(ntfs_bytes(record), saved.data(), saved.size());
        forget_maps(volume);
        return give_back(-1);
    }
    forget_maps(volume);
    bool system =
        (number == NTFS_FILE_MFT || number == NTFS_FILE_MFTMIRR) && h.type == NTFS_AT_DATA;
    if ((system ? write_boot_for_old_size(r) : make_durable(volume)) < 0) return -1;
    for (const ntfs_run &source : sources)
        if (ntfs_free_clusters(volume, &source) < 0) return -1;
    return 0;
}

// Free clusters in [0, end) by $Bitmap.
int count_free(ntfs_volume *volume, uint64_t end, uint64_t *free_count) {
    constexpr uint64_t SLICE = 65536;
    std::vector<uint8_t> bytes(SLICE);
    uint64_t used = 0;
    for (uint64_t at = 0; at * 8 < end; at += SLICE) {
        uint64_t length = std::min(SLICE, (end + 7) / 8 - at);
        if (ntfs_read_stream(volume->bitmap_stream, at, bytes.data(), length) != int64_t(length))
            return NTFS_ERROR(volume, NTFS_ERR_IO);
        for (uint64_t i = 0; i < length; ++i) {
            uint8_t byte = bytes[i];
            uint64_t first = (at + i) * 8;
            if (first + 8 > end) byte &= uint8_t((1u << (end - first)) - 1);
            used += uint64_t(__builtin_popcount(byte));
        }
    }
    *free_count = end - used;
    return 0;
}

int relocate(resize_state &r, uint64_t end) {
    ntfs_volume *volume = r.volume;
    uint64_t runs = 0;
    int rc = each_non_resident(
        volume, [&](uint64_t, ntfs_file_record *, ntfs_attr_record *a, const ntfs_attr_header &) {
            bool failed = false;
            for (const ntfs_run &run : runs_of(a, &failed)) {
                if (!reaches_past(run, end)) continue;
                r.total += run.count;
                ++runs;
            }
            if (failed) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
            if (runs > NTFS_RELOCATION_TABLE_SIZE) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
            return 0;
        });
    if (rc < 0 || r.total == 0) return rc;
    // Refuse before anything moves when the free space below the end is too small.
    uint64_t free_below = 0;
    if (count_free(volume, end, &free_below) < 0) return -1;
    if (free_below < r.total) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    try {
        r.table.assign(NTFS_RELOCATION_TABLE_SIZE, ntfs_relocation{0, 0, 0});
    } catch (const std::bad_alloc &) {
        return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
    }
    return each_non_resident(volume, [&](uint64_t number, ntfs_file_record *record,
                                         ntfs_attr_record *a, const ntfs_attr_header &) {
        return relocate_attribute(r, number, record, a, end);
    });
}

int set_stream_size(ntfs_volume *volume, uint64_t number, const char *name, uint64_t size) {
    ntfs_stream *stream = ntfs_open_stream(volume, number, NTFS_AT_DATA, name);
    if (!stream) return -1;
    int rc = ntfs_stream_size(stream) == size ? 0 : ntfs_truncate_stream(stream, size);
    ntfs_close_stream(stream);
    if (rc < 0 && volume->last_error == NTFS_ERR_UNSUPPORTED)
        NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    return rc < 0 ? -1 : 0;
}

// Sizes $Bitmap for `clusters` and marks what lies past them used. The
// allocator sees the old clusters only while $Bitmap grows (a grown bitmap
// must not take clusters past the old end before they are known free); the
// clusters between the old and the new end are then made free, and neither
// they nor the tail count as used.
int size_bitmap(ntfs_volume *volume, uint64_t old_clusters, uint64_t clusters) {
    uint64_t bytes = (clusters + 63) / 64 * 8;
    if (set_stream_size(volume, NTFS_FILE_BITMAP, nullptr, bytes) < 0) return -1;
    uint64_t used = volume->used_clusters;
    volume->num_clusters = clusters;
    int rc = 0;
    if (clusters > old_clusters) {
        ntfs_run gained{old_clusters, clusters - old_clusters};
        rc = ntfs_free_clusters(volume, &gained);
    }
    ntfs_run tail{clusters, bytes * 8 - clusters};
    if (rc == 0) rc = ntfs_allocate_clusters(volume, &tail);
    volume->used_clusters = used;
    return rc;
}

} // namespace

static int resize_volume(ntfs_volume *volume, uint64_t new_size, ntfs_resize_progress progress,
                         void *context) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return -1;
    if (!volume->cache || !volume->bitmap_stream || !volume->mft_stream)
        return NTFS_ERROR(volume, NTFS_ERR_INVALID);
    uint64_t ss = volume->sector_size, cs = volume->cluster_size;
    uint64_t old = volume->num_clusters;
    uint64_t device = cache_size(volume->cache);
    // Sizes out of range are refused before anything is written.
    if (new_size <= ss || new_size > device || volume->offset > device - new_size)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    uint64_t clusters = (new_size - ss) / cs;
    uint64_t boot_clusters = (8192 + cs - 1) / cs;
    uint64_t mirror_clusters = (4ull * volume->mft_record_size + cs - 1) / cs;
    if (clusters < boot_clusters + mirror_clusters + 16 || clusters > (UINT64_MAX / cs) / 2 ||
        (clusters + 63) / 64 * 8 > (uint64_t(1) << 31))
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);

    resize_state r{volume, progress, context, 0, 0, {}, old, volume->sector_count, volume->size};
    ntfs_boot_fields b;
    ntfs_decode_boot(volume->boot, &b);
    uint64_t old_size = volume->size, old_sectors = volume->sector_count;
    uint64_t zone_start = volume->mft_zone_start, zone_size = volume->mft_zone_size;
    // A volume that fills its partition keeps its backup in the middle
    // cluster; the new one keeps it in the last sector.
    bool middle = volume->sector_count * ss == volume->size;
    ntfs_run middle_run{old / 2, 1};
    if (middle && ntfs_free_clusters(volume, &middle_run) < 0) {
        fsu_log("ntfs: resize: failed to release old middle cluster\n");
        return -1;
    }
    // A failure leaves the old size; what moved stays moved, so the boot
    // sector keeps the present places of $MFT and $MFTMirr.
    auto roll_back = [&](int result) {
        volume->num_clusters = old;
        volume->resize_old_clusters = 0;
        volume->size = old_size;
        volume->sector_count = old_sectors;
        ntfs_boot_fields now;
        ntfs_decode_boot(volume->boot, &now);
        now.total_sectors = b.total_sectors;
        ntfs_encode_boot(&now, volume->boot);
        volume->mft_zone_start = zone_start;
        volume->mft_zone_size = zone_size;
        uint32_t code = volume->last_error;
        // Best effort on the way back; the first error is the one kept.
        if (middle) (void)ntfs_allocate_clusters(volume, &middle_run);
        volume->last_error = code;
        return result;
    };

    if (clusters < old) {
        volume->resize_old_clusters = old;
        volume->num_clusters = clusters;
        if (volume->mft_zone_start >= clusters) volume->mft_zone_start = 0;
        ntfs_compute_mft_zone(volume);
        report(r, 1, NTFS_PROGRESS_UNKNOWN);
        if (relocate(r, clusters) < 0) return roll_back(-1);
        // Nothing may be left in use past the new end.
        volume->num_clusters = old;
        ntfs_run found{0, old - clusters}, range{clusters, old - clusters};
        int rc = ntfs_scan_bitmap(volume, &found, &range);
        volume->num_clusters = clusters;
        if (rc < 0) return roll_back(-1);
        if (rc != 0 || found.offset != clusters)
            return roll_back(NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT));
        report(r, 0, NTFS_PROGRESS_UNKNOWN);
        // The point of no return: the new boot sector, backup first. A failure
        // before the primary is written leaves the old volume whole.
        ntfs_boot_fields nb;
        ntfs_decode_boot(volume->boot, &nb); // $MFT and $MFTMirr may have moved
        nb.total_sectors = clusters * b.sectors_per_cluster;
        ntfs_encode_boot(&nb, volume->boot);
        volume->sector_count = nb.total_sectors;
        volume->size = new_size;
        if (ntfs_volume_write(volume, new_size - ss, volume->boot, NTFS_BOOT_SECTOR_SIZE) < 0 ||
            ntfs_volume_write(volume, 0, volume->boot, NTFS_BOOT_SECTOR_SIZE) < 0)
            return roll_back(-1);
        volume->boot_dirty = 1;
        volume->resize_old_clusters = 0;
        // From here the new volume is completed whatever fails; failures are reported.
        int result = make_durable(volume);
        if (size_bitmap(volume, old, clusters) < 0) result = -1;
        if (set_stream_size(volume, NTFS_FILE_BADCLUS, "$Bad", clusters * cs) < 0) result = -1;
        if (ntfs_set_dirty(volume) < 0) result = -1;
        return result;
    }

    // Growing: nothing moves. The storage is already as large as new_size.
    report(r, 0, NTFS_PROGRESS_UNKNOWN);
    volume->size = new_size;
    if (size_bitmap(volume, old, clusters) < 0) {
        // Put the old tail back: everything past the old end used.
        uint64_t bits = ntfs_stream_size(volume->bitmap_stream) * 8;
        uint64_t used = volume->used_clusters;
        uint32_t code = volume->last_error;
        volume->num_clusters = old;
        ntfs_run tail{old, bits > old ? bits - old : 0};
        (void)ntfs_allocate_clusters(volume, &tail); // best effort; the first error is kept
        volume->used_clusters = used;
        volume->last_error = code;
        return roll_back(-1);
    }
    ntfs_compute_mft_zone(volume);
    if (set_stream_size(volume, NTFS_FILE_BADCLUS, "$Bad", clusters * cs) < 0 ||
        ntfs_set_dirty(volume) < 0)
        return roll_back(-1);
    b.total_sectors = clusters * b.sectors_per_cluster;
    ntfs_encode_boot(&b, volume->boot);
    volume->sector_count = b.total_sectors;
    volume->boot_dirty = 1;
    return 0;
}

int ntfs_resize(ntfs_volume *volume, uint64_t new_size, ntfs_resize_progress progress,
                void *context) {
    return ntfs_no_throw<int>(volume, -1,
                              [&] { return resize_volume(volume, new_size, progress, context); });
}
