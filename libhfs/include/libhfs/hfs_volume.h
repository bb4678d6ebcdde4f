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
#include <pthread.h>

struct HFSFile;
struct hfs_alloc_state;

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

// Indexes of `HFSVolume::system_files`.
enum : unsigned {
    HFS_SYS_ALLOCATION = 0,
    HFS_SYS_EXTENTS = 1,
    HFS_SYS_CATALOG = 2,
    HFS_SYS_ATTRIBUTES = 3,
    HFS_SYS_STARTUP = 4,
    HFS_SYS_BAD_BLOCKS = 5,
    HFS_SYSTEM_FILE_COUNT = 6,
};

// Indexes of `HFSVolume::btrees`.
enum : unsigned {
    HFS_BTREE_EXTENTS = 0,
    HFS_BTREE_CATALOG = 1,
    HFS_BTREE_ATTRIBUTES = 2,
    HFS_BTREE_HOT_FILES = 3,
};

inline constexpr unsigned HFS_OPEN_FILE_BUCKETS = 256;

// The journal header, decoded.
struct hfs_journal_header {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdr_size;
    uint32_t checksum;
    uint32_t jhdr_size;
};

struct HFSVolume {
    uint8_t header[512]; // the volume header (or MDB) exactly as on disk
    hfs_volume_info info;
    int32_t writable;
    uint64_t offset;
    uint64_t partition_offset;
    uint64_t length;
    uint32_t sector_size;
    uint32_t extents_per_record; // 3 for HFS, 8 for HFS+ and HFSX
    hfs_alloc_callback allocate_callback;
    hfs_alloc_callback release_callback;
    void *alloc_callback_context;
    hfs_extent_update_callback extent_update_callback;
    void *extent_update_context;
    uint8_t journal_info_block[180];
    uint8_t *journal_header_buffer; // 44 bytes as on the journal device; null when none
    hfs_journal_header journal_header;
    uint64_t journal_offset;
    uint32_t file_link_folder; // CNID of the hidden folder of file hard-link inodes
    uint32_t dir_link_folder;  // CNID of ".HFS+ Private Directory Data\r"
    uint32_t metadata_zone[6];
    uint32_t volume_sequence;
    HFSFile *system_files[HFS_SYSTEM_FILE_COUNT];
    HFSFile *hot_files_file;
    bt_tree *btrees[4];
    cache_ref cache;
    cache_ref journal_cache;
    HFSFile *open_files;
    HFSFile *open_file_table[HFS_OPEN_FILE_BUCKETS];
    uint32_t lockcount;
    pthread_mutex_t mutex;
    pthread_t owner;
    uint32_t alloc_limit;
    void *rollback_data;
    char mode[16];
    bool has_quotas;
    hfs_alloc_state *alloc_state = nullptr; // the allocator's free-space map
};

// Opens the volume at `offset` (length bytes) of `cache`. Mode characters:
// 'r' read, 'w' write, '+' write after 'r' or 'w', 'v' always check a
// writable volume, '{' open the HFS+ volume inside an HFS wrapper instead.
// Null on failure, with an error on the calling thread's stack.
HFSVolume *hfs_open(cache_ref cache, uint64_t offset, uint64_t partition_offset, uint64_t length,
                    const char *mode);
// Closes the volume; -1 when its final flush or header write failed (the
// volume is closed all the same). A null volume is ignored.
int hfs_fs_close(HFSVolume *volume);
// Writes back what a writable volume holds in memory; 0 or -1.
int hfs_fs_flush(HFSVolume *volume);
int hfs_write_volume_header(HFSVolume *volume);
// Decodes `header` into `info` and checks it against the volume length.
bool hfs_decode_volume_header(HFSVolume *volume, uint64_t length);

bool hfs_is_wrapped(const HFSVolume *volume);
bool hfs_is_hfs_plus(const HFSVolume *volume);
HFSVolume *hfs_open_embedded(HFSVolume *wrapper, const char *mode);
// Allocation blocks taken by the volume's first two sectors.
uint32_t hfs_boot_blocks(const HFSVolume *volume);

void hfs_fs_lock_real(HFSVolume *volume, const char *file, unsigned line);
void hfs_fs_unlock_real(HFSVolume *volume, const char *file, unsigned line);
bool hfs_fs_trylock_real(HFSVolume *volume, const char *file, unsigned line);
#define hfs_fs_lock(v) hfs_fs_lock_real((v), __FILE__, __LINE__)
#define hfs_fs_unlock(v) hfs_fs_unlock_real((v), __FILE__, __LINE__)

// Transactions, one at a time per volume: every write in between reaches
// the disk at commit, or never after a rollback, which also restores the
// system files' forks and the decoded volume header.
void hfs_begin_transaction(HFSVolume *volume);
void hfs_commit_transaction(HFSVolume *volume);
void hfs_rollback_transaction(HFSVolume *volume);
bool hfs_in_transaction(const HFSVolume *volume);

// A new catalog node ID, 0 on failure.
uint32_t hfs_new_cnid(HFSVolume *volume);
// The volume name in UTF-8; its length, or -1.
int hfs_get_volume_name(HFSVolume *volume, char *buffer, size_t size);

void hfs_set_allocate_callback(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_set_release_callback(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_set_alloc_callback_context(HFSVolume *volume, void *context);
void hfs_set_extent_update_callback(HFSVolume *volume, hfs_extent_update_callback callback,
                                    void *context);
// Tells the volume's extent-change callback, when one is set.
void hfs_raise_extent_update(HFSVolume *volume, extent_op_t kind,
                             const HFSPlusExtentDescriptor &first,
                             const HFSPlusExtentDescriptor &second, uint32_t cnid, int fork,
                             uint32_t file_block);
