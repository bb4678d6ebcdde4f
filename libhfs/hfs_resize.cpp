// Volume resize, wrap and unwrap.
//
// Order of a bare shrink, chosen so that a power cut at any point leaves a
// volume that opens with every file intact:
//   1. every extent in the cut-off part is moved below the new end (mark,
//      move, release: a source stays busy until the move is durable);
//   2. a durable flush: the moves are on the disk, their sources free;
//   3. the new tail is marked, the header names the new size and is flushed
//      (the old tail now lies outside the volume);
//   4. only then are the bits of the cut-off part cleared and the
//      allocation file cut down.
// A grow makes the allocation file large enough first, then names the new
// size; the old tail is released through the busy road, so its bits clear
// only once the header that no longer needs it is durable.
#include "libhfs/hfs_resize.h"

#include "hfs_file_internal.h"
#include "hfs_holders.h"
#include "hfs_volume_internal.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_wrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_resize";

namespace {

constexpr uint64_t kBigVolume = 524288001; // from here on the catalog clumps by 1 MiB
constexpr uint32_t kBigCatalogClump = 1048576;
constexpr uint64_t kWrapCapThreshold = 274856652800ull;
constexpr uint64_t kWrapCap = 0x3FFFFC0000ull; // 256 GiB less 256 KiB
constexpr uint32_t kWrapperSizeError = 41;
constexpr uint32_t kWrapperTooLargeError = 42;
constexpr uint32_t kWrapperSector = 512;
constexpr size_t kBitmapChunk = 65536;

void report(hfs_resize_progress progress, uint32_t stage, uint32_t value, void *context) {
    if (progress) progress(stage, value, context);
}

// Stage 1 is told in thousandths and never goes down.
struct stage_one {
    hfs_resize_progress progress;
    void *context;
    uint64_t total;
    int64_t told = -1; // thousandths
    void at(uint64_t count) {
        if (!total) return;
        const auto thousandths = int64_t(std::min<uint64_t>(count, total) * 1000 / total);
        if (thousandths <= told) return;
        told = thousandths;
        report(progress, HFS_RESIZE_STAGE_MOVING_FILES, uint32_t(thousandths * 10), context);
    }
};

uint64_t bitmap_bytes(uint32_t blocks, uint32_t block_size) {
    const uint64_t bytes = (uint64_t(blocks) + 7) / 8;
    return (bytes + block_size - 1) / block_size * block_size;
}

// Clears the bits of blocks [start, end) in the allocation file, as far as
// the file reaches. Only for blocks outside the volume (leaving it or about
// to join it): nothing can name them.
int clear_bits(HFSVolume *v, uint64_t start, uint64_t end) {
    HFSFile *af = v->system_files[HFS_SYS_ALLOCATION];
    end = std::min<uint64_t>(end, af->data_fork.logicalSize * 8);
    if (start >= end) return 0;
    std::vector<uint8_t> chunk(kBitmapChunk);
    uint64_t block = start;
    while (block < end) {
        const uint64_t byte = block / 8;
        const uint64_t last = (end - 1) / 8;
        const size_t len = size_t(std::min<uint64_t>(kBitmapChunk, last - byte + 1));
        if (hfs_read(af, HFSDataFork, int64_t(byte), chunk.data(), len) != int64_t(len)) return -1;
        for (size_t i = 0; i < len && block < end; i++) {
            for (uint32_t bit = uint32_t(block % 8); bit < 8 && block < end; bit++, block++)
                chunk[i] &= uint8_t(~(0x80u >> bit));
        }
        if (hfs_write(af, HFSDataFork, int64_t(byte), chunk.data(), len) != int64_t(len)) return -1;
    }
    hfs_alloc_drop(v);
    return 0;
}

int mark_run(HFSVolume *v, uint64_t start, uint64_t end) {
    if (start >= end) return 0;
    const HFSPlusExtentDescriptor e{uint32_t(start), uint32_t(end - start)};
    return hfs_mark_allocated(v, &e);
}

int release_run(HFSVolume *v, uint64_t start, uint64_t end) {
    if (start >= end) return 0;
    const HFSPlusExtentDescriptor e{uint32_t(start), uint32_t(end - start)};
    return hfs_release(v, &e);
}

// A journal in use takes the new length's size by moving to a new run in
// one journal transaction, and stays in use for the rest of the resize.
void resize_journal(HFSVolume *v) {
    if (!(v->info.attributes & kHFSVolumeJournaledMask)) return;
    if (hfs_journal_resize_in_use(v, 0) < 0) hfs_log("unable to resize journal during resize");
}

// Shrinks a bare HFS+ volume to `n` blocks and `length` bytes; stays open.
int shrink_to(HFSVolume *v, uint32_t n, uint64_t length, hfs_resize_progress progress,
              void *context) {
    const uint32_t old = v->info.num_blks, tail = hfs_boot_blocks(v);
    report(progress, HFS_RESIZE_STAGE_SHRINK_START, 0, context);
    const int rc = hfs_shrink(v, n, progress, context);
    if (rc != 0) return -1;
    report(progress, HFS_RESIZE_STAGE_SHRINK_DONE, 10000, context);
    // The moves durable, their sources free: nothing in use below the new
    // end depends on the cut-off part any more.
    if (hfs_fs_sync(v) < 0) return -1;
    const uint64_t old_tail = old > tail ? old - tail : 0;
    const uint64_t new_tail = n > tail ? n - tail : 0;
    if (mark_run(v, new_tail, std::min<uint64_t>(n, old_tail)) < 0) return -1;
    // What is still in use in the cut-off part is the old tail alone.
    const uint64_t used_cut = old - std::max<uint64_t>(n, old_tail);
    const uint64_t free_cut = uint64_t(old - n) - used_cut;
    {
        hfs_lock_guard lock(v);
        v->info.freeBlocks -= uint32_t(std::min<uint64_t>(v->info.freeBlocks, free_cut));
        v->info.num_blks = n;
        v->length = length;
    }
    resize_journal(v);
    if (hfs_fs_sync(v) < 0) return -1;
    // The header naming the new size is durable: the cut-off part is
    // outside the volume and its bits may go.
    if (clear_bits(v, n, old) < 0 ||
        hfs_set_fork_size(v->system_files[HFS_SYS_ALLOCATION], HFSDataFork,
                          bitmap_bytes(n, v->info.blk_size), false, false) < 0) {
        hfs_log("unable to shrink allocation file for resize");
        return -1;
    }
    return hfs_write_volume_header(v);
}

// Grows a bare HFS+ volume to `n` blocks and `length` bytes; stays open.
int grow_to(HFSVolume *v, uint32_t n, uint64_t length, hfs_resize_progress progress,
            void *context) {
    const uint32_t old = v->info.num_blks, tail = hfs_boot_blocks(v);
    report(progress, HFS_RESIZE_STAGE_GROWING_BITMAP, HFS_RESIZE_NO_MEASURE, context);
    // Bits the old bitmap holds past the old end describe blocks that join
    // the volume free.
    if (clear_bits(v, old, n) < 0) {
        hfs_log("unable to grow allocation file for resize");
        return -1;
    }
    // The bitmap grows first, inside the old volume or, when that is full,
    // at the start of the new space: a failure leaves the old tail
    // allocated and the header as it was. The fork code counts the blocks
    // its new bytes describe as free and raises the block count to them;
    // the counts are set here from what it took.
    HFSFile *af = v->system_files[HFS_SYS_ALLOCATION];
    const uint64_t wanted = bitmap_bytes(n, v->info.blk_size);
    const uint32_t free_before = v->info.freeBlocks, bitmap_blocks = af->data_fork.totalBlocks;
    const uint64_t old_length = v->length;
    v->length = length;
    const int grown = af->data_fork.logicalSize < wanted
                          ? hfs_set_fork_size(af, HFSDataFork, wanted, true, false)
                          : 0;
    const uint32_t taken = af->data_fork.totalBlocks - bitmap_blocks;
    {
        hfs_lock_guard lock(v);
        hfs_alloc_drop(v);
        if (grown < 0) {
            v->length = old_length;
            v->info.num_blks = old;
            v->info.freeBlocks = free_before - std::min(free_before, taken);
            hfs_log("unable to grow allocation file for resize");
            return -1;
        }
        v->info.num_blks = n;
        v->info.freeBlocks = free_before + (n - old) - taken;
    }
    const uint64_t old_tail = old > tail ? old - tail : 0;
    const uint64_t new_tail = n > tail ? n - tail : 0;
    // The old tail becomes free space once the new header is durable; the
    // part of it the new tail keeps stays marked.
    if (release_run(v, old_tail, std::min<uint64_t>(old, new_tail)) < 0 ||
        mark_run(v, std::max<uint64_t>(new_tail, old), n) < 0)
        return -1;
    HFSFile *catalog = v->system_files[HFS_SYS_CATALOG];
    if (length >= kBigVolume && catalog->data_fork.clumpSize < kBigCatalogClump)
        catalog->data_fork.clumpSize = kBigCatalogClump;
    resize_journal(v);
    return hfs_write_volume_header(v);
}

// Resizes a bare HFS+ volume in place without reopening it. 0 / -1.
int change_size(HFSVolume *v, uint64_t length, hfs_resize_progress progress, void *context) {
    uint64_t cache_size = 0;
    uint32_t cache_block = 0;
    if (cache_get_geometry(v->cache, &cache_size, &cache_block) < 0) cache_size = 0;
    if (v->offset + length > cache_size)
        return HFS_ERROR(HFS_ERR_RESIZE_TOO_LARGE, 0,
                         "New sector count is too large (count %llu, max %llu)",
                         (unsigned long long)length,
                         (unsigned long long)(cache_size > v->offset ? cache_size - v->offset : 0));
    const uint64_t blocks = length / v->info.blk_size;
    if (blocks > HFS_RESIZE_MAX_BLOCKS)
        return HFS_ERROR(HFS_ERR_RESIZE_TOO_MANY_BLOCKS, 0,
                         "Resize would result in more than 4bn blocks");
    const auto n = uint32_t(blocks);
    int rc;
    if (n == v->info.num_blks) {
        v->length = length;
        rc = hfs_write_volume_header(v);
    } else {
        rc = n < v->info.num_blks ? shrink_to(v, n, length, progress, context)
                                  : grow_to(v, n, length, progress, context);
    }
    hfs_set_alloc_limit(v, 0);
    return rc;
}

// Closes the volume and opens it again over `length` bytes. Null when
// either fails.
HFSVolume *reopen(HFSVolume *v, uint64_t length) {
    cache_ref cache = cache_retain(v->cache);
    const uint64_t offset = v->offset, partition_offset = v->partition_offset;
    char mode[sizeof v->mode];
    std::memcpy(mode, v->mode, sizeof mode);
    HFSVolume *out = nullptr;
    if (hfs_fs_close(v) == 0) out = hfs_open(cache, offset, partition_offset, length, mode);
    cache_release(cache);
    return out;
}

bool refuse_unwritable(HFSVolume *v) {
    if (v->writable) return false;
    HFS_ERROR(HFS_ERR_WRITE_ON_READ_ONLY_VOLUME, 0,
              "Cannot resize, wrap or unwrap a volume opened read-only");
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return true;
}

// The operations work in whole sectors of the device.
bool refuse_misaligned(HFSVolume *v) {
    const uint32_t sector = cache_block_size(v->cache);
    if (sector && v->offset % sector == 0 && v->length % sector == 0 &&
        v->info.blk_size % sector == 0)
        return false;
    HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
              "Invalid arguments (volume at %llu, %llu bytes, blocks of %u bytes, is not aligned "
              "to the device's %u-byte sectors)",
              (unsigned long long)v->offset, (unsigned long long)v->length, v->info.blk_size,
              sector);
    (void)hfs_fs_close(v); // refused before anything changed
    return true;
}

struct move_progress {
    hfs_resize_progress progress;
    void *context;
};

int volume_move_progress(uint64_t total, uint64_t done, void *argument) {
    auto *m = static_cast<move_progress *>(argument);
    const uint32_t value = total ? uint32_t(std::min(done, total) * 10000 / total) : 0;
    report(m->progress, HFS_RESIZE_STAGE_MOVING_VOLUME, value, m->context);
    return 0;
}

// Slides the (consumed) volume to `to`; pushes HFS_ERR_BLOCK_MOVE_FAILED on failure.
int move_whole_volume(HFSVolume *v, uint64_t to, hfs_resize_progress progress, void *context) {
    const uint64_t from = v->offset, length = v->length;
    const uint32_t sector = v->sector_size;
    move_progress m{progress, context};
    report(progress, HFS_RESIZE_STAGE_MOVING_VOLUME, 0, context);
    if (from == to) return hfs_fs_close(v);
    if (hfs_move_volume(v, to, CACHE_MOVE_ROLLBACK, progress ? volume_move_progress : nullptr,
                        progress ? &m : nullptr) == 0)
        return 0;
    return HFS_ERROR(HFS_ERR_BLOCK_MOVE_FAILED, 0,
                     "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)",
                     errno, (unsigned long long)(from / sector), (unsigned long long)(to / sector),
                     (unsigned long long)(length / sector), sector);
}

std::string volume_name(HFSVolume *v) {
    char name[256];
    if (hfs_get_volume_name(v, name, sizeof name) < 0) return "Untitled";
    return name;
}

// Gives a freshly built wrapper the embedded volume's creation date.
int date_wrapper(HFSVolume *wrapper, uint32_t created) {
    wrapper->info.createDate = created;
    wrapper->info.modifyDate = created;
    return hfs_write_volume_header(wrapper);
}

bool layout_usable(const hfs_wrapper_layout &l, uint64_t size) {
    if (l.embedded_count && l.wrapper_block_count > l.embedded_start) return true;
    HFS_ERROR(kWrapperSizeError, 0, "Unable to compute a valid wrapper volume size (size %llu)",
              (unsigned long long)size);
    return false;
}

bool wrapper_size_allowed(uint64_t size) {
    if (size <= kWrapCap || (hfs_get_options() & HFS_OPTION_UNCAPPED_WRAPPER)) return true;
    HFS_ERROR(kWrapperTooLargeError, 0,
              "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)",
              (unsigned long long)(size / 512), 512u);
    return false;
}

uint64_t embedded_position(uint64_t wrapper_offset, const hfs_wrapper_layout &l) {
    return wrapper_offset + uint64_t(l.first_alloc_sector) * kWrapperSector +
           uint64_t(l.embedded_start) * l.wrapper_block_size;
}

// After a failed volume move the old wrapper is written again when its
// layout still fits the embedded volume where it was.
void restore_wrapper(cache_ref cache, uint64_t offset, uint64_t length, const std::string &name,
                     uint32_t embedded_block_size, uint32_t partition_block_size,
                     const HFSExtentDescriptor &old_extent) {
    hfs_wrapper_layout l;
    hfs_wrapper_compute_layout(length, embedded_block_size, partition_block_size, &l);
    if (l.embedded_start != old_extent.startBlock || l.embedded_count != old_extent.blockCount) {
        HFS_ERROR(HFS_ERR_WRAPPER_AFTER_FAILED_MOVE, 0,
                  "Insufficient space for new wrapper after volume resize failed due to bad "
                  "sector or hardware fault (old embed extent <%llu, %llu>, new extent <%llu, "
                  "%llu>)",
                  (unsigned long long)old_extent.startBlock,
                  (unsigned long long)old_extent.blockCount, (unsigned long long)l.embedded_start,
                  (unsigned long long)l.embedded_count);
        return;
    }
    HFSVolume *w = hfs_build_wrapper(cache, offset, length, name.c_str(), embedded_block_size,
                                     partition_block_size);
    if (!w) {
        HFS_ERROR(HFS_ERR_WRAPPER_RECREATE, 0,
                  "Unable to recreate wrapper after volume resize failed due to bad sector or "
                  "hardware fault");
        return;
    }
    // The resize has failed already; the close's own error joins the stack.
    (void)hfs_fs_close(w);
}

HFSVolume *resize_wrapped(HFSVolume *w, uint64_t new_length, hfs_resize_progress progress,
                          void *context, uint32_t options, uint32_t partition_block_size) {
    cache_ref cache = cache_retain(w->cache);
    struct cache_holder {
        cache_ref c;
        ~cache_holder() { cache_release(c); }
    } hold{cache};
    const uint64_t old_offset = w->offset, old_length = w->length;
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(w->header, &m);
    const HFSExtentDescriptor old_extent = m.drEmbedExtent;
    const std::string name = volume_name(w);
    // "v": checked as a bare volume is before its resize.
    HFSVolume *e = hfs_open_embedded(w, "wv");
    if (!e) {
        (void)hfs_fs_close_unchanged(w); // already failing; refused untouched
        return nullptr;
    }
    // Already failing: the closes' own errors join the stack.
    auto fail = [&]() -> HFSVolume * {
        if (e) {
            hfs_set_alloc_limit(e, 0);
            (void)hfs_fs_close(e);
        }
        if (w) (void)hfs_fs_close(w);
        return nullptr;
    };
    const uint32_t block = e->info.blk_size;
    const uint32_t created = e->info.createDate;
    const uint64_t old_position = e->offset;
    hfs_wrapper_layout l;
    hfs_wrapper_compute_layout(new_length, block, partition_block_size, &l);
    if (!layout_usable(l, new_length) || !wrapper_size_allowed(new_length)) return fail();
    uint64_t new_offset = old_offset;
    if (options & HFS_RESIZE_KEEP_EMBEDDED) {
        const uint64_t head = embedded_position(0, l);
        if (old_position < head) {
            HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                      "Invalid arguments (the wrapper's start would lie %llu bytes before the "
                      "device)",
                      (unsigned long long)(head - old_position));
            return fail();
        }
        new_offset = old_position - head;
    }
    uint64_t cache_size = 0;
    uint32_t cache_block = 0;
    if (cache_get_geometry(cache, &cache_size, &cache_block) < 0) cache_size = 0;
    if (new_offset + new_length > cache_size) {
        HFS_ERROR(HFS_ERR_RESIZE_TOO_LARGE, 0,
                  "New sector count is too large (count %llu, max %llu)",
                  (unsigned long long)new_length,
                  (unsigned long long)(cache_size > new_offset ? cache_size - new_offset : 0));
        return fail();
    }
    const uint64_t embedded_bytes = uint64_t(l.embedded_count) * l.wrapper_block_size;
    if (embedded_bytes / block > HFS_RESIZE_MAX_BLOCKS) {
        HFS_ERROR(HFS_ERR_RESIZE_TOO_MANY_BLOCKS, 0, "Resize would result in more than 4bn blocks");
        return fail();
    }

    report(progress, HFS_RESIZE_STAGE_OPENING, HFS_RESIZE_NO_MEASURE, context);
    const bool shrinks = embedded_bytes / block < e->info.num_blks;
    if (shrinks && change_size(e, embedded_bytes, progress, context) < 0) return fail();
    if (hfs_fs_close(w) < 0) {
        w = nullptr;
        return fail();
    }
    w = nullptr;
    const uint64_t new_position = embedded_position(new_offset, l);
    int moved;
    if (options & HFS_RESIZE_KEEP_EMBEDDED)
        moved = hfs_fs_close(e);
    else
        moved = move_whole_volume(e, new_position, progress, context);
    e = nullptr;
    if (moved < 0) {
        if (!(options & HFS_RESIZE_KEEP_EMBEDDED))
            restore_wrapper(cache, old_offset, old_length, name, block, partition_block_size,
                            old_extent);
        return nullptr;
    }
    report(progress, HFS_RESIZE_STAGE_MOVING_VOLUME, 10000, context);
    report(progress, HFS_RESIZE_STAGE_BUILDING_WRAPPER, HFS_RESIZE_NO_MEASURE, context);
    HFSVolume *wrapper =
        hfs_build_wrapper(cache, new_offset, new_length, name.c_str(), block, partition_block_size);
    if (!wrapper) {
        hfs_log("unable to create new wrapper filesystem for resize");
        return nullptr;
    }
    if (date_wrapper(wrapper, created) < 0) {
        (void)hfs_fs_close(wrapper); // already failing
        return nullptr;
    }
    if (shrinks) return wrapper;

    report(progress, HFS_RESIZE_STAGE_OPENING, HFS_RESIZE_NO_MEASURE, context);
    HFSVolume *grown = hfs_open_embedded(wrapper, "w");
    if (!grown) {
        hfs_log("unable to open wrapped filesystem for growth");
        (void)hfs_fs_close(wrapper); // already failing
        return nullptr;
    }
    const int rc = change_size(grown, embedded_bytes, progress, context);
    if (hfs_fs_close(grown) < 0 || rc < 0) {
        (void)hfs_fs_close(wrapper); // already failing
        return nullptr;
    }
    return wrapper;
}

// ---------------------------------------------------------------------------
// Moving files out of the cut-off part.

// A fork whose record names an extent past the limit, or whose further
// extents (in overflow records) may lie anywhere.
bool fork_reaches(const HFSPlusForkData &fd, uint32_t limit) {
    uint64_t sum = 0;
    for (const HFSPlusExtentDescriptor &e : fd.extents) {
        if (!e.blockCount) break;
        if (uint64_t(e.startBlock) + e.blockCount > limit) return true;
        sum += e.blockCount;
    }
    return sum < fd.totalBlocks;
}

struct file_to_move {
    uint32_t cnid;
    uint64_t position; // records visited up to it
    HFSPlusForkData forks[2];
};

struct catalog_walk {
    uint32_t limit;
    uint64_t visited = 0;
    std::vector<file_to_move> files;
};

int visit_catalog_record(bt_iterator *record, void *argument) {
    auto *walk = static_cast<catalog_walk *>(argument);
    walk->visited++;
    uint32_t length = 0;
    const auto *data = static_cast<const uint8_t *>(bti_data(record, &length));
    HFSPlusCatalogFile file;
    if (hfs_read_record_type(data, length) != kHFSPlusFileRecord ||
        !hfs_decode_catalog_file(data, length, &file))
        return 0;
    const bool data_fork = fork_reaches(file.dataFork, walk->limit);
    const bool rsrc_fork = fork_reaches(file.resourceFork, walk->limit);
    if (!data_fork && !rsrc_fork) return 0;
    walk->files.push_back({file.fileID, walk->visited, {file.dataFork, file.resourceFork}});
    return 0;
}

struct attribute_extent {
    uint32_t cnid;
    std::string name;
    HFSPlusExtentDescriptor extent;
};

struct attribute_walk {
    uint32_t limit;
    uint64_t visited = 0;
    bool short_record = false;
    std::vector<attribute_extent> extents;
};

int visit_attribute_record(bt_iterator *record, void *argument) {
    auto *walk = static_cast<attribute_walk *>(argument);
    walk->visited++;
    uint32_t key_length = 0, length = 0;
    const auto *key = static_cast<const uint8_t *>(bti_key(record, &key_length));
    const auto *data = static_cast<const uint8_t *>(bti_data(record, &length));
    char name[kHFSPlusAttrMaxNameLength * 3 + 1];
    if (!key || key_length < 8 || hfs_attr_key_name(key, key_length, name, sizeof name) < 0) {
        hfs_log("Bad attribute key");
        return 0;
    }
    if (!data || length < 4) {
        walk->short_record = true;
        errno = EINVAL;
        return 1;
    }
    const uint32_t type = hfs_read_attr_record_type(data, length);
    HFSPlusAttrForkData fork;
    HFSPlusAttrExtents overflow;
    const HFSPlusExtentDescriptor *extents = nullptr;
    if (type == kHFSPlusAttrInlineData) return 0;
    if (type == kHFSPlusAttrForkData || type == kHFSPlusAttrExtents) {
        if (type == kHFSPlusAttrForkData ? !hfs_decode_attr_fork_data(data, length, &fork)
                                         : !hfs_decode_attr_extents(data, length, &overflow)) {
            walk->short_record = true;
            errno = EINVAL;
            return 1;
        }
        extents = type == kHFSPlusAttrForkData ? fork.theFork.extents : overflow.extents;
    } else {
        hfs_log("Unknown attribute record type %d", int(type));
        return 0;
    }
    for (unsigned i = 0; i < kHFSPlusExtentDensity; i++) {
        const HFSPlusExtentDescriptor &e = extents[i];
        if (!e.blockCount) break;
        if (uint64_t(e.startBlock) + e.blockCount > walk->limit)
            walk->extents.push_back({hfs_read_attr_key_file_id(key, key_length), name, e});
    }
    return 0;
}

// Pushes the error of a failed catalog walk (none when it was stopped).
int walk_failed(bt_tree *tree) {
    const uint32_t error = bt_error(tree);
    if (error == BT_ERR_SCAN_CALLBACK) return -1;
    if (error == BT_ERR_SCAN_READER)
        return HFS_ERROR(HFS_ERR_READ_DATA, 0,
                         "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                         0ull, nullptr, size_t(0));
    return HFS_ERROR(HFS_ERR_CATALOG_INCONSISTENT, HFS_ERROR_FLAG_BTREE,
                     "The catalog btree is inconsistent and needs repair (btree error %d)",
                     int(error));
}

uint64_t leaf_records(bt_tree *tree) {
    if (!tree) return 0;
    BTHeaderRec *h = bt_header(tree);
    return h ? h->leafRecords : 0;
}

// Moves one attribute extent below the limit.
int move_attribute_extent(HFSVolume *v, const attribute_extent &a) {
    uint8_t record[1024];
    if (!hfs_iterator(hfs_catalog_lookup_cnid(v, a.cnid, record, true)))
        return HFS_ERROR(HFS_ERR_RESIZE_MOVE_FILE, 0, "Unable to move file for resize");
    HFSPlusExtentDescriptor to{0, a.extent.blockCount};
    if (hfs_allocate_contiguous(v, &to, false) < 0 ||
        uint64_t(to.startBlock) + to.blockCount > v->alloc_limit)
        return HFS_ERROR(HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE, 0,
                         "Not enough contiguous space to move file (defragmentation required)");
    return hfs_claim_and_move_extent(v, nullptr, a.cnid, kHFSAttributeForkValue, a.name.c_str(),
                                     &a.extent, &to, CACHE_MOVE_VERIFY, nullptr, nullptr) == 0
               ? 0
               : -1;
}

int last_used(HFSVolume *v, uint32_t *block) {
    const uint32_t tail = hfs_boot_blocks(v);
    const uint32_t below = v->info.num_blks > tail ? v->info.num_blks - tail : 0;
    *block = 0;
    return hfs_find_last_used_block(v, block, below, nullptr, nullptr);
}

int shrink_moves(HFSVolume *v, uint32_t n, stage_one &told) {
    const uint32_t tail = hfs_boot_blocks(v);
    const uint32_t limit = n - tail;
    hfs_set_alloc_limit(v, limit);
    bt_tree *catalog = v->btrees[HFS_BTREE_CATALOG];
    bt_tree *attributes = nullptr;
    if (v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks) {
        if (hfs_attr_open(v) < 0) return -1;
        attributes = v->btrees[HFS_BTREE_ATTRIBUTES];
    }
    const uint64_t catalog_records = leaf_records(catalog);
    told.total = catalog_records + leaf_records(attributes);

    catalog_walk files;
    files.limit = limit;
    if (bt_read_fast(catalog, visit_catalog_record, &files, nullptr, false) < 0)
        return walk_failed(catalog);
    for (const file_to_move &f : files.files) {
        for (int fork = HFSDataFork; fork <= HFSRsrcFork; fork++)
            if (hfs_relocate_extents(v, f.cnid, fork, &f.forks[fork], true) < 0) return -1;
        told.at(f.position);
    }
    told.at(catalog_records);

    // Then the system files; one that cannot move fails the shrink with 1.
    static const unsigned order[] = {HFS_SYS_CATALOG, HFS_SYS_EXTENTS, HFS_SYS_ALLOCATION,
                                     HFS_SYS_ATTRIBUTES, HFS_SYS_STARTUP};
    for (unsigned index : order) {
        HFSFile *f = v->system_files[index];
        if (!f->data_fork.totalBlocks) continue;
        const HFSPlusForkData fork = f->data_fork;
        if (hfs_relocate_extents(v, f->cnid, HFSDataFork, &fork, true) < 0) return 1;
    }

    // The sources of the moves stay busy (allocated) until they are
    // durable: make them so before looking for what is left.
    uint32_t last = 0;
    if (hfs_fs_sync(v) < 0 || last_used(v, &last) < 0) return -1;
    if (attributes && last >= limit) {
        attribute_walk walk;
        walk.limit = limit;
        if (bt_flush(attributes) < 0 ||
            bt_read_fast(attributes, visit_attribute_record, &walk, nullptr, false) < 0) {
            if (walk.short_record)
                return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                                 "Volume is inconsistent and needs repair");
            return walk_failed(attributes);
        }
        for (const attribute_extent &a : walk.extents)
            if (move_attribute_extent(v, a) < 0) return -1;
    }
    return 0;
}

} // namespace

int hfs_shrink(HFSVolume *v, uint32_t n, hfs_resize_progress progress, void *context) {
    if (!v || !v->writable) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    const uint32_t tail = hfs_boot_blocks(v);
    const uint32_t used = v->info.num_blks - std::min(v->info.num_blks, v->info.freeBlocks);
    if (used > n || n <= tail)
        return HFS_ERROR(HFS_ERR_SHRINK_NO_ROOM, 0,
                         "The volume does not have enough room to shrink to that size.");
    uint32_t last = 0;
    if (last_used(v, &last) < 0) return -1;
    if (uint64_t(last) + tail < n) return 0;

    report(progress, HFS_RESIZE_STAGE_MOVING_FILES, HFS_RESIZE_NO_MEASURE, context);
    stage_one told{progress, context, 0};
    int rc = shrink_moves(v, n, told);
    if (rc == 0 && (hfs_fs_sync(v) < 0 || last_used(v, &last) < 0)) rc = -1;
    if (rc == 0 && uint64_t(last) + tail >= n)
        rc = HFS_ERROR(HFS_ERR_RESIZE_TOO_SMALL, 0,
                       "New block count %u is too small to contain file system data (need at "
                       "least %u)",
                       n, last + tail + 1);
    hfs_set_alloc_limit(v, 0);
    if (rc == 0) report(progress, HFS_RESIZE_STAGE_MOVING_FILES, 10000, context);
    return rc;
}

HFSVolume *hfs_fs_resize(HFSVolume *v, uint64_t new_length, hfs_resize_progress progress,
                         void *context, uint32_t options, uint32_t partition_block_size) {
    if (!v) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return nullptr;
    }
    if (refuse_unwritable(v)) return nullptr;
    if (hfs_is_wrapped(v))
        return resize_wrapped(v, new_length, progress, context, options, partition_block_size);
    // A refused resize leaves the volume as it found it, header included.
    if (!hfs_is_hfs_plus(v)) {
        HFS_ERROR(HFS_ERR_RESIZE_LEGACY, 0, "Cannot resize legacy HFS volumes");
        (void)hfs_fs_close_unchanged(v);
        return nullptr;
    }
    // The resize moves files by what the trees say: a volume our check
    // finds inconsistent is refused untouched, even one marked cleanly
    // unmounted (whose open did not check it).
    if (hfs_check_volume(v, 0, 0) < 0) {
        // Some of the check's findings are logged without an error code:
        // the refusal says what it is all the same.
        if (hfs_error_code() == 0)
            (void)HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        (void)hfs_fs_close_unchanged(v);
        return nullptr;
    }
    const uint32_t old = v->info.num_blks;
    if (change_size(v, new_length, progress, context) < 0) {
        (void)hfs_fs_close_unchanged(v);
        return nullptr;
    }
    if (new_length / v->info.blk_size == old) return v;
    return reopen(v, new_length);
}

HFSVolume *hfs_fs_unwrap(HFSVolume *w, hfs_resize_progress progress, void *context) {
    if (!w) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return nullptr;
    }
    if (refuse_unwritable(w)) return nullptr;
    if (!hfs_is_wrapped(w)) {
        // Refused before anything changed; the close's own error joins the stack.
        (void)hfs_fs_close(w);
        HFS_ERROR(HFS_ERR_NOT_WRAPPER, 0, "Not a wrapper volume");
        return nullptr;
    }
    if (refuse_misaligned(w)) return nullptr;
    report(progress, HFS_RESIZE_STAGE_MOVING_VOLUME, 0, context);
    cache_ref cache = cache_retain(w->cache);
    const uint64_t offset = w->offset, length = w->length;
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(w->header, &m);
    const uint64_t embedded_bytes = uint64_t(m.drEmbedExtent.blockCount) * w->info.blk_size;
    HFSVolume *e = hfs_open_embedded(w, "w");
    // The embedded volume moves only once the wrapper is closed cleanly.
    if (hfs_fs_close(w) < 0 && e) {
        (void)hfs_fs_close(e); // already failing
        e = nullptr;
    }
    HFSVolume *out = nullptr;
    if (e && move_whole_volume(e, offset, progress, context) == 0) {
        report(progress, HFS_RESIZE_STAGE_MOVING_VOLUME, 10000, context);
        report(progress, HFS_RESIZE_STAGE_OPENING, HFS_RESIZE_NO_MEASURE, context);
        // The wrapper's alternate master directory block goes.
        uint8_t zero[kWrapperSector] = {};
        if (cache_write(cache, offset + length - 2 * kWrapperSector, zero, sizeof zero) < 0 ||
            cache_flush(cache) < 0) {
            HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                      "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                      (unsigned long long)(offset + length - 2 * kWrapperSector),
                      static_cast<void *>(zero), sizeof zero);
        } else if (HFSVolume *v = hfs_open(cache, offset, 0, embedded_bytes, "w")) {
            report(progress, HFS_RESIZE_STAGE_OPENING, 10000, context);
            out = hfs_fs_resize(v, length, progress, context, 0, kWrapperSector);
        }
    }
    cache_release(cache);
    return out;
}

HFSVolume *hfs_fs_wrap(HFSVolume *v, hfs_resize_progress progress, void *context,
                       uint32_t partition_block_size) {
    if (!v) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return nullptr;
    }
    if (refuse_unwritable(v)) return nullptr;
    if (!hfs_is_hfs_plus(v)) {
        // Refused before anything changed; the close's own error joins the stack.
        (void)hfs_fs_close(v);
        HFS_ERROR(HFS_ERR_WRAP_LEGACY, 0, "Cannot wrap a legacy HFS volume");
        return nullptr;
    }
    if (refuse_misaligned(v)) return nullptr;
    const uint64_t offset = v->offset, length = v->length;
    const uint32_t block = v->info.blk_size;
    hfs_wrapper_layout l;
    hfs_wrapper_compute_layout(length, block, partition_block_size, &l);
    // Refused before anything moves: the wrapper could not be built after.
    if (!layout_usable(l, length) || !wrapper_size_allowed(length)) {
        // Refused before anything changed; the close's own error joins the stack.
        (void)hfs_fs_close(v);
        return nullptr;
    }
    const std::string name = volume_name(v);
    const uint32_t created = v->info.createDate;
    cache_ref cache = cache_retain(v->cache);
    HFSVolume *wrapper = nullptr;
    v = hfs_fs_resize(v, uint64_t(l.embedded_count) * l.wrapper_block_size, progress, context, 0,
                      partition_block_size);
    if (v && move_whole_volume(v, embedded_position(offset, l), progress, context) == 0) {
        report(progress, HFS_RESIZE_STAGE_MOVING_VOLUME, 10000, context);
        report(progress, HFS_RESIZE_STAGE_BUILDING_WRAPPER, HFS_RESIZE_NO_MEASURE, context);
        wrapper =
            hfs_build_wrapper(cache, offset, length, name.c_str(), block, partition_block_size);
        if (wrapper && date_wrapper(wrapper, created) < 0) {
            // Already failing; the close's own error joins the stack.
            (void)hfs_fs_close(wrapper);
            wrapper = nullptr;
        }
        if (wrapper) report(progress, HFS_RESIZE_STAGE_BUILDING_WRAPPER, 10000, context);
    }
    cache_release(cache);
    return wrapper;
}

int hfs_fs_compute_minimum_size(HFSVolume *v, uint32_t partition_block_size, uint64_t *bytes) {
    if (!v || !bytes) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    // A header that counts more free blocks than blocks is damaged: the
    // used count would wrap around to more than the volume holds.
    auto damaged = [](const HFSVolume *h) { return h->info.freeBlocks > h->info.num_blks; };
    if (hfs_is_hfs_plus(v)) {
        if (damaged(v))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        *bytes = uint64_t(v->info.blk_size) * (v->info.num_blks - v->info.freeBlocks);
        return 0;
    }
    if (!hfs_is_wrapped(v))
        return HFS_ERROR(HFS_ERR_RESIZE_LEGACY, 0, "Cannot resize legacy HFS volumes");
    HFSVolume *e = hfs_open_embedded(v, "r");
    if (!e) return -1;
    const uint32_t block = e->info.blk_size;
    const bool bad = damaged(e);
    const uint64_t used = bad ? 0 : uint64_t(block) * (e->info.num_blks - e->info.freeBlocks);
    // Opened read-only: closing writes nothing.
    (void)hfs_fs_close(e);
    if (bad) return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    // The search for a layout looks between the bytes asked for and half
    // as much again; a small volume whose wrapper costs more than that
    // goes on with the next such range, so the first layout found is
    // still the smallest that holds the used bytes.
    hfs_wrapper_layout l;
    uint64_t from = used;
    while (hfs_wrapper_size(from, block, partition_block_size, &l) < 0) {
        if (from >= kWrapCap) return -1;
        from += from / 2 + 512;
    }
    *bytes = hfs_wrapper_total_size(&l);
    return 0;
}

int hfs_fs_compute_maximum_size(HFSVolume *v, uint32_t partition_block_size, uint64_t *bytes) {
    if (!v || !bytes) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    if (hfs_is_hfs_plus(v)) {
        *bytes = uint64_t(v->info.blk_size) * HFS_RESIZE_MAX_BLOCKS;
        return 0;
    }
    if (!hfs_is_wrapped(v))
        return HFS_ERROR(HFS_ERR_RESIZE_LEGACY, 0, "Cannot resize legacy HFS volumes");
    HFSVolume *e = hfs_open_embedded(v, "r");
    if (!e) return -1;
    const uint32_t block = e->info.blk_size;
    // Opened read-only: closing writes nothing.
    (void)hfs_fs_close(e);
    const uint64_t largest = uint64_t(block) * HFS_RESIZE_MAX_BLOCKS;
    if (largest > kWrapCapThreshold && !(hfs_get_options() & HFS_OPTION_UNCAPPED_WRAPPER)) {
        *bytes = kWrapCap;
        return 0;
    }
    hfs_wrapper_layout l;
    if (hfs_wrapper_size(largest, block, partition_block_size, &l) < 0) return -1;
    *bytes = hfs_wrapper_total_size(&l);
    return 0;
}
