/*
 * Looks up, checks, adds and resizes attributes directly in the raw bytes of a file record. A
 * lookup walks the record itself and, for a base record, goes on through its attribute list to an
 * extension record. Edits first compare the new size with the record's capacity, then shift
 * everything behind the attribute and store the new real_size, so attribute pointers taken earlier
 * may no longer point at the same attribute. Adding a non-resident attribute also marks its
 * clusters and writes their contents, while the record itself is changed in memory.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"
#include "libfsutils/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// This array and the next are markers: ntfs_add_non_resident_attribute compares their addresses
// with its data argument and doesn't read the bytes.
const uint8_t ntfs_data_leave_unwritten[1] = {0};
const uint8_t ntfs_data_fill_ff[1] = {0xFF};

namespace {

// Keeps a damaged data_size from causing a huge allocation; 4 MiB.
constexpr uint32_t ATTRIBUTE_LIST_LIMIT = 4u << 20;

// Gives a decoded copy. Changes have to be encoded back, and a copy goes stale once another helper
// has stored the header.
ntfs_record_header header_of(const ntfs_file_record *record) {
    ntfs_record_header h;
    ntfs_decode_record_header(ntfs_bytes(record), &h);
    return h;
}

// Room an edit may use: the record's allocated size, never beyond the
// volume's record size when the record lives in a file entry.
uint32_t record_capacity(const ntfs_file_record *record) {
    ntfs_record_header h = header_of(record);
    ntfs_file_entry *entry = ntfs_entry_of(record);
    uint32_t capacity = h.allocated_size;
    // Without a usable entry and volume the record's own allocated_size is the limit. An
    // allocated_size of 4096 on a volume with 1024-byte records gives 1024.
    if (entry && entry->magic == NTFS_ENTRY_MAGIC && entry->volume &&
        entry->volume->mft_record_size && capacity > entry->volume->mft_record_size)
        capacity = entry->volume->mft_record_size;
    return capacity;
}

ntfs_volume *volume_of(const ntfs_file_record *record) {
    return ntfs_record_volume(record);
}

bool names_equal(const uint8_t *attr_name, int attr_length, const uint16_t *name, int length) {
    // A negative length accepts any name, while 0 accepts just the unnamed attribute. The
    // comparison is exact, including case.
    if (length < 0) return true;
    if (attr_length != length) return false;
    for (int i = 0; i < length; ++i)
        if (ntfs_le16(attr_name + 2 * i) != name[i]) return false;
    return true;
}

// Search inside one record only.
ntfs_attr_record *find_in_record(ntfs_file_record *record, uint32_t type, const uint16_t *name,
                                 int name_length, int instance, uint64_t vcn) {
    ntfs_volume *volume = volume_of(record);
    bool at_end = false;
    for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a;
         a = ntfs_next_attr(record, a, &at_end)) {
        ntfs_attr_header h;
        ntfs_attr_get_header(a, &h);
        // Attributes are stored in ascending order of type, so a greater one ends the search.
        if (h.type > type) break;
        if (h.type < type) continue;
        // A negative instance accepts any.
        if (instance >= 0 && h.instance != instance) continue;
        if (h.non_resident) {
            bool holds = h.start_vcn <= vcn && vcn <= h.last_vcn;
            // The first extent also answers for a VCN at or past the allocated size, so a position
            // beyond the end still finds the attribute. With 4096-byte clusters and 40960 bytes
            // allocated, that is VCN 10 and up. Resident attributes ignore the VCN altogether.
            if (!holds && h.start_vcn == 0 && volume && volume->cluster_size &&
                vcn >= h.allocated_size / volume->cluster_size)
                holds = true;
            if (!holds) continue;
        }
        if (!names_equal(ntfs_bytes(a) + h.name_offset, h.name_length, name, name_length)) continue;
        return a;
    }
    return nullptr;
}

// Reads the whole $ATTRIBUTE_LIST value of a base record.
int read_attribute_list(ntfs_volume *volume, ntfs_file_record *record, ntfs_attr_record *list,
                        std::vector<uint8_t> *out) {
    ntfs_attr_header h;
    ntfs_attr_get_header(list, &h);
    // A resident list is copied out; its bounds were checked when the walk returned the attribute.
    if (!h.non_resident) {
        uint32_t length = 0;
        uint8_t *value = ntfs_attr_value(list, &length);
        out->assign(value, value + length);
        return 0;
    }
    if (h.data_size > ATTRIBUTE_LIST_LIMIT) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    ntfs_stream *stream = ntfs_stream_from_attr(record, list);
    if (!stream) return -1;
    out->resize(h.data_size);
    uint64_t done = 0;
    int result = 0;
    // Read in slices of at most 1024 bytes. A short read counts as failure, and the stream is
    // closed on either path.
    while (done < h.data_size) {
        uint64_t slice = std::min<uint64_t>(1024, h.data_size - done);
        if (ntfs_read_stream(stream, done, out->data() + done, slice) != int64_t(slice)) {
            fsu_log("ntfs: problem reading attribute list stream\n");
            result = -1;
            break;
        }
        done += slice;
    }
    ntfs_close_stream(stream);
    return result;
}

} // namespace

// Checks that an attribute lies inside the used part of the record before its fields are relied
// on. Each test makes the next read possible, so the order matters. The end marker counts as
// valid, and callers have to tell it apart.
bool ntfs_attr_is_valid(const ntfs_file_record *record, const ntfs_attr_record *attribute) {
    const uint8_t *base = ntfs_bytes(record);
    const uint8_t *a = ntfs_bytes(attribute);
    ntfs_record_header h = header_of(record);
    uint32_t real = h.real_size;
    // Attributes start at least 0x18 bytes into the record and on multiples of eight. Testing this
    // first also keeps the unsigned offset below from wrapping.
    if (a < base + 0x18 || ((a - base) & 7)) return false;
    uint64_t off = uint64_t(a - base);
    // The end marker needs four bytes and nothing more, so the type is tested before a full header
    // is demanded.
    if (off + 4 > real) return false;
    uint32_t type = ntfs_le32(a);
    if (type == NTFS_AT_END) return true;
    if (off + 16 > real) return false;
    uint32_t length = ntfs_le32(a + 4);
    // real - off can't wrap after the check above, while off + length could.
    if (length > real - off) return false;
    uint8_t non_resident = a[8];
    // A header must be whole and the walk must move on.
    uint32_t minimum = non_resident ? NTFS_NON_RESIDENT_HEADER_SIZE : NTFS_RESIDENT_HEADER_SIZE;
    // The minimum also rules out a length of zero, on which a walk would stay in place forever.
    if (length < minimum || (length & 7)) return false;
    uint8_t name_length = a[9];
    uint16_t name_offset = ntfs_le16(a + 10);
    if (name_length && uint32_t(name_offset) + 2u * name_length > length) return false;
    if (!non_resident) {
        uint16_t value_offset = ntfs_le16(a + 0x14);
        uint32_t value_length = ntfs_le32(a + 0x10);
        // The value must fit behind its offset: an attribute of 96 bytes with its value at 24 can
        // hold at most 72. The subtraction is reached only when value_offset <= length.
        return value_offset >= 24 && value_offset <= length &&
               length - value_offset >= value_length;
    }
    uint16_t pairs_offset = ntfs_le16(a + 0x20);
    // Just the start of the run list is checked here; its contents are not decoded.
    return pairs_offset >= NTFS_NON_RESIDENT_HEADER_SIZE && pairs_offset <= length;
}

// Returns null both at the end marker and for a malformed record. Pass at_end to tell them apart:
// it is true only for the marker.
ntfs_attr_record *ntfs_first_attr(ntfs_file_record *record, bool *at_end) {
    ntfs_record_header h = header_of(record);
    if (at_end) *at_end = false;
    if (h.first_attribute >= h.real_size) return nullptr;
    auto *a = reinterpret_cast<ntfs_attr_record *>(ntfs_bytes(record) + h.first_attribute);
    if (!ntfs_attr_is_valid(record, a)) return nullptr;
    if (ntfs_le32(a) == NTFS_AT_END) {
        if (at_end) *at_end = true;
        return nullptr;
    }
    return a;
}

// Steps by the length stored in the current attribute, so that attribute must have passed
// ntfs_attr_is_valid and still be in place. Null has the same two meanings as in ntfs_first_attr.
ntfs_attr_record *ntfs_next_attr(ntfs_file_record *record, ntfs_attr_record *attribute,
                                 bool *at_end) {
    if (at_end) *at_end = false;
    auto *a = reinterpret_cast<ntfs_attr_record *>(ntfs_bytes(attribute) +
                                                   ntfs_le32(ntfs_bytes(attribute) + 4));
    if (!ntfs_attr_is_valid(record, a)) return nullptr;
    if (ntfs_le32(a) == NTFS_AT_END) {
        if (at_end) *at_end = true;
        return nullptr;
    }
    return a;
}

void ntfs_attr_get_header(const ntfs_attr_record *attribute, ntfs_attr_header *out) {
    ntfs_decode_attr_header(ntfs_bytes(attribute), out);
}

void ntfs_attr_set_header(ntfs_attr_record *attribute, const ntfs_attr_header *in) {
    ntfs_encode_attr_header(in, ntfs_bytes(attribute));
}

// Null for a non-resident attribute, with *length left unset. The pointer leads into the record,
// so an edit of the record can invalidate it.
uint8_t *ntfs_attr_value(ntfs_attr_record *attribute, uint32_t *length) {
    uint8_t *a = ntfs_bytes(attribute);
    if (a[8]) return nullptr;
    if (length) *length = ntfs_le32(a + 0x10);
    return a + ntfs_le16(a + 0x14);
}

uint64_t ntfs_attr_value_size(const ntfs_attr_record *attribute) {
    const uint8_t *a = ntfs_bytes(attribute);
    // Data size for a non-resident attribute, value length for a resident one.
    return a[8] ? ntfs_le64(a + 0x30) : ntfs_le32(a + 0x10);
}

// If found_record is given, it receives the record that holds the attribute together with a
// reference, which the caller has to release. It is null when nothing is found. A negative
// name_length or instance matches anything.
ntfs_attr_record *ntfs_find_attr(ntfs_file_record *record, uint32_t type, const uint16_t *name,
                                 int name_length, int instance, uint64_t vcn,
                                 ntfs_file_record **found_record) {
    ntfs_call_scope scope(ntfs_record_volume(record));
    if (found_record) *found_record = nullptr;
    ntfs_volume *volume = volume_of(record);
    ntfs_attr_record *a = find_in_record(record, type, name, name_length, instance, vcn);
    if (a) {
        if (found_record && volume) {
            // The caller's own record gets an extra reference too, so that the result is released
            // the same way wherever the attribute was found.
            ++ntfs_entry_of(record)->ref_cnt;
            *found_record = record;
        }
        return a;
    }
    // The list can't be looked up through itself, and without a volume no extension record can be
    // opened.
    if (type == NTFS_AT_ATTRIBUTE_LIST || !volume) {
        if (volume) NTFS_ERROR_QUIET(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    ntfs_record_header rh = header_of(record);
    // A nonzero base reference means this is an extension record; the list belongs to its base.
    if (rh.base_reference != 0) {
        NTFS_ERROR_QUIET(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    ntfs_attr_record *list = find_in_record(record, NTFS_AT_ATTRIBUTE_LIST, nullptr, -1, -1, 0);
    if (!list) {
        NTFS_ERROR_QUIET(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    std::vector<uint8_t> entries;
    if (read_attribute_list(volume, record, list, &entries) < 0) return nullptr;
    const ntfs_attr_list_entry *chosen = nullptr;
    ntfs_attr_list_entry e, best{};
    for (size_t pos = 0; pos < entries.size();) {
        if (entries.size() - pos < NTFS_ATTR_LIST_ENTRY_MIN) {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            return nullptr;
        }
        ntfs_decode_attr_list_entry(entries.data() + pos, &e);
        // The length must cover a minimal entry, so pos moves on, and must stay within the list.
        if (e.length < NTFS_ATTR_LIST_ENTRY_MIN || e.length > entries.size() - pos ||
            uint32_t(e.name_offset) + 2u * e.name_length > e.length) {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            return nullptr;
        }
        // The last match wins, which picks the extent holding the VCN because entries are in
        // ascending order. With extents starting at 0, 100 and 200, VCN 150 overwrites the first
        // match with the second and rejects the third.
        if (e.type == type && e.start_vcn <= vcn && (instance < 0 || e.instance == instance) &&
            names_equal(entries.data() + pos + e.name_offset, e.name_length, name, name_length)) {
            // Copied, since the loop decodes the next entry into e.
            best = e;
            chosen = &best;
        }
        pos += e.length;
    }
    // The mask leaves the record number, so sequence numbers play no part in the comparison.
    uint64_t own = ntfs_entry_of(record)->reference & NTFS_RECORD_NUMBER_MASK;
    // An entry naming the base record points at what the search above missed.
    if (!chosen || (chosen->reference & NTFS_RECORD_NUMBER_MASK) == own) {
        NTFS_ERROR_QUIET(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    ntfs_file_record *extension = ntfs_file_extension(record, chosen->reference);
    if (!extension) return nullptr;
    a = find_in_record(extension, type, name, name_length, -1, vcn);
    if (!a) {
        // The extension was opened here, so its reference is given back before reporting the miss.
        ntfs_release_file(extension);
        NTFS_ERROR_QUIET(volume, NTFS_ERR_NO_ATTRIBUTE);
        return nullptr;
    }
    if (found_record)
        *found_record = extension;
    else
        ntfs_release_file(extension);
    return a;
}

// A null name matches any attribute of the type, while an empty string matches just the unnamed
// one.
ntfs_attr_record *ntfs_find_attr_utf8(ntfs_file_record *record, uint32_t type,
                                      const char *utf8_name, uint64_t vcn) {
    uint16_t name[256];
    int length = -1;
    if (utf8_name) {
        size_t units = utf8_to_utf16(utf8_name, std::strlen(utf8_name), name, 256, true);
        // The length of an attribute name is stored in one byte. The buffer has one unit more so
        // that a name that is too long shows up.
        if (units > 255) return nullptr;
        length = int(units);
    }
    return ntfs_find_attr(record, type, name, length, -1, vcn, nullptr);
}

namespace {

// Attributes of one type are kept ordered by name: unnamed first, then by
// the upcased name, then by the exact units (what other readers search by).
int compare_attr_names(ntfs_volume *volume, const uint16_t *a, uint32_t a_length, const uint8_t *b,
                       uint32_t b_length) {
    // Units beyond the volume's upcase table stay as they are; the fallback folds a to z and
    // nothing else.
    auto fold = [volume](uint16_t u) -> uint16_t {
        if (volume && volume->upcase && u < volume->upcase_length) return volume->upcase[u];
        return (u >= 'a' && u <= 'z') ? uint16_t(u - 32) : u;
    };
    uint32_t n = std::min(a_length, b_length);
    // The first pass compares folded units and then lengths, so a prefix sorts first. The second
    // runs only on names equal apart from case: "abc" against "ABC" ties in the first pass and
    // gives 1 in the second, since 0x61 > 0x41.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t x = a[i], y = ntfs_le16(b + 2 * i);
            if (pass == 0) x = fold(x), y = fold(y);
            if (x != y) return x < y ? -1 : 1;
        }
        if (a_length != b_length) return a_length < b_length ? -1 : 1;
    }
    return 0;
}

// Where an attribute goes: before the first of a greater type, or of the
// same type with a name that sorts after its own.
uint8_t *insertion_point(ntfs_file_record *record, uint32_t type, const uint16_t *name,
                         uint32_t name_length) {
    ntfs_record_header h = header_of(record);
    uint8_t *bytes = ntfs_bytes(record);
    ntfs_volume *volume = volume_of(record);
    uint32_t off = h.first_attribute;
    while (off + 8 <= h.real_size) {
        auto *a = reinterpret_cast<ntfs_attr_record *>(bytes + off);
        // Null means no place could be determined, either here or because the walk ran out without
        // an end marker. Callers report the record as malformed.
        if (!ntfs_attr_is_valid(record, a)) return nullptr;
        uint32_t t = ntfs_le32(bytes + off);
        // Stopping at the end marker puts a new last attribute in front of it.
        if (t == NTFS_AT_END || t > type) return bytes + off;
        if (t == type) {
            uint8_t *attr = bytes + off;
            // Only a strictly smaller name stops here, so an equal name goes behind the existing
            // ones.
            if (compare_attr_names(volume, name, name_length, attr + ntfs_le16(attr + 10),
                                   attr[9]) < 0)
                return bytes + off;
        }
        off += ntfs_le32(bytes + off + 4);
    }
    return nullptr;
}

int ascii_name(ntfs_volume *volume, const char *utf8, uint16_t *units, uint8_t *length) {
    *length = 0;
    if (!utf8) return 0;
    size_t bytes = std::strlen(utf8);
    size_t count = utf8_to_utf16(utf8, bytes, units, 256, true);
    // Outside ASCII, UTF-8 takes more bytes than UTF-16 units: a two-byte character becomes one
    // unit. Unequal counts therefore reject such names.
    if (count != bytes || count > 255) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    *length = uint8_t(count);
    return 0;
}

// Opens a gap of `total` bytes at `at` and accounts for it.
void open_gap(ntfs_file_record *record, uint8_t *at, uint32_t total) {
    // The caller must have checked the capacity and passed a total that is a multiple of eight, or
    // the following attributes lose their alignment.
    uint8_t *bytes = ntfs_bytes(record);
    ntfs_record_header h = header_of(record);
    // The tail runs up to real_size and so takes the end marker along.
    uint32_t tail = h.real_size - uint32_t(at - bytes);
    std::memmove(at + total, at, tail);
    std::memset(at, 0, total);
    h.real_size += total;
    ntfs_encode_record_header(&h, bytes);
}

// Hands out the record's next instance number and stores the increased counter at once. Header
// copies decoded before this call must not be written back.
uint16_t take_instance(ntfs_file_record *record) {
    ntfs_record_header h = header_of(record);
    uint16_t instance = h.next_instance++;
    ntfs_encode_record_header(&h, ntfs_bytes(record));
    return instance;
}

} // namespace

// Adds an attribute whose value lies in the record. The checks come before the first change, so a
// failure leaves the record as it was. The value must not point into the part of the record that
// open_gap moves.
int ntfs_add_resident_attribute(ntfs_file_record *record, uint32_t type, const char *utf8_name,
                                uint32_t value_length, const void *value, uint8_t resident_flags) {
    ntfs_volume *volume = volume_of(record);
    uint16_t name[256];
    uint8_t name_length;
    if (ascii_name(volume, utf8_name, name, &name_length) < 0) return -1;
    // Name and value are each padded to eight bytes. A name of three units gives 24 + 6 = 30,
    // rounded to 32; a value of five bytes then makes a total of 40.
    uint32_t header = (24u + 2u * name_length + 7) & ~7u;
    // Computed in 64 bits, so a value_length near the 32-bit limit can't wrap and pass the
    // capacity check.
    uint64_t total = (uint64_t(header) + value_length + 7) & ~7ull;
    ntfs_record_header h = header_of(record);
    if (h.real_size + total > record_capacity(record))
        return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    uint8_t *at = insertion_point(record, type, name, name_length);
    if (!at) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    uint16_t instance = take_instance(record);
    open_gap(record, at, uint32_t(total));
    ntfs_attr_header a{};
    a.type = type;
    a.length = uint32_t(total);
    a.name_length = name_length;
    a.name_offset = 24;
    a.instance = instance;
    a.value_length = value_length;
    a.value_offset = uint16_t(header);
    a.resident_flags = resident_flags;
    ntfs_encode_attr_header(&a, at);
    if (name_length) std::memcpy(at + 24, name, 2u * name_length);
    if (value_length) {
        if (value)
            std::memcpy(at + header, value, value_length);
        else
            std::memset(at + header, 0, value_length);
    }
    return 0;
}

// Adds an attribute whose data lies in a single run, or a sparse one if run is null. For a real
// run, null data means zeros and the two markers mean 0xFF bytes or no writing; otherwise data
// must hold size bytes.
int ntfs_add_non_resident_attribute(ntfs_file_record *record, uint32_t type, const char *utf8_name,
                                    const ntfs_run *run, uint64_t size, const void *data) {
    ntfs_volume *volume = volume_of(record);
    if (!volume) return -1;
    uint16_t name[256];
    uint8_t name_length;
    if (ascii_name(volume, utf8_name, name, &name_length) < 0) return -1;
    uint64_t number = ntfs_entry_of(record)->reference & NTFS_RECORD_NUMBER_MASK;
    bool sparse = !run;
    // A sparse attribute has a header eight bytes longer for the compressed size field; $BadClus
    // keeps the plain header.
    uint32_t header = (sparse && number != NTFS_FILE_BADCLUS) ? 72 : NTFS_NON_RESIDENT_HEADER_SIZE;
    uint32_t pairs_offset = (header + 2u * name_length + 7) & ~7u;
    // Rounded up: 10000 bytes in 4096-byte clusters take 3.
    uint64_t clusters = (size + volume->cluster_size - 1) / volume->cluster_size;
    ntfs_run whole = run ? *run : ntfs_run{NTFS_SPARSE_LCN, clusters};
    if (run && run->count < clusters) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    uint8_t pairs[32];
    size_t pairs_length = 0;
    // An empty attribute has no run, just the terminator.
    if (whole.count) {
        // One byte of the buffer is held back for the terminating zero.
        pairs_length = ntfs_encode_run(&whole, pairs, sizeof pairs - 1, 0);
        if (!pairs_length) return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    }
    pairs[pairs_length++] = 0;
    uint32_t pair_room = uint32_t(std::max<size_t>(pairs_length, 3));
    uint32_t total = (pairs_offset + pair_room + 7) & ~7u;
    ntfs_record_header h = header_of(record);
    if (uint64_t(h.real_size) + total > record_capacity(record))
        return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    // Checked while the record is still unchanged.
    if (run && run->offset != NTFS_SPARSE_LCN &&
        ntfs_check_clusters(volume, run->offset, run->count) < 0)
        return -1;
    uint8_t *at = insertion_point(record, type, name, name_length);
    if (!at) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    uint16_t instance = take_instance(record);
    open_gap(record, at, total);
    ntfs_attr_header a{};
    a.type = type;
    a.length = total;
    a.non_resident = 1;
    a.name_length = name_length;
    a.name_offset = uint16_t(header);
    a.instance = instance;
    a.start_vcn = 0;
    // For an empty attribute this wraps to all ones, the on-disk form of -1.
    a.last_vcn = clusters - 1;
    a.pairs_offset = uint16_t(pairs_offset);
    if (sparse && number != NTFS_FILE_BADCLUS) {
        a.flags = NTFS_ATTR_SPARSE;
        // The unit is stored as a power of two in clusters and chosen to span 64 KiB: 4096-byte
        // clusters give 16 - 12 = 4, that is 16 clusters. Clusters of 64 KiB or more give 0.
        uint32_t log2_cluster = 0;
        while ((1u << log2_cluster) < volume->cluster_size) ++log2_cluster;
        a.compression_unit = log2_cluster < 16 ? uint8_t(16 - log2_cluster) : 0;
    }
    a.allocated_size = clusters * volume->cluster_size;
    a.data_size = a.initialized_size = size;
    ntfs_encode_attr_header(&a, at);
    if (name_length) std::memcpy(at + header, name, 2u * name_length);
    std::memcpy(at + pairs_offset, pairs, pairs_length);
    // Without real clusters there is nothing to mark or write.
    if (!run || run->offset == NTFS_SPARSE_LCN || !clusters) return 0;
    // Marking fails without an open bitmap stream, so it is skipped in that case.
    if (volume->bitmap_stream) {
        ntfs_run used{run->offset, clusters};
        if (ntfs_allocate_clusters(volume, &used) < 0) return -1;
    }
    if (data == ntfs_data_leave_unwritten) return 0;
    uint64_t start = run->offset * volume->cluster_size;
    uint64_t bytes = clusters * volume->cluster_size;
    // Raised before the first write, so it stands even if a write fails halfway.
    volume->log_reset_pending = 1;
    if (data == ntfs_data_fill_ff) {
        // The buffer is at most 64 KiB and is reused for each slice.
        std::vector<uint8_t> ff(std::min<uint64_t>(bytes, 65536), 0xFF);
        for (uint64_t done = 0; done < bytes;) {
            uint64_t slice = std::min<uint64_t>(ff.size(), bytes - done);
            if (ntfs_volume_write(volume, start + done, ff.data(), slice) < 0) return -1;
            done += slice;
        }
        return 0;
    }
    if (data && ntfs_volume_write(volume, start, data, size) < 0) return -1;
    // Zeros through the bounded writer: nothing lands outside the partition.
    uint64_t zero_from = data ? size : 0;
    std::vector<uint8_t> zeros(std::min<uint64_t>(65536, bytes - std::min(bytes, zero_from)), 0);
    for (uint64_t done = zero_from; done < bytes;) {
        uint64_t slice = std::min<uint64_t>(zeros.size(), bytes - done);
        if (ntfs_volume_write(volume, start + done, zeros.data(), slice) < 0) return -1;
        done += slice;
    }
    return 0;
}

// Tells whether the record still has room once the run list takes new_pairs_length bytes. Meant
// for non-resident attributes, since it reads the run list offset at 0x20. With that offset at 64,
// ten bytes make an attribute of 80.
bool ntfs_attr_check_fit(ntfs_file_record *record, ntfs_attr_record *attribute,
                         uint32_t new_pairs_length) {
    ntfs_record_header h = header_of(record);
    uint8_t *a = ntfs_bytes(attribute);
    uint32_t old_length = ntfs_le32(a + 4);
    uint32_t pairs_offset = ntfs_le16(a + 0x20);
    uint64_t new_length = (uint64_t(pairs_offset) + new_pairs_length + 7) & ~7ull;
    return uint64_t(h.real_size) - old_length + new_length <= record_capacity(record);
}

// Swaps in an encoded run list and adjusts the attribute and record lengths. VCNs and sizes in the
// header stay as they are, so they are the caller's to update. The list is stored as given and
// must include its terminating zero; it must not lie inside this record, whose bytes move before
// the copy.
int ntfs_attr_replace_runs(ntfs_file_record *record, ntfs_attr_record *attribute,
                           const uint8_t *pairs, uint32_t length) {
    ntfs_volume *volume = volume_of(record);
    if (!ntfs_attr_check_fit(record, attribute, length))
        return NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
    uint8_t *bytes = ntfs_bytes(record);
    uint8_t *a = ntfs_bytes(attribute);
    ntfs_record_header h = header_of(record);
    uint32_t old_length = ntfs_le32(a + 4);
    uint32_t pairs_offset = ntfs_le16(a + 0x20);
    uint32_t new_length = (pairs_offset + length + 7) & ~7u;
    uint8_t *after = a + old_length;
    uint32_t tail = h.real_size - uint32_t(after - bytes);
    // The tail moves first, because a longer list would otherwise overwrite the next attribute.
    std::memmove(a + new_length, after, tail);
    // After shrinking, the old end of the record would keep stale bytes; real_size is still the
    // old value here.
    if (new_length < old_length)
        std::memset(bytes + h.real_size - (old_length - new_length), 0, old_length - new_length);
    std::memset(a + pairs_offset, 0, new_length - pairs_offset);
    std::memcpy(a + pairs_offset, pairs, length);
    ntfs_put32(a + 4, new_length);
    h.real_size = h.real_size - old_length + new_length;
    ntfs_encode_record_header(&h, bytes);
    return 0;
}

// Replaces old_length bytes at offset within a resident value by new_length others, or by zeros if
// new_bytes is null. A return of -1 leaves the record unchanged and sets no error on the volume.
int ntfs_attr_resize_value(ntfs_file_record *record, ntfs_attr_record *attribute, uint32_t offset,
                           uint32_t old_length, const void *new_bytes, uint32_t new_length,
                           uint32_t *header_plus_value_out) {
    uint8_t *bytes = ntfs_bytes(record);
    uint8_t *a = ntfs_bytes(attribute);
    if (a[8]) return -1;
    ntfs_record_header h = header_of(record);
    uint32_t value_length = ntfs_le32(a + 0x10);
    uint32_t value_offset = ntfs_le16(a + 0x14);
    // Written as a subtraction so that offset + old_length can't overflow.
    if (offset > value_length || old_length > value_length - offset) return -1;
    uint64_t new_value_length = uint64_t(value_length) - old_length + new_length;
    uint32_t old_attr_length = ntfs_le32(a + 4);
    // Padding can absorb a change: a 10-byte value at offset 24 that grows to 14 still gives an
    // attribute of 40 bytes, and the tail stays in place.
    uint64_t new_attr_length = (value_offset + new_value_length + 7) & ~7ull;
    uint64_t new_real = uint64_t(h.real_size) - old_attr_length + new_attr_length;
    if (new_real > record_capacity(record)) return -1;
    // Keep the rest of the value after the replaced bytes, then the tail of the record.
    std::vector<uint8_t> value(a + value_offset, a + value_offset + value_length);
    // The new value is assembled outside the record before anything moves, so new_bytes may even
    // point into the record.
    std::vector<uint8_t> rebuilt;
    rebuilt.insert(rebuilt.end(), value.begin(), value.begin() + offset);
    if (new_bytes)
        rebuilt.insert(rebuilt.end(), static_cast<const uint8_t *>(new_bytes),
                       static_cast<const uint8_t *>(new_bytes) + new_length);
    else
        rebuilt.insert(rebuilt.end(), new_length, 0);
    rebuilt.insert(rebuilt.end(), value.begin() + offset + old_length, value.end());
    uint8_t *after = a + old_attr_length;
    uint32_t tail = h.real_size - uint32_t(after - bytes);
    std::memmove(a + new_attr_length, after, tail);
    if (new_real < h.real_size) std::memset(bytes + new_real, 0, h.real_size - new_real);
    // Clears the padding along with the old value, so no earlier bytes survive behind a shorter
    // one.
    std::memset(a + value_offset, 0, new_attr_length - value_offset);
    std::memcpy(a + value_offset, rebuilt.data(), rebuilt.size());
    ntfs_put32(a + 4, uint32_t(new_attr_length));
    ntfs_put32(a + 0x10, uint32_t(new_value_length));
    h.real_size = uint32_t(new_real);
    ntfs_encode_record_header(&h, bytes);
    // The unpadded end of the value: 24 + 14 = 38 in the case above, not the stored length of 40.
    if (header_plus_value_out) *header_plus_value_out = uint32_t(value_offset + new_value_length);
    return 0;
}
