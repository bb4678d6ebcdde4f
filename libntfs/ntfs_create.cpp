#include "ntfs_internal.h"

#include "libfsutils/text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Records below this are the system files and their reserved extensions.
constexpr uint64_t FIRST_USER_RECORD = 24;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

uint32_t put_resident(std::vector<uint8_t> &r, uint32_t at, uint32_t type, uint16_t instance,
                      const uint8_t *value, uint32_t length, uint8_t flags) {
    uint32_t total = (NTFS_RESIDENT_HEADER_SIZE + length + 7) & ~7u;
    ntfs_put32(&r[at], type);
    ntfs_put32(&r[at + 4], total);
    ntfs_put16(&r[at + 0x0E], instance);
    ntfs_put32(&r[at + 0x10], length);
    ntfs_put16(&r[at + 0x14], NTFS_RESIDENT_HEADER_SIZE);
    r[at + 0x16] = flags;
    if (length) std::memcpy(&r[at + NTFS_RESIDENT_HEADER_SIZE], value, length);
    return at + total;
}

// The first record at or above FIRST_USER_RECORD that is free in the record
// bitmap and lies inside $MFT's data; UINT64_MAX when none.
uint64_t free_record(ntfs_volume *volume) {
    uint64_t records = ntfs_mft_record_count(volume);
    if (!volume->mft_bitmap_stream) {
        volume->mft_bitmap_stream = ntfs_open_stream(volume, NTFS_FILE_MFT, NTFS_AT_BITMAP, "");
        if (!volume->mft_bitmap_stream) return UINT64_MAX;
        // Owned by the volume, not among the caller's streams.
        volume->mft_bitmap_stream->link.unlink();
    }
    ntfs_stream *bitmap = volume->mft_bitmap_stream;
    std::vector<uint8_t> bits((records + 7) / 8);
    int64_t got = ntfs_read_stream(bitmap, 0, bits.data(), bits.size());
    if (got < 0) return UINT64_MAX;
    for (uint64_t n = FIRST_USER_RECORD; n < records && n / 8 < uint64_t(got); ++n)
        if (!(bits[n / 8] & (1u << (n % 8)))) return n;
    // Every record is taken: grow $MFT by one while the record bitmap covers it.
    uint64_t n = std::max(records, FIRST_USER_RECORD);
    if (n >= ntfs_stream_size(bitmap) * 8) return UINT64_MAX;
    if (ntfs_truncate_stream(volume->mft_stream, (n + 1) * volume->mft_record_size) < 0)
        return UINT64_MAX;
    return n;
}

} // namespace

static uint64_t create_file(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name) {
    ntfs_call_scope scope(volume);
    if (!volume || !utf8_name || !*utf8_name) {
        if (volume) NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    size_t bytes = std::strlen(utf8_name);
    std::vector<uint16_t> name(bytes + 2);
    size_t units = utf8_to_utf16(utf8_name, bytes, name.data(), name.size(), true);
    if (units == 0 || units > 255) {
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    if (ntfs_lookup_name(volume, directory_record, utf8_name) != UINT64_MAX) {
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    ntfs_file_record *parent = ntfs_file(volume, directory_record);
    if (!parent) return UINT64_MAX;
    uint64_t parent_reference = ntfs_file_reference(parent);
    ntfs_release_file(parent);
    uint64_t now = ntfs_time_now();
    uint8_t standard[48] = {};
    for (int i = 0; i < 4; ++i) ntfs_put64(standard + 8 * i, now);
    ntfs_put32(standard + 0x20, FILE_ATTRIBUTE_ARCHIVE);
    std::vector<uint8_t> file_name(NTFS_FILE_NAME_HEADER_SIZE + 2 * units, 0);
    ntfs_put64(&file_name[0], parent_reference);
    for (int i = 0; i < 4; ++i) ntfs_put64(&file_name[8 + 8 * i], now);
    ntfs_put32(&file_name[0x38], FILE_ATTRIBUTE_ARCHIVE);
    file_name[NTFS_FN_NAME_LENGTH] = uint8_t(units);
    file_name[0x41] = 0; // POSIX namespace: the name as given
    std::memcpy(&file_name[NTFS_FN_NAME], name.data(), 2 * units);

    // Where the entries live: a small root holds them; a large root must
    // have only its end entry, over the single block at VCN 0.
    int into = -1; // 1 root, 0 block
    bool block_ok = true;
    std::vector<uint8_t> block;
    ntfs_stream *root = ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ROOT, "$I30");
    if (root) {
        uint64_t root_size = ntfs_stream_size(root);
        std::vector<uint8_t> value;
        if (root_size <= 65536) value.resize(root_size);
        uint32_t node = NTFS_INDEX_ROOT_HEADER_SIZE;
        if (!value.empty() && value.size() >= node + NTFS_INDEX_NODE_HEADER_SIZE &&
            ntfs_read_stream(root, 0, value.data(), value.size()) == int64_t(value.size())) {
            bool large = ntfs_le32(&value[node + 12]) & 1;
            uint64_t entry = uint64_t(node) + ntfs_le32(&value[node]);
            if (!large) {
                into = 1;
            } else if (ntfs_le32(&value[8]) < 512 || ntfs_le32(&value[8]) > 0x100000) {
                into = -1;
            } else if (entry + NTFS_INDEX_ENTRY_HEADER_SIZE <= value.size() &&
                       (ntfs_le16(&value[entry + 12]) & NTFS_INDEX_ENTRY_LAST)) {
                into = 0;
                block.assign(ntfs_le32(&value[8]), 0);
            }
        }
        ntfs_close_stream(root);
    }
    // A trial insert into a copy of the node: a duplicate or a full node
    // fails here, before anything is written.
    if (into == 0) {
        ntfs_stream *allocation =
            ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ALLOCATION, "$I30");
        block_ok = allocation &&
                   ntfs_read_multisector(allocation, 0, block.data(), uint32_t(block.size()),
                                         "INDX") == int64_t(block.size()) &&
                   ntfs_index_node_insert(volume, block.data() + NTFS_INDX_NODE,
                                          block.data() + block.size(), 0, file_name.data()) == 0;
        if (allocation) ntfs_close_stream(allocation);
    }
    if (into < 0 || !block_ok) {
        if (into < 0) NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    uint64_t number = free_record(volume);
    if (number == UINT64_MAX) {
        NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
        return UINT64_MAX;
    }
    uint32_t size = volume->mft_record_size;
    std::vector<uint8_t> r(size, 0);
    // A record used before keeps counting its sequence so old references fail.
    uint16_t sequence = 1;
    if (ntfs_read_mft_record(volume, number, reinterpret_cast<ntfs_file_record *>(r.data())) == 0) {
        sequence = uint16_t(ntfs_le16(&r[0x10]) + 1);
        if (sequence == 0) sequence = 1;
    }
    std::fill(r.begin(), r.end(), 0);
    uint16_t usa_count = uint16_t(size / 512 + 1);
    uint32_t first = (0x30 + 2u * usa_count + 7) & ~7u;

    // Standard information, the name and an empty $DATA, then the end marker.
    uint64_t needed = first + 72 + ((NTFS_RESIDENT_HEADER_SIZE + file_name.size() + 7) & ~7ull) +
                      NTFS_RESIDENT_HEADER_SIZE + 8;
    if (needed > size) {
        NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
        return UINT64_MAX;
    }
    uint32_t at = first;
    at = put_resident(r, at, NTFS_AT_STANDARD_INFORMATION, 0, standard, sizeof standard, 0);
    at = put_resident(r, at, NTFS_AT_FILE_NAME, 1, file_name.data(), uint32_t(file_name.size()), 1);
    at = put_resident(r, at, NTFS_AT_DATA, 2, nullptr, 0, 0);
    ntfs_put32(&r[at], NTFS_AT_END);
    uint32_t real_size = at + 8;
    ntfs_record_header h{};
    std::memcpy(h.signature, "FILE", 4);
    h.usa_offset = 0x30;
    h.usa_count = usa_count;
    h.sequence = sequence;
    h.first_attribute = uint16_t(first);
    h.flags = NTFS_RECORD_IN_USE;
    h.real_size = real_size;
    h.allocated_size = size;
    h.base_reference = 0;
    h.next_instance = 3;
    ntfs_encode_record_header(&h, r.data());
    ntfs_put16(&r[0x12], 1); // link count
    ntfs_put32(&r[0x2C], uint32_t(number));
    ntfs_put16(&r[0x30], 1); // update sequence number

    uint64_t reference = number | uint64_t(sequence) << 48;
    if (!ntfs_forget_file(volume, number)) {
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    // Record first, then the bitmap, then the index: a failure leaves at
    // worst an unnamed record that nothing refers to.
    if (ntfs_write_mft_record(volume, number, reinterpret_cast<ntfs_file_record *>(r.data())) < 0 ||
        ntfs_mark_record_in_use(volume, number) < 0)
        return UINT64_MAX;
    if (ntfs_index_insert(volume, directory_record, "$I30", file_name.data(), reference,
                          into == 1) < 0) {
        // Give the record back so that nothing unnamed stays in use; best
        // effort, as the create already fails (a record left in use is what
        // the comment above allows).
        uint32_t code = volume->last_error;
        h.flags = 0;
        ntfs_encode_record_header(&h, r.data());
        ntfs_forget_file(volume, number);
        (void)ntfs_write_mft_record(volume, number, reinterpret_cast<ntfs_file_record *>(r.data()));
        uint8_t byte = 0;
        if (ntfs_read_stream(volume->mft_bitmap_stream, number / 8, &byte, 1) == 1) {
            byte &= uint8_t(~(1u << (number % 8)));
            (void)ntfs_write_non_resident(volume->mft_bitmap_stream, number / 8, &byte, 1);
        }
        volume->last_error = code;
        return UINT64_MAX;
    }
    return reference;
}

uint64_t ntfs_create_file(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name) {
    return ntfs_no_throw<uint64_t>(
        volume, UINT64_MAX, [&] { return create_file(volume, directory_record, utf8_name); });
}
