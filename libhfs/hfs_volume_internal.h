// Private to libhfs: the open volume's fields. Callers outside the library
// see `HFSVolume` only as a handle and read it through the accessors of
// libhfs/hfs_volume.h.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstdint>
#include <map>
#include <pthread.h>
#include <utility>
#include <vector>

// The calls the library's modules make of each other, out of the public
// headers: every source that sees the volume's fields sees them too.
#include "hfs_attributes_internal.h"
#include "hfs_catalog_edit_internal.h"
#include "hfs_catalog_internal.h"
#include "hfs_extent_records_internal.h"
#include "hfs_fork_size_internal.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_format_internal.h"

struct hfs_alloc_state;

inline constexpr unsigned HFS_OPEN_FILE_BUCKETS = 256;

// A span of blocks a change inside a transaction touched, and the busy runs
// (start, count) that overlapped it before.
struct hfs_busy_undo {
    uint32_t start;
    uint64_t end;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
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
    JournalInfoBlock journal_info_block; // decoded to host order
    uint8_t *journal_header_buffer;      // 44 bytes as on the journal device; null when none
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
    // Runs released since the last durable flush (start -> count): their
    // bits stay set and the allocator does not hand them out until a record
    // that no longer names them is on the disk.
    std::map<uint32_t, uint32_t> busy_runs;
    // Inside a transaction, what the busy runs were where it changed them,
    // oldest first, for its rollback: a copy of the whole map per
    // transaction would cost time in the square of the runs released
    // between two durable flushes.
    std::vector<hfs_busy_undo> busy_undo;
    // On a journaled volume, runs marked allocated outside a transaction
    // (start -> count): their bits wait for the journal transaction that
    // carries the records naming them, so that no bit reaches the disk alone.
    std::map<uint32_t, uint32_t> pending_runs;
    // Changes made outside a transaction on a journaled volume (records in
    // memory, waiting bits, released runs) that the next journal
    // transaction must carry.
    bool loose_changes = false;
    uint32_t loose_count = 0;      // changes gathered since the last journal transaction
    bool journal_replayed = false; // this open replayed the journal
    bool journal_refused = false;  // the journal failed once: changes go in place
    bool journal_moving = false;   // the moved journal's info block waits for a transaction
    // Changes made outside a transaction could not be logged: nothing more
    // of this open's metadata reaches the disk, in place or in the journal.
    bool journal_failed = false;
    // The info block the header on the disk names, while a moved one waits
    // for the journal transaction that switches it; 0 when they agree.
    uint32_t journal_info_on_disk = 0;
    // The journal header on the disk still names the last transaction,
    // [journal_named_start, the header's end), though it is in place: the
    // next transaction's header drops it, so that emptying the journal
    // costs no sync of its own. A replay meanwhile writes the same bytes
    // again. journal_logged_runs: the byte runs the last transaction logged.
    bool journal_named_applied = false;
    uint64_t journal_named_start = 0;
    std::vector<std::pair<uint64_t, uint64_t>> journal_logged_runs;
    // Moved copies not synced yet, whose records wait for the next journal
    // transaction (it syncs the device before it names them) or, without a
    // journal, for the first tree node written after them (written only
    // once a sync made them durable: hfs_sync_waiting_copies).
    bool copies_not_durable = false;
    // Copies on a volume without a journal may wait for that sync
    // (hfs_set_copies_share_syncs).
    bool copies_share_syncs = false;
    // That sync failed: the copies may be lost (a later sync can answer 0
    // for writes the device dropped), so no record written after it may
    // name them. Every tree write of this open is refused from then on.
    bool copies_sync_failed = false;
    // What this open logged: block lists and blocks, and transactions.
    uint64_t journal_bytes_logged = 0;
    uint64_t journal_transactions = 0;
    // The two header sectors as they were before a writable open marked the
    // volume in use, and what that marking left: a close that changed
    // nothing since puts them back (hfs_fs_close_unchanged).
    uint8_t header_before_mount[512] = {};
    uint8_t alternate_before_mount[512] = {};
    bool before_mount_kept = false;
    uint32_t write_count_at_mount = 0, free_at_mount = 0;
    // A refused repair that had already written: the close writes what is
    // left but keeps the volume marked in use, so that it is checked again
    // (hfs_fs_close_refused).
    bool leave_in_use = false;
    // Without a journal the alternate header follows the primary one only
    // once that is durable, so that it is never the newer of the two.
    bool alternate_stale = false;
    // The format's own open leaves the journal it marked as needing
    // initialisation as it is: a fresh volume has nothing for a journal to
    // keep, and the next open that changes it makes the journal ready.
    bool journal_init_left = false;
};

// Without a journal: writes the trees' dirty nodes group by group (new
// nodes, leaves, index nodes, headers and maps, erased nodes) with a
// barrier after each group, so that every barrier leaves each tree
// readable from its leaves. The caller makes what the nodes name (file
// data, allocation bits) durable first. 0 / -1.
int hfs_write_trees_in_order(HFSVolume *volume);
// Without a journal in use: makes the moved copies that wait for a sync
// (copies_not_durable) durable, before a tree node that may name them is
// written. Called with the volume locked. 0, or -1 (error pushed) when the
// sync failed then or before.
int hfs_sync_waiting_copies(HFSVolume *volume);
// Flushes the cache, then writes the alternate header after the primary
// one and flushes again. 0 / -1 (error pushed).
int hfs_flush_with_headers(HFSVolume *volume);

// Logs the changes made outside a transaction on a journaled volume as one
// journal transaction (in place, ordered, where the journal is not in use);
// nothing when none were made or a transaction is open. 0, or -1 when they
// could not be logged: none of them is written then, and the volume writes
// no more metadata (journal_failed).
int hfs_commit_loose_changes(HFSVolume *volume);
// Byte offset of the alternate volume header: 1024 bytes before the end of
// the volume's last whole sector.
uint64_t hfs_alternate_header_offset(const HFSVolume *volume);
// A new catalog node ID, 0 on failure.
uint32_t hfs_new_cnid(HFSVolume *volume);
// Sets the volume's metadata zone from its open files; called by the open.
void hfs_compute_metadata_zone(HFSVolume *volume);
// Decodes `header` into `info` and checks it against the volume length.
bool hfs_decode_volume_header(HFSVolume *volume, uint64_t length);
// Tells the volume's extent-change callback, when one is set.
void hfs_raise_extent_update(HFSVolume *volume, extent_op_t kind,
                             const HFSPlusExtentDescriptor &first,
                             const HFSPlusExtentDescriptor &second, uint32_t cnid, int fork,
                             uint32_t file_block);
// Tells the allocate (or release) callback of a run, when one is set; both
// this and the above are held inside a transaction until its commit.
void hfs_raise_allocation(HFSVolume *volume, bool released, uint32_t start, uint32_t count);
// Open files forget where their catalog record was: the catalog's nodes
// moved (a rebuild or a compaction).
void hfs_forget_catalog_hints(HFSVolume *volume);
