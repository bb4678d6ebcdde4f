/*
 * Opens, reads, writes and closes the forks of files on an HFS or HFS Plus volume, and serves the
 * volume's B-trees as their storage. An open file is one shared, reference-counted object, found
 * by CNID in the volume's table, so its users see the same fork sizes and extents. Reads and
 * writes turn fork offsets into volume positions one extent at a time and pass through the
 * volume's cache. Fork changes stay in the object until hfs_flush_file_metadata puts them into the
 * catalog record, at the latest when the file is closed. Shared state is guarded by the volume
 * lock, which is taken again in nested calls.
 */
#include "libhfs/hfs_file.h"

#include "hfs_file_internal.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/fsu_alloc.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static const char hfs_error_module[] = "libhfs/hfs_file";

namespace {

HFSFile *as_file(cache_ref c) {
    return reinterpret_cast<HFSFile *>(c);
}

// Puts the file at the head of its CNID bucket and, unless it is a system file, of the volume's
// list of open files. The flags must be final before this call: HFSFF_SYSTEM decides which lists
// are joined, and assigning the flags later would lose HFSFF_REGISTERED.
void register_file(HFSFile *f) {
    HFSVolume *v = f->volume;
    HFSFile **bucket = &v->open_file_table[f->cnid % HFS_OPEN_FILE_BUCKETS];
    f->next_in_bucket = *bucket;
    f->prev_in_bucket = nullptr;
    if (*bucket) (*bucket)->prev_in_bucket = f;
    *bucket = f;
    if (!(f->flags & HFSFF_SYSTEM)) {
        f->next_open = v->open_files;
        f->prev_open = nullptr;
        if (v->open_files) v->open_files->prev_open = f;
        v->open_files = f;
    }
    f->flags |= HFSFF_REGISTERED;
}

// Does nothing for a file that was never registered or has already been removed, so a half-built
// file can go through the same teardown.
void unregister_file(HFSFile *f) {
    if (!(f->flags & HFSFF_REGISTERED)) return;
    HFSVolume *v = f->volume;
    if (f->prev_in_bucket)
        f->prev_in_bucket->next_in_bucket = f->next_in_bucket;
    else
        v->open_file_table[f->cnid % HFS_OPEN_FILE_BUCKETS] = f->next_in_bucket;
    if (f->next_in_bucket) f->next_in_bucket->prev_in_bucket = f->prev_in_bucket;
    // The same test as in register_file: a system file was never on the open list, and its links
    // there must not be followed.
    if (!(f->flags & HFSFF_SYSTEM)) {
        if (f->prev_open)
            f->prev_open->next_open = f->next_open;
        else if (v->open_files == f)
            v->open_files = f->next_open;
        if (f->next_open) f->next_open->prev_open = f->prev_open;
    }
    f->flags &= ~HFSFF_REGISTERED;
}

// Passes over an object that is being torn down, so that no new user takes a reference to it. The
// caller gets a plain pointer and must retain it before giving it out.
HFSFile *find_open(HFSVolume *v, uint32_t cnid) {
    for (HFSFile *f = v->open_file_table[cnid % HFS_OPEN_FILE_BUCKETS]; f; f = f->next_in_bucket)
        if (f->cnid == cnid && !(f->flags & HFSFF_DESTROYING)) return f;
    return nullptr;
}

// The result is not registered yet. The caller first fills in the flags and, for a catalog file,
// its forks, then calls register_file, so a lookup by CNID does not meet a half-filled object.
HFSFile *new_file(HFSVolume *v, uint32_t cnid, uint32_t parent, const char *name) {
    auto *f = as_file(cache_create_instance(&hfs_file_fns, sizeof(HFSFile)));
    if (!f) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    f->volume = v;
    f->cnid = cnid;
    f->parent_cnid = parent;
    f->name = fsu_strdup(name ? name : "");
    if (!f->name) {
        cache_release(&f->object);
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    return f;
}

// Legacy HFS has neither an attributes file nor a startup file, so reads and writes under those
// CNIDs are refused.
bool is_hfs_special(const HFSFile *f, bool allocation_too) {
    if (hfs_is_hfs_plus(f->volume)) return false;
    return f->cnid == kHFSAttributesFileID || f->cnid == kHFSStartupFileID ||
           (allocation_too && f->cnid == kHFSAllocationFileID);
}

// Byte offset in the cache of file block `block` of extent `e`.
uint64_t block_position(const HFSVolume *v, uint32_t start_block) {
    // HFS Plus counts allocation blocks from the start of the volume, while legacy HFS counts them
    // from the first sector of its block area. With that area at sector 10 of 512 bytes and
    // 4096-byte blocks, legacy block 3 lies at 5120 + 12288 = 17408 past the volume's offset.
    uint64_t base = v->offset;
    if (!hfs_is_hfs_plus(v)) base += uint64_t(v->info.legacy_alblst) * v->sector_size;
    return base + uint64_t(start_block) * v->info.blk_size;
}

// Long reads of whole blocks skip the volume's chunks unless some are dirty:
// passing through them costs a copy and evicts metadata kept there.
constexpr uint64_t READ_THROUGH_MIN = 65536;

int64_t read_failed(uint64_t where, uint8_t *buffer, uint64_t span) {
    return HFS_ERROR(HFS_ERR_READ_DATA, 0,
                     "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                     (unsigned long long)where, (void *)buffer, size_t(span));
}

// Reads or writes [offset, offset + count) of a fork already cut to its size.
int64_t transfer(HFSFile *f, int fork, uint64_t offset, uint8_t *buffer, uint64_t count,
                 bool write) {
    HFSVolume *v = f->volume;
    const uint32_t bs = v->info.blk_size;
    uint64_t done = 0;
    // Each turn handles the part of the request that lies in one extent. With 4096-byte blocks,
    // 5000 bytes at offset 10000 begin 1808 bytes into block 2; if that is the extent's last
    // block, the first turn moves 2288 bytes and the next one 2712 from block 3. A failure returns
    // an error and not a partial count, though earlier turns may already have moved bytes.
    while (done < count) {
        uint64_t pos = offset + done;
        // A damaged logical size can put the offset past any 32-bit block
        // number: never let it wrap onto another block of the file.
        const uint64_t block64 = pos / bs;
        // The clamped number serves only the error text: an offset this large is refused below
        // without any lookup.
        const uint32_t block = block64 > UINT32_MAX ? UINT32_MAX : uint32_t(block64);
        HFSPlusExtentDescriptor e;
        uint32_t into = 0;
        if (block64 > UINT32_MAX || hfs_extent_for_block(f, fork, block, &e, &into) < 0) {
            if (write)
                return HFS_ERROR(HFS_ERR_WRITE_EXTENT, 0,
                                 "Unable to locate extent of file %u (resource fork? %u) for "
                                 "write of logical block %u",
                                 f->cnid, unsigned(fork), block);
            return HFS_ERROR(HFS_ERR_READ_EXTENT, 0,
                             "Unable to locate extent of file %u (resource fork? %u) for read of "
                             "logical block %u",
                             f->cnid, unsigned(fork), block);
        }
        uint64_t in_block = pos % bs;
        // The lookup leaves `into` below e.blockCount, so at least one byte remains in the extent
        // and every turn makes progress.
        uint64_t left_in_extent = uint64_t(e.blockCount - into) * bs - in_block;
        uint64_t span = count - done < left_in_extent ? count - done : left_in_extent;
        uint64_t where = block_position(v, e.startBlock + into) + in_block;
        int rc;
        if (write)
            rc = cache_write(v->cache, where, buffer + done, span);
        else if (span >= READ_THROUGH_MIN && in_block == 0 && span % bs == 0)
            rc = simple_cache_read_through(v->cache, where, buffer + done, span);
        else
            rc = cache_read(v->cache, where, buffer + done, span);
        if (rc < 0) {
            if (write)
                return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                                 "Unable to write data (errno %d, offset %llu, buffer %p, bytes "
                                 "%zu)",
                                 errno, (unsigned long long)where, (void *)(buffer + done),
                                 size_t(span));
            return read_failed(where, buffer + done, span);
        }
        done += span;
    }
    return int64_t(done);
}

} // namespace

// When set, called by read_tree_bytes between mapping a read and copying it, with that function's
// lock released. A change made to the fork at this point is what its second check has to notice.
void (*hfs_tree_read_gap)(HFSFile *) = nullptr;

namespace {

// ---- Long B-tree reads outside the volume lock ----------------------------

// A whole-tree scan reads many megabytes a call on a thread of its own;
// holding the volume lock for the copy made every catalog lookup of the
// scan's user wait for it. Such a read takes the lock only to find where
// its bytes lie: the cache keeps itself consistent, and a fork whose
// extents changed meanwhile is read again under the lock.
constexpr uint64_t UNLOCKED_READ_MIN = 65536;
// Size of the array that read_tree_bytes keeps on its stack. map_read gives up before it would
// write past it.
constexpr unsigned UNLOCKED_READ_RUNS = 16;

// One contiguous piece of a read, as a position in the volume's cache and a length. whole_blocks
// is set when both the fork offset and the length are multiples of the block size, which the
// read-through path needs.
struct read_run {
    uint64_t where, span;
    bool whole_blocks;
};

// The device runs of [offset, offset + count) of a data fork found in its first
// extents, into `runs`; 0 when it needs more runs than that or an overflow record.
// Under the volume lock.
unsigned map_read(const HFSFile *f, uint64_t offset, uint64_t count, read_run *runs) {
    const HFSVolume *v = f->volume;
    const uint64_t bs = v->info.blk_size;
    const HFSPlusForkData &fd = f->data_fork;
    // A request reaching past the allocated blocks is left to hfs_read, which reports the missing
    // extent.
    if (offset + count > uint64_t(fd.totalBlocks) * bs) return 0;
    unsigned n = 0;
    uint64_t first = 0; // the fork's offset of extent i
    for (uint32_t i = 0; i < v->extents_per_record && count; i++) {
        const HFSPlusExtentDescriptor &e = fd.extents[i];
        if (e.blockCount == 0) return 0;
        const uint64_t bytes = uint64_t(e.blockCount) * bs;
        // Extents that end before the offset are only counted into `first`. With 4096-byte blocks
        // and extents of 4 and 8 blocks, 20000 bytes at offset 8192 give a run of 8192 bytes from
        // the middle of the first extent and one of 11808 from the start of the second. The second
        // is not whole blocks.
        if (offset < first + bytes) {
            if (n == UNLOCKED_READ_RUNS) return 0;
            const uint64_t in = offset - first;
            const uint64_t span = count < bytes - in ? count : bytes - in;
            runs[n++] = {block_position(v, e.startBlock) + in, span,
                         offset % bs == 0 && span % bs == 0};
            offset += span;
            count -= span;
        }
        first += bytes;
    }
    // Bytes left over lie in an overflow record. Finding it means reading the extents tree, so the
    // whole request is handed back and not mapped in part.
    return count ? 0 : n;
}

// As hfs_read of a B-tree file's data fork, with the bytes copied outside
// the volume lock when the read is long.
int64_t read_tree_bytes(HFSFile *f, uint64_t offset, uint8_t *buffer, uint64_t count) {
    HFSVolume *v = f->volume;
    // Short reads gain nothing from the extra bookkeeping, and legacy volumes always use the plain
    // path. Out-of-range arguments also go to hfs_read, which rejects them.
    if (count < UNLOCKED_READ_MIN || count > 0x7FFFFFFF || int64_t(offset) < 0 ||
        !hfs_is_hfs_plus(v))
        return hfs_read(f, HFSDataFork, int64_t(offset), buffer, count);
    read_run runs[UNLOCKED_READ_RUNS];
    HFSPlusForkData fork;
    uint32_t moves;
    unsigned n;
    {
        hfs_lock_guard lock(v);
        const uint64_t size = f->data_fork.logicalSize;
        if (offset >= size) return 0;
        // Cut to the fork's size as hfs_read does, so both paths return the same short count at
        // the end of the file.
        if (count > size - offset) count = size - offset;
        n = map_read(f, offset, count, runs);
        // hfs_read takes the volume lock while it is still held here, so the lock has to allow the
        // same thread to enter twice.
        if (n == 0) return hfs_read(f, HFSDataFork, int64_t(offset), buffer, count);
        // The fork and its move counter are copied under the same lock as the mapping, so that all
        // three describe one moment.
        fork = f->data_fork;
        moves = f->extent_moves;
    }
    if (hfs_tree_read_gap) hfs_tree_read_gap(f);
    uint64_t done = 0;
    for (unsigned i = 0; i < n; i++) {
        const read_run &p = runs[i];
        const int rc = p.span >= READ_THROUGH_MIN && p.whole_blocks
                           ? simple_cache_read_through(v->cache, p.where, buffer + done, p.span)
                           : cache_read(v->cache, p.where, buffer + done, p.span);
        if (rc < 0) return read_failed(p.where, buffer + done, p.span);
        done += p.span;
    }
    hfs_lock_guard lock(v);
    const HFSPlusForkData &now = f->data_fork;
    // The counter is compared as well as the extents, because descriptors that look the same do
    // not prove that nothing moved in between. On a difference the copied bytes are dropped and
    // the buffer is filled again under the lock.
    if (f->extent_moves != moves || now.totalBlocks != fork.totalBlocks ||
        std::memcmp(now.extents, fork.extents, sizeof fork.extents) != 0)
        return hfs_read(f, HFSDataFork, int64_t(offset), buffer, count);
    return int64_t(done);
}

// ---- The file as a cache kind -------------------------------------------

int file_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    // The cache interface knows only success or failure, so a read cut short by the end of the
    // file is an error here, although hfs_read itself allows it.
    if (hfs_read(as_file(c), HFSDataFork, int64_t(offset), buffer, length) != int64_t(length)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int file_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    if (hfs_write(as_file(c), HFSDataFork, int64_t(offset), buffer, length) != int64_t(length)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int file_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    HFSFile *f = as_file(c);
    if (size) *size = f->data_fork.logicalSize;
    // A file that has no volume reports 512, so callers never divide by a block size that was not
    // set.
    if (block_size) *block_size = f->volume ? f->volume->info.blk_size : 512;
    return 0;
}

int file_set_size(cache_ref c, uint64_t size) {
    HFSFile *f = as_file(c);
    // Whether the added space is zeroed follows the file's own HFSFF_ZERO_FILL flag, the same
    // choice as when hfs_write grows a fork.
    if (hfs_set_fork_size(f, HFSDataFork, size, (f->flags & HFSFF_ZERO_FILL) != 0, true) < 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Both forks back to 0 bytes ('w' on an existing file).
int truncate_both(HFSFile *f) {
    // The data fork goes first. If the resource fork then fails, the data fork is already empty;
    // nothing is undone here.
    for (int fork : {HFSDataFork, HFSRsrcFork})
        if (hfs_set_fork_size(f, fork, 0, false, false) < 0)
            return HFS_ERROR(HFS_ERR_TRUNCATE_FILE, 0, "Unable to truncate file");
    return 0;
}

void file_finalize(cache_ref c) {
    HFSFile *f = as_file(c);
    // Must come before the name is freed: the metadata flush inside may have to find the catalog
    // record by parent and name. The flag test avoids a second teardown when hfs_file_destroy has
    // already run.
    if (f->volume && !(f->flags & HFSFF_DESTROYING)) hfs_file_destroy(f);
    fsu_free_string(f->name);
    f->name = nullptr;
}

// ---- B-tree host callbacks ----------------------------------------------

int64_t btree_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    // The context is the HFSFile given to bt_open in hfs_btree_open; the callbacks below that need
    // a file get it the same way.
    return read_tree_bytes(static_cast<HFSFile *>(context), offset, static_cast<uint8_t *>(buffer),
                           length);
}

int64_t btree_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *file = static_cast<HFSFile *>(context);
    // A node may name moved copies that wait for a sync: they go first.
    hfs_lock_guard lock(file->volume);
    // The lock is held across both steps, so no new waiting copy can slip in between the sync and
    // the node's write. If the sync fails, the node is not written.
    if (hfs_sync_waiting_copies(file->volume) < 0) return -1;
    return hfs_write(file, HFSDataFork, int64_t(offset), buffer, length);
}

int btree_grow(uint32_t *nodes, uint32_t node_size, void *context) {
    return hfs_btree_grow(nodes, node_size, static_cast<HFSFile *>(context));
}

void btree_lock(void *context) {
    // The trees of a volume share its one lock, so holding it for file work also keeps other
    // threads from changing the trees.
    hfs_fs_lock(static_cast<HFSFile *>(context)->volume);
}
bool btree_trylock(void *context) {
    return hfs_fs_trylock_real(static_cast<HFSFile *>(context)->volume, __FILE__, __LINE__);
}
void btree_unlock(void *context) {
    hfs_fs_unlock(static_cast<HFSFile *>(context)->volume);
}
uint64_t btree_last_error(void *) {
    // The error code fills the high 32 bits and its detail the low 32: code 5 with detail 7
    // becomes 0x0000000500000007.
    return uint64_t(hfs_error_code()) << 32 | hfs_error_detail();
}
void *btree_alloc(uint64_t size) {
    return fsu_malloc(size);
}
void btree_free(void *pointer, uint64_t size) {
    fsu_free(pointer, size);
}

// Nodes stay in memory until the volume writes them: a journaled volume
// logs them before any goes in place, and one without a journal writes them
// in an order that keeps its trees readable at every barrier.
bool btree_keep_dirty(void *context) {
    return static_cast<HFSFile *>(context)->volume->writable;
}

// Builds the source position and file name into a prefix, formats the tree's message separately
// and logs both as one line of at most 511 characters.
void btree_error_log(void *context, const char *format, const char *file, uint32_t line,
                     void *caller, ...) {
    char prefix[512];
    int n = std::snprintf(prefix, sizeof prefix, "%s:%u (from %p): ", file, line, caller);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it stored, so the result is clamped before
    // it is used as an index into the buffer.
    if (n > 511) n = 511;
    auto *f = static_cast<HFSFile *>(context);
    if (f && f->name) {
        int m = std::snprintf(prefix + n, sizeof prefix - size_t(n), "(%s) ", f->name);
        if (m > 0) n = n + m > 511 ? 511 : n + m;
    }
    char body[1024];
    va_list args;
    va_start(args, caller);
    std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    // The clamps keep n at or below 511, so the precision never turns negative, which printf would
    // take as no limit at all. A 40-character prefix leaves 471 for the message.
    hfs_log("%s%.*s", prefix, 511 - n, body);
}

} // namespace

// Lets an open file stand wherever a cache is expected. The read, write and size entries work on
// the data fork; the resource fork is reached through hfs_read and hfs_write, which take a fork
// number.
cache_fns hfs_file_fns = {
    .version = 0,
    .class_name = "HFSFile",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = file_read,
    .write = file_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = file_geometry,
    .set_size = file_set_size,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = file_finalize,
};

// Connects the B-tree code to the file that stores the tree. A tree's node reads and writes become
// reads and writes of that file's data fork, under the volume lock except for the copying part of
// long reads.
const bt_callbacks hfs_btree_callbacks = {
    .read = btree_read,
    .write = btree_write,
    .grow = btree_grow,
    .lock = btree_lock,
    .trylock = btree_trylock,
    .unlock = btree_unlock,
    .last_error = btree_last_error,
    .alloc = btree_alloc,
    .free = btree_free,
    .close = nullptr,
    .log = btree_error_log,
    .keep_dirty = btree_keep_dirty,
};

// Any value other than HFSRsrcFork selects the data fork. The pointer leads into the file itself,
// so it shows later changes and is valid only as long as the file is.
HFSPlusForkData *hfs_file_fork(HFSFile *file, int fork) {
    return fork == HFSRsrcFork ? &file->rsrc_fork : &file->data_fork;
}

// System files have no catalog record to load from, so the forks are left for the caller to fill
// in. The file is writable exactly when the volume is at this moment.
HFSFile *hfs_file_create_system(HFSVolume *v, uint32_t cnid, const char *name) {
    HFSFile *f = new_file(v, cnid, kHFSRootParentID, name);
    if (!f) return nullptr;
    f->flags = HFSFF_SYSTEM | (v->writable ? uint32_t(HFSFF_WRITABLE) : 0u);
    register_file(f);
    return f;
}

// Runs once per file: the flag set below turns later calls into no-ops. It leaves the memory
// alone, which belongs to the cache object's release.
void hfs_file_destroy(HFSFile *f) {
    HFSVolume *v = f->volume;
    if (!v || (f->flags & HFSFF_DESTROYING)) return;
    hfs_lock_guard lock(v);
    f->flags |= HFSFF_DESTROYING;
    // Files opened with 't' keep their extra space, and system files keep theirs too. The trim
    // comes before the flush, so what it changes in the forks can still reach the catalog record.
    if ((f->flags & HFSFF_WRITABLE) && v->writable &&
        !(f->flags & (HFSFF_SYSTEM | HFSFF_KEEP_EXTRA)))
        hfs_trim_extra(f);
    unregister_file(f);
    // A release cannot fail: the failure stays in the error ring.
    if (!(f->flags & HFSFF_SYSTEM)) (void)hfs_flush_file_metadata(f);
}

namespace {

// True when the catalog record under the iterator is this file's.
bool record_is_file(const HFSVolume *v, bt_iterator *it, const HFSFile *f) {
    // Checks both record type and CNID, since a remembered position may by now hold another file's
    // record, a folder or a thread.
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    if (!d) return false;
    if (hfs_is_hfs_plus(v)) {
        HFSPlusCatalogFile file;
        return hfs_decode_catalog_file(d, dl, &file) && file.recordType == kHFSPlusFileRecord &&
               file.fileID == f->cnid;
    }
    HFSCatalogFile file;
    return hfs_decode_hfs_catalog_file(d, dl, &file) && file.recordType == kHFSFileRecord &&
           file.fileID == f->cnid;
}

// A legacy file record's sizes and first three extents from a fork.
void put_hfs_fork(const HFSVolume *v, const HFSPlusForkData &fork, int32_t *logical,
                  int32_t *physical, HFSExtentDescriptor *extents) {
    *logical = int32_t(uint32_t(fork.logicalSize));
    *physical = int32_t(fork.totalBlocks * v->info.blk_size);
    // The physical size above is in bytes: 3 blocks of 4096 are stored as 12288, and
    // open_from_iterator divides them back into 3. Only three extents fit here; later ones live in
    // the extents tree.
    for (unsigned i = 0; i < kHFSExtentDensity; i++)
        extents[i] = {uint16_t(fork.extents[i].startBlock), uint16_t(fork.extents[i].blockCount)};
}

} // namespace

// Writes the in-memory forks into the catalog record, or the volume header for a system file.
// Returns 0 at once when nothing is dirty or the volume is read-only.
int hfs_flush_file_metadata(HFSFile *f) {
    HFSVolume *v = f->volume;
    if (!v->writable || !(f->flags & HFSFF_DIRTY)) return 0;
    hfs_lock_guard lock(v);
    if (f->flags & HFSFF_SYSTEM) {
        // A system file's record is the volume header. On a journaled volume
        // outside a transaction it waits for the next journal transaction,
        // which carries the bits of the file's runs with it: written into the
        // cache now, the flush ahead of that transaction would put a header
        // on the disk that names blocks whose bits are not there yet. A
        // volume that takes no more changes says so below.
        if (!hfs_in_transaction(v) && !v->journal_failed && hfs_journal_ready(v)) {
            // The dirty flag stays set: the header is only noted as changed, not written.
            hfs_journal_note_change(v);
            return 0;
        }
        return hfs_write_volume_header(v);
    }
    bt_tree *tree = v->btrees[HFS_BTREE_CATALOG];
    hfs_iterator holder(bti_create(tree));
    // Tries the position remembered from the last use first, which saves a search by name. Inserts
    // and deletes can shift records, so the hint counts only if the record there is still this
    // file's.
    bool ok = holder && bti_goto_record(holder.get(), f->hint_node, f->hint_record) == 0 &&
              record_is_file(v, holder.get(), f);
    if (!ok) {
        holder.reset();
        int found = 0;
        // The name search uses the parent and name the object was opened with. Its result is
        // checked too, so that another file now under that name is not overwritten.
        holder.reset(hfs_catalog_lookup(v, f->parent_cnid, f->name, true, &found));
        if (!holder || !found || !record_is_file(v, holder.get(), f))
            return HFS_ERROR(HFS_ERR_METADATA_FLUSH_LOOKUP, 0,
                             "Unable to find catalog entry for file %u for metadata flush",
                             f->cnid);
    }
    bt_iterator *it = holder.get();
    // The record lies in the node's buffer: rewrite its forks in place.
    uint32_t dl = 0;
    auto *d = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &dl)));
    if (hfs_is_hfs_plus(v)) {
        HFSPlusCatalogFile file;
        (void)hfs_decode_catalog_file(d, dl, &file); // record_is_file read it whole
        // Only the fields held in the object are replaced. The rest of the decoded record, such as
        // dates and Finder information, goes back as it was read.
        file.dataFork = f->data_fork;
        // The blocks are recorded but the length is written as 0, so the record does not yet vouch
        // for their contents.
        if (f->flags & HFSFF_UNSIZED) file.dataFork.logicalSize = 0;
        // Tested after the unsized case because it replaces the whole data fork: the record shows
        // no blocks and no length, and only the clump size is kept.
        if (f->flags & HFSFF_DETACHED)
            file.dataFork = HFSPlusForkData{0, f->data_fork.clumpSize, 0, {}};
        file.resourceFork = f->rsrc_fork;
        // Set when the owner, group and mode were loaded from an HFS Plus record. Without it the
        // object's values mean nothing and the record keeps its own.
        if (f->flags & HFSFF_BSD_INFO) {
            file.permissions.ownerID = f->ownerID;
            file.permissions.groupID = f->groupID;
            file.permissions.fileMode = f->fileMode;
        }
        hfs_encode_catalog_file(&file, d);
    } else {
        HFSCatalogFile file;
        (void)hfs_decode_hfs_catalog_file(d, dl, &file); // record_is_file read it whole
        put_hfs_fork(v, f->data_fork, &file.dataLogicalSize, &file.dataPhysicalSize,
                     file.dataExtents);
        put_hfs_fork(v, f->rsrc_fork, &file.rsrcLogicalSize, &file.rsrcPhysicalSize,
                     file.rsrcExtents);
        hfs_encode_hfs_catalog_file(&file, d);
    }
    bti_mark_dirty(it);
    // The name search may have found the record in another place, so the hint is refreshed for the
    // next flush.
    f->hint_node = bti_node(it);
    f->hint_record = bti_record_index(it);
    holder.reset();
    // Cleared only after the record was rewritten, so a failed lookup leaves the file dirty and a
    // later flush tries again.
    f->flags &= ~HFSFF_DIRTY;
    return 0;
}

// The file becomes the context of the tree's callbacks, so it must stay alive as long as the tree
// is open. The result is also kept in file->btree.
bt_tree *hfs_btree_open(HFSFile *file, bt_key_compare compare) {
    int error = 0;
    file->btree = bt_open(&hfs_btree_callbacks, file, compare, &error);
    return file->btree;
}

namespace {

// Where the legacy HFS allocation bitmap starts: at drVBMSt, outside the
// allocation blocks.
uint64_t legacy_bitmap_offset(const HFSVolume *v) {
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(v->header, &m);
    // The bitmap's start is counted in sectors from the start of the volume: sector 3 of 512 bytes
    // is 1536 bytes past its offset.
    return v->offset + uint64_t(m.drVBMSt) * v->sector_size;
}

} // namespace

// Returns the number of bytes read, which is short at the end of the fork and 0 at or beyond it.
// With a size of 10000, a read of 4096 bytes at 9000 returns 1000. Bad arguments give -1 with no
// error recorded.
int64_t hfs_read(HFSFile *f, int fork, int64_t offset, void *buffer, uint64_t count) {
    if (!f || offset < 0 || count > 0x7FFFFFFF) return -1;
    if (is_hfs_special(f, false))
        return HFS_ERROR(HFS_ERR_NO_ATTRIBUTES_ON_HFS, 0,
                         "There is no attributes or startup file on HFS");
    HFSVolume *v = f->volume;
    hfs_lock_guard lock(v);
    const HFSPlusForkData *fd = hfs_file_fork(f, fork);
    uint64_t size = fd->logicalSize;
    int64_t result = 0;
    if (uint64_t(offset) < size && count) {
        if (count > size - uint64_t(offset)) count = size - uint64_t(offset);
        if (!hfs_is_hfs_plus(v) && f->cnid == kHFSAllocationFileID) {
            // The HFS bitmap lies at drVBMSt, outside allocation blocks.
            uint64_t where = legacy_bitmap_offset(v) + uint64_t(offset);
            if (cache_read(v->cache, where, buffer, count) < 0)
                result = HFS_ERROR(HFS_ERR_READ_DATA, 0,
                                   "Unable to read data (errno %d, offset %llu, buffer %p, bytes "
                                   "%zu)",
                                   errno, (unsigned long long)where, buffer, size_t(count));
            else
                result = int64_t(count);
        } else {
            result =
                transfer(f, fork, uint64_t(offset), static_cast<uint8_t *>(buffer), count, false);
        }
    }
    return result;
}

// Writes all of the bytes or returns an error. A write past the end first grows the fork: with a
// size of 10000, 1000 bytes at 9500 need 10500.
int64_t hfs_write(HFSFile *f, int fork, int64_t offset, const void *buffer, uint64_t count) {
    if (!f || offset < 0 || count > 0x7FFFFFFF) return -1;
    if (is_hfs_special(f, false))
        return HFS_ERROR(HFS_ERR_NO_ATTRIBUTES_ON_HFS, 0,
                         "There is no attributes or startup file on HFS");
    HFSVolume *v = f->volume;
    // Both must allow it: the volume may be read-only as a whole, or this file may have been
    // opened without '+' or 'w'.
    if (!v->writable || !(f->flags & HFSFF_WRITABLE))
        return HFS_ERROR(HFS_ERR_WRITE_READ_ONLY_FILE, 0,
                         "Attempt to write to file %u opened as read only (resource fork? %u)",
                         f->cnid, unsigned(fork));
    hfs_lock_guard lock(v);
    const HFSPlusForkData *fd = hfs_file_fork(f, fork);
    int64_t result;
    // Growing comes first because transfer finds a place only for blocks the fork already has. A
    // failed growth leaves the bytes unwritten.
    if (uint64_t(offset) + count > fd->logicalSize &&
        hfs_set_fork_size(f, fork, uint64_t(offset) + count, (f->flags & HFSFF_ZERO_FILL) != 0,
                          true) < 0) {
        result = HFS_ERROR(HFS_ERR_GROW_FILE, 0,
                           "Unable to grow file %u for write (resource fork? %u, current len "
                           "%llu, required len %llu)",
                           f->cnid, unsigned(fork), (unsigned long long)fd->logicalSize,
                           (unsigned long long)(uint64_t(offset) + count));
    } else if (!hfs_is_hfs_plus(v) && f->cnid == kHFSAllocationFileID) {
        uint64_t where = legacy_bitmap_offset(v) + uint64_t(offset);
        if (cache_write(v->cache, where, buffer, count) < 0)
            result = HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                               "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)",
                               errno, (unsigned long long)where, buffer, size_t(count));
        else
            result = int64_t(count);
    } else {
        // transfer has one buffer type for both directions. With write set it only reads from the
        // buffer, so dropping const here does not change the caller's data.
        result = transfer(f, fork, uint64_t(offset),
                          const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), count, true);
    }
    return result;
}

namespace {

// The parsed mode string. quiet leaves out the not-found error, not_file_ok does the same for a
// record that is not a file, keep protects extra space from the trim at teardown, and inode
// follows a hard link to the file behind it.
struct open_mode {
    bool write = false, quiet = false, not_file_ok = false, keep = false, inode = false;
    // Set by 'w'. open_with_record clears it again after making a new file, so from then on it
    // means that an existing file has to be emptied.
    bool create = false;
};

// Characters may come in any order and add up: "r+t" gives write and keep. '/' is accepted only
// when opening by CNID and '&' only when opening by name or record; elsewhere they are reported as
// bad.
int parse_file_mode(const char *mode, bool by_record, open_mode *m) {
    for (const char *c = mode; *c; c++) {
        switch (*c) {
        case 'r':
            break;
        case '+':
            m->write = true;
            break;
        case 't':
            m->keep = true;
            break;
        case '?':
            m->quiet = true;
            break;
        case '/':
            if (by_record) goto bad;
            m->not_file_ok = true;
            break;
        case '&':
            if (!by_record) goto bad;
            m->inode = true;
            break;
        case 'w':
            m->write = m->create = m->quiet = true;
            break;
        default:
        bad:
            return HFS_ERROR(HFS_ERR_BAD_MODE, 0, "Bad mode specifier '%c'", *c);
        }
    }
    return 0;
}

// Opens the file whose record lies under `it` (key = parent and name).
HFSFile *open_from_iterator(HFSVolume *v, bt_iterator *it, const open_mode &m) {
    uint32_t kl = 0, dl = 0;
    const void *key = bti_key(it, &kl);
    const void *data = bti_data(it, &dl);
    if (!key || !data) {
        HFS_ERROR(HFS_ERR_CATALOG_RECORD_DATA, 0,
                  "Unable to get the data from the catalog record for cnid %u", 0u);
        return nullptr;
    }
    hfs_catalog_record rec;
    if (!hfs_catalog_record_to_host(data, dl, &rec) ||
        (rec.recordType != kHFSPlusFileRecord && rec.recordType != kHFSFileRecord)) {
        if (m.not_file_ok) return nullptr;
        HFS_ERROR(HFS_ERR_NOT_A_FILE, 0,
                  "Attempted to open something that isn't a file (record type %u)",
                  unsigned(uint16_t(rec.recordType)));
        return nullptr;
    }
    uint32_t cnid = hfs_catalog_record_cnid(&rec);
    if (HFSFile *open = find_open(v, cnid)) {
        // The open object may hold fork changes the record does not have yet, so its forks are not
        // reloaded. Rights are only added: opening for read leaves an earlier writer's flag in
        // place.
        cache_retain(&open->object);
        if (m.write) open->flags |= HFSFF_WRITABLE;
        if (m.keep) open->flags |= HFSFF_KEEP_EXTRA;
        return open;
    }
    char name[1024];
    if (hfs_catalog_key_name(v, key, kl, name, sizeof name) < 0) {
        HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return nullptr;
    }
    HFSFile *f = new_file(v, cnid, hfs_catalog_key_parent(v, key, kl), name);
    if (!f) return nullptr;
    // Remembers where the record lies, so that the first metadata flush can go straight to it.
    f->hint_node = bti_node(it);
    f->hint_record = bti_record_index(it);
    f->flags =
        (m.write ? uint32_t(HFSFF_WRITABLE) : 0u) | (m.keep ? uint32_t(HFSFF_KEEP_EXTRA) : 0u);
    if (rec.recordType == kHFSPlusFileRecord) {
        f->data_fork = rec.file.dataFork;
        f->rsrc_fork = rec.file.resourceFork;
        f->ownerID = rec.file.permissions.ownerID;
        f->groupID = rec.file.permissions.groupID;
        f->fileMode = rec.file.permissions.fileMode;
        f->flags |= HFSFF_BSD_INFO;
        // All three signs are needed: an ordinary alias file may share the type or creator but
        // lacks the link-chain flag.
        if ((rec.file.flags & kHFSHasLinkChainMask) &&
            rec.file.userInfo.fileType == kHFSAliasType &&
            rec.file.userInfo.fileCreator == kHFSAliasCreator)
            f->flags |= HFSFF_DIR_HARD_LINK;
    } else {
        const HFSCatalogFile &h = rec.hfs_file;
        const uint32_t bs = v->info.blk_size;
        // The legacy sizes are signed 32-bit fields. Going through uint32_t keeps a value with the
        // top bit set from becoming a huge 64-bit size.
        f->data_fork.logicalSize = uint32_t(h.dataLogicalSize);
        f->data_fork.totalBlocks = uint32_t(h.dataPhysicalSize) / bs;
        f->rsrc_fork.logicalSize = uint32_t(h.rsrcLogicalSize);
        f->rsrc_fork.totalBlocks = uint32_t(h.rsrcPhysicalSize) / bs;
        for (unsigned i = 0; i < 3; i++) {
            f->data_fork.extents[i] = {h.dataExtents[i].startBlock, h.dataExtents[i].blockCount};
            f->rsrc_fork.extents[i] = {h.rsrcExtents[i].startBlock, h.rsrcExtents[i].blockCount};
        }
    }
    // Comes last, so the table only ever offers a file whose forks and flags are filled in.
    register_file(f);
    return f;
}

// Finder values of a file made by 'w'.
struct creation_values {
    uint32_t type = 0, creator = 0;
    uint16_t flags = 0;
};

bool is_folder_record(const HFSVolume *v, const uint8_t *record) {
    const int16_t type = hfs_read_record_type(record, HFS_CATALOG_RECORD_MAX);
    return type == (hfs_is_hfs_plus(v) ? kHFSPlusFolderRecord : kHFSFolderRecord);
}

// Inserts a catalog record; *taken tells a key already present from other
// failures.
int catalog_insert(HFSVolume *v, const uint8_t *key, uint32_t key_length, const uint8_t *data,
                   uint32_t data_length, bool *taken) {
    bt_tree *tree = v->btrees[HFS_BTREE_CATALOG];
    // Clears the old error, so that what is read after a failure belongs to this insert.
    bt_set_error(tree, 0);
    if (bt_insert_record_unsafe(tree, key, key_length, data, data_length) == 0) return 0;
    // A duplicate key is reported as the sum of the tree's insert error and the iterator's
    // duplicate error. *taken is written only on failure, so the caller must preset it.
    if (taken) *taken = bt_error(tree) == uint32_t(BT_ERR_INSERT) + uint32_t(BTI_ERR_DUPLICATE);
    return -1;
}

// One more entry in the parent folder: valence + 1 and its dates set to now,
// rewritten in place.
int count_in_parent(HFSVolume *v, uint32_t parent) {
    hfs_iterator it(hfs_catalog_lookup_cnid(v, parent, nullptr, true));
    uint32_t dl = 0;
    auto *d =
        it ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl))) : nullptr;
    bool plus = hfs_is_hfs_plus(v);
    if (!d || !is_folder_record(v, d) ||
        dl < uint32_t(plus ? kHFSPlusFolderRecordSize : kHFSFolderRecordSize))
        return HFS_ERROR(HFS_ERR_CREATE_VALENCE, 0,
                         "Unable to locate the containing folder %u to increase its valence",
                         parent);
    if (plus) {
        HFSPlusCatalogFolder folder;
        (void)hfs_decode_catalog_folder(d, dl, &folder); // its size was checked above
        const uint32_t now = hfs_current_time();
        // Changed inside the node's own buffer, so the node must be marked dirty below or the new
        // count would not be written. HFS Plus gets three dates here, legacy HFS one, in local
        // time.
        folder.valence++;
        folder.contentModDate = now;
        folder.attributeModDate = now;
        folder.accessDate = now;
        hfs_encode_catalog_folder(&folder, d);
    } else {
        HFSCatalogFolder folder;
        (void)hfs_decode_hfs_catalog_folder(d, dl, &folder); // its size was checked above
        folder.valence++;
        folder.modifyDate = hfs_current_local_time();
        hfs_encode_hfs_catalog_folder(&folder, d);
    }
    bti_mark_dirty(it.get());
    return 0;
}

// Makes the empty file (parent, name): a new CNID, its thread record (HFS+),
// its file record, the parent's valence and the volume's file count. The
// caller holds the volume lock.
int create_file(HFSVolume *v, uint32_t parent, const char *name, const creation_values &cv) {
    const bool plus = hfs_is_hfs_plus(v);
    // Nothing is inserted under a parent that is not a folder.
    uint8_t folder[HFS_CATALOG_RECORD_MAX];
    const bool parent_found =
        hfs_iterator(hfs_catalog_lookup_cnid(v, parent, folder, true)) != nullptr;
    if (!parent_found || !is_folder_record(v, folder))
        return HFS_ERROR(HFS_ERR_CREATE_VALENCE, 0,
                         "Unable to locate the containing folder %u to increase its valence",
                         parent);
    // Room for the longest HFS Plus key: two bytes for each name character, plus 8 for the key
    // length, the parent and the name's length.
    uint8_t key[2 * kHFSPlusMaxNameLength + 8];
    uint32_t kl = hfs_make_catalog_key(v, key, parent, name);
    if (!kl)
        return HFS_ERROR(HFS_ERR_CREATE_ENTRY, 0,
                         "Unable to create a catalog entry whilst trying to create a new file");
    uint32_t cnid = hfs_new_cnid(v);
    if (!cnid)
        return HFS_ERROR(HFS_ERR_CREATE_CNID, 0,
                         "Unable to allocate a new catalog node ID whilst trying to create a new "
                         "file");
    uint8_t thread_key[16];
    uint32_t tkl = 0;
    if (plus) {
        // The thread names the parent and the name of the key.
        HFSPlusCatalogKey file_key;
        // The name is taken from the encoded key and not converted a second time, so that the
        // thread and the file's key hold exactly the same characters.
        if (!hfs_decode_catalog_key(key, kl, &file_key))
            return HFS_ERROR(HFS_ERR_CREATE_ENTRY, 0,
                             "Unable to create a catalog entry whilst trying to create a new "
                             "file");
        HFSPlusCatalogThread t{};
        t.recordType = kHFSPlusFileThreadRecord;
        t.parentID = parent;
        t.nodeName = file_key.nodeName;
        uint8_t thread[kHFSPlusThreadRecordMinSize + 2 * kHFSPlusMaxNameLength];
        const uint32_t thread_length = uint32_t(hfs_encode_catalog_thread(&t, thread));
        // The thread goes in first because its key is the CNID alone, so a duplicate shows that
        // the number is in use. The thread's data names only the parent and the name, so another
        // try needs a new key but not new data.
        for (;;) {
            tkl = hfs_make_thread_key(v, thread_key, cnid);
            bool taken = false;
            if (catalog_insert(v, thread_key, tkl, thread, thread_length, &taken) == 0) break;
            if (!taken)
                return HFS_ERROR(HFS_ERR_CREATE_THREAD, 0,
                                 "Unable to create a catalog thread record whilst trying to "
                                 "create a new file");
            // A CNID still in use (the counter wrapped): try the next one.
            cnid = hfs_new_cnid(v);
            if (!cnid)
                return HFS_ERROR(HFS_ERR_CREATE_CNID, 0,
                                 "Unable to allocate a new catalog node ID whilst trying to "
                                 "create a new file");
        }
    }
    uint8_t record[kHFSPlusFileRecordSize];
    uint32_t record_length;
    if (plus) {
        HFSPlusCatalogFile file{};
        const uint32_t now = hfs_current_time();
        file.recordType = kHFSPlusFileRecord;
        // Records that the thread inserted above exists.
        file.flags = kHFSThreadExistsMask;
        file.fileID = cnid;
        file.createDate = file.contentModDate = file.attributeModDate = file.accessDate = now;
        file.permissions.fileMode = 0x81B4; // regular file, rw-rw-r--
        file.userInfo.fileType = cv.type;
        file.userInfo.fileCreator = cv.creator;
        file.userInfo.finderFlags = cv.flags;
        record_length = uint32_t(hfs_encode_catalog_file(&file, record));
    } else {
        HFSCatalogFile file{};
        const uint32_t now = hfs_current_local_time();
        file.recordType = kHFSFileRecord;
        file.fileID = cnid;
        file.createDate = file.modifyDate = now;
        file.userInfo.fileType = cv.type;
        file.userInfo.fileCreator = cv.creator;
        file.userInfo.finderFlags = cv.flags;
        record_length = uint32_t(hfs_encode_hfs_catalog_file(&file, record));
    }
    if (catalog_insert(v, key, kl, record, record_length, nullptr) < 0) {
        // No thread without its file.
        // Failing already: a thread left behind is an orphan the check reports.
        if (plus) (void)bt_delete_record_unsafe(v->btrees[HFS_BTREE_CATALOG], thread_key, tkl);
        return HFS_ERROR(HFS_ERR_CREATE_ENTRY, 0,
                         "Unable to create a catalog entry whilst trying to create a new file");
    }
    if (count_in_parent(v, parent) < 0) return -1;
    // The in-memory counts change only after every step that can fail, so an early return leaves
    // them untouched. Legacy HFS also keeps a separate count of the files directly in the root
    // folder.
    v->info.fileCount++;
    if (!plus && parent == kHFSRootFolderID) v->info.legacy_root_files++;
    return 0;
}

// 'w' on an existing file: both forks become empty and the record takes the
// creation values.
int reset_existing(HFSVolume *v, bt_iterator *it, HFSFile *f, const creation_values &cv) {
    uint32_t dl = 0;
    auto *d = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &dl)));
    // Both record formats carry the same FileInfo, so one lambda serves them. Its other fields
    // keep their values.
    auto set = [&](FileInfo &info) {
        info.fileType = cv.type;
        info.fileCreator = cv.creator;
        info.finderFlags = cv.flags;
    };
    HFSPlusCatalogFile file;
    HFSCatalogFile legacy;
    if (hfs_is_hfs_plus(v) && hfs_decode_catalog_file(d, dl, &file)) {
        set(file.userInfo);
        hfs_encode_catalog_file(&file, d);
    } else if (!hfs_is_hfs_plus(v) && hfs_decode_hfs_catalog_file(d, dl, &legacy)) {
        set(legacy.userInfo);
        hfs_encode_hfs_catalog_file(&legacy, d);
    } else {
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    }
    bti_mark_dirty(it);
    return truncate_both(f);
}

// Shared body of the opens by name and by record. With a record the caller's position is used and
// no search is made; otherwise parent and name are looked up. Returns null on failure.
HFSFile *open_with_record(HFSVolume *v, uint32_t parent, const char *name, bt_iterator *record,
                          const char *mode, va_list args) {
    open_mode m;
    if (parse_file_mode(mode, true, &m) < 0) return nullptr;
    creation_values cv;
    if (m.create) {
        // Read only for 'w', in this order: type, creator, flags. A caller using 'w' must pass all
        // three. The flags are fetched as unsigned, because a 16-bit argument is widened when
        // passed through "...".
        cv.type = va_arg(args, uint32_t);
        cv.creator = va_arg(args, uint32_t);
        cv.flags = uint16_t(va_arg(args, unsigned));
    }
    if (m.write && !v->writable) {
        HFS_ERROR(HFS_ERR_WRITE_ON_READ_ONLY_VOLUME, 0,
                  "Attempted to open file %u for write on a read-only volume", 0u);
        return nullptr;
    }
    // Held from the lookup until the file is open, so the record cannot move or vanish in between,
    // and two threads creating the same name cannot both find it missing.
    hfs_lock_guard lock(v);
    int found = 0;
    hfs_iterator it;
    if (record) {
        // Works on a copy, so the caller keeps its own iterator and its position.
        it.reset(bti_copy(record));
        found = it != nullptr;
    } else {
        it.reset(hfs_catalog_lookup(v, parent, name, true, &found));
    }
    // A null iterator means the lookup itself failed, which must not be taken for a free name.
    // Only a working search that found nothing leads to creation.
    if (it && !found && m.create) {
        // The tree changes under the insertion point: look again afterwards.
        it.reset();
        // Thread, record, parent and counts change together or not at all.
        const bool own = !hfs_in_transaction(v);
        if (own) hfs_begin_transaction(v);
        int created = create_file(v, parent, name, cv);
        if (own) {
            if (created == 0)
                created = hfs_commit_transaction(v);
            else
                hfs_rollback_transaction(v);
        }
        if (created == 0) it.reset(hfs_catalog_lookup(v, parent, name, true, &found));
        if (!it || !found) return nullptr;
        // The new file is already empty and has its creation values, so the reset of an existing
        // file is skipped below.
        m.create = false;
    }
    if (!it || !found) {
        if (!m.quiet) {
            HFS_ERROR(HFS_ERR_FILE_NOT_FOUND, 0, "Couldn't find the specified file");
            hfs_log("(filename was %s in parent folder %u)", name ? name : "", parent);
        }
        return nullptr;
    }
    if (m.inode) {
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it.get(), &dl));
        HFSPlusCatalogFile link;
        // Type and creator mark a hard link, whose contents live in a separate file. Any other
        // file is opened as it is, even with '&' in the mode.
        if (hfs_decode_catalog_file(d, dl, &link) && link.recordType == kHFSPlusFileRecord &&
            link.userInfo.fileType == kHardLinkFileType &&
            link.userInfo.fileCreator == kHFSPlusCreator) {
            char inode[32];
            // The link's special field holds the number in the target's name: 42 leads to
            // "iNode42" in the volume's folder of linked files.
            std::snprintf(inode, sizeof inode, "iNode%u", link.permissions.special);
            it.reset();
            if (v->file_link_folder)
                it.reset(hfs_catalog_lookup(v, v->file_link_folder, inode, true, &found));
            uint32_t il = 0;
            const auto *id =
                it && found ? static_cast<const uint8_t *>(bti_data(it.get(), &il)) : nullptr;
            HFSPlusCatalogFile target;
            // A link whose target is missing, or is not a file, fails the open. The small link
            // file is never handed out in its place.
            if (!hfs_decode_catalog_file(id, il, &target) ||
                target.recordType != kHFSPlusFileRecord) {
                HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
                return nullptr;
            }
        }
    }
    HFSFile *f = open_from_iterator(v, it.get(), m);
    if (f && m.create && reset_existing(v, it.get(), f, cv) < 0) {
        // Closing drops only the reference taken by this open; a file shared with other users
        // stays open for them.
        hfs_close(f);
        f = nullptr;
    }
    return f;
}

} // namespace

// Opens by CNID alone. Here 'w' empties an existing file but never creates one, as there is no
// parent or name to create it under, and no creation values are taken.
HFSFile *hfs_open_with_cnid(HFSVolume *v, uint32_t cnid, const char *mode) {
    open_mode m;
    if (parse_file_mode(mode, false, &m) < 0) return nullptr;
    if (m.write && !v->writable) {
        HFS_ERROR(HFS_ERR_WRITE_ON_READ_ONLY_VOLUME, 0,
                  "Attempted to open file %u for write on a read-only volume", cnid);
        return nullptr;
    }
    hfs_lock_guard lock(v);
    // An open file is found without touching the catalog, and its newer in-memory forks are used.
    // The same steps as in open_from_iterator follow: retain it and add the requested rights.
    HFSFile *f = find_open(v, cnid);
    if (f) {
        cache_retain(&f->object);
        if (m.write) f->flags |= HFSFF_WRITABLE;
        if (m.keep) f->flags |= HFSFF_KEEP_EXTRA;
        if (m.create && truncate_both(f) < 0) {
            hfs_close(f);
            f = nullptr;
        }
        return f;
    }
    // On legacy HFS the lookup finds the file record itself when the file
    // has no thread, so that its key gives the name and parent here too.
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    if (!it) {
        if (!m.quiet)
            HFS_ERROR(HFS_ERR_CNID_NOT_FOUND, HFS_ERROR_FLAG_INFO,
                      "Couldn't find the specified file (cnid %u)", cnid);
        return nullptr;
    }
    f = open_from_iterator(v, it.get(), m);
    it.reset();
    if (f && m.create && truncate_both(f) < 0) {
        hfs_close(f);
        f = nullptr;
    }
    return f;
}

// For callers that have variable arguments of their own. They still have to end the list, and must
// not read on from it after this call.
HFSFile *hfs_open_with_record_v(HFSVolume *v, uint32_t parent, const char *name,
                                bt_iterator *record, const char *mode, va_list creation) {
    return open_with_record(v, parent, name, record, mode, creation);
}

HFSFile *hfs_open_with_name(HFSVolume *v, uint32_t parent, const char *name, const char *mode,
                            ...) {
    va_list args;
    va_start(args, mode);
    HFSFile *f = open_with_record(v, parent, name, nullptr, mode, args);
    va_end(args);
    return f;
}

HFSFile *hfs_open_with_record(HFSVolume *v, uint32_t parent, const char *name, bt_iterator *record,
                              const char *mode, ...) {
    va_list args;
    va_start(args, mode);
    HFSFile *f = open_with_record(v, parent, name, record, mode, args);
    va_end(args);
    return f;
}

// Ends one reference to the file. A null file is allowed, and errno is kept, so cleanup after a
// failure does not hide its cause.
void hfs_close(HFSFile *file) {
    if (!file) return;
    int saved = errno;
    if (!(file->flags & HFSFF_DESTROYING)) {
        // The flush happens on every close, not just the last, so this user's changes reach the
        // record even while others keep the file open. The guard ends with this block, before the
        // release, which may destroy the file.
        hfs_lock_guard lock(file->volume);
        // Closing cannot fail: a failed write-back is in the error ring, and
        // callers that must know flush the metadata before they close.
        (void)hfs_flush_file_metadata(file);
    }
    cache_release(&file->object);
    errno = saved;
}
