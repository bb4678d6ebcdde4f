/*
 * Converts boot sectors, FSInfo sectors and directory entries between raw bytes and structs.
 * Boot-sector fields stand in tables that decode and encode both walk, while the other two
 * structures each have one visit function, run with le_reader or le_writer, so a layout is written
 * down once for both directions. Total sectors, and the FAT size of FAT12/FAT16, are not set by
 * the decoders here, yet fat_encode_boot_sector needs them filled in.
 */
#include "fat_format.h"

#include <cstring>

namespace {

uint32_t get_le(const uint8_t *p, unsigned width) {
    uint32_t v = 0;
    // Starts at the highest byte: 0x34 0x12 with width 2 gives 0x12, then 0x1234. A width above 4
    // would push the high bytes out.
    for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

void put_le(uint8_t *p, unsigned width, uint32_t v) {
    // Bytes beyond the width are dropped silently: 0x12345 in a 2-byte field is stored as 0x2345.
    for (unsigned i = 0; i < width; i++, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// One list per structure drives both decoding and encoding.
struct bpb_field {
    uint16_t offset;
    uint8_t width;
    // The numbers are uint32_t in fat_info whatever their width on disk, so one member-pointer
    // type serves the whole list.
    uint32_t fat_info::*member;
};

struct text_field {
    uint16_t offset;
    uint8_t width;
    // A function, because char arrays of different lengths would need different member-pointer
    // types.
    char *(*member)(fat_info *);
};

const bpb_field common_fields[] = {
    {11, 2, &fat_info::bytes_per_sector},  {13, 1, &fat_info::sectors_per_cluster},
    {14, 2, &fat_info::reserved_sectors},  {16, 1, &fat_info::fat_count},
    {17, 2, &fat_info::root_entries},      {21, 1, &fat_info::media},
    {24, 2, &fat_info::sectors_per_track}, {26, 2, &fat_info::heads},
    {28, 4, &fat_info::hidden_sectors},
};

const bpb_field fat32_fields[] = {
    {36, 4, &fat_info::sectors_per_fat}, {40, 2, &fat_info::fat32_flags},
    {42, 2, &fat_info::fat32_version},   {44, 4, &fat_info::root_cluster},
    {48, 2, &fat_info::fsinfo_sector},   {50, 2, &fat_info::backup_boot_sector},
    {64, 1, &fat_info::drive_number},    {65, 1, &fat_info::reserved},
};
// Kept apart from fat32_fields because the serial counts only when the extended signature is
// present.
const bpb_field fat32_serial[] = {{67, 4, &fat_info::serial}};

const bpb_field fat16_fields[] = {
    {36, 1, &fat_info::drive_number},
    {37, 1, &fat_info::reserved},
};
const bpb_field fat16_serial[] = {{39, 4, &fat_info::serial}};

char *label_of(fat_info *i) {
    return i->label;
}
char *type_of(fat_info *i) {
    return i->fs_type;
}
const text_field fat32_texts[] = {{71, 11, label_of}, {82, 8, type_of}};
const text_field fat16_texts[] = {{43, 11, label_of}, {54, 8, type_of}};

constexpr unsigned fat32_signature_offset = 66;
constexpr unsigned fat16_signature_offset = 38;

template <size_t N> void decode(const uint8_t *s, const bpb_field (&list)[N], fat_info *info) {
    for (const bpb_field &f : list) info->*f.member = get_le(s + f.offset, f.width);
}

template <size_t N> void encode(const fat_info *info, const bpb_field (&list)[N], uint8_t *s) {
    for (const bpb_field &f : list) put_le(s + f.offset, f.width, info->*f.member);
}

template <size_t N> void decode(const uint8_t *s, const text_field (&list)[N], fat_info *info) {
    for (const text_field &f : list) {
        std::memcpy(f.member(info), s + f.offset, f.width);
        // Text on disk has no terminator, so the array needs width + 1 characters, 12 for a label.
        f.member(info)[f.width] = 0;
    }
}

template <size_t N> void encode(const fat_info *info, const text_field (&list)[N], uint8_t *s) {
    for (const text_field &f : list) {
        const char *text = f.member(const_cast<fat_info *>(info));
        // Short text is padded with blanks: "DATA" as a label becomes four letters and seven
        // blanks. Text that fills the field is stored without a terminator.
        size_t n = strnlen(text, f.width);
        std::memcpy(s + f.offset, text, n);
        std::memset(s + f.offset + n, ' ', f.width - n);
    }
}

} // namespace

void fat_decode_bpb(const uint8_t sector[512], fat_info *info) {
    std::memcpy(info->oem_name, sector + 3, 8);
    info->oem_name[8] = 0;
    decode(sector, common_fields, info);
}

void fat_decode_extended(const uint8_t sector[512], bool fat32, fat_info *info) {
    if (fat32)
        decode(sector, fat32_fields, info);
    else
        decode(sector, fat16_fields, info);
    unsigned sig = fat32 ? fat32_signature_offset : fat16_signature_offset;
    if (sector[sig] == FAT_EXTENDED_SIGNATURE) {
        if (fat32) {
            decode(sector, fat32_serial, info);
            decode(sector, fat32_texts, info);
        } else {
            decode(sector, fat16_serial, info);
            decode(sector, fat16_texts, info);
        }
    } else {
        // Cleared so that values from an earlier decode do not linger in info.
        info->serial = 0;
        info->label[0] = 0;
        info->fs_type[0] = 0;
    }
}

void fat_encode_boot_sector(const fat_info *info, bool fat32, uint8_t sector[512]) {
    size_t n = strnlen(info->oem_name, 8);
    std::memcpy(sector + 3, info->oem_name, n);
    std::memset(sector + 3 + n, ' ', 8 - n);
    encode(info, common_fields, sector);
    // Two bytes hold at most 65535 sectors. A larger volume, and FAT32 at whatever size, stores 0
    // here and the total at offset 32.
    if (info->total_sectors <= 0xFFFF && !fat32) {
        put_le(sector + 19, 2, info->total_sectors);
    } else {
        put_le(sector + 19, 2, 0);
        put_le(sector + 32, 4, info->total_sectors);
    }
    // Without the extended signature those bytes belong to the boot code.
    unsigned sig = fat32 ? fat32_signature_offset : fat16_signature_offset;
    // Judged from the buffer, not from info, so the sector passed in must already hold the
    // volume's boot sector.
    bool extended = sector[sig] == FAT_EXTENDED_SIGNATURE;
    if (fat32) {
        put_le(sector + 22, 2, 0);
        encode(info, fat32_fields, sector);
        if (extended) {
            encode(info, fat32_serial, sector);
            encode(info, fat32_texts, sector);
        }
    } else {
        put_le(sector + 22, 2, info->sectors_per_fat);
        if (extended) {
            encode(info, fat16_fields, sector);
            encode(info, fat16_serial, sector);
            encode(info, fat16_texts, sector);
        }
    }
}

namespace {

// The member's type picks the overload and so the number of bytes read. Changing a type in the
// field structs therefore changes the disk layout.
struct le_reader {
    const uint8_t *p;
    void operator()(uint8_t &v) { v = *p++; }
    void operator()(uint16_t &v) {
        v = static_cast<uint16_t>(get_le(p, 2));
        p += 2;
    }
    void operator()(uint32_t &v) {
        v = get_le(p, 4);
        p += 4;
    }
    template <size_t N> void operator()(uint8_t (&v)[N]) {
        std::memcpy(v, p, N);
        p += N;
    }
    void skip(size_t n) { p += n; }
};

struct le_writer {
    uint8_t *p;
    void operator()(const uint8_t &v) { *p++ = v; }
    void operator()(const uint16_t &v) {
        put_le(p, 2, v);
        p += 2;
    }
    void operator()(const uint32_t &v) {
        put_le(p, 4, v);
        p += 4;
    }
    template <size_t N> void operator()(const uint8_t (&v)[N]) {
        std::memcpy(p, v, N);
        p += N;
    }
    // Skipped bytes keep what the buffer held, so encoding into a sector read earlier preserves
    // its reserved areas.
    void skip(size_t n) { p += n; }
};

// The order of the calls is the layout itself, as no offsets are given. The widths must add up to
// 32.
template <class IO, class E> void visit_dir_entry(IO &io, E &e) {
    io(e.name);
    io(e.attributes);
    io(e.reserved);
    io(e.create_hundredths);
    io(e.create_time);
    io(e.create_date);
    io(e.access_date);
    io(e.high_cluster);
    io(e.mod_time);
    io(e.mod_date);
    io(e.low_cluster);
    io(e.size);
}

template <class IO, class F> void visit_fsinfo(IO &io, F &f) {
    io(f.lead_signature);
    // 4 + 480 brings the next field to offset 484. The 12 bytes after next_free run from 496 to
    // 508, where the trail signature stands.
    io.skip(480);
    io(f.struct_signature);
    io(f.free_count);
    io(f.next_free);
    io.skip(12);
    io(f.trail_signature);
}

} // namespace

void fat_decode_fsinfo(const uint8_t sector[512], fat_fsinfo_fields *f) {
    le_reader r{sector};
    visit_fsinfo(r, *f);
}

void fat_encode_fsinfo(const fat_fsinfo_fields *f, uint8_t sector[512]) {
    le_writer w{sector};
    visit_fsinfo(w, *f);
}

void fat_decode_dir_entry(const uint8_t raw[32], fat_dir_entry_fields *e) {
    le_reader r{raw};
    visit_dir_entry(r, *e);
}

void fat_encode_dir_entry(const fat_dir_entry_fields *e, uint8_t raw[32]) {
    le_writer w{raw};
    visit_dir_entry(w, *e);
}
