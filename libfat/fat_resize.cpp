/*
 * Resizes a FAT16 or FAT32 volume in place and works out its smallest and largest size. Another
 * cluster count can mean longer or shorter FATs, which shifts whatever follows them. When
 * shrinking, relocate_all first walks the directory tree and brings chains below the new end,
 * patching FAT and directory entries and keeping the bitmap of used clusters in step. move_sectors
 * then shifts FATs, root and data in an order where no step overwrites what a later one must copy.
 * resize_context carries the bitmap, the visited marks and the progress through these stages.
 */
#include "fat_format.h"
#include "fat_internal.h"

#include "libfat/fat_resize.h"
#include "libfsutils/fsu_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

static const char fat_error_module[] = "libfat/fat_resize";

namespace {

// Bit i stands for cluster i + 2, highest bit first: cluster 12 is i = 10, mask 0x20 in byte 1.
// Unlike set_bit this has no range test, so i must be below bm.length.
bool bit(const used_bitmap &bm, uint64_t i) {
    return bm.bitmap[i >> 3] & (0x80 >> (i & 7));
}
void set_bit(used_bitmap &bm, uint64_t i, bool on) {
    if (i >= bm.length) return;
    uint8_t mask = uint8_t(0x80 >> (i & 7));
    if (on)
        bm.bitmap[i >> 3] |= mask;
    else
        bm.bitmap[i >> 3] &= uint8_t(~mask);
}

struct resize_context {
    fat_volume *v;
    used_bitmap bm{};
    std::vector<uint8_t> seen; // clusters of chains walked: a second visit is a cross-link
    uint32_t new_count;
    uint32_t relocated = 0;
    fat_resize_progress_fn progress;
    void *progress_context;
    int phase = 0;
    uint64_t done = 0, total = 0;
    uint64_t walked = 0;

    // Runs of used clusters for the block mover, in sectors from the first
    // data sector, limited to `clusters`.
    uint64_t cursor = 0, clusters = 0;

    // The first cluster number that will no longer exist: with 100 clusters the last is 101 and
    // the limit 102.
    uint32_t limit() const { return new_count + 2; }
    uint64_t cluster_bytes() const {
        return uint64_t(v->info.bytes_per_sector) * v->info.sectors_per_cluster;
    }
    // An offset in the cache, not in the volume. It follows the old layout, which stays valid
    // during relocation because the data area moves later.
    uint64_t cluster_at(uint32_t c) const {
        return v->offset + fat_fs_data_offset(v) + uint64_t(c - 2) * cluster_bytes();
    }
    void announce(int p, uint64_t t) {
        phase = p;
        total = t;
        done = 0;
        if (progress) progress(p, 0, progress_context);
    }
    void report(uint64_t d) {
        done = d;
        // Progress counts in ten-thousandths: 50 of 200 gives 2500. A phase with a total of 0 is
        // announced but not reported further, and the value is capped at 10000.
        if (progress && total)
            progress(phase, uint32_t(std::min<uint64_t>(10000, d * 10000 / total)),
                     progress_context);
    }
    // Marks a cluster and answers false if it was marked before. seen must have been sized for the
    // old cluster count by then, which fat_fs_resize does just before relocating.
    bool see(uint32_t c) {
        uint32_t i = c - 2;
        if (seen[i >> 3] & (0x80 >> (i & 7))) return false;
        seen[i >> 3] |= uint8_t(0x80 >> (i & 7));
        return true;
    }
};

// Hands the block mover one run of used clusters at a time, so free clusters are not copied. Runs
// can be taken from either end, since an overlapping move to higher addresses has to begin at the
// end. A length of 0 means none are left.
cache_range_t used_runs(int request, void *argument) {
    auto *r = static_cast<resize_context *>(argument);
    const uint64_t n = std::min<uint64_t>(r->clusters, r->bm.length);
    const uint64_t k = r->v->info.sectors_per_cluster;
    switch (request) {
    case CACHE_RANGE_RESTART_FIRST:
        r->cursor = 0;
        return 0;
    case CACHE_RANGE_RESTART_LAST:
        r->cursor = n;
        return 0;
    case CACHE_RANGE_NEXT_FORWARD: {
        uint64_t i = r->cursor;
        while (i < n && !bit(r->bm, i)) i++;
        // With 8 sectors per cluster and bits 1 1 0 0 1, successive calls give sectors 0 to 15,
        // then 32 to 39, then an empty range.
        uint64_t start = i;
        while (i < n && bit(r->bm, i)) i++;
        r->cursor = i;
        return cache_range_make(start * k, (i - start) * k);
    }
    default: {
        // Backwards, cursor is the end of the part not yet handed out, so bits below it are tested
        // with i - 1. The same five bits give sectors 32 to 39 first, then 0 to 15.
        uint64_t i = std::min(r->cursor, n);
        while (i > 0 && !bit(r->bm, i - 1)) i--;
        uint64_t end = i;
        while (i > 0 && bit(r->bm, i - 1)) i--;
        r->cursor = i;
        return cache_range_make(i * k, (end - i) * k);
    }
    }
}

int moved_blocks(uint64_t, uint64_t moved, void *argument) {
    static_cast<resize_context *>(argument)->report(moved);
    return 0;
}

// Moves `sectors` sectors inside the volume; 0 or errno.
int move_sectors(resize_context &r, uint64_t from, uint64_t to, uint64_t sectors, bool used_only) {
    // The offsets are equal when the FAT length does not change, and then there is nothing to
    // move.
    if (sectors == 0 || from == to) return 0;
    fat_volume *v = r.v;
    uint32_t bps = v->info.bytes_per_sector;
    cache_move_options options{};
    options.block_size = bps;
    // The bitmap describes the data area alone, so FATs and the root are copied whole. For the
    // FATs the caller reports progress itself.
    options.range_callback = used_only ? used_runs : nullptr;
    options.range_context = used_only ? &r : nullptr;
    options.progress_callback = used_only ? moved_blocks : nullptr;
    options.progress_context = &r;
    int rc =
        cache_move(v->cache, v->offset + from * bps, v->offset + to * bps, sectors * bps, &options);
    return rc == 0 ? 0 : (errno ? errno : EIO);
}

// Zeros bytes [from, to) of every FAT.
int zero_fats(fat_volume *v, uint64_t from, uint64_t to, uint32_t fat_sectors) {
    if (to <= from) return 0;
    uint64_t bps = v->info.bytes_per_sector;
    for (uint32_t i = 0; i < v->info.fat_count; i++) {
        // The FAT length comes as a parameter because info still holds the old one here, while the
        // copies already stand at the new spacing.
        uint64_t base = v->offset + (v->info.reserved_sectors + uint64_t(i) * fat_sectors) * bps;
        if (cache_zero_range(v->cache, base + from, to - from) < 0) return errno ? errno : EIO;
    }
    return 0;
}

uint32_t entry_first(const uint8_t *raw, bool fat32) {
    uint32_t low = raw[26] | raw[27] << 8;
    // Only FAT32 uses bytes 20 and 21 for the cluster number; on FAT16 they are neither read here
    // nor changed by set_entry_first.
    uint32_t high = fat32 ? uint32_t(raw[20] | raw[21] << 8) : 0;
    return high << 16 | low;
}
void set_entry_first(uint8_t *raw, uint32_t c, bool fat32) {
    raw[26] = uint8_t(c);
    raw[27] = uint8_t(c >> 8);
    if (fat32) {
        raw[20] = uint8_t(c >> 16);
        raw[21] = uint8_t(c >> 24);
    }
}

// Relocates the part of a chain at and beyond the new end below it, run by
// run. `first` may change. `clusters` gets the chain's length. 0 or -1.
int relocate_chain(resize_context &r, uint32_t *first, bool has_size, uint32_t *clusters) {
    fat_volume *v = r.v;
    fatbuf *b = v->table;
    const uint32_t max = v->info.cluster_count + 1;
    *clusters = 0;
    // An empty file has no clusters to move. For a directory, or a file with a size, a first
    // cluster of 0 skips the loop and ends in the range error below.
    if (*first == 0 && !has_size) return 0;
    uint32_t c = *first, prev = 0;
    while (c >= 2 && c <= max) {
        uint32_t next;
        uint64_t run = fat_chain_run(b, c, &next);
        uint32_t start = fat_run_start(run), length = fat_run_length(run);
        if (length == 0) break;
        // A cluster may belong to one chain only. The marks also stop a chain that loops, which
        // would otherwise be walked without end.
        for (uint32_t k = 0; k < length; k++)
            if (!r.see(start + k)) {
                fat_error(FAT_ERR_INCONSISTENT, "cross-linked chain at cluster %u", start + k);
                return -1;
            }
        *clusters += length;
        r.walked += length;
        uint32_t end = start + length;
        if (end <= r.limit()) {
            prev = end - 1;
            c = next;
            continue;
        }
        // With limit 102 and a run of clusters 98 to 105, keep is 4: 98 to 101 stay, prev becomes
        // 101 and the n = 4 clusters from 102 move. If the whole run lies past the limit, prev
        // still names the cluster before it, or is 0 at the chain's start.
        uint32_t keep = start < r.limit() ? r.limit() - start : 0;
        if (keep) prev = start + keep - 1;
        uint32_t from = start + keep, n = length - keep;
        uint32_t fresh = fat_alloc_chain(b, 2, n, r.limit());
        if (fresh == FAT_END) return -1;
        // The bitmap has to follow the relocation, because the later data move copies only what is
        // marked in it. The bits of the new places are set below, once their data is copied.
        for (uint32_t k = 0; k < n; k++) set_bit(r.bm, from + k - 2, false);
        // Copy run by run of the new chain.
        uint32_t at = fresh, copied = 0, last = fresh;
        while (copied < n) {
            uint32_t after;
            uint64_t slice = fat_chain_run(b, at, &after);
            uint32_t p_start = fat_run_start(slice);
            // The new chain may be scattered over several runs, each taking the next part of the
            // old run; the minimum keeps the copy from going past its end.
            uint32_t p_length = std::min(fat_run_length(slice), n - copied);
            if (p_length == 0) {
                (void)fat_free_chain(b, fresh); // best effort: the move fails already
                fat_error(FAT_ERR_INTERNAL, "new chain broken at %u", at);
                return -1;
            }
            cache_move_options options{};
            options.block_size = uint32_t(r.cluster_bytes());
            if (cache_move(v->cache, r.cluster_at(from + copied), r.cluster_at(p_start),
                           uint64_t(p_length) * r.cluster_bytes(), &options) < 0) {
                int e = errno;
                (void)fat_free_chain(b, fresh); // best effort: the move fails already
                fat_error(FAT_ERR_IO, "I/O error relocating extent (%d)", e);
                return -1;
            }
            for (uint32_t k = 0; k < p_length; k++) {
                set_bit(r.bm, p_start + k - 2, true);
                // The new places count as visited too, so another chain that leads into them is
                // reported as cross-linked.
                r.see(p_start + k);
            }
            copied += p_length;
            last = p_start + p_length - 1;
            at = after;
            r.relocated += p_length;
            r.report(r.relocated);
        }
        // The chain is turned to the new clusters only after their data is in place. With nothing
        // before the moved part, the new start goes back through first, and the caller must store
        // it in the directory entry or boot sector.
        if (prev) {
            if (fatbuf_set_locked(b, prev, fresh) < 0) return -1;
        } else {
            *first = fresh;
        }
        // next may lie past the limit as well. The following round then moves it and corrects this
        // entry through prev.
        if (fatbuf_set_locked(b, last, fat_is_end(next) ? FAT_END : next) < 0) return -1;
        for (uint32_t k = 0; k < n; k++)
            if (fatbuf_set_locked(b, from + k, FAT_FREE) < 0) return -1;
        // These entries were freed by setting them directly, not through fat_free_chain, so the
        // count is raised by hand.
        if (v->info.free_clusters != FAT_UNKNOWN) v->info.free_clusters += n;
        prev = last;
        c = next;
    }
    // The loop also stops at a free or out-of-range entry and at an empty run; only an end mark
    // means the chain was complete.
    if (!fat_is_end(c)) {
        fat_error(FAT_ERR_INCONSISTENT, "Found FAT entry OOR");
        return -1;
    }
    return 0;
}

// The byte offsets of a directory's 32-byte slots, cluster by cluster.
struct dir_area {
    uint64_t offset, length; // in the cache
};

// Relocates what lies below one directory, depth first. The directory's own chain has been moved
// by then, so areas, self and parent already carry their final cluster numbers.
int walk_directory(resize_context &r, const std::vector<dir_area> &areas, uint32_t self,
                   uint32_t parent, bool root, size_t path_length) {
    fat_volume *v = r.v;
    const bool fat32 = fat_fs_type(v) == FAT32;
    std::vector<uint8_t> buffer;
    for (const dir_area &area : areas) {
        buffer.resize(area.length);
        if (cache_read(v->cache, area.offset, buffer.data(), area.length) < 0) {
            fat_error(FAT_ERR_INCONSISTENT, "corrupt directory file");
            return -1;
        }
        for (uint64_t at = 0; at + 32 <= area.length; at += 32) {
            uint8_t *raw = &buffer[at];
            if (raw[0] == 0) return 0;
            // Long-name entries carry the label bit as well, so they are passed over here and
            // their cluster field is not taken for a chain.
            if (raw[0] == 0xE5 || (raw[11] & FAT_ATTR_VOLUME_LABEL)) continue;
            bool changed = false;
            uint32_t first = entry_first(raw, fat32);
            // The "." and ".." entries repeat the numbers of this directory and its parent. They
            // are corrected but not followed, since walking those chains again would look like a
            // cross-link.
            if (std::memcmp(raw, ".          ", 11) == 0) {
                if (!root && first != self) {
                    set_entry_first(raw, self, fat32);
                    changed = true;
                }
            } else if (std::memcmp(raw, "..         ", 11) == 0) {
                if (root) {
                    fat_error(FAT_ERR_INCONSISTENT, "root directory with '..' entry");
                    return -1;
                }
                if (first != parent) {
                    set_entry_first(raw, parent, fat32);
                    changed = true;
                }
            } else {
                size_t name_length = 0;
                while (name_length < 11 && raw[name_length] != ' ') name_length++;
                // Counts a slash and the name up to its first blank, so "README  TXT" adds 7. As a
                // level adds at least 1, the limit also bounds how deep the recursion goes.
                size_t path = path_length + 1 + name_length;
                if (path >= 129) {
                    fat_error(FAT_ERR_INCONSISTENT, "Path too long");
                    return -1;
                }
                uint32_t size = raw[28] | raw[29] << 8 | raw[30] << 16 | uint32_t(raw[31]) << 24;
                bool directory = raw[11] & FAT_ATTR_DIRECTORY;
                uint32_t moved = first, clusters;
                if (relocate_chain(r, &moved, directory || size != 0, &clusters) < 0) return -1;
                if (moved != first) {
                    set_entry_first(raw, moved, fat32);
                    changed = true;
                }
                // A chain may be longer than the size calls for, but not shorter: 5000 bytes with
                // 4096-byte clusters need at least 2.
                if (!directory && uint64_t(clusters) * r.cluster_bytes() < size) {
                    fat_error(FAT_ERR_INCONSISTENT, "size mismatch detected whilst compacting");
                    return -1;
                }
                // Written before the descent, so the entry names the new first cluster before its
                // subtree is touched. Clearing changed afterwards keeps the write below from
                // repeating it.
                if (changed && cache_write(v->cache, area.offset + at, raw, 32) < 0) {
                    fat_error(FAT_ERR_IO, nullptr);
                    return -1;
                }
                changed = false;
                if (directory) {
                    std::vector<dir_area> sub;
                    uint32_t c = moved;
                    // The FAT is read again because relocation may have changed the chain. The
                    // length counted there bounds the loop.
                    for (uint32_t k = 0; k < clusters && c >= 2; k++) {
                        sub.push_back({r.cluster_at(c), r.cluster_bytes()});
                        c = fatbuf_get_locked(v->table, c);
                    }
                    // The parent as ".." names it: 0 for the root.
                    uint32_t me = root ? 0 : self;
                    if (walk_directory(r, sub, moved, me, false, path) < 0) return -1;
                }
            }
            if (changed && cache_write(v->cache, area.offset + at, raw, 32) < 0) {
                fat_error(FAT_ERR_IO, nullptr);
                return -1;
            }
        }
    }
    return 0;
}

int relocate_all(resize_context &r) {
    fat_volume *v = r.v;
    std::vector<dir_area> root;
    uint32_t self = 0;
    // The FAT32 root is a chain that the boot sector points to, so when it moves the boot sector
    // must be rewritten. The FAT16 root is a fixed area without a cluster number, so it is walked
    // as a single area and self stays 0.
    if (fat_fs_type(v) == FAT32) {
        uint32_t first = v->info.root_cluster, clusters;
        if (relocate_chain(r, &first, true, &clusters) < 0) return -1;
        if (first != v->info.root_cluster) {
            v->info.root_cluster = first;
            v->boot_dirty = true;
        }
        uint32_t c = first;
        for (uint32_t k = 0; k < clusters && c >= 2; k++) {
            root.push_back({r.cluster_at(c), r.cluster_bytes()});
            c = fatbuf_get_locked(v->table, c);
        }
        self = first;
    } else {
        uint64_t bps = v->info.bytes_per_sector;
        uint64_t at =
            (v->info.reserved_sectors + uint64_t(v->info.fat_count) * v->info.sectors_per_fat) *
            bps;
        root.push_back({v->offset + at, uint64_t(v->info.root_dir_sectors) * bps});
    }
    return walk_directory(r, root, self, 0, true, 0);
}

// Ends the resize by freeing the volume as well, so a caller that gets null back must not use v
// again. The bitmap pointer must be null or still owned when this is called.
fat_volume *failed(resize_context &r) {
    if (r.bm.bitmap) fsu_free(r.bm.bitmap, r.bm.bitmap_bytes);
    fat_fs_free(r.v);
    return nullptr;
}

int write_state(fat_volume *v) {
    if (fatbuf_flush(v->table) < 0 || fat_fs_write_boot_sector(v) < 0 || fat_fs_write_fsinfo(v) < 0)
        return -1;
    return 0;
}

uint64_t entry_bytes(const fat_volume *v) {
    return fat_fs_type(v) == FAT32 ? 4 : 2;
}

uint64_t size_for(const fat_volume *v, uint64_t clusters) {
    const fat_info &i = v->info;
    uint64_t bps = i.bytes_per_sector;
    // Rounds the FAT up to whole sectors, counting the two entries before cluster 2. On FAT16 with
    // 512-byte sectors, 5000 clusters take 10004 bytes, so 20 sectors. With 4 sectors per cluster,
    // 2 FATs, 32 root sectors and 1 reserved, that makes 20073 sectors.
    uint64_t fat = ((clusters + 2) * entry_bytes(v) + bps - 1) / bps;
    return (clusters * i.sectors_per_cluster + i.fat_count * fat + i.root_dir_sectors +
            i.reserved_sectors) *
           bps;
}

} // namespace

int fat_fs_get_parameters(fat_volume *v, fat_format_parameters *p) {
    if (!v || !p) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    const fat_info &i = v->info;
    *p = {};
    p->bytes_per_sector = i.bytes_per_sector;
    p->cluster_count = i.cluster_count;
    p->fat_count = i.fat_count;
    p->data_offset = fat_fs_data_offset(v);
    p->free_clusters = i.free_clusters;
    p->total_sectors = i.total_sectors;
    p->root_dir_sectors = i.root_dir_sectors;
    p->reserved_sectors = i.reserved_sectors;
    p->sectors_per_cluster = i.sectors_per_cluster;
    p->sectors_per_fat = i.sectors_per_fat;
    p->type = fat_fs_type(v);
    std::memcpy(p->oem_name, i.oem_name, sizeof p->oem_name);
    return 0;
}

uint64_t fat_fs_compute_maximum_size(fat_volume *v) {
    if (!v) return 0;
    return size_for(v, fat_fs_type(v) == FAT32 ? FAT32_MAX_CLUSTERS : FAT16_MAX_CLUSTERS);
}

uint64_t fat_fs_compute_minimum_size(fat_volume *v, uint8_t *skip, fat_progress_fn progress,
                                     void *context) {
    if (!v) return 0;
    int type = fat_fs_type(v);
    if (type != FAT16 && type != FAT32) return 0;
    if (v->info.free_clusters == FAT_UNKNOWN) {
        if (type == FAT32) {
            // Counting a FAT32 table can take long. A caller that sets *skip gets 0 at once
            // instead, with *skip cleared to show that the count was passed over.
            if (skip && *skip) {
                *skip = 0;
                return 0;
            }
            if (fat32_compute_free(v, progress, context) < 0) return 0;
        } else {
            fatbuf *b = v->table;
            fatbuf_lock(b);
            uint32_t free = 0;
            for (uint32_t c = 2; c <= v->info.cluster_count + 1; c++)
                free += fatbuf_get(b, c) == FAT_FREE;
            fatbuf_unlock(b);
            v->info.free_clusters = free;
        }
    }
    // The minimum keeps a free count larger than the volume from wrapping the subtraction.
    uint64_t used = v->info.cluster_count - std::min(v->info.free_clusters, v->info.cluster_count);
    // The FAT type follows from the number of clusters, so even a nearly empty volume may not go
    // below the least count for its type.
    uint64_t least = type == FAT32 ? FAT32_MIN_CLUSTERS : FAT16_MIN_CLUSTERS;
    return size_for(v, std::max(used, least));
}

// Returns the same volume with its new geometry, or null after failed has freed it. The tests for
// size, cluster count, free count and space come before the first cluster is moved.
fat_volume *fat_fs_resize(fat_volume *v, uint64_t new_size, fat_resize_progress_fn progress,
                          void *context) {
    if (!v) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    resize_context r;
    r.v = v;
    r.progress = progress;
    r.progress_context = context;
    const int type = fat_fs_type(v);
    if (type != FAT16 && type != FAT32) {
        fat_error(FAT_ERR_INTERNAL, "only FAT16 and FAT32 volumes are resized");
        return failed(r);
    }
    uint64_t device = cache_size(v->cache);
    // The first comparison catches a sum that wraps round 64 bits. A device size of 0 leaves the
    // upper bound unchecked.
    if (!v->writable || v->offset + new_size < v->offset ||
        (device != 0 && v->offset + new_size > device)) {
        fat_error(FAT_ERR_INTERNAL, "new size lies past the end of the disk");
        return failed(r);
    }
    fat_info &i = v->info;
    const uint64_t bps = i.bytes_per_sector;
    // Moves go straight to the cache: the volume must lie inside its range.
    if (uint64_t(i.total_sectors) * bps > v->size) {
        fat_error(FAT_ERR_INCONSISTENT, "volume extends past its end (%u sectors)",
                  i.total_sectors);
        return failed(r);
    }
    fat_format_parameters p;
    if (fat_fs_get_parameters(v, &p) != 0) return failed(r);
    p.total_sectors = uint32_t(std::min<uint64_t>(new_size / bps, 0xFFFFFFFF));
    if (fat_fs_compute_clusters(&p) != 0) {
        fat_error(FAT_ERR_TOO_MANY_CLUSTERS, "Too many clusters!");
        return failed(r);
    }
    const uint32_t old_count = i.cluster_count, new_count = p.cluster_count;
    const uint32_t old_fat = i.sectors_per_fat, new_fat = p.sectors_per_fat;
    r.new_count = new_count;
    // With the same number of clusters nothing has to move, and only the recorded sizes change.
    if (new_count == old_count) {
        if (i.total_sectors != p.total_sectors) {
            i.total_sectors = p.total_sectors;
            v->boot_dirty = true;
            v->fsinfo_dirty = type == FAT32;
        }
        v->size = new_size;
        return v;
    }

    uint32_t tail_from = new_count + 2;
    // Besides filling the bitmap this counts the used clusters from tail_from on, the ones that
    // must be relocated. Growing has no such clusters and passes 0.
    int64_t tail = fat_fs_used_bitmap(v, &r.bm, tail_from <= old_count + 1 ? tail_from : 0);
    if (tail < 0) {
        r.bm.bitmap = nullptr;
        fat_error(FAT_ERR_IO, "failed to get bitmap for volume");
        return failed(r);
    }
    // The free count decides the space test and the progress totals below, so a count that
    // disagrees with the FAT stops the resize here.
    if (i.free_clusters != FAT_UNKNOWN && i.free_clusters != r.bm.free) {
        fat_error(FAT_ERR_INCONSISTENT,
                  "free cluster count mismatch; volume inconsistent (found %llu free but volume "
                  "indicates %u free)",
                  static_cast<unsigned long long>(r.bm.free), i.free_clusters);
        return failed(r);
    }
    if (i.free_clusters == FAT_UNKNOWN) i.free_clusters = uint32_t(r.bm.free);
    // The used clusters must fit: 1000 clusters with 300 free can shrink to 700 but not to 699.
    if (new_count < old_count - i.free_clusters) {
        fat_error(FAT_ERR_NO_SPACE, "resize too small");
        return failed(r);
    }
    const uint32_t nfats = i.fat_count;
    const uint64_t old_first = i.first_data_sector;
    // The difference is taken signed because it is negative when shrinking: 2 FATs going from 200
    // to 150 sectors bring the data area 100 sectors down.
    const uint64_t new_first = old_first + (int64_t(new_fat) - int64_t(old_fat)) * nfats;
    const uint64_t reserved = i.reserved_sectors;
    const uint64_t used_sectors = uint64_t(old_count - i.free_clusters) * i.sectors_per_cluster;
    const uint64_t eb = entry_bytes(v);

    if (new_count > old_count) {
        // The moves below work on the cache directly, past the table. Its changes must be written
        // first and its loaded pages dropped, or they would no longer match the FATs.
        if (write_state(v) < 0 || fatbuf_flush_and_drop(v->table) < 0) return failed(r);
        v->size = std::max(v->size, new_size);
        r.clusters = old_count;
        r.announce(FAT_RESIZE_DATA, used_sectors);
        // Growing moves things up, so the highest area goes first. With 1 reserved sector and 2
        // FATs growing from 100 to 120 sectors, the root goes from sector 201 to 241, where data
        // used to be, and the second FAT then has room from 121 to 240.
        if (int e = move_sectors(r, old_first, new_first,
                                 uint64_t(old_count) * i.sectors_per_cluster, true)) {
            fat_error(FAT_ERR_IO, "Failed to move data (%d)!", e);
            return failed(r);
        }
        if (type == FAT16) {
            if (int e = move_sectors(r, reserved + nfats * old_fat, reserved + nfats * new_fat,
                                     i.root_dir_sectors, false)) {
                fat_error(FAT_ERR_IO, "Failed to move rootdir sectors (%d)!", e);
                return failed(r);
            }
        }
        r.announce(FAT_RESIZE_FATS, uint64_t(nfats - 1) * old_fat);
        // From the last FAT down to the second; the first stays in place. With three FATs growing
        // from 100 to 120 sectors, the second lands on 121 to 220, over the old start of the third
        // at 201.
        for (uint32_t k = nfats - 1; k >= 1; k--) {
            if (int e = move_sectors(r, reserved + k * old_fat, reserved + k * new_fat, old_fat,
                                     false)) {
                fat_error(FAT_ERR_IO, "Failed to move FATs (%d)!", e);
                return failed(r);
            }
            r.report(uint64_t(nfats - k) * old_fat);
        }
        // The space gained behind the old entries may still hold other sectors' contents. It must
        // be zero, because a zero entry means a free cluster.
        uint64_t from = (uint64_t(old_count) + 2) * eb, to = uint64_t(new_fat) * bps;
        r.announce(FAT_RESIZE_ZERO, (to - from) * nfats);
        if (int e = zero_fats(v, from, to, new_fat)) {
            fat_error(FAT_ERR_IO, "Failed to zero new FAT entries (%d)!", e);
            return failed(r);
        }
        r.report(r.total);
    } else {
        if (tail > 0) {
            r.seen.assign((uint64_t(old_count) + 7) / 8, 0);
            r.announce(FAT_RESIZE_RELOCATE, uint64_t(tail));
            if (relocate_all(r) < 0) return failed(r);
            // The relocated chains are stored while the old geometry still holds, so the volume is
            // described consistently until the shifting below begins.
            if (write_state(v) < 0 || cache_flush(v->cache) < 0) return failed(r);
            // The used clusters past the new end must have been reached through the directory
            // tree. Fewer means some belong to no file found there, and the shrink would cut them
            // off.
            if (r.relocated != uint64_t(tail)) {
                fat_error(FAT_ERR_INCONSISTENT,
                          "volume inconsistencies detected whilst relocating data (%u, %u)",
                          r.relocated, uint32_t(tail));
                return failed(r);
            }
        } else if (write_state(v) < 0) {
            return failed(r);
        }
        if (fatbuf_flush_and_drop(v->table) < 0 || cache_flush(v->cache) < 0) return failed(r);
        cache_invalidate(v->cache);
        r.announce(FAT_RESIZE_FATS, uint64_t(nfats - 1) * new_fat);
        // Shrinking moves things down, so the lowest area goes first. With 2 FATs going from 120
        // to 100 sectors after 1 reserved sector, the second FAT moves from 121 to 101, then the
        // root from 241 to 201, then the data. Only the part of each FAT that remains is copied.
        for (uint32_t k = 1; k < nfats; k++) {
            if (int e = move_sectors(r, reserved + k * old_fat, reserved + k * new_fat, new_fat,
                                     false)) {
                fat_error(FAT_ERR_IO, "Failed to move FATs (%d)!", e);
                return failed(r);
            }
            r.report(uint64_t(k) * new_fat);
        }
        if (type == FAT16) {
            if (int e = move_sectors(r, reserved + nfats * old_fat, reserved + nfats * new_fat,
                                     i.root_dir_sectors, false)) {
                fat_error(FAT_ERR_IO, "Failed to move rootdir sectors (%d)!", e);
                return failed(r);
            }
        }
        // Clears what is left of the sector after the last entry. With 5000 clusters on FAT16 and
        // 512-byte sectors the entries end at byte 10004, so 10004 to 10239 are zeroed in each
        // FAT.
        uint64_t from = (uint64_t(new_count) + 2) * eb;
        uint64_t to = std::min((from + bps - 1) / bps * bps, uint64_t(new_fat) * bps);
        if (int e = zero_fats(v, from, to, new_fat)) {
            fat_error(FAT_ERR_IO, "Failed to zero out FATs (%d)", e);
            return failed(r);
        }
        // Bounds used_runs to the clusters that remain; relocation has already emptied the ones
        // beyond.
        r.clusters = new_count;
        r.announce(FAT_RESIZE_DATA, used_sectors);
        if (int e = move_sectors(r, old_first, new_first,
                                 uint64_t(new_count) * i.sectors_per_cluster, true)) {
            fat_error(FAT_ERR_IO, "Failed to move data (%d)!", e);
            return failed(r);
        }
    }

    // The fields change only now, since the steps above still needed the old layout to find
    // things.
    i.sectors_per_fat = new_fat;
    i.cluster_count = new_count;
    i.first_data_sector = uint32_t(new_first);
    i.total_sectors = p.total_sectors;
    // Unsigned arithmetic wraps to the right result when shrinking: 300 free, going from 1000 to
    // 900 clusters, gives 200.
    i.free_clusters += new_count - old_count;
    // A search hint beyond the last remaining cluster goes back to 2, the first one.
    if (i.next_free != FAT_UNKNOWN && i.next_free > new_count + 1) i.next_free = 2;
    v->size = new_size;
    v->boot_dirty = true;
    v->fsinfo_dirty = type == FAT32;
    fsu_free(r.bm.bitmap, r.bm.bitmap_bytes);
    // Set to null so that failed does not free the bitmap a second time if the new table cannot be
    // made.
    r.bm.bitmap = nullptr;
    // The table was made for the old cluster count and FAT size.
    fatbuf_destroy(v->table);
    v->table = fatbuf_create(v);
    if (!v->table) return failed(r);
    return v;
}
