/*
 * Loads, caches and writes MFT records, and opens streams on their attributes. A record handed out
 * lies inside a reference-counted cache entry, which is found again by pointer arithmetic, so each
 * successful ntfs_file() needs a matching ntfs_release_file(). The ring volume->entries keeps
 * entries in use ahead of idle ones, and purging works from its tail. In memory a record has its
 * real stride ends; writing swaps in update-sequence numbers and swaps them out again afterwards.
 * An open stream holds one reference on its base entry until ntfs_close_stream().
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"
#include "libfsutils/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Update-sequence strides are 512 bytes whatever the sector size: that is
// what NTFS writers produce, mkntfs on 4 KiB sectors included.
constexpr uint32_t FIXUP_STRIDE = 512;
// A new entry is counted before the purge in ntfs_file(), which frees idle entries until 64
// remain. Entries in use are not freed and can hold the count above that.
constexpr uint32_t ENTRY_CACHE_LIMIT = 65;

// Vets the update sequence array before its offsets are used; the caller must have at least 8
// bytes. The array holds one number plus one saved value per stride, so 1024 bytes need a count of
// 3: (3 - 1) * 512 = 1024. A count of 0 is accepted and means the record carries no fixups.
bool fixup_shape_ok(const uint8_t *bytes, uint32_t length, uint16_t *usa_offset,
                    uint16_t *usa_count) {
    *usa_offset = ntfs_le16(bytes + 4);
    *usa_count = ntfs_le16(bytes + 6);
    if (*usa_count == 0) return true;
    if (*usa_offset & 1) return false;
    if (uint32_t(*usa_offset) + 2u * *usa_count > length) return false;
    return uint64_t(*usa_count - 1) * FIXUP_STRIDE == length;
}

// The plain cast requires link to stay the first member of ntfs_file_entry; the extension link
// below has its offset subtracted instead.
ntfs_file_entry *entry_from_link(ntfs_ring *link) {
    return reinterpret_cast<ntfs_file_entry *>(link);
}

// Leaving both rings first keeps neighbours from pointing at freed memory. The entry was built by
// placement new in malloc'ed memory, hence the explicit destructor call and std::free. The
// reference count is not looked at here, so callers check it first.
void free_entry(ntfs_volume *volume, ntfs_file_entry *entry) {
    entry->link.unlink();
    entry->extension.unlink();
    entry->~ntfs_file_entry();
    std::free(entry);
    --volume->entry_count;
}

ntfs_file_entry *entry_of_extension_link(ntfs_ring *link) {
    return reinterpret_cast<ntfs_file_entry *>(reinterpret_cast<uint8_t *>(link) -
                                               offsetof(ntfs_file_entry, extension));
}

} // namespace

// Meaningful only for a record that sits inside an entry, as ntfs_file() returns it. A record read
// into a separate buffer has no entry in front of it.
ntfs_file_entry *ntfs_entry_of(const ntfs_file_record *record) {
    if (!record) return nullptr;
    const uint8_t *bytes = ntfs_bytes(record);
    auto *entry = reinterpret_cast<ntfs_file_entry *>(const_cast<uint8_t *>(bytes) -
                                                      offsetof(ntfs_file_entry, record));
    return entry;
}

ntfs_volume *ntfs_record_volume(const ntfs_file_record *record) {
    ntfs_file_entry *entry = ntfs_entry_of(record);
    if (entry && entry->magic == NTFS_ENTRY_MAGIC) return entry->volume;
    return nullptr;
}

// Turns a record from its disk form into its memory form. All strides are checked before any is
// restored, so a mismatch, the sign of a torn write, leaves the buffer unchanged.
int ntfs_apply_fixup(ntfs_volume *volume, void *record, uint32_t length) {
    uint8_t *bytes = static_cast<uint8_t *>(record);
    uint16_t usa_offset, usa_count;
    if (length < 8) return NTFS_ERROR(volume, NTFS_ERR_FIXUP);
    if (!fixup_shape_ok(bytes, length, &usa_offset, &usa_count))
        return NTFS_ERROR(volume, NTFS_ERR_FIXUP);
    if (usa_count == 0) return 0;
    uint16_t usn = ntfs_le16(bytes + usa_offset);
    // Slot 0 of the array is the sequence number itself, so saved values start at 1. For 1024
    // bytes the ends checked are at 510 and 1022, and they are restored from usa_offset + 2 and
    // usa_offset + 4.
    for (uint32_t i = 1; i < usa_count; ++i)
        if (ntfs_le16(bytes + i * FIXUP_STRIDE - 2) != usn)
            return NTFS_ERROR(volume, NTFS_ERR_FIXUP);
    for (uint32_t i = 1; i < usa_count; ++i)
        std::memcpy(bytes + i * FIXUP_STRIDE - 2, bytes + usa_offset + 2 * i, 2);
    return 0;
}

// Puts the record into its disk form in place. Until ntfs_apply_fixup() reverses this, the last
// two bytes of each stride are not real data, so the record must not be parsed in between.
int ntfs_prepare_fixup(ntfs_volume *, void *record, uint32_t length) {
    uint8_t *bytes = static_cast<uint8_t *>(record);
    uint16_t usa_offset, usa_count;
    if (length < 8 || !fixup_shape_ok(bytes, length, &usa_offset, &usa_count)) return -1;
    if (usa_count == 0) return 0;
    uint16_t usn = ntfs_le16(bytes + usa_offset) + 1;
    // The number skips 0 and 0xFFFF: both 0xFFFE and 0xFFFF are followed by 1.
    if (usn == 0 || usn == 0xFFFF) usn = 1;
    ntfs_put16(bytes + usa_offset, usn);
    for (uint32_t i = 1; i < usa_count; ++i) {
        // The real bytes must be saved before the next line overwrites them.
        std::memcpy(bytes + usa_offset + 2 * i, bytes + i * FIXUP_STRIDE - 2, 2);
        ntfs_put16(bytes + i * FIXUP_STRIDE - 2, usn);
    }
    return 0;
}

// Returns length on success, -1 on error, or a smaller count when the stream ends early. In the
// short case neither signature nor fixups have been examined, so callers must compare the result
// with the length they asked for.
int64_t ntfs_read_multisector(ntfs_stream *stream, uint64_t offset, void *buffer, uint32_t length,
                              const char *signature) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    int64_t got = ntfs_read_stream(stream, offset, buffer, length);
    if (got < 0) return -1;
    if (got < int64_t(length)) return got;
    // Tested before the fixups, so a block of another kind is reported as a signature error;
    // ntfs_check_logfile() depends on that code to recognise a differing second page.
    if (std::memcmp(buffer, signature, 4) != 0)
        return NTFS_ERROR_QUIET(stream->volume, NTFS_ERR_SIGNATURE);
    if (ntfs_apply_fixup(stream->volume, buffer, length) < 0) return -1;
    return length;
}

int64_t ntfs_write_multisector(ntfs_stream *stream, uint64_t offset, void *record,
                               uint32_t length) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    if (ntfs_prepare_fixup(stream->volume, record, length) < 0) return -1;
    int64_t written = ntfs_write_non_resident(stream, offset, record, length);
    // Runs even when the write failed, so the caller gets back a record it can go on using.
    if (ntfs_apply_fixup(stream->volume, record, length) < 0) return -1;
    return written;
}

// Record 0 describes the MFT itself, so it is read straight from the volume at the MFT's cluster;
// other records go through mft_stream, which needs record 0 first. The buffer is ready to parse
// only when 0 is returned.
int ntfs_read_mft_record(ntfs_volume *volume, uint64_t reference, ntfs_file_record *buffer) {
    ntfs_call_scope scope(volume);
    uint64_t number = reference & NTFS_RECORD_NUMBER_MASK;
    uint32_t size = volume->mft_record_size;
    uint8_t *bytes = ntfs_bytes(buffer);
    if (number == 0) {
        uint64_t at = ntfs_mft_lcn(volume) * volume->cluster_size;
        // The hook gets the address by pointer and may redirect the read.
        if (volume->io_hook) {
            ntfs_io_request request{volume, 0, 0xFFFF, 0, volume->io_hook_context};
            volume->io_hook(&request, &at);
        }
        if (ntfs_volume_read(volume, at, bytes, size) < 0) return -1;
        if (std::memcmp(bytes, "FILE", 4) != 0) return NTFS_ERROR_QUIET(volume, NTFS_ERR_SIGNATURE);
        if (ntfs_apply_fixup(volume, bytes, size) < 0) return -1;
    } else {
        if (!volume->mft_stream) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        // Keeps number * size from wrapping round to a low offset that belongs to another record.
        if (number > UINT64_MAX / size) return NTFS_ERROR(volume, NTFS_ERR_SHORT_RECORD);
        int64_t got = ntfs_read_multisector(volume->mft_stream, number * size, bytes, size, "FILE");
        if (got < 0) return -1;
        if (got < int64_t(size)) return NTFS_ERROR_QUIET(volume, NTFS_ERR_SHORT_RECORD);
    }
    ntfs_record_header h;
    ntfs_decode_record_header(bytes, &h);
    // The top 16 bits name the expected generation of the record, and zero accepts any. A
    // reference of 0x0005000000000020 fails if the record now carries sequence 6, meaning it was
    // reused since.
    uint16_t sequence = uint16_t(reference >> 48);
    if (sequence && sequence != h.sequence) return NTFS_ERROR_QUIET(volume, NTFS_ERR_SIGNATURE);
    // Later parsing can rely on both sizes lying within the buffer.
    if (h.real_size > size || h.allocated_size > size)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    return 0;
}

namespace {

// First run of the unnamed $DATA of record 0 or 1: where the file lies.
int data_lcn_of(ntfs_volume *volume, ntfs_file_record *record, uint64_t *lcn) {
    ntfs_attr_record *attr = ntfs_find_attr(record, NTFS_AT_DATA, nullptr, 0, -1, 0, nullptr);
    if (!attr) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
    const ntfs_run *run = it ? ntfs_next_run(it) : nullptr;
    // A missing or sparse first run gives no cluster to record in the boot sector, so it is an
    // error. On success the offset is copied out before the iterator is freed.
    if (!run || run->offset == NTFS_SPARSE_LCN) {
        ntfs_free_run_iterator(it);
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    }
    *lcn = run->offset;
    ntfs_free_run_iterator(it);
    return 0;
}

} // namespace

// At least 4, or as many records as fill a cluster: 1024-byte records give 4 with 4 KiB clusters
// and 64 with 64 KiB clusters. An open mirror lowers this to what it can hold, though not below 4.
// Passing null gives the upper bound, which decides whether opening the mirror is worthwhile.
uint64_t ntfs_mirrored_records(ntfs_volume *volume, ntfs_stream *mirror) {
    uint64_t n = std::max<uint64_t>(4, volume->cluster_size / volume->mft_record_size);
    if (mirror) n = std::min(n, std::max<uint64_t>(4, mirror->size / volume->mft_record_size));
    return n;
}

// Writes the record to its home and then, for low numbers, to the mirror. Records 0 and 1 also
// carry the locations of the MFT and its mirror, so the in-memory boot sector is brought into line
// and marked dirty when they have moved.
int ntfs_write_mft_record(ntfs_volume *volume, uint64_t number, ntfs_file_record *record) {
    ntfs_call_scope scope(volume);
    uint32_t size = volume->mft_record_size;
    uint8_t *bytes = ntfs_bytes(record);
    uint64_t lcn = 0;
    // Has to come before ntfs_prepare_fixup(), because finding the attribute and its runs needs
    // the real bytes at the stride ends.
    if (number <= 1 && data_lcn_of(volume, record, &lcn) < 0) return -1;
    if (ntfs_prepare_fixup(volume, bytes, size) < 0) return -1;
    int result = 0;
    if (number > 0) {
        if (!volume->mft_stream ||
            ntfs_write_non_resident(volume->mft_stream, number * size, bytes, size) != size)
            result = -1;
    } else {
        ntfs_boot_fields b;
        ntfs_decode_boot(volume->boot, &b);
        // The location in the record wins over the one in the boot sector. The MFT zone starts
        // from the same cluster, so it is recomputed with it.
        if (lcn != b.mft_lcn) {
            b.mft_lcn = lcn;
            ntfs_encode_boot(&b, volume->boot);
            volume->boot_dirty = 1;
            volume->mft_zone_start = lcn;
            ntfs_compute_mft_zone(volume);
        }
        // As in reading, record 0 bypasses mft_stream and goes to the address taken from its own
        // run list.
        uint64_t at = lcn * volume->cluster_size;
        if (volume->io_hook) {
            ntfs_io_request request{volume, 0, 0xFFFF, 1, volume->io_hook_context};
            volume->io_hook(&request, &at);
        }
        volume->log_reset_pending = 1;
        // The cluster check comes first, so a refused cluster is not written.
        if (ntfs_check_clusters(volume, lcn, 1) < 0 ||
            ntfs_volume_write(volume, at, bytes, size) < 0)
            result = -1;
    }
    // The mirror is touched only after the main copy was written, so a failed first write leaves
    // the mirror's previous copy intact.
    if (result == 0 && number < ntfs_mirrored_records(volume, nullptr)) {
        if (number == 1) {
            ntfs_boot_fields b;
            ntfs_decode_boot(volume->boot, &b);
            if (lcn != b.mftmirr_lcn) {
                b.mftmirr_lcn = lcn;
                ntfs_encode_boot(&b, volume->boot);
                volume->boot_dirty = 1;
            }
        }
        ntfs_stream *mirror = ntfs_open_stream(volume, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, "");
        if (!mirror)
            result = -1;
        else if (number < ntfs_mirrored_records(volume, mirror) &&
                 ntfs_write_non_resident(mirror, number * size, bytes, size) != size)
            result = -1;
        if (mirror) ntfs_close_stream(mirror);
    }
    // Reached on failure as well as success once the fixups are in place, because the caller's
    // record is usually a live cache entry.
    if (ntfs_apply_fixup(volume, bytes, size) < 0) result = -1;
    return result;
}

// Returns the record with one reference added. A hit moves its entry to the front of the ring; a
// miss reads the record from disk. A reference with sequence 0 matches a cached entry of any
// sequence.
ntfs_file_record *ntfs_file(ntfs_volume *volume, uint64_t reference) {
    ntfs_call_scope scope(volume);
    uint64_t number = reference & NTFS_RECORD_NUMBER_MASK;
    uint16_t sequence = uint16_t(reference >> 48);
    for (ntfs_ring *l = volume->entries.next; l != &volume->entries; l = l->next) {
        ntfs_file_entry *entry = entry_from_link(l);
        if ((entry->reference & NTFS_RECORD_NUMBER_MASK) != number) continue;
        if (sequence && uint16_t(entry->reference >> 48) != sequence) continue;
        ++entry->ref_cnt;
        entry->link.unlink();
        volume->entries.insert_after(&entry->link);
        return reinterpret_cast<ntfs_file_record *>(entry->record);
    }
    // Entry and record share one allocation, the record's bytes following at entry->record.
    void *memory = std::malloc(sizeof(ntfs_file_entry) + volume->mft_record_size);
    if (!memory) {
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return nullptr;
    }
    ntfs_file_entry *entry = new (memory) ntfs_file_entry();
    entry->volume = volume;
    auto *record = reinterpret_cast<ntfs_file_record *>(entry->record);
    // The entry is not yet in the ring or the count, so a failed read needs no unlinking.
    if (ntfs_read_mft_record(volume, reference, record) < 0) {
        entry->~ntfs_file_entry();
        std::free(memory);
        return nullptr;
    }
    // The sequence comes from the record at 0x10, not from the request, so a lookup by bare number
    // still stores a full reference.
    entry->reference = number | (uint64_t(ntfs_le16(entry->record + 0x10)) << 48);
    ++volume->entry_count;
    // Purge from the least recently used end, stopping at the first entry in use.
    while (volume->entry_count >= ENTRY_CACHE_LIMIT && !volume->entries.empty()) {
        // The new entry still has a count of 0 but is linked only after this loop, so it cannot be
        // purged here.
        ntfs_file_entry *old = entry_from_link(volume->entries.prev);
        if (old->ref_cnt > 0) break;
        free_entry(volume, old);
    }
    entry->ref_cnt = 1;
    volume->entries.insert_after(&entry->link);
    return record;
}

// Drops a cached copy so that the next ntfs_file() reads the disk again. True means the matching
// entry was freed or none was cached; false means it is still in use and stays.
bool ntfs_forget_file(ntfs_volume *volume, uint64_t number) {
    for (ntfs_ring *l = volume->entries.next; l != &volume->entries; l = l->next) {
        ntfs_file_entry *entry = entry_from_link(l);
        if ((entry->reference & NTFS_RECORD_NUMBER_MASK) != number) continue;
        if (entry->ref_cnt) return false;
        free_entry(volume, entry);
        return true;
    }
    return true;
}

void ntfs_release_file(ntfs_file_record *record) {
    ntfs_call_scope scope(ntfs_record_volume(record));
    ntfs_file_entry *entry = ntfs_entry_of(record);
    if (!entry || entry->magic != NTFS_ENTRY_MAGIC) return;
    // Stops an extra release from taking the count below zero.
    if (entry->ref_cnt == 0) {
        fsu_log("ntfs: warning: release of an unreferenced file entry\n");
        return;
    }
    if (--entry->ref_cnt) return;
    // Unreferenced entries collect at the least recently used end.
    ntfs_volume *volume = entry->volume;
    ntfs_ring *after = entry->link.next;
    // Restores the rule that idle entries follow those in use, on which the purge's early stop
    // depends. With A and C in use and D idle, releasing B turns A B C D into A C B D, so the
    // newest idle entry is also the last of them to be purged. If the next entry is idle or the
    // ring ends, B is already in place.
    if (after == &volume->entries || entry_from_link(after)->ref_cnt == 0) return;
    while (after != &volume->entries && entry_from_link(after)->ref_cnt > 0) after = after->next;
    entry->link.unlink();
    after->prev->insert_after(&entry->link);
}

// Fetches an extension record and ties its entry to the base through the extension ring. The
// caller owns the returned reference and must release it; ring membership adds none, and
// free_entry() takes the entry out of the ring.
ntfs_file_record *ntfs_file_extension(ntfs_file_record *base, uint64_t reference) {
    ntfs_call_scope scope(ntfs_record_volume(base));
    ntfs_file_entry *base_entry = ntfs_entry_of(base);
    ntfs_volume *volume = base_entry->volume;
    uint64_t number = reference & NTFS_RECORD_NUMBER_MASK;
    for (ntfs_ring *l = base_entry->extension.next; l != &base_entry->extension; l = l->next) {
        ntfs_file_entry *e = entry_of_extension_link(l);
        // Matches by number alone, then asks for the stored reference so that the count rises as
        // for any other lookup.
        if ((e->reference & NTFS_RECORD_NUMBER_MASK) == number)
            return ntfs_file(volume, e->reference);
    }
    ntfs_file_record *record = ntfs_file(volume, reference);
    if (!record) return nullptr;
    ntfs_file_entry *entry = ntfs_entry_of(record);
    ntfs_record_header h;
    ntfs_decode_record_header(entry->record, &h);
    // An extension record names its base; one of another file is not ours.
    if ((h.base_reference & NTFS_RECORD_NUMBER_MASK) !=
            (base_entry->reference & NTFS_RECORD_NUMBER_MASK) ||
        entry == base_entry) {
        ntfs_release_file(record);
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return nullptr;
    }
    // A linked entry already belongs to some base. If that is not this one, inserting it here
    // would tangle two rings, so the request is refused.
    if (!entry->extension.empty()) {
        bool ours = false;
        for (ntfs_ring *l = base_entry->extension.next; l != &base_entry->extension; l = l->next)
            if (l == &entry->extension) ours = true;
        if (!ours) {
            fsu_log("ntfs: ntfs volume inconsistent (extended file entries crossed)\n");
            ntfs_release_file(record);
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            return nullptr;
        }
        return record;
    }
    base_entry->extension.insert_after(&entry->extension);
    return record;
}

// The sequence is stripped because ntfs_write_mft_record() takes a bare record number. The record
// must come from the cache.
int ntfs_write_file_entry(ntfs_file_record *record) {
    ntfs_call_scope scope(ntfs_record_volume(record));
    ntfs_file_entry *entry = ntfs_entry_of(record);
    return ntfs_write_mft_record(entry->volume, entry->reference & NTFS_RECORD_NUMBER_MASK, record);
}

int ntfs_write_record_of(ntfs_file_record *record) {
    return ntfs_write_file_entry(record);
}

uint64_t ntfs_file_reference(const ntfs_file_record *record) {
    return ntfs_entry_of(record)->reference;
}

// Unlike ntfs_record_volume(), this tests neither null nor the magic, so it needs a valid cached
// record.
ntfs_volume *ntfs_file_volume(const ntfs_file_record *record) {
    return ntfs_entry_of(record)->volume;
}

uint32_t ntfs_file_entry_count(ntfs_volume *volume) {
    return volume->entry_count;
}

namespace {

// Fills a stream from its first attribute; the stream holds a reference on
// the base entry.
int init_stream(ntfs_stream *stream, ntfs_file_entry *base, ntfs_attr_record *attribute) {
    ntfs_volume *volume = base->volume;
    ntfs_attr_header h;
    ntfs_attr_get_header(attribute, &h);
    // A stream has to begin at its first extent; a later extent starts at a nonzero VCN and does
    // not describe the whole attribute.
    if (h.non_resident && h.start_vcn != 0) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    stream->volume = volume;
    // Stored without taking a reference: the caller hands over the one it holds. On failure the
    // caller therefore releases the entry and deletes the stream instead of closing it.
    stream->entry = base;
    stream->reference = base->reference;
    stream->type = h.type;
    stream->name_length = h.name_length;
    std::memcpy(stream->name, ntfs_bytes(attribute) + h.name_offset, 2u * h.name_length);
    stream->instance = h.instance;
    stream->read = ntfs_real_read;
    stream->read_context = nullptr;
    stream->size = ntfs_attr_value_size(attribute);
    // A resident value is initialized in full.
    stream->initialized_size = h.non_resident ? h.initialized_size : stream->size;
    stream->compression_unit = h.compression_unit;
    stream->compression_block_size = 0;
    // A unit must be a sane number of clusters before it sizes a buffer or a
    // write fills holes by it, compressed or not (sparse streams carry one).
    if (h.non_resident && (h.compression_unit > 16 ||
                           (uint64_t(volume->cluster_size) << h.compression_unit) > (4u << 20)))
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    if (h.non_resident && (h.flags & NTFS_ATTR_COMPRESSED)) {
        if (h.compression_unit == 0) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        // The unit is a power of two: 4 gives 16 clusters, or 64 KiB with 4 KiB clusters. The
        // limit checked above keeps the shift within 16 bits.
        stream->compression_block_size = 1u << h.compression_unit;
    }
    return 0;
}

// Returns null instead of throwing, which the callers test for so they can release their records.
ntfs_stream *new_stream() {
    return new (std::nothrow) ntfs_stream();
}

} // namespace

// Finds an attribute by type and name and returns a stream that must be closed with
// ntfs_close_stream(). The name is optional, but null and "" are different requests: they search
// with lengths 0 and -1.
ntfs_stream *ntfs_open_stream(ntfs_volume *volume, uint64_t record_number, uint32_t type,
                              const char *utf8_name) {
    ntfs_call_scope scope(volume);
    uint16_t name[256];
    int name_length = 0;
    if (utf8_name && !*utf8_name) {
        name_length = -1;
    } else if (utf8_name) {
        size_t length = std::strlen(utf8_name);
        size_t units = utf8_to_utf16(utf8_name, length, name, 256, true);
        if (units > 255) {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            return nullptr;
        }
        name_length = int(units);
    }
    ntfs_file_record *record = ntfs_file(volume, record_number & NTFS_RECORD_NUMBER_MASK);
    if (!record) return nullptr;
    ntfs_record_header h;
    ntfs_decode_record_header(ntfs_bytes(record), &h);
    // Free records and extension records are refused, because a stream is tied to the base record
    // of its file.
    if (!(h.flags & NTFS_RECORD_IN_USE) || h.base_reference != 0) {
        ntfs_release_file(record);
        NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    ntfs_file_record *found = nullptr;
    // found is the record that holds the attribute, with a reference of its own. attribute points
    // into it, so it is released only after init_stream() has copied what it needs.
    ntfs_attr_record *attribute = ntfs_find_attr(record, type, name, name_length, -1, 0, &found);
    if (!attribute) {
        ntfs_release_file(record);
        // An error already recorded during the search is kept rather than replaced by the general
        // one.
        if (!volume->last_error) NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    ntfs_stream *stream = new_stream();
    if (!stream) {
        ntfs_release_file(found);
        ntfs_release_file(record);
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return nullptr;
    }
    int r = init_stream(stream, ntfs_entry_of(record), attribute);
    ntfs_release_file(found);
    if (r < 0) {
        // The stream is not in the volume's ring yet, and deleting it does not release the entry,
        // so that is done separately.
        delete stream;
        ntfs_release_file(record);
        return nullptr;
    }
    volume->streams.insert_after(&stream->link);
    return stream;
}

// Opens a stream on an attribute already in hand, which may lie in an extension record. The stream
// then hangs on the base record named by base_reference.
ntfs_stream *ntfs_stream_from_attr(ntfs_file_record *record, ntfs_attr_record *attribute) {
    ntfs_call_scope scope(ntfs_record_volume(record));
    ntfs_file_entry *entry = ntfs_entry_of(record);
    ntfs_volume *volume = entry->volume;
    ntfs_record_header h;
    ntfs_decode_record_header(entry->record, &h);
    ntfs_file_record *base = nullptr;
    if (h.base_reference) {
        base = ntfs_file(volume, h.base_reference);
        if (!base) return nullptr;
        ntfs_record_header bh;
        ntfs_decode_record_header(ntfs_bytes(base), &bh);
        if (!(bh.flags & NTFS_RECORD_IN_USE)) {
            ntfs_release_file(base);
            NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
            return nullptr;
        }
    } else {
        // Takes a second reference for the stream, so the caller still has to release its own.
        base = ntfs_file(volume, entry->reference);
        if (!base) return nullptr;
    }
    ntfs_stream *stream = new_stream();
    if (!stream) {
        ntfs_release_file(base);
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return nullptr;
    }
    if (init_stream(stream, ntfs_entry_of(base), attribute) < 0) {
        delete stream;
        ntfs_release_file(base);
        return nullptr;
    }
    volume->streams.insert_after(&stream->link);
    return stream;
}

void ntfs_close_stream(ntfs_stream *stream) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    if (!stream) return;
    stream->link.unlink();
    ntfs_volume *volume = stream->volume;
    // The volume may cache this very stream; clearing the pointer stops later calls from using it
    // after the delete.
    ntfs_stream **own[] = {&volume->mft_stream, &volume->mft_bitmap_stream, &volume->bitmap_stream};
    for (ntfs_stream **s : own)
        if (*s == stream) *s = nullptr;
    if (stream->entry)
        ntfs_release_file(reinterpret_cast<ntfs_file_record *>(stream->entry->record));
    delete stream;
}

static int64_t read_stream(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    // Goes through the stream's own function pointer, which init_stream() sets to ntfs_real_read
    // and ntfs_set_read_function() can replace.
    return stream->read(stream, offset, buffer, length, stream->read_context);
}

int64_t ntfs_read_stream(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length) {
    return ntfs_no_throw<int64_t>(stream ? stream->volume : nullptr, -1,
                                  [&] { return read_stream(stream, offset, buffer, length); });
}

uint64_t ntfs_stream_size(ntfs_stream *stream) {
    return stream->size;
}
ntfs_volume *ntfs_stream_volume(ntfs_stream *stream) {
    return stream->volume;
}
uint64_t ntfs_stream_reference(ntfs_stream *stream) {
    return stream->reference;
}

// Hands back the old function and context so that the new one can call through to them or the
// caller can restore them. function must not be null, since read_stream() calls it without a test.
ntfs_read_function ntfs_set_read_function(ntfs_stream *stream, ntfs_read_function function,
                                          void *context, void **previous_context) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    ntfs_read_function previous = stream->read;
    if (previous_context) *previous_context = stream->read_context;
    stream->read = function;
    stream->read_context = context;
    return previous;
}

int ntfs_mark_record_in_use(ntfs_volume *volume, uint64_t record_number) {
    ntfs_call_scope scope(volume);
    // The bitmap stream is opened on first use and kept on the volume for later calls. A failed
    // open leaves the pointer null, so the next call tries again.
    if (!volume->mft_bitmap_stream) {
        volume->mft_bitmap_stream = ntfs_open_stream(volume, NTFS_FILE_MFT, NTFS_AT_BITMAP, "");
        if (!volume->mft_bitmap_stream) return -1;
        // Taken out of volume->streams, so code that walks that ring does not meet it.
        volume->mft_bitmap_stream->link.unlink();
    }
    uint8_t byte = 0;
    // One byte is read, changed and written back so that the seven neighbouring records keep their
    // state: record 42 is bit 2 of byte 5. A bitmap too short for the number is an error; it is
    // not extended here.
    if (ntfs_read_stream(volume->mft_bitmap_stream, record_number / 8, &byte, 1) != 1)
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    byte |= uint8_t(1u << (record_number % 8));
    if (ntfs_write_non_resident(volume->mft_bitmap_stream, record_number / 8, &byte, 1) != 1)
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    return 0;
}

// Returns a UTF-8 name allocated with malloc, which the caller must free, or null.
static char *file_name_of(ntfs_volume *volume, uint64_t record_number) {
    ntfs_call_scope scope(volume);
    ntfs_stream *stream = ntfs_open_stream(volume, record_number, NTFS_AT_FILE_NAME, "");
    if (!stream) return nullptr;
    uint64_t size = ntfs_stream_size(stream);
    char *result = nullptr;
    if (size <= 16384 && size >= NTFS_FILE_NAME_HEADER_SIZE) {
        std::vector<uint8_t> value(size);
        if (ntfs_read_stream(stream, 0, value.data(), size) == int64_t(size)) {
            uint32_t units = value[NTFS_FN_NAME_LENGTH];
            // The stored length is checked against the value's size before the name is read: 10
            // units need 20 bytes after NTFS_FN_NAME.
            if (NTFS_FN_NAME + 2u * units <= size) {
                std::vector<uint16_t> name = ntfs_name_units(value.data() + NTFS_FN_NAME, units);
                // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes
                // four for two units, so 10 units need no more than 31 bytes with the terminator.
                size_t room = units * 3 + 1;
                result = static_cast<char *>(std::malloc(room));
                if (result) utf16_to_utf8(name.data(), units, result, room, true);
            }
        } else {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        }
    }
    ntfs_close_stream(stream);
    return result;
}

char *ntfs_file_name_of(ntfs_volume *volume, uint64_t record_number) {
    return ntfs_no_throw<char *>(volume, nullptr,
                                 [&] { return file_name_of(volume, record_number); });
}
