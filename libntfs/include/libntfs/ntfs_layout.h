// NTFS on-disk structures this library reads and writes, and their decoding.
//
// Every integer on disk is little-endian. Nothing here is cast onto disk
// bytes: each structure below has a host-order form, and ntfs_decode_* /
// ntfs_encode_* convert field by field from one field list per structure.
// Encoding writes only the listed fields; every other byte is kept.
//
// Boot sector, 512 bytes at the volume's first byte; a backup copy lies in the
// partition's last sector, or in the middle cluster when the volume fills it.
//   off size field                     off size field
//   0x03   8  OEM "NTFS    "           0x1C   4  hidden sectors
//   0x0B   2  bytes per sector         0x28   8  total sectors
//   0x0D   1  sectors per cluster      0x30   8  LCN of $MFT
//   0x18   2  sectors per track        0x38   8  LCN of $MFTMirr
//   0x1A   2  heads                    0x40   1  clusters per MFT record (s8;
//   0x48   8  volume serial                      negative n: 2^-n bytes)
//
// MFT file record "FILE", mft_record_size bytes, protected by fix-ups:
//   0x00 4 signature   0x04 2 update-sequence offset   0x06 2 its count
//   0x10 2 sequence    0x14 2 first attribute offset   0x16 2 flags (1 in use,
//   2 directory)       0x18 4 bytes in use             0x1C 4 allocated bytes
//   0x20 8 base record reference (0 in a base record)  0x28 2 next instance
//
// Update sequence: the array at its offset holds the sequence number and one
// saved word per 512 bytes; the last word of every 512 bytes on disk holds
// the sequence number (NTFS writers protect 512-byte strides whatever the
// sector size).
//
// Attribute record, 8-byte aligned inside a record; type 0xFFFFFFFF ends the list.
//   0x00 4 type  0x04 4 length  0x08 1 non-resident  0x09 1 name length (units)
//   0x0A 2 name offset  0x0C 2 flags (1 compressed, 0x8000 sparse)  0x0E 2 instance
//   resident:      0x10 4 value length  0x14 2 value offset  0x16 1 flags (1 indexed)
//   non-resident:  0x10 8 start VCN  0x18 8 last VCN  0x20 2 mapping-pairs offset
//                  0x22 1 compression unit (log2 clusters)  0x28 8 allocated size
//                  0x30 8 data size  0x38 8 initialized size  0x40 8 compressed size
//
// Mapping pairs: header byte (high nibble O, low nibble L), L bytes of run
// length, O bytes of signed LCN delta; O = 0 is a sparse run; header 0 ends.
//
// $ATTRIBUTE_LIST entry: 0 type u32, 4 length u16 (>= 26), 6 name length u8,
//   7 name offset u8, 8 start VCN u64, 16 file reference u64, 24 instance u16.
//
// $LogFile restart page "RSTR"/"CHKD", the first two pages of $LogFile:
//   0x08 8 check-disk LSN  0x10 4 system page size  0x14 4 log page size
//   0x18 2 restart area offset  0x1A 2 minor version (s16)  0x1C 2 major (s16)
//   restart area: 0x0C 2 client in-use list (0xFFFF none), 0x0E 2 flags (2 clean)
//
// $INDEX_ROOT value: 0 indexed type u32 (0x30), 4 collation u32 (1 file names),
//   8 index block size u32, 12 clusters per index block, 16 node header.
// Node header: 0 entries offset, 4 index length, 8 allocated length, 12 flags
//   (offsets relative to the node header). "INDX" block: 0x10 VCN u64, 0x18 node.
// Index entry: 0 file reference, 8 length u16, 10 key length u16, 12 flags u16
//   (1 has subnode, 2 last), 16 key; a subnode's VCN is the entry's last 8 bytes.
// $FILE_NAME value: 0 parent reference, 0x28 allocated size, 0x30 data size,
//   0x40 name length u8, 0x41 namespace, 0x42 name.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t ntfs_le16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t ntfs_le32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t ntfs_le64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void ntfs_put16(void *p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
inline void ntfs_put32(void *p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void ntfs_put64(void *p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

enum : uint32_t {
    NTFS_AT_STANDARD_INFORMATION = 0x10,
    NTFS_AT_ATTRIBUTE_LIST = 0x20,
    NTFS_AT_FILE_NAME = 0x30,
    NTFS_AT_SECURITY_DESCRIPTOR = 0x50,
    NTFS_AT_VOLUME_NAME = 0x60,
    NTFS_AT_VOLUME_INFORMATION = 0x70,
    NTFS_AT_DATA = 0x80,
    NTFS_AT_INDEX_ROOT = 0x90,
    NTFS_AT_INDEX_ALLOCATION = 0xA0,
    NTFS_AT_BITMAP = 0xB0,
    NTFS_AT_END = 0xFFFFFFFF,
};

enum : uint16_t {
    NTFS_ATTR_COMPRESSED = 0x0001,
    NTFS_ATTR_SPARSE = 0x8000,
    NTFS_RECORD_IN_USE = 0x0001,
    NTFS_RECORD_DIRECTORY = 0x0002,
    NTFS_INDEX_ENTRY_SUBNODE = 0x0001,
    NTFS_INDEX_ENTRY_LAST = 0x0002,
};

// System files by record number.
enum : uint64_t {
    NTFS_FILE_MFT = 0,
    NTFS_FILE_MFTMIRR = 1,
    NTFS_FILE_LOGFILE = 2,
    NTFS_FILE_VOLUME = 3,
    NTFS_FILE_ATTRDEF = 4,
    NTFS_FILE_ROOT = 5,
    NTFS_FILE_BITMAP = 6,
    NTFS_FILE_BOOT = 7,
    NTFS_FILE_BADCLUS = 8,
    NTFS_FILE_UPCASE = 10,
};

inline constexpr uint64_t NTFS_SPARSE_LCN = 0x7FFFFFFFFFFFFFFFULL;
inline constexpr uint64_t NTFS_RECORD_NUMBER_MASK = 0x0000FFFFFFFFFFFFULL;

struct ntfs_boot_fields {
    uint8_t oem[8];
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t sectors_per_track;
    uint16_t heads;
    uint32_t hidden_sectors;
    uint64_t total_sectors;
    uint64_t mft_lcn;
    uint64_t mftmirr_lcn;
    int8_t clusters_per_mft_record;
    uint64_t serial;
};

struct ntfs_record_header {
    uint8_t signature[4];
    uint16_t usa_offset;
    uint16_t usa_count;
    uint16_t sequence;
    uint16_t first_attribute;
    uint16_t flags;
    uint32_t real_size;
    uint32_t allocated_size;
    uint64_t base_reference;
    uint16_t next_instance;
};

// Both forms of the attribute header; the fields of the other form stay 0.
struct ntfs_attr_header {
    uint32_t type;
    uint32_t length;
    uint8_t non_resident;
    uint8_t name_length;
    uint16_t name_offset;
    uint16_t flags;
    uint16_t instance;
    // resident
    uint32_t value_length;
    uint16_t value_offset;
    uint8_t resident_flags;
    // non-resident
    uint64_t start_vcn;
    uint64_t last_vcn;
    uint16_t pairs_offset;
    uint8_t compression_unit;
    uint64_t allocated_size;
    uint64_t data_size;
    uint64_t initialized_size;
    uint64_t compressed_size;
};

struct ntfs_attr_list_entry {
    uint32_t type;
    uint16_t length;
    uint8_t name_length;
    uint8_t name_offset;
    uint64_t start_vcn;
    uint64_t reference;
    uint16_t instance;
};

struct ntfs_restart_page {
    uint8_t signature[4];
    uint16_t usa_offset;
    uint16_t usa_count;
    uint64_t chkdsk_lsn;
    uint32_t system_page_size;
    uint32_t log_page_size;
    uint16_t restart_area_offset;
    int16_t minor_version;
    int16_t major_version;
};

struct ntfs_index_root_header {
    uint32_t indexed_type;
    uint32_t collation;
    uint32_t block_size;
    uint8_t clusters_per_block;
};

struct ntfs_index_node_header {
    uint32_t entries_offset;
    uint32_t index_length;
    uint32_t allocated_length;
    uint32_t flags;
};

struct ntfs_index_entry_header {
    uint64_t reference;
    uint16_t length;
    uint16_t key_length;
    uint16_t flags;
};

// Byte sizes of the fixed parts.
inline constexpr uint32_t NTFS_BOOT_SECTOR_SIZE = 512;
inline constexpr uint32_t NTFS_RECORD_HEADER_SIZE = 0x2A;
inline constexpr uint32_t NTFS_RESIDENT_HEADER_SIZE = 24;
inline constexpr uint32_t NTFS_NON_RESIDENT_HEADER_SIZE = 64;
inline constexpr uint32_t NTFS_ATTR_LIST_ENTRY_MIN = 26;
inline constexpr uint32_t NTFS_RESTART_PAGE_HEADER_SIZE = 0x1E;
inline constexpr uint32_t NTFS_INDEX_ROOT_HEADER_SIZE = 16;
inline constexpr uint32_t NTFS_INDEX_NODE_HEADER_SIZE = 16;
inline constexpr uint32_t NTFS_INDEX_ENTRY_HEADER_SIZE = 16;
inline constexpr uint32_t NTFS_FILE_NAME_HEADER_SIZE = 0x42;
// Offsets inside a $FILE_NAME value and an INDX block.
inline constexpr uint32_t NTFS_FN_ALLOCATED_SIZE = 0x28;
inline constexpr uint32_t NTFS_FN_DATA_SIZE = 0x30;
inline constexpr uint32_t NTFS_FN_NAME_LENGTH = 0x40;
inline constexpr uint32_t NTFS_FN_NAME = 0x42;
inline constexpr uint32_t NTFS_INDX_VCN = 0x10;
inline constexpr uint32_t NTFS_INDX_NODE = 0x18;

void ntfs_decode_boot(const uint8_t *bytes, ntfs_boot_fields *out);
void ntfs_encode_boot(const ntfs_boot_fields *in, uint8_t *bytes);
void ntfs_decode_record_header(const uint8_t *bytes, ntfs_record_header *out);
void ntfs_encode_record_header(const ntfs_record_header *in, uint8_t *bytes);
// Decodes the common fields and those of the attribute's own form.
void ntfs_decode_attr_header(const uint8_t *bytes, ntfs_attr_header *out);
void ntfs_encode_attr_header(const ntfs_attr_header *in, uint8_t *bytes);
void ntfs_decode_attr_list_entry(const uint8_t *bytes, ntfs_attr_list_entry *out);
void ntfs_encode_attr_list_entry(const ntfs_attr_list_entry *in, uint8_t *bytes);
void ntfs_decode_restart_page(const uint8_t *bytes, ntfs_restart_page *out);
void ntfs_encode_restart_page(const ntfs_restart_page *in, uint8_t *bytes);
void ntfs_decode_index_root(const uint8_t *bytes, ntfs_index_root_header *out);
void ntfs_encode_index_root(const ntfs_index_root_header *in, uint8_t *bytes);
void ntfs_decode_index_node(const uint8_t *bytes, ntfs_index_node_header *out);
void ntfs_encode_index_node(const ntfs_index_node_header *in, uint8_t *bytes);
void ntfs_decode_index_entry(const uint8_t *bytes, ntfs_index_entry_header *out);
void ntfs_encode_index_entry(const ntfs_index_entry_header *in, uint8_t *bytes);
