/*
 * Translates fixed NTFS structures between raw bytes and plain structs, one memcpy per field at a
 * constant offset. The exported functions go through the decode and encode templates, which build
 * a reader or writer and pass it to the visit() overload chosen by the struct's type. Attribute
 * headers need more: their layout depends on one of their own bytes, and one field exists only
 * under extra conditions. No function takes a length, so the caller must supply a buffer reaching
 * past the highest offset visited.
 */
#include "libntfs/ntfs_layout.h"

#include <type_traits>

namespace {

// Each structure's fields are listed once, with their offsets, by a visit()
// overload; the reader and the writer walk the same list, so decode and
// encode cannot drift apart.
struct le_reader {
    const uint8_t *p;
    // sizeof(T) decides how many bytes move, so changing a field's type in the struct changes what
    // is read here. The copy keeps host byte order, which matches the disk format on a
    // little-endian host, and memcpy permits unaligned offsets such as 0x0B.
    template <class T> void operator()(uint32_t offset, T &v) {
        if constexpr (std::is_array_v<T>) {
            std::memcpy(v, p + offset, sizeof(T));
        } else {
            std::memcpy(&v, p + offset, sizeof(T));
        }
    }
};

struct le_writer {
    uint8_t *p;
    template <class T> void operator()(uint32_t offset, const T &v) {
        if constexpr (std::is_array_v<T>) {
            std::memcpy(p + offset, v, sizeof(T));
        } else {
            std::memcpy(p + offset, &v, sizeof(T));
        }
    }
};

// remove_const lets one overload serve both directions: decode passes a mutable struct, encode a
// const one.
template <class IO, class B>
void visit(IO &io, B &b) requires std::is_same_v<std::remove_const_t<B>, ntfs_boot_fields> {
    io(0x03, b.oem);
    io(0x0B, b.bytes_per_sector);
    io(0x0D, b.sectors_per_cluster);
    io(0x18, b.sectors_per_track);
    io(0x1A, b.heads);
    io(0x1C, b.hidden_sectors);
    io(0x28, b.total_sectors);
    io(0x30, b.mft_lcn);
    io(0x38, b.mftmirr_lcn);
    io(0x40, b.clusters_per_mft_record);
    io(0x48, b.serial);
}

template <class IO, class R>
void visit(IO &io, R &r) requires std::is_same_v<std::remove_const_t<R>, ntfs_record_header> {
    io(0x00, r.signature);
    io(0x04, r.usa_offset);
    io(0x06, r.usa_count);
    io(0x10, r.sequence);
    io(0x14, r.first_attribute);
    io(0x16, r.flags);
    io(0x18, r.real_size);
    io(0x1C, r.allocated_size);
    io(0x20, r.base_reference);
    io(0x28, r.next_instance);
}

template <class IO, class A>
void visit(IO &io, A &a) requires std::is_same_v<std::remove_const_t<A>, ntfs_attr_header> {
    io(0x00, a.type);
    io(0x04, a.length);
    io(0x08, a.non_resident);
    io(0x09, a.name_length);
    io(0x0A, a.name_offset);
    io(0x0C, a.flags);
    io(0x0E, a.instance);
    // From 0x10 on the two forms reuse the same bytes: value_length lies where the other form
    // keeps start_vcn. The flag at 0x08 is visited before this test, and the early return keeps
    // the wrong set from being loaded or written.
    if (!a.non_resident) {
        io(0x10, a.value_length);
        io(0x14, a.value_offset);
        io(0x16, a.resident_flags);
        return;
    }
    io(0x10, a.start_vcn);
    io(0x18, a.last_vcn);
    io(0x20, a.pairs_offset);
    io(0x22, a.compression_unit);
    io(0x28, a.allocated_size);
    io(0x30, a.data_size);
    io(0x38, a.initialized_size);
}

template <class IO, class E>
void visit(IO &io, E &e) requires std::is_same_v<std::remove_const_t<E>, ntfs_attr_list_entry> {
    io(0, e.type);
    io(4, e.length);
    io(6, e.name_length);
    io(7, e.name_offset);
    io(8, e.start_vcn);
    io(16, e.reference);
    io(24, e.instance);
}

template <class IO, class P>
void visit(IO &io, P &p) requires std::is_same_v<std::remove_const_t<P>, ntfs_restart_page> {
    io(0x00, p.signature);
    io(0x04, p.usa_offset);
    io(0x06, p.usa_count);
    io(0x08, p.chkdsk_lsn);
    io(0x10, p.system_page_size);
    io(0x14, p.log_page_size);
    io(0x18, p.restart_area_offset);
    io(0x1A, p.minor_version);
    io(0x1C, p.major_version);
}

template <class IO, class R>
void visit(IO &io, R &r) requires std::is_same_v<std::remove_const_t<R>, ntfs_index_root_header> {
    io(0, r.indexed_type);
    io(4, r.collation);
    io(8, r.block_size);
    io(12, r.clusters_per_block);
}

template <class IO, class N>
void visit(IO &io, N &n) requires std::is_same_v<std::remove_const_t<N>, ntfs_index_node_header> {
    io(0, n.entries_offset);
    io(4, n.index_length);
    io(8, n.allocated_length);
    io(12, n.flags);
}

template <class IO, class E>
void visit(IO &io, E &e) requires std::is_same_v<std::remove_const_t<E>, ntfs_index_entry_header> {
    io(0, e.reference);
    io(8, e.length);
    io(10, e.key_length);
    io(12, e.flags);
}

// Zeroing first means fields that visit() skips come out as zero instead of keeping stale values.
template <class T> void decode(const uint8_t *bytes, T *out) {
    *out = T{};
    le_reader r{bytes};
    visit(r, *out);
}

// Bytes between the listed offsets are left as they were, so a caller can decode a buffer, change
// one field and encode it back without losing the rest.
template <class T> void encode(const T *in, uint8_t *bytes) {
    le_writer w{bytes};
    visit(w, *in);
}

// The compressed size at 0x40 exists only in the 72-byte header of a
// compressed or sparse attribute; elsewhere 0x40 holds the name or the pairs.
bool has_compressed_size(const ntfs_attr_header &h) {
    // The limit 72 is 0x40 plus the eight bytes of the field. A pairs_offset of 64 fails, because
    // the pairs themselves then start at 0x40; a name is checked the same way, but an unnamed
    // attribute's name_offset is ignored.
    return h.non_resident && (h.flags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE)) &&
           h.length >= 72 && h.pairs_offset >= 72 && (h.name_length == 0 || h.name_offset >= 72);
}

} // namespace

void ntfs_decode_boot(const uint8_t *bytes, ntfs_boot_fields *out) {
    decode(bytes, out);
}
void ntfs_encode_boot(const ntfs_boot_fields *in, uint8_t *bytes) {
    encode(in, bytes);
}
void ntfs_decode_record_header(const uint8_t *bytes, ntfs_record_header *out) {
    decode(bytes, out);
}
void ntfs_encode_record_header(const ntfs_record_header *in, uint8_t *bytes) {
    encode(in, bytes);
}

void ntfs_decode_attr_header(const uint8_t *bytes, ntfs_attr_header *out) {
    // The form decides which fields follow the common ones.
    *out = ntfs_attr_header{};
    out->non_resident = bytes[0x08];
    le_reader r{bytes};
    visit(r, *out);
    // Runs after visit() because the test needs the flags, length and offsets just loaded. When it
    // fails, compressed_size stays zero.
    if (has_compressed_size(*out)) out->compressed_size = ntfs_le64(bytes + 0x40);
}

void ntfs_encode_attr_header(const ntfs_attr_header *in, uint8_t *bytes) {
    encode(in, bytes);
    // The same test is applied to the struct being written, so a compressed_size set on a header
    // without room for it is dropped and the bytes at 0x40 survive.
    if (has_compressed_size(*in)) ntfs_put64(bytes + 0x40, in->compressed_size);
}

void ntfs_decode_attr_list_entry(const uint8_t *bytes, ntfs_attr_list_entry *out) {
    decode(bytes, out);
}
void ntfs_encode_attr_list_entry(const ntfs_attr_list_entry *in, uint8_t *bytes) {
    encode(in, bytes);
}
void ntfs_decode_restart_page(const uint8_t *bytes, ntfs_restart_page *out) {
    decode(bytes, out);
}
void ntfs_encode_restart_page(const ntfs_restart_page *in, uint8_t *bytes) {
    encode(in, bytes);
}
void ntfs_decode_index_root(const uint8_t *bytes, ntfs_index_root_header *out) {
    decode(bytes, out);
}
void ntfs_encode_index_root(const ntfs_index_root_header *in, uint8_t *bytes) {
    encode(in, bytes);
}
void ntfs_decode_index_node(const uint8_t *bytes, ntfs_index_node_header *out) {
    decode(bytes, out);
}
void ntfs_encode_index_node(const ntfs_index_node_header *in, uint8_t *bytes) {
    encode(in, bytes);
}
void ntfs_decode_index_entry(const uint8_t *bytes, ntfs_index_entry_header *out) {
    decode(bytes, out);
}
void ntfs_encode_index_entry(const ntfs_index_entry_header *in, uint8_t *bytes) {
    encode(in, bytes);
}
