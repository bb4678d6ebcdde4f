// Read-only accessors of the volume and file handles, for callers outside
// the library.
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "libhfs/hfs_file.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <cstring>

// Hands out fields of an open volume or file handle by plain loads, with no lock taken and no null
// check on the handle. A caller that needs several values to agree while another thread changes
// the volume must arrange that itself. Strings, header bytes and the info structure come back as
// pointers to the handle's own data, and no reference is added here for returned objects, so don't
// use them after the handle is closed. The metadata zone and the journal header are copied out
// instead.
const hfs_volume_info *hfs_get_volume_info(const HFSVolume *volume) {
    return &volume->info;
}

uint32_t hfs_block_size(const HFSVolume *volume) {
    return volume->info.blk_size;
}

uint32_t hfs_total_blocks(const HFSVolume *volume) {
    return volume->info.num_blks;
}

// Counts released blocks at once, although hfs_release leaves their bits set until a durable
// flush, so an allocation can find less space than this number suggests.
uint32_t hfs_free_blocks(const HFSVolume *volume) {
    return volume->info.freeBlocks;
}

uint16_t hfs_signature(const HFSVolume *volume) {
    return volume->info.signature;
}

uint32_t hfs_volume_attributes(const HFSVolume *volume) {
    return volume->info.attributes;
}

bool hfs_is_writable(const HFSVolume *volume) {
    return volume->writable != 0;
}

uint64_t hfs_volume_offset(const HFSVolume *volume) {
    return volume->offset;
}

uint64_t hfs_partition_offset(const HFSVolume *volume) {
    return volume->partition_offset;
}

uint64_t hfs_volume_length(const HFSVolume *volume) {
    return volume->length;
}

const char *hfs_volume_mode(const HFSVolume *volume) {
    return volume->mode;
}

uint32_t hfs_sector_size(const HFSVolume *volume) {
    return volume->sector_size;
}

uint32_t hfs_volume_sequence(const HFSVolume *volume) {
    return volume->volume_sequence;
}

uint32_t hfs_extents_per_record(const HFSVolume *volume) {
    return volume->extents_per_record;
}

cache_ref hfs_volume_cache(const HFSVolume *volume) {
    return volume->cache;
}

const uint8_t *hfs_volume_header_bytes(const HFSVolume *volume) {
    return volume->header;
}

// The index is unsigned, so a negative argument wraps to a large value and yields null, like any
// other index past the end.
HFSFile *hfs_system_file(const HFSVolume *volume, unsigned index) {
    return index < HFS_SYSTEM_FILE_COUNT ? volume->system_files[index] : nullptr;
}

// The bound is inclusive: HFS_BTREE_HOT_FILES is itself the last valid index.
bt_tree *hfs_volume_btree(const HFSVolume *volume, unsigned index) {
    return index <= HFS_BTREE_HOT_FILES ? volume->btrees[index] : nullptr;
}

uint32_t hfs_file_link_folder(const HFSVolume *volume) {
    return volume->file_link_folder;
}

uint32_t hfs_dir_link_folder(const HFSVolume *volume) {
    return volume->dir_link_folder;
}

// The size comes from the volume's field because the array parameter is really a pointer; the
// caller must supply all six elements.
void hfs_get_metadata_zone(const HFSVolume *volume, uint32_t zone[6]) {
    std::memcpy(zone, volume->metadata_zone, sizeof volume->metadata_zone);
}

// Judged by the loaded header buffer, not by the volume's attribute bits.
bool hfs_has_journal(const HFSVolume *volume) {
    return volume->journal_header_buffer != nullptr;
}

// On false, the caller's header is left untouched.
bool hfs_journal_get_header(const HFSVolume *volume, hfs_journal_header *header) {
    if (!volume->journal_header_buffer) return false;
    *header = volume->journal_header;
    return true;
}

uint64_t hfs_journal_offset(const HFSVolume *volume) {
    return volume->journal_offset;
}

HFSVolume *hfs_file_volume(const HFSFile *file) {
    return file->volume;
}

uint32_t hfs_file_cnid(const HFSFile *file) {
    return file->cnid;
}

uint32_t hfs_file_parent(const HFSFile *file) {
    return file->parent_cnid;
}

const char *hfs_file_name(const HFSFile *file) {
    return file->name;
}

bool hfs_file_is_writable(const HFSFile *file) {
    return (file->flags & HFSFF_WRITABLE) != 0;
}

cache_ref hfs_file_cache(HFSFile *file) {
    return &file->object;
}

bt_tree *hfs_file_btree(const HFSFile *file) {
    return file->btree;
}
