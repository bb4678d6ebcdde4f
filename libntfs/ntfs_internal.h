// The library's own view of its handles; callers see them opaque.
#pragma once

#include "libntfs/ntfs.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#define NTFS_ERROR(volume, code) ntfs_set_error(0, (volume), (code), __LINE__, __FILE__, __func__)
#define NTFS_ERROR_QUIET(volume, code)                                                             \
    ntfs_set_error(1, (volume), (code), __LINE__, __FILE__, __func__)

struct ntfs_file_entry;

// Intrusive ring links: a ring head is a link whose neighbours are itself
// when empty.
struct ntfs_ring {
    ntfs_ring *next = this;
    ntfs_ring *prev = this;
    void unlink() {
        prev->next = next;
        next->prev = prev;
        next = prev = this;
    }
    // Inserts `item` right after this link.
    void insert_after(ntfs_ring *item) {
        item->next = next;
        item->prev = this;
        next->prev = item;
        next = item;
    }
    bool empty() const { return next == this; }
};

// One run of a stream's map: VCN, LCN (NTFS_SPARSE_LCN for a hole), count.
struct ntfs_mapped_run {
    uint64_t vcn;
    uint64_t lcn;
    uint64_t count;
};

struct ntfs_pending_change;

struct ntfs_volume {
    std::recursive_mutex lock;
    std::thread::id lock_owner;
    uint32_t lock_depth = 0;
    uint32_t call_depth = 0; // library calls running on this volume

    cache_ref cache = nullptr;
    uint8_t boot[512] = {};
    uint32_t sector_size = 0;
    uint32_t cluster_size = 0;
    uint32_t mft_record_size = 0;
    uint64_t sector_count = 0;
    uint64_t num_clusters = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    ntfs_stream *mft_stream = nullptr;
    ntfs_stream *mft_bitmap_stream = nullptr;
    ntfs_stream *bitmap_stream = nullptr;
    uint16_t *upcase = nullptr;
    uint32_t upcase_length = 0;
    ntfs_ring streams;
    ntfs_ring entries; // most recently used first
    uint32_t entry_count = 0;
    uint64_t mft_zone_start = 0;
    uint64_t mft_zone_size = 0;
    uint8_t log_already_empty = 0;
    uint64_t used_clusters = 0;
    uint32_t last_error = 0;
    uint8_t boot_dirty = 0;
    uint8_t log_reset_pending = 0;
    uint8_t accept_dirty = 0;
    uint8_t clamp_sectors = 0;
    ntfs_io_hook io_hook = nullptr;
    void *io_hook_context = nullptr;
    ntfs_pending_change *pending = nullptr;
    // While a shrink relocates, data may still lie up to the old end.
    uint64_t resize_old_clusters = 0;
};

inline constexpr uint32_t NTFS_ENTRY_MAGIC = 0x4e544645; // "EFTN"

struct ntfs_file_entry {
    ntfs_ring link;      // in the volume's entry ring
    ntfs_ring extension; // base entry and its extension entries
    uint32_t ref_cnt = 0;
    ntfs_volume *volume = nullptr;
    uint64_t reference = 0;
    uint32_t magic = NTFS_ENTRY_MAGIC;
    alignas(8) uint8_t record[]; // mft_record_size bytes
};

struct ntfs_stream {
    ntfs_ring link;
    ntfs_volume *volume = nullptr;
    uint64_t reference = 0;
    uint32_t type = 0;
    uint16_t name[255] = {};
    int name_length = 0; // 0 unnamed only, -1 any
    uint16_t instance = 0;
    ntfs_file_entry *entry = nullptr; // the base record's entry
    ntfs_read_function read = nullptr;
    void *read_context = nullptr;
    uint64_t size = 0;
    uint64_t initialized_size = 0;
    uint32_t compression_block_size = 0;
    uint8_t compression_unit = 0; // the attribute's byte 0x22
    // The stream's run map, built on first use and dropped after changes.
    std::vector<ntfs_mapped_run> map;
    bool map_valid = false;
    bool map_building = false;
};

// The entry that holds a record image, or null for a caller's buffer.
ntfs_file_entry *ntfs_entry_of(const ntfs_file_record *record);
// The volume of a record held in a file entry, null for a caller's buffer.
ntfs_volume *ntfs_record_volume(const ntfs_file_record *record);

// Stream, entry and record calls give up one hold of the volume lock as they
// return, so a caller that took the lock before the call finds it released.
// When library calls nest, only the outermost one releases; volume-wide calls
// (open, check, resize, format) open a scope that releases nothing, so the
// calls they make release nothing either.
struct ntfs_call_scope {
    ntfs_volume *volume;
    bool releases;
    explicit ntfs_call_scope(ntfs_volume *v, bool release_lock = true)
        : volume(v), releases(release_lock) {
        if (volume) ++volume->call_depth;
    }
    ~ntfs_call_scope() {
        if (volume && --volume->call_depth == 0 && releases) ntfs_unlock(volume);
    }
    ntfs_call_scope(const ntfs_call_scope &) = delete;
    ntfs_call_scope &operator=(const ntfs_call_scope &) = delete;
};
inline uint8_t *ntfs_bytes(ntfs_file_record *record) {
    return reinterpret_cast<uint8_t *>(record);
}
inline const uint8_t *ntfs_bytes(const ntfs_file_record *record) {
    return reinterpret_cast<const uint8_t *>(record);
}
inline uint8_t *ntfs_bytes(ntfs_attr_record *attribute) {
    return reinterpret_cast<uint8_t *>(attribute);
}
inline const uint8_t *ntfs_bytes(const ntfs_attr_record *attribute) {
    return reinterpret_cast<const uint8_t *>(attribute);
}

// Runs the body of a library call. No exception leaves the library: memory
// exhausted inside the body (a size no allocation can meet) is error 4 and
// the call's failure value.
template <class Result, class Body>
Result ntfs_no_throw(ntfs_volume *volume, Result failure, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    if (volume) ntfs_set_error(0, volume, NTFS_ERR_NOMEM, __LINE__, __FILE__, "ntfs_no_throw");
    return failure;
}

// The UTF-16 name of `units` units at `bytes` (unaligned, possibly empty).
inline std::vector<uint16_t> ntfs_name_units(const uint8_t *bytes, uint32_t units) {
    std::vector<uint16_t> name(units);
    if (units) std::memcpy(name.data(), bytes, 2u * units);
    return name;
}

// Byte I/O inside the volume: ranges outside [0, size) fail with 12 and
// touch nothing; device failures give 5.
int ntfs_volume_read(ntfs_volume *volume, uint64_t offset, void *buffer, uint64_t length);
int ntfs_volume_write(ntfs_volume *volume, uint64_t offset, const void *buffer, uint64_t length);
// Cluster ranges must lie inside num_clusters (12).
int ntfs_check_clusters(ntfs_volume *volume, uint64_t lcn, uint64_t count);

// The stream's run map, built when missing; null with the error recorded.
const std::vector<ntfs_mapped_run> *ntfs_stream_map(ntfs_stream *stream);
void ntfs_stream_forget_map(ntfs_stream *stream);
// Finds the stream's attribute extent holding vcn; found_record as ntfs_find_attr.
ntfs_attr_record *ntfs_stream_find_extent(ntfs_stream *stream, uint64_t vcn,
                                          ntfs_file_record **found_record);
// Writes the record that holds an attribute of a stream.
int ntfs_write_record_of(ntfs_file_record *record);
// Updates $FILE_NAME copies of the data sizes in the record (in memory) and
// in the parent's index (written); -1 when an index write failed.
int ntfs_update_file_name_sizes(ntfs_volume *volume, ntfs_file_record *record, uint64_t allocated,
                                uint64_t data_size);
// Drops the cached entry of a record rewritten behind the cache; false while
// someone holds it.
bool ntfs_forget_file(ntfs_volume *volume, uint64_t number);
// Records $MFTMirr copies: four, or as many as fill a cluster when a cluster
// holds more, never more than the mirror (null: not yet known) has room for.
uint64_t ntfs_mirrored_records(ntfs_volume *volume, ntfs_stream *mirror);
// Reads $UpCase into the volume.
int ntfs_load_upcase(ntfs_volume *volume);
