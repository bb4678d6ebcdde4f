// The format: a new NTFS 3.1 volume with 4096-byte clusters, the MFT at a
// third of the volume, its mirror at the middle and the log file just below
// the MFT. The whole layout is planned and every record and table built in
// memory before the first write, so a range that cannot hold it is refused
// untouched; the boot sectors are written last.
#include "ntfs_internal.h"
#include "ntfs_upcase_table.h"

#include "libfsutils/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;
using name_t = std::vector<uint16_t>;

// Bytes per cluster, and also the size of an index block. Cluster numbers become byte offsets by
// multiplying with it.
constexpr uint64_t CS = 4096;
// The initial MFT length. With 1024-byte records it takes 64 * 1024 / 4096 = 16 clusters, and its
// bitmap needs 64 / 8 = 8 bytes.
constexpr uint64_t MFT_RECORDS = 64;
constexpr uint64_t SDS_MIRROR = 0x40000; // $SDS keeps each descriptor twice, 256 KiB apart
// The log is filled in pieces of this size, so a 64 MiB log needs no buffer of that size.
constexpr uint32_t LOG_SLICE = 65536;

// $STANDARD_INFORMATION file attributes.
constexpr uint32_t FA_HIDDEN_SYSTEM = 0x6;
constexpr uint32_t FA_DIRECTORY_INDEX = 0x10000000;
constexpr uint32_t FA_VIEW_INDEX = 0x20000000;
// A flag for the record header at 0x16, not a file attribute; view index files carry both this and
// FA_VIEW_INDEX.
constexpr uint16_t RECORD_VIEW_INDEX = 0x0008;

// Index collation rules.
constexpr uint32_t COLLATE_FILE_NAME = 1, COLLATE_ULONG = 16, COLLATE_SID = 17,
                   COLLATE_SECURITY_HASH = 18, COLLATE_ULONGS = 19;

// Widens bytes one to one, which is right for ASCII only. The user's label goes through
// utf8_to_utf16 instead.
name_t ascii(const char *text) {
    name_t out;
    for (; *text; ++text) out.push_back(uint16_t(uint8_t(*text)));
    return out;
}

// Rounds up to a multiple of 8: 74 becomes 80, and 80 stays 80.
uint64_t align8(uint64_t n) {
    return (n + 7) & ~7ull;
}

// Writes no terminator and no length; the caller provides 2 * name.size() bytes. An empty name
// touches nothing, so its pointer may be null.
void put_name(uint8_t *at, const name_t &name) {
    for (size_t i = 0; i < name.size(); ++i) ntfs_put16(at + 2 * i, name[i]);
}

void append(bytes_t &to, const bytes_t &from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Security descriptors ------------------------------------------------------

bytes_t sid(const char *text) {
    // The largest SID ntfs_parse_sid can write, 8 + 4 * 15 = 68 bytes; that function takes no
    // buffer size.
    uint8_t out[8 + 4 * 15];
    size_t n = ntfs_parse_sid(out, text);
    return bytes_t(out, out + n);
}

// One allow entry. The stored size covers the 8-byte header and the SID, so S-1-5-32-544 (16
// bytes) gives a 24-byte entry.
bytes_t ace(uint8_t flags, uint32_t mask, const char *who) {
    bytes_t s = sid(who);
    bytes_t a(8);
    a[0] = 0; // allow
    a[1] = flags;
    ntfs_put16(&a[2], uint16_t(8 + s.size()));
    ntfs_put32(&a[4], mask);
    append(a, s);
    return a;
}

// Self-relative: header, DACL at 0x14, then owner and group.
bytes_t descriptor(const std::vector<bytes_t> &aces) {
    bytes_t acl(8);
    acl[0] = 2;
    for (const bytes_t &a : aces) append(acl, a);
    // Size and count are filled in after the entries are appended, since the size covers them too.
    ntfs_put16(&acl[2], uint16_t(acl.size()));
    ntfs_put16(&acl[4], uint16_t(aces.size()));
    bytes_t owner = sid("S-1-5-32-544");
    bytes_t d(20);
    d[0] = 1;
    ntfs_put16(&d[2], 0x8004); // self-relative, DACL present
    // Offsets count from the descriptor's start. For system_descriptor the ACL is 8 + 20 + 24 = 52
    // bytes, so the owner is at 72, the group at 88 and the total is 104. The SACL offset at 12
    // stays 0, meaning none.
    ntfs_put32(&d[4], uint32_t(20 + acl.size()));
    ntfs_put32(&d[8], uint32_t(20 + acl.size() + owner.size()));
    ntfs_put32(&d[16], 20);
    append(d, acl);
    append(d, owner);
    append(d, owner);
    return d;
}

// Grants the same rights to the local system account and to the administrators group, whose
// entries take 20 and 24 bytes.
bytes_t system_descriptor(uint32_t mask) {
    return descriptor({ace(0, mask, "S-1-5-18"), ace(0, mask, "S-1-5-32-544")});
}

bytes_t root_descriptor() {
    // Full access for everyone; flags 3 make files and subdirectories inherit the entry.
    return descriptor({ace(3, 0x001F01FF, "S-1-1-0")});
}

// Rotates the sum left by 3 bits and adds the next little-endian word: words 1 and 2 give 1, then
// 1 * 8 + 2 = 10. Trailing bytes short of a word are ignored. The result is stored in $SDS and is
// the first sort key of $SDH.
uint32_t security_hash(const bytes_t &d) {
    uint32_t hash = 0;
    for (size_t i = 0; i + 4 <= d.size(); i += 4)
        hash = ((hash >> 29) | (hash << 3)) + ntfs_le32(&d[i]);
    return hash;
}

// Records --------------------------------------------------------------------

struct record {
    // The record's full image, zeroed and never resized after construction, so pointers from
    // header() stay valid and padding reads as 0.
    bytes_t b;
    uint32_t at = 0; // where the next attribute goes
    // The number the next attribute gets; finish() stores it in the header so that later additions
    // continue from there.
    uint16_t instance = 0;

    record(uint32_t size, uint64_t number, uint16_t flags, bool named) : b(size, 0) {
        std::memcpy(&b[0], "FILE", 4);
        // The fixup array has one sequence word plus one word per 512 bytes: 3 for a 1024-byte
        // record. It starts at 0x30 and ends at 0x36, so the first attribute goes to 0x38.
        uint16_t words = uint16_t(size / 512 + 1);
        ntfs_put16(&b[0x04], 0x30);
        ntfs_put16(&b[0x06], words);
        // The sequence number. Records 1 to 15 use their own number, the others 1; the ref lambda
        // in ntfs_format must follow the same rule or references would look stale.
        ntfs_put16(&b[0x10], uint16_t(number >= 1 && number <= 15 ? number : 1));
        // The hard link count: 1 when start() adds a file name, else 0.
        ntfs_put16(&b[0x12], named ? 1 : 0);
        at = uint32_t(align8(0x30 + 2u * words));
        ntfs_put16(&b[0x14], uint16_t(at));
        ntfs_put16(&b[0x16], flags);
        ntfs_put32(&b[0x1C], size);
        ntfs_put32(&b[0x2C], uint32_t(number));
    }
    // Keeps 8 bytes spare behind the attribute for the end marker, so finish() needs no check of
    // its own.
    bool room(uint64_t length) const { return at + length + 8 <= b.size(); }
    // Writes the part shared by resident and non-resident attributes. The caller must have checked
    // room() and must advance at itself afterwards.
    uint8_t *header(uint32_t type, uint32_t length, bool non_resident, const name_t &name,
                    uint16_t name_offset, uint16_t flags) {
        uint8_t *a = &b[at];
        ntfs_put32(a, type);
        ntfs_put32(a + 4, length);
        a[8] = non_resident;
        a[9] = uint8_t(name.size());
        ntfs_put16(a + 0x0A, name.empty() ? 0 : name_offset);
        ntfs_put16(a + 0x0C, flags);
        ntfs_put16(a + 0x0E, instance++);
        put_name(a + name_offset, name);
        return a;
    }
    bool resident(uint32_t type, const name_t &name, const bytes_t &value, uint8_t indexed = 0) {
        // The value follows the name, aligned: at 24 without a name, at 24 + 8 = 32 for a
        // four-letter one such as "$SDH".
        uint32_t value_offset = uint32_t(align8(24 + 2 * name.size()));
        uint32_t length = uint32_t(align8(value_offset + value.size()));
        // On failure the record is left unchanged, and the caller turns the false result into a
        // failed plan.
        if (!room(length)) return false;
        uint8_t *a = header(type, length, false, name, 24, 0);
        ntfs_put32(a + 0x10, uint32_t(value.size()));
        ntfs_put16(a + 0x14, uint16_t(value_offset));
        a[0x16] = indexed;
        if (!value.empty()) std::memcpy(a + value_offset, value.data(), value.size());
        at += length;
        return true;
    }
    // One run (sparse when lcn is NTFS_SPARSE_LCN) holding data_size bytes.
    bool non_resident(uint32_t type, const name_t &name, uint64_t lcn, uint64_t clusters,
                      uint64_t data_size) {
        // One encoded run takes at most 17 bytes, a header byte and two numbers of up to 8, which
        // leaves room for the terminator.
        uint8_t pairs[32];
        ntfs_run run{lcn, clusters};
        size_t n = ntfs_encode_run(&run, pairs, sizeof pairs, 0);
        if (!n) return false;
        // A zero byte ends the run list; readers decode until they meet it.
        pairs[n++] = 0;
        uint32_t pairs_offset = uint32_t(align8(64 + 2 * name.size()));
        uint32_t length = uint32_t(align8(pairs_offset + n));
        if (!room(length)) return false;
        uint8_t *a = header(type, length, true, name, 64, 0);
        // The last VCN, inclusive: 16 clusters give 15. The first VCN stays 0 as the single run
        // covers the whole attribute.
        ntfs_put64(a + 0x18, clusters ? clusters - 1 : 0);
        ntfs_put16(a + 0x20, uint16_t(pairs_offset));
        ntfs_put64(a + 0x28, clusters * CS);
        // Data size and initialized size are equal, so readers take the content from disk up to
        // the end instead of reading a tail as zeros.
        ntfs_put64(a + 0x30, data_size);
        ntfs_put64(a + 0x38, data_size);
        std::memcpy(a + pairs_offset, pairs, n);
        at += length;
        return true;
    }
    // Call once, after the last attribute and before the fixup. The used size includes the 8-byte
    // end marker: a 1024-byte record without attributes ends at 0x38 + 8 = 0x40.
    void finish() {
        ntfs_put32(&b[at], NTFS_AT_END);
        ntfs_put32(&b[at + 4], 0);
        ntfs_put32(&b[0x18], at + 8);
        ntfs_put16(&b[0x28], instance);
    }
};

bytes_t standard_information(uint64_t time, uint32_t attributes) {
    bytes_t v(48, 0);
    // Creation, modification, record change and access time all start out equal.
    for (int i = 0; i < 4; ++i) ntfs_put64(&v[8 * i], time);
    ntfs_put32(&v[0x20], attributes);
    return v;
}

// Builds a file name value that serves twice: as the attribute in the file's record and as the key
// of its entry in the parent's index. The two must agree.
bytes_t file_name(uint64_t parent, const name_t &name, uint64_t allocated, uint64_t size,
                  uint32_t attributes, uint64_t time) {
    bytes_t v(NTFS_FN_NAME + 2 * name.size(), 0);
    // A full reference, with the parent's sequence number in the top 16 bits, not a bare record
    // number.
    ntfs_put64(&v[0], parent);
    for (int i = 0; i < 4; ++i) ntfs_put64(&v[8 + 8 * i], time);
    ntfs_put64(&v[NTFS_FN_ALLOCATED_SIZE], allocated);
    ntfs_put64(&v[NTFS_FN_DATA_SIZE], size);
    ntfs_put32(&v[0x38], attributes);
    v[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
    v[0x41] = 3; // Win32 and DOS
    put_name(&v[NTFS_FN_NAME], name);
    return v;
}

// Index entries --------------------------------------------------------------

bytes_t name_entry(uint64_t reference, const bytes_t &key) {
    // The entry length is padded while the key length is exact: "$MFT" has a key of 66 + 8 = 74
    // bytes, so its entry is 16 + 74 = 90, rounded to 96.
    bytes_t e(align8(16 + key.size()), 0);
    ntfs_put64(&e[0], reference);
    ntfs_put16(&e[8], uint16_t(e.size()));
    ntfs_put16(&e[10], uint16_t(key.size()));
    std::memcpy(&e[16], key.data(), key.size());
    return e;
}

// A view index entry: key, then its data.
bytes_t view_entry(const bytes_t &key, const bytes_t &data) {
    // View indexes put the data's offset and length where a directory entry has its file
    // reference. A 4-byte key with 20 bytes of data gives offset 20 and an entry of 40 bytes.
    uint32_t data_offset = uint32_t(16 + key.size());
    bytes_t e(align8(data_offset + data.size()), 0);
    ntfs_put16(&e[0], uint16_t(data_offset));
    ntfs_put16(&e[2], uint16_t(data.size()));
    ntfs_put16(&e[8], uint16_t(e.size()));
    ntfs_put16(&e[10], uint16_t(key.size()));
    std::memcpy(&e[16], key.data(), key.size());
    std::memcpy(&e[data_offset], data.data(), data.size());
    return e;
}

// Closes a node. It has no key; with a subnode it grows from 16 to 24 bytes to hold the child's
// VCN.
bytes_t end_entry(bool subnode) {
    bytes_t e(subnode ? 24 : 16, 0);
    ntfs_put16(&e[8], uint16_t(e.size()));
    ntfs_put16(&e[12], uint16_t(NTFS_INDEX_ENTRY_LAST | (subnode ? NTFS_INDEX_ENTRY_SUBNODE : 0)));
    return e; // a subnode's VCN, 0, is already there
}

// Builds an index root value: a 16-byte root header, a 16-byte node header, then the entries,
// which the caller must pass already sorted by the given collation.
bytes_t index_root(uint32_t indexed_type, uint32_t collation, const std::vector<bytes_t> &entries,
                   bool large) {
    bytes_t v(32, 0);
    ntfs_put32(&v[0], indexed_type);
    ntfs_put32(&v[4], collation);
    // The index block size, followed by the clusters per block; both must agree with the INDX
    // block built for the root directory.
    ntfs_put32(&v[8], uint32_t(CS));
    v[12] = 1;
    for (const bytes_t &e : entries) append(v, e);
    append(v, end_entry(large));
    // Node offsets count from the node header at 16, not from the value's start. An empty index is
    // 32 + 16 = 48 bytes long and stores 48 - 16 = 32 as used and allocated size.
    ntfs_put32(&v[16], 16);
    ntfs_put32(&v[20], uint32_t(v.size() - 16));
    ntfs_put32(&v[24], uint32_t(v.size() - 16));
    // Marks a node whose entries continue in index blocks; it goes together with the subnode flag
    // on the end entry.
    ntfs_put32(&v[28], large ? 1 : 0);
    return v;
}

// Layout ----------------------------------------------------------------------

struct run_place {
    // Clusters lcn up to, but not including, lcn + count.
    uint64_t lcn, count;
};

struct plan {
    // Sector and record size in bytes. The caller sets both before make_plan, which derives the
    // other fields from them.
    uint32_t ss = 0, rs = 0;
    uint64_t nc = 0;
    uint64_t mft = 0, mft_clusters = 0, mft_bitmap = 0;
    uint64_t mirror = 0, mirror_clusters = 0;
    uint64_t root_block = 0;
    uint64_t bitmap = 0, bitmap_bytes = 0, bitmap_clusters = 0;
    uint64_t upcase = 0, attrdef = 0;
    uint64_t log = 0, log_bytes = 0, log_clusters = 0;
    uint64_t sds = 0, sds_clusters = 0;
    // The runs the layout occupies. The overlap check and the $Bitmap writer both read this list,
    // so a new structure must be added here or its clusters would appear free.
    std::vector<run_place> used;
};

// Rounds up: 1 and 4096 bytes need one cluster, 4097 need two, 0 needs none.
uint64_t clusters_for(uint64_t bytes) {
    return (bytes + CS - 1) / CS;
}

// Steps up with the volume, to 64 MiB at most. The percentage cases round up to 16 KiB, so the log
// fills whole clusters: 300 MiB gives 300 / 100 = 3 MiB, which is already a multiple.
uint64_t log_size(uint64_t volume_bytes) {
    constexpr uint64_t MiB = 1ull << 20, KiB16 = 16384;
    if (volume_bytes < 2 * MiB) return 256 << 10;
    if (volume_bytes < 4 * MiB) return 512 << 10;
    if (volume_bytes <= 200 * MiB) return 2 * MiB;
    if (volume_bytes <= 400 * MiB) return (volume_bytes / 100 + KiB16 - 1) / KiB16 * KiB16;
    if (volume_bytes < 12 * 1024 * MiB)
        return (volume_bytes / 200 + KiB16 - 1) / KiB16 * KiB16 + 2 * MiB;
    return 64 * MiB;
}

// Places everything; false when the range cannot hold the layout.
bool make_plan(plan &p, uint64_t size) {
    // One sector is held back for the backup boot sector, which therefore lies beyond the last
    // cluster. The caller's size check keeps the subtraction from wrapping.
    p.nc = (size - p.ss) / CS;
    if (p.nc < 64) return false;
    p.mft = p.nc / 3;
    p.mft_clusters = clusters_for(MFT_RECORDS * p.rs);
    p.mirror = p.nc / 2;
    // The mirror holds the first four MFT records: one cluster with 1024-byte records, four with
    // 4096-byte ones.
    p.mirror_clusters = clusters_for(4ull * p.rs);
    // The small tables are packed one after another from ten clusters past the mirror's start,
    // clear of its four clusters at most.
    uint64_t hint = p.nc / 2 + 10;
    p.root_block = hint++;
    p.mft_bitmap = hint++;
    // One bit per cluster, rounded to 8 bytes: 100000 clusters need 12500 bytes, stored as 12504.
    // The spare bits are set when the bitmap is written.
    p.bitmap_bytes = align8((p.nc + 7) / 8);
    p.bitmap = hint;
    p.bitmap_clusters = clusters_for(p.bitmap_bytes);
    hint += p.bitmap_clusters;
    p.upcase = hint;
    hint += clusters_for(131072);
    p.attrdef = hint++;
    p.log_bytes = log_size(p.nc * CS);
    p.log_clusters = clusters_for(p.log_bytes);
    // The log ends two clusters below the MFT; it must not reach below $Boot.
    if (p.mft < 2 + p.log_clusters + 2) return false;
    // Cannot wrap because of the check above, which also keeps the log off clusters 0 and 1. With
    // a 64-cluster log the MFT must start at 68 or later.
    p.log = p.mft - 2 - p.log_clusters;
    // Space left after the MFT's start so that it can grow in one piece; $SDS is placed behind it.
    uint64_t zone = p.nc / 8;
    while (zone && p.mft + zone >= p.nc) zone /= 2;
    // With 2400 clusters the MFT starts at 800, the zone is 300 and $SDS takes 1101 to 1165, short
    // of the mirror at 1200. With 1200 clusters it would start at 551 and run into the mirror at
    // 600, so the overlap check refuses the layout.
    p.sds = p.mft + zone + 1;
    // The second copy begins at 256 KiB and ends 252 bytes later, so the run is 64 + 1 = 65
    // clusters.
    p.sds_clusters = clusters_for(SDS_MIRROR + 252);
    p.used = {{0, 2},
              {p.mft, p.mft_clusters},
              {p.mft_bitmap, 1},
              {p.mirror, p.mirror_clusters},
              {p.root_block, 1},
              {p.bitmap, p.bitmap_clusters},
              {p.upcase, clusters_for(131072)},
              {p.attrdef, 1},
              {p.log, p.log_clusters},
              {p.sds, p.sds_clusters}};
    // A sorted copy lets the check compare neighbours only: if no two adjacent runs overlap, no
    // two runs do.
    std::vector<run_place> sorted = p.used;
    std::sort(sorted.begin(), sorted.end(),
              [](const run_place &a, const run_place &b) { return a.lcn < b.lcn; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i].lcn + sorted[i].count > p.nc) return false;
        if (i && sorted[i - 1].lcn + sorted[i - 1].count > sorted[i].lcn) return false;
    }
    return true;
}

// The $AttrDef table of NTFS 3.1: 160-byte entries of name, type, display
// rule, collation rule, flags, minimum and maximum size.
bytes_t attribute_definitions() {
    struct definition {
        const char *name;
        uint32_t type, collation, flags;
        uint64_t min, max;
    };
    // RESIDENT means the attribute must stay in the record; LOG_NONRESIDENT means changes to its
    // non-resident data are logged.
    constexpr uint32_t INDEXABLE = 0x02, RESIDENT = 0x40, LOG_NONRESIDENT = 0x80;
    const definition table[] = {
        {"$STANDARD_INFORMATION", 0x10, 0, RESIDENT, 0x30, 0x48},
        {"$ATTRIBUTE_LIST", 0x20, 0, LOG_NONRESIDENT, 0, ~0ull},
        {"$FILE_NAME", 0x30, 1, INDEXABLE | RESIDENT, 0x44, 0x242},
        {"$OBJECT_ID", 0x40, 0, RESIDENT, 0, 0x100},
        {"$SECURITY_DESCRIPTOR", 0x50, 0, LOG_NONRESIDENT, 0, ~0ull},
        {"$VOLUME_NAME", 0x60, 0, RESIDENT, 2, 0x100},
        {"$VOLUME_INFORMATION", 0x70, 0, RESIDENT, 0xC, 0xC},
        {"$DATA", 0x80, 0, 0, 0, ~0ull},
        {"$INDEX_ROOT", 0x90, 0, RESIDENT, 0, ~0ull},
        {"$INDEX_ALLOCATION", 0xA0, 0, LOG_NONRESIDENT, 0, ~0ull},
        {"$BITMAP", 0xB0, 0, LOG_NONRESIDENT, 0, ~0ull},
        {"$REPARSE_POINT", 0xC0, 0, LOG_NONRESIDENT, 0, 0x4000},
        {"$EA_INFORMATION", 0xD0, 0, RESIDENT, 8, 8},
        {"$EA", 0xE0, 0, 0, 0, 0x10000},
        {"$LOGGED_UTILITY_STREAM", 0x100, 0, LOG_NONRESIDENT, 0, 0x10000},
    };
    // Room for 16 entries of 160 bytes. The 15 definitions use 2400, and the zeroed last entry
    // ends the table. The $AttrDef record in ntfs_format states the same 2560.
    bytes_t out(2560, 0);
    size_t at = 0;
    for (const definition &d : table) {
        // The name field is 0x80 bytes, 64 units; the zeroed buffer supplies the terminator.
        put_name(&out[at], ascii(d.name));
        ntfs_put32(&out[at + 0x80], d.type);
        ntfs_put32(&out[at + 0x88], d.collation);
        ntfs_put32(&out[at + 0x8C], d.flags);
        ntfs_put64(&out[at + 0x90], d.min);
        ntfs_put64(&out[at + 0x98], d.max);
        at += 160;
    }
    return out;
}

// Orders names as NTFS directory indexes need: by upcased units, then the shorter first, so "$MFT"
// comes before "$MFTMirr". The table must have 65536 entries, as units index it directly.
int compare_upcased(const uint16_t *upcase, const name_t &a, const name_t &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        uint16_t x = upcase[a[i]], y = upcase[b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

struct writer {
    ntfs_volume *volume;
    cache_ref cache;
    uint64_t offset;
    bool ok = true;
    // Takes an offset relative to the volume's start. After the first failure the later calls do
    // nothing, so callers can queue writes and test ok at the end; the error is recorded once.
    void put(uint64_t at, const void *data, uint64_t length) {
        if (ok && length && cache_write(cache, offset + at, data, length) < 0) {
            NTFS_ERROR(volume, NTFS_ERR_IO);
            ok = false;
        }
    }
};

} // namespace

// Turns "S-1-5-32-544" into 16 bytes: 01 02, then 00 00 00 00 00 05, then 32 and 544 as
// little-endian words. Returns the length, or 0 for bad text, leaving out unwritten. The caller
// must supply up to 68 bytes.
size_t ntfs_parse_sid(uint8_t *out, const char *text) {
    if (!text || text[0] != 'S' || text[1] != '-') return 0;
    char *end = nullptr;
    const char *p = text + 2;
    // The digit tests are needed because strtoul and strtoull would also accept leading spaces and
    // signs.
    if (*p < '0' || *p > '9') return 0;
    unsigned long revision = std::strtoul(p, &end, 10);
    if (*end != '-' || revision > 255) return 0;
    p = end + 1;
    if (*p < '0' || *p > '9') return 0;
    unsigned long long authority = std::strtoull(p, &end, 10);
    // The authority has 48 bits. A number too large for strtoull becomes the maximum value and is
    // refused here as well.
    if (authority >> 48) return 0;
    uint32_t subs[15];
    unsigned count = 0;
    while (*end == '-') {
        p = end + 1;
        // A sixteenth sub-authority is refused before it could be stored past the end of subs.
        if (*p < '0' || *p > '9' || count == 15) return 0;
        unsigned long long sub = std::strtoull(p, &end, 10);
        if (sub > 0xFFFFFFFFull) return 0;
        subs[count++] = uint32_t(sub);
    }
    // Anything left after the last number, such as a trailing letter, makes the text invalid.
    if (*end) return 0;
    out[0] = uint8_t(revision);
    out[1] = uint8_t(count);
    // The authority is stored with its highest byte first, the reverse of the sub-authorities
    // below.
    for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(authority >> (8 * (5 - i)));
    for (unsigned i = 0; i < count; ++i) ntfs_put32(out + 8 + 4 * i, subs[i]);
    return 8 + 4 * count;
}

int ntfs_format(ntfs_volume *volume, cache_ref cache, uint64_t offset, uint64_t size,
                const char *utf8_label) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return -1;
    if (!cache) return NTFS_ERROR(volume, NTFS_ERR_INVALID);
    plan p;
    p.ss = cache_block_size(cache);
    // Only sector sizes that divide a cluster pass: 512, 1024, 2048 and 4096.
    if (p.ss < 512 || p.ss > CS || CS % p.ss) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    // A record is at least one sector, so 512-byte sectors give 1024-byte records and 4096-byte
    // sectors give 4096-byte ones.
    p.rs = std::max<uint32_t>(p.ss, 1024);
    // The label: more than 256 units is refused; 128 are stored.
    const char *label_text = utf8_label ? utf8_label : "";
    size_t label_bytes = std::strlen(label_text);
    if (!utf8_is_valid(label_text, -1, false)) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    // UTF-8 never turns into more UTF-16 units than it has bytes, so this buffer is large enough;
    // it is then cut to the converted length.
    name_t label(label_bytes + 2);
    label.resize(utf8_to_utf16(label_text, label_bytes, label.data(), label.size(), true));
    if (label.size() > 256) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    // 128 units are 256 bytes, the maximum that $AttrDef declares for $VOLUME_NAME.
    if (label.size() > 128) label.resize(128);
    uint64_t device = cache_size(cache);
    // Comparing size first keeps device - size from wrapping, and no offset + size is formed that
    // could overflow.
    if (size > device || offset > device - size) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (size < uint64_t(p.ss) + 64 * CS || !make_plan(p, size))
        return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);

    // The same table sorts the directory entries and is written as $UpCase; a different one would
    // make lookups disagree with the stored order.
    std::vector<uint16_t> upcase(65536);
    ntfs_fill_upcase(upcase.data());
    uint64_t now = ntfs_time_now();
    // A file reference: the record number below, its sequence number in the top 16 bits. Root is 5
    // with sequence 5, while record 24 gets sequence 1.
    auto ref = [](uint64_t n) { return n | (uint64_t(n >= 1 && n <= 15 ? n : 1) << 48); };
    // This mask allows reading and writing, the next one reading only.
    bytes_t sd_system = system_descriptor(0x0012019F);
    bytes_t sd_read_only = system_descriptor(0x00120089);
    bytes_t sd_root = root_descriptor();

    // Every record, built in memory. A record that overflows fails the plan.
    std::vector<record> records;
    // The records start out free. 0 to 15 and 24 to 26 are replaced below; the rest are still
    // written as valid, empty FILE records.
    for (uint64_t n = 0; n < MFT_RECORDS; ++n) records.emplace_back(p.rs, n, 0, false);
    struct name_key {
        name_t name;
        uint64_t reference;
        bytes_t key;
    };
    std::vector<name_key> root_names, extend_names;
    // Collects the outcome of adding attributes. After the first failure the && chains skip
    // further additions, and the result is tested once before any write.
    bool fits = true;
    // Begins a record with its standard information and, if named, its file name, which is also
    // queued for the parent's index. Callers add further attributes in ascending type order, as
    // NTFS keeps them sorted.
    auto start = [&](uint64_t n, const char *name, uint16_t flags, uint32_t attributes,
                     uint64_t allocated, uint64_t data_size) {
        record r(p.rs, n, uint16_t(NTFS_RECORD_IN_USE | flags), name != nullptr);
        fits = fits &&
               r.resident(NTFS_AT_STANDARD_INFORMATION, {}, standard_information(now, attributes));
        if (name) {
            // Records from 24 on belong to $Extend, record 11; the others belong to the root,
            // which is its own parent.
            uint64_t parent = n >= 24 ? ref(11) : ref(NTFS_FILE_ROOT);
            bytes_t key = file_name(parent, ascii(name), allocated, data_size, attributes, now);
            fits = fits && r.resident(NTFS_AT_FILE_NAME, {}, key, 1);
            (n >= 24 ? extend_names : root_names).push_back({ascii(name), ref(n), key});
        }
        return r;
    };
    uint32_t system = FA_HIDDEN_SYSTEM;
    // Adds a single run of data to what start() builds. A null sd leaves out the security
    // descriptor attribute.
    auto data_file = [&](uint64_t n, const char *name, uint64_t lcn, uint64_t clusters,
                         uint64_t bytes, const bytes_t *sd) {
        record r = start(n, name, 0, system, clusters * CS, bytes);
        if (sd) fits = fits && r.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, *sd);
        fits = fits && r.non_resident(NTFS_AT_DATA, {}, lcn, clusters, bytes);
        return r;
    };

    records[0] = data_file(0, "$MFT", p.mft, p.mft_clusters, MFT_RECORDS * p.rs, &sd_system);
    // Eight bytes hold one bit for each of the 64 records.
    fits = fits && records[0].non_resident(NTFS_AT_BITMAP, {}, p.mft_bitmap, 1, 8);
    records[1] = data_file(1, "$MFTMirr", p.mirror, p.mirror_clusters, 4ull * p.rs, nullptr);
    records[2] = data_file(2, "$LogFile", p.log, p.log_clusters, p.log_bytes, nullptr);
    {
        record r = start(3, "$Volume", 0, system, 0, 0);
        bytes_t name_value(2 * label.size());
        put_name(name_value.data(), label);
        // The volume information: bytes 8 and 9 are the major and minor version, and the flags
        // behind them stay 0.
        bytes_t info(12, 0);
        info[8] = 3;
        info[9] = 1;
        fits = fits && r.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               r.resident(NTFS_AT_VOLUME_NAME, {}, name_value) &&
               r.resident(NTFS_AT_VOLUME_INFORMATION, {}, info) && r.resident(NTFS_AT_DATA, {}, {});
        records[3] = r;
    }
    records[4] = data_file(4, "$AttrDef", p.attrdef, 1, 2560, &sd_read_only);
    records[6] = data_file(6, "$Bitmap", p.bitmap, p.bitmap_clusters, p.bitmap_bytes, nullptr);
    records[7] = data_file(7, "$Boot", 0, 2, 8192, &sd_read_only);
    {
        // The unnamed data is empty. $Bad spans the volume as one sparse run, so no cluster is
        // marked bad.
        record r = start(8, "$BadClus", 0, system, 0, 0);
        fits = fits && r.resident(NTFS_AT_DATA, {}, {}) &&
               r.non_resident(NTFS_AT_DATA, ascii("$Bad"), NTFS_SPARSE_LCN, p.nc, p.nc * CS);
        records[8] = r;
    }
    records[10] = data_file(10, "$UpCase", p.upcase, clusters_for(131072), 131072, nullptr);
    // Reserved records: in use but without a name, so they get no index entry and a link count of
    // 0.
    for (uint64_t n = 12; n <= 15; ++n) {
        record r = start(n, nullptr, 0, system, 0, 0);
        fits = fits && r.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               r.resident(NTFS_AT_DATA, {}, {});
        records[n] = r;
    }

    // $Secure: two descriptors in $SDS (each also 256 KiB further), indexed
    // by hash in $SDH and by security id in $SII.
    bytes_t sds(SDS_MIRROR + 252, 0);
    std::vector<bytes_t> sdh_entries, sii_entries;
    {
        // The order fixes the ids: the read-only descriptor becomes 0x100, the system one 0x101.
        const bytes_t *kinds[] = {&sd_read_only, &sd_system};
        uint64_t at = 0;
        struct hashed {
            uint32_t hash, id;
            bytes_t header;
        };
        std::vector<hashed> by_hash;
        for (uint32_t i = 0; i < 2; ++i) {
            const bytes_t &d = *kinds[i];
            // Hash, id, offset in $SDS and length including this header. The same 20 bytes precede
            // the descriptor and serve as data in both indexes.
            bytes_t header(20, 0);
            uint32_t hash = security_hash(d), id = 0x100 + i;
            ntfs_put32(&header[0], hash);
            ntfs_put32(&header[4], id);
            ntfs_put64(&header[8], at);
            ntfs_put32(&header[16], uint32_t(20 + d.size()));
            std::memcpy(&sds[at], header.data(), 20);
            std::memcpy(&sds[at + 20], d.data(), d.size());
            // The copy keeps the header as it is, so its offset still points to the first
            // instance.
            std::memcpy(&sds[SDS_MIRROR + at], &sds[at], 20 + d.size());
            bytes_t id_key(4);
            ntfs_put32(id_key.data(), id);
            sii_entries.push_back(view_entry(id_key, header));
            by_hash.push_back({hash, id, header});
            // Entries start on 16-byte boundaries: 0 + 124 is rounded up to 128.
            at = (at + 20 + d.size() + 15) & ~15ull;
        }
        // $SDH collates by hash, then by id, compared as numbers. $SII needs no sort because ids
        // are handed out in ascending order.
        std::sort(by_hash.begin(), by_hash.end(), [](const hashed &a, const hashed &b) {
            return a.hash != b.hash ? a.hash < b.hash : a.id < b.id;
        });
        for (const hashed &h : by_hash) {
            bytes_t key(8);
            ntfs_put32(&key[0], h.hash);
            ntfs_put32(&key[4], h.id);
            bytes_t data = h.header;
            data.resize(24, 0); // entries keep 8-byte alignment
            sdh_entries.push_back(view_entry(key, data));
        }
        record r = start(9, "$Secure", RECORD_VIEW_INDEX, system | FA_VIEW_INDEX, 0, 0);
        fits = fits && r.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               r.non_resident(NTFS_AT_DATA, ascii("$SDS"), p.sds, p.sds_clusters, sds.size()) &&
               r.resident(NTFS_AT_INDEX_ROOT, ascii("$SDH"),
                          index_root(0, COLLATE_SECURITY_HASH, sdh_entries, false)) &&
               r.resident(NTFS_AT_INDEX_ROOT, ascii("$SII"),
                          index_root(0, COLLATE_ULONG, sii_entries, false));
        records[9] = r;
    }

    // $Extend's files: $Quota with the administrators' owner entry, and the
    // empty $ObjId and $Reparse indexes.
    {
        uint32_t view = system | FA_VIEW_INDEX;
        record quota = start(24, "$Quota", RECORD_VIEW_INDEX, view, 0, 0);
        bytes_t admins = sid("S-1-5-32-544");
        bytes_t owner(4);
        ntfs_put32(owner.data(), 256);
        // $O maps an owner's SID to its quota id, and $Q maps the id to the quota data.
        std::vector<bytes_t> o_entries = {view_entry(admins, owner)};
        std::vector<bytes_t> q_entries;
        // Id 1 holds the defaults and has no SID; 256 is the administrators' entry. They are
        // listed in ascending order as COLLATE_ULONG requires.
        for (uint32_t id : {1u, 256u}) {
            bytes_t key(4), data(48, 0);
            ntfs_put32(key.data(), id);
            ntfs_put32(&data[0], 2);    // version
            ntfs_put32(&data[4], 1);    // default limits
            ntfs_put64(&data[16], now); // change time
            // All ones is -1, no limit, for both the warning threshold and the hard limit.
            ntfs_put64(&data[24], ~0ull);
            ntfs_put64(&data[32], ~0ull);
            if (id == 256) append(data, admins);
            q_entries.push_back(view_entry(key, data));
        }
        fits = fits && quota.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               quota.resident(NTFS_AT_INDEX_ROOT, ascii("$O"),
                              index_root(0, COLLATE_SID, o_entries, false)) &&
               quota.resident(NTFS_AT_INDEX_ROOT, ascii("$Q"),
                              index_root(0, COLLATE_ULONG, q_entries, false));
        records[24] = quota;
        record objid = start(25, "$ObjId", RECORD_VIEW_INDEX, view, 0, 0);
        fits = fits && objid.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               objid.resident(NTFS_AT_INDEX_ROOT, ascii("$O"),
                              index_root(0, COLLATE_ULONGS, {}, false));
        records[25] = objid;
        record reparse = start(26, "$Reparse", RECORD_VIEW_INDEX, view, 0, 0);
        fits = fits && reparse.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_system) &&
               reparse.resident(NTFS_AT_INDEX_ROOT, ascii("$R"),
                                index_root(0, COLLATE_ULONGS, {}, false));
        records[26] = reparse;
    }
    // Takes a copy of the names and returns their entries in collation order; lookups rely on that
    // order.
    auto sorted_entries = [&](std::vector<name_key> names) {
        std::sort(names.begin(), names.end(), [&](const name_key &a, const name_key &b) {
            return compare_upcased(upcase.data(), a.name, b.name) < 0;
        });
        std::vector<bytes_t> entries;
        for (const name_key &k : names) entries.push_back(name_entry(k.reference, k.key));
        return entries;
    };
    {
        // Must come after records 24 to 26, whose start() calls fill extend_names, and before the
        // root, which lists $Extend.
        record r = start(11, "$Extend", NTFS_RECORD_DIRECTORY, system | FA_DIRECTORY_INDEX, 0, 0);
        fits = fits && r.resident(NTFS_AT_INDEX_ROOT, ascii("$I30"),
                                  index_root(NTFS_AT_FILE_NAME, COLLATE_FILE_NAME,
                                             sorted_entries(extend_names), false));
        records[11] = r;
    }
    // The root: its own name last, then every system file in one INDX block
    // under a large root node.
    bytes_t block(CS, 0);
    {
        // This call also queues "." itself, so it has to run before root_names is sorted into the
        // block.
        record r = start(5, ".", NTFS_RECORD_DIRECTORY, system | FA_DIRECTORY_INDEX, 0, 0);
        bytes_t in_use(8, 0);
        // Bit 0 marks the first index block as used, the one at root_block.
        in_use[0] = 1;
        fits = fits && r.resident(NTFS_AT_SECURITY_DESCRIPTOR, {}, sd_root) &&
               r.resident(NTFS_AT_INDEX_ROOT, ascii("$I30"),
                          index_root(NTFS_AT_FILE_NAME, COLLATE_FILE_NAME, {}, true)) &&
               r.non_resident(NTFS_AT_INDEX_ALLOCATION, ascii("$I30"), p.root_block, 1, CS) &&
               r.resident(NTFS_AT_BITMAP, ascii("$I30"), in_use);
        records[5] = r;
        std::memcpy(&block[0], "INDX", 4);
        uint16_t words = uint16_t(CS / 512 + 1);
        ntfs_put16(&block[4], 0x28);
        ntfs_put16(&block[6], words);
        // Nine fixup words end at 0x28 + 18 = 58, so entries begin at 64. Offsets in the node
        // header count from 0x18, which gives 64 - 24 = 40.
        uint32_t first = uint32_t(align8(0x28 + 2 * words)); // from the block's start
        bytes_t entries;
        for (const bytes_t &e : sorted_entries(root_names)) append(entries, e);
        append(entries, end_entry(false));
        // Tested before the copy below, which would otherwise run past the block.
        if (first + entries.size() > CS) fits = false;
        ntfs_put32(&block[0x18], first - 0x18);
        ntfs_put32(&block[0x1C], uint32_t(first - 0x18 + entries.size()));
        ntfs_put32(&block[0x20], uint32_t(CS - 0x18));
        if (fits) std::memcpy(&block[first], entries.data(), entries.size());
    }
    if (!fits) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    // finish() must come first: the fixup replaces the last two bytes of each 512-byte stride, so
    // nothing may edit a record afterwards.
    for (record &r : records) r.finish();
    for (record &r : records)
        if (ntfs_prepare_fixup(volume, r.b.data(), p.rs) < 0)
            return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    if (ntfs_prepare_fixup(volume, block.data(), uint32_t(CS)) < 0)
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);

    // The boot sector.
    bytes_t boot(p.ss, 0);
    {
        boot[0] = 0xEB;
        boot[1] = 0x52;
        boot[2] = 0x90;
        std::memcpy(&boot[3], "NTFS    ", 8);
        ntfs_put16(&boot[0x0B], uint16_t(p.ss));
        // Sectors per cluster: 8 for 512-byte sectors, 1 for 4096-byte ones.
        boot[0x0D] = uint8_t(CS / p.ss);
        boot[0x15] = 0xF8;
        ntfs_put16(&boot[0x24], 0x0080);
        ntfs_put16(&boot[0x26], 0x0080);
        // The sector count covers whole clusters only, so it leaves out the backup boot sector.
        ntfs_put64(&boot[0x28], p.nc * (CS / p.ss));
        ntfs_put64(&boot[0x30], p.mft);
        ntfs_put64(&boot[0x38], p.mirror);
        // Sizes below a cluster are stored as a negative power of two: 1024 is 2^10, stored as -10
        // or 0xF6. A 4096-byte record is stored as 1 cluster.
        boot[0x40] = p.rs >= CS ? uint8_t(p.rs / CS) : uint8_t(-__builtin_ctz(p.rs));
        boot[0x44] = 1;
        std::random_device random;
        uint64_t serial = (uint64_t(random()) << 32) | random();
        ntfs_put64(&boot[0x48], serial);
        boot[0x1FE] = 0x55;
        boot[0x1FF] = 0xAA;
    }

    // Writes: tables and records first, the boot sectors last.
    writer w{volume, cache, offset};
    for (uint64_t n = 0; n < MFT_RECORDS; ++n)
        w.put(p.mft * CS + n * p.rs, records[n].b.data(), p.rs);
    // The mirror receives the same fixed-up bytes as the first four MFT records.
    for (uint64_t n = 0; n < 4; ++n) w.put(p.mirror * CS + n * p.rs, records[n].b.data(), p.rs);
    bytes_t cluster(CS, 0);
    // Byte 2 stays 0, which leaves records 16 to 23 free.
    cluster[0] = 0xFF;
    cluster[1] = 0xFF;
    cluster[3] = 0x07; // records 0-15 and 24-26 in use
    w.put(p.mft_bitmap * CS, cluster.data(), CS);
    w.put(p.root_block * CS, block.data(), CS);
    bytes_t attrdef = attribute_definitions();
    w.put(p.attrdef * CS, attrdef.data(), attrdef.size());
    bytes_t upcase_bytes(131072);
    for (uint32_t c = 0; c < 65536; ++c) ntfs_put16(&upcase_bytes[2 * c], upcase[c]);
    w.put(p.upcase * CS, upcase_bytes.data(), upcase_bytes.size());
    w.put(p.sds * CS, sds.data(), sds.size());
    // A log filled with 0xFF has no restart pages and counts as empty.
    bytes_t fill(LOG_SLICE, 0xFF);
    for (uint64_t done = 0; done < p.log_clusters * CS && w.ok; done += LOG_SLICE)
        w.put(p.log * CS + done, fill.data(),
              std::min<uint64_t>(LOG_SLICE, p.log_clusters * CS - done));
    // $Bitmap, a slice at a time: the placed runs and the bits past the end.
    constexpr uint64_t SLICE = 1 << 20;
    bytes_t slice;
    for (uint64_t at = 0; at < p.bitmap_clusters * CS && w.ok; at += SLICE) {
        uint64_t length = std::min(SLICE, p.bitmap_clusters * CS - at);
        slice.assign(length, 0);
        auto mark = [&](uint64_t first, uint64_t count) {
            // Clips the run to the clusters this slice describes. If they do not meet, lo is not
            // below hi and nothing is set. Cluster 10 sets bit 2 of byte 1.
            uint64_t lo = std::max(first, at * 8), hi = std::min(first + count, (at + length) * 8);
            for (uint64_t c = lo; c < hi; ++c) slice[c / 8 - at] |= uint8_t(1u << (c % 8));
        };
        for (const run_place &r : p.used) mark(r.lcn, r.count);
        // Bits beyond the last cluster are set so they are never allocated: with 100000 clusters,
        // 12504 * 8 - 100000 = 32 bits.
        mark(p.nc, p.bitmap_bytes * 8 - p.nc);
        w.put(p.bitmap * CS + at, slice.data(), length);
    }
    // Everything else is durable before a boot sector names it. The backup
    // fills its whole sector, as readers compare it with the first.
    if (w.ok && (cache_flush(cache) != 0 || cache_sync(cache) != 0))
        return NTFS_ERROR(volume, NTFS_ERR_IO);
    // The backup goes into the range's last sector. If this write fails, put() skips the next one
    // and sector 0 keeps its old content.
    w.put(size - p.ss, boot.data(), p.ss);
    w.put(0, boot.data(), p.ss);
    // put() has already recorded the error.
    if (!w.ok) return -1;
    if (cache_flush(cache) != 0 || cache_sync(cache) != 0) return NTFS_ERROR(volume, NTFS_ERR_IO);
    // On success the new volume is opened for writing, so the result is that of ntfs_open.
    return ntfs_open(volume, cache, offset, size, "w");
}
