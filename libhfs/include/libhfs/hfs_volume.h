// An open HFS+, HFSX or legacy HFS volume.
//
// `hfs_open` reads the volume header at offset + 1024 of a cache (wrapping
// any cache that is not a chunk cache in one), checks it, opens the system
// files and their B-trees and answers one `HFSVolume` that every other call
// of the library takes. All volume I/O goes through that chunk cache.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"

#include <cstddef>
#include <cstdint>

struct HFSFile;

// The volume header decoded to host order, common to HFS and HFS+.
struct hfs_volume_info {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint16_t legacy_vseq; // HFS drVSeqNum
    uint32_t nextAllocation;
    uint32_t num_blks; // allocation blocks
    uint32_t freeBlocks;
    uint32_t blk_size; // allocation block size in bytes
    uint32_t data_clump_size;
    uint32_t rsrc_clump_size;
    uint16_t legacy_alblst; // HFS drAlBlSt: sector of allocation block 0
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint16_t legacy_root_files;   // HFS drNmFls
    uint16_t legacy_root_folders; // HFS drNmRtDirs
    uint32_t fileCount;
    uint32_t folderCount;
};

typedef void (*hfs_alloc_callback)(void *context, uint32_t start, uint32_t count);
struct HFSVolume;

// What happened to a fork's extent list, as told to the extent-change
// callback. `first` is the extent after the change (the kept or head
// extent), `second` the extent before it (or the absorbed or tail extent).
enum extent_op_t : int {
    kExtentInserted = 0,      // new extent, both descriptors the same
    kExtentMoved = 1,         // moved or resized (count 0 when removed)
    kExtentMerged = 2,        // first absorbed the following extent
    kExtentMergedIntoOne = 3, // as 2, and the fork is now one extent
    kExtentSplit = 4,         // head and tail
    kExtentOwnerChanged = 5,  // the extent now belongs to `cnid`
};

// Fork argument of the callback: 0 data, 1 resource, 2 an attribute fork.
inline constexpr int kHFSAttributeForkValue = 2;

// Called synchronously, sometimes with the volume lock held: it must take
// only its own locks.
typedef void (*hfs_extent_update_callback)(HFSVolume *volume, extent_op_t kind,
                                           HFSPlusExtentDescriptor first,
                                           HFSPlusExtentDescriptor second, uint32_t cnid, int fork,
                                           uint32_t file_block, void *context);

// Indexes of the system files (hfs_system_file).
enum : unsigned {
    HFS_SYS_ALLOCATION = 0,
    HFS_SYS_EXTENTS = 1,
    HFS_SYS_CATALOG = 2,
    HFS_SYS_ATTRIBUTES = 3,
    HFS_SYS_STARTUP = 4,
    HFS_SYS_BAD_BLOCKS = 5,
    HFS_SYSTEM_FILE_COUNT = 6,
};

// Indexes of the B-trees (hfs_volume_btree).
enum : unsigned {
    HFS_BTREE_EXTENTS = 0,
    HFS_BTREE_CATALOG = 1,
    HFS_BTREE_ATTRIBUTES = 2,
    HFS_BTREE_HOT_FILES = 3,
};

// The journal header, decoded; `endian` keeps the value as read in host
// order (0x78563412 when the journal is in the other byte order).
using hfs_journal_header = journal_header;

// An open volume; read through the accessors below.
struct HFSVolume;

// Opens the volume at `offset` (length bytes) of `cache`; `partition_offset`
// is where the partition holding it starts (0 for a bare volume). The mode
// is a string of these letters:
//   'r'  read only (the default when neither 'w' nor '+' is given)
//   'w'  writable; 'r' and 'w' exclude each other
//   '+'  writable, after 'r' or 'w' ("r+")
//   'v'  a writable open always runs the consistency check first (without
//        it, only a volume not cleanly unmounted and not journaled is
//        checked); a failed check fails the open
//   '{'  on an HFS wrapper, open the HFS+ volume embedded in it instead
//        (the wrapper is closed; its failed check is only logged)
// A writable open replays the journal, marks the volume in use and writes
// the header. Null on failure, with an error on the calling thread's stack
// (an unknown mode letter fails without one).
HFSVolume *hfs_open(cache_ref cache, uint64_t offset, uint64_t partition_offset, uint64_t length,
                    const char *mode);
// hfs_open for a checker's repair, which runs the check with fix itself:
// a writable open that does not refuse a volume its own check finds
// inconsistent (the journal is still replayed).
HFSVolume *hfs_open_for_repair(cache_ref cache, uint64_t offset, uint64_t partition_offset,
                               uint64_t length, const char *mode);
// Closes the volume; -1 when its final flush or header write failed (the
// volume is closed all the same). A null volume is ignored.
[[nodiscard]] int hfs_fs_close(HFSVolume *volume);
// Closes a writable volume; when nothing was changed since the open marked
// it in use, first puts the header sectors back as they were (flushed), so
// that the volume is left byte for byte as found. With `drop_unwritten_nodes`
// (a refused repair) changed tree nodes still in memory are dropped first
// when nothing else was written. The result of hfs_fs_close.
int hfs_fs_close_unchanged(HFSVolume *volume, bool drop_unwritten_nodes = false);
// The close of a refused repair: where nothing was written yet it is
// hfs_fs_close_unchanged (nodes in memory dropped, the headers put back:
// 0); where the repair had written, what it holds is written too but the
// volume stays marked in use and inconsistent, so that it is never taken
// for a clean one (1). -1 when the close failed.
int hfs_fs_close_refused(HFSVolume *volume);
// Writes back what a writable volume holds in memory; 0 or -1. Outside a
// transaction it is the durable flush below.
[[nodiscard]] int hfs_fs_flush(HFSVolume *volume);
// The durable flush of the engines' safe points: the open files' records,
// the trees and the header are written and the device flushed; only then
// do the runs released since the last such flush become free (their bits
// cleared, the release callback told). Until then the allocator does not
// hand them out, so a crash never leaves a record naming blocks that hold
// another file's data. Refused inside a transaction. 0 or -1.
[[nodiscard]] int hfs_fs_sync(HFSVolume *volume);
// Encodes the decoded header and writes it and the alternate header (the
// master directory block on HFS); 0 without writing on a read-only volume,
// -1 when a write failed.
[[nodiscard]] int hfs_write_volume_header(HFSVolume *volume);

// An HFS volume whose header names an embedded HFS+ volume.
[[nodiscard]] bool hfs_is_wrapped(const HFSVolume *volume);
// HFS+ or HFSX (not legacy HFS or a wrapper).
[[nodiscard]] bool hfs_is_hfs_plus(const HFSVolume *volume);
// Opens the HFS+ volume embedded in a wrapper, with hfs_open's mode letters
// ('{' ignored); the wrapper stays open. Null when `wrapper` is not one.
HFSVolume *hfs_open_embedded(HFSVolume *wrapper, const char *mode);
// Allocation blocks taken by the volume's first two sectors.
uint32_t hfs_boot_blocks(const HFSVolume *volume);

// The volume lock, recursive: every call that reads or changes the volume's
// trees takes it. A caller that holds it across several calls keeps other
// threads out in between. trylock answers false when another thread holds it.
void hfs_fs_lock_real(HFSVolume *volume, const char *file, unsigned line);
void hfs_fs_unlock_real(HFSVolume *volume, const char *file, unsigned line);
[[nodiscard]] bool hfs_fs_trylock_real(HFSVolume *volume, const char *file, unsigned line);
#define hfs_fs_lock(v) hfs_fs_lock_real((v), __FILE__, __LINE__)
#define hfs_fs_unlock(v) hfs_fs_unlock_real((v), __FILE__, __LINE__)

// Transactions, one at a time per volume: every write in between reaches
// the disk at commit, or never after a rollback, which also restores the
// system files' forks and the decoded volume header. A journaled volume's
// commit that fails to log the transaction whole (its blocks do not fit the
// chunk cache, a journal write or flush fails) undoes it as a rollback
// would and answers -1; otherwise 0. Where the journal cannot serve the
// volume (too small, laid out beside the change), changes go in place,
// in order, and the log says so.
void hfs_begin_transaction(HFSVolume *volume);
[[nodiscard]] int hfs_commit_transaction(HFSVolume *volume);
void hfs_rollback_transaction(HFSVolume *volume);
[[nodiscard]] bool hfs_in_transaction(const HFSVolume *volume);

// What an open volume is. The decoded volume header (for HFS wrappers the
// wrapper's master directory block) in host order.
const hfs_volume_info *hfs_get_volume_info(const HFSVolume *volume);
// Allocation block size in bytes, the volume's blocks, and how many are free.
uint32_t hfs_block_size(const HFSVolume *volume);
uint32_t hfs_total_blocks(const HFSVolume *volume);
uint32_t hfs_free_blocks(const HFSVolume *volume);
// kHFSPlusSigWord, kHFSXSigWord or kHFSSigWord (legacy HFS or a wrapper).
uint16_t hfs_signature(const HFSVolume *volume);
// The header's attribute bits (kHFSVolume*Mask).
uint32_t hfs_volume_attributes(const HFSVolume *volume);
// Opened for writing ('w' or '+').
[[nodiscard]] bool hfs_is_writable(const HFSVolume *volume);
// Where the volume lies in its cache, in bytes: its start, the start of the
// partition holding it (the wrapper's start for an embedded volume), and
// its length.
uint64_t hfs_volume_offset(const HFSVolume *volume);
uint64_t hfs_partition_offset(const HFSVolume *volume);
uint64_t hfs_volume_length(const HFSVolume *volume);
// The mode string the volume was opened with (at most 15 characters).
const char *hfs_volume_mode(const HFSVolume *volume);
// The device's sector size in bytes.
uint32_t hfs_sector_size(const HFSVolume *volume);
// A number that differs between two opens of volumes in one process (a
// reopened volume gets a new one).
uint32_t hfs_volume_sequence(const HFSVolume *volume);
// Extents in a fork data or overflow record: 8 (HFS+, HFSX) or 3 (HFS).
uint32_t hfs_extents_per_record(const HFSVolume *volume);
// The chunk cache every I/O of the volume goes through.
cache_ref hfs_volume_cache(const HFSVolume *volume);
// The 512 bytes of the volume header (or master directory block) as on disk.
const uint8_t *hfs_volume_header_bytes(const HFSVolume *volume);
// A system file (HFS_SYS_*): every one has a handle, with empty forks when
// the volume lacks the file; null for an index out of range. The handle
// belongs to the volume.
HFSFile *hfs_system_file(const HFSVolume *volume, unsigned index);
// An open B-tree (HFS_BTREE_*), null when not open; it belongs to the volume.
bt_tree *hfs_volume_btree(const HFSVolume *volume, unsigned index);
// CNIDs of the hidden folders of file and directory hard-link inodes, 0
// when the volume has none.
uint32_t hfs_file_link_folder(const HFSVolume *volume);
uint32_t hfs_dir_link_folder(const HFSVolume *volume);
// The volume name in UTF-8; its length, or -1.
[[nodiscard]] int hfs_get_volume_name(HFSVolume *volume, char *buffer, size_t size);

// Callbacks told (context, start block, count) of every run the allocator
// marks used or frees, with the volume lock held; null removes one.
void hfs_set_allocate_callback(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_set_release_callback(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_set_alloc_callback_context(HFSVolume *volume, void *context);
// The callback told of every change to a fork's extent list, with its
// context; null removes it.
void hfs_set_extent_update_callback(HFSVolume *volume, hfs_extent_update_callback callback,
                                    void *context);
