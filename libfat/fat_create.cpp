/*
 * Lays out and writes an empty FAT16 or FAT32 volume on a block cache. A fat_format_parameters
 * carries the state: the layout step settles the sector size, tries FAT32 and then FAT16, and
 * calls the cluster solver until a cluster size fits. Creation copies the settled numbers into a
 * fat_volume, builds the boot and FSInfo sectors in memory, then writes zeros, the label entry and
 * the FATs through that volume. The two sectors built in memory are only marked dirty here, so the
 * disk holds no complete volume until they are written.
 */
#include "fat_format.h"
#include "fat_internal.h"

#include "libfat/fat_create.h"
#include "libfsutils/fsu_alloc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/time.h>
#include <vector>

static const char fat_error_module[] = "libfat/fat_create";

namespace {

// Rows go from small to large and the first one that holds the volume wins; the closing UINT64_MAX
// row takes whatever is left. Clusters are counted in 512-byte sectors too, whatever sector size
// the volume uses.
struct size_row {
    uint64_t up_to; // volume size in 512-byte sectors
    uint32_t sectors_per_cluster;
};

constexpr uint64_t GiB_sectors = (1ull << 30) / 512;
const size_row fat32_sizes[] = {
    {532480, 1}, {16777216, 8}, {33554432, 16}, {32 * GiB_sectors, 32}, {UINT64_MAX, 64}};
const size_row fat16_sizes[] = {
    {32680, 2}, {262144, 4}, {(256ull << 20) / 512, 8}, {UINT64_MAX, 16}};

template <size_t N>
uint32_t default_cluster(const size_row (&table)[N], uint64_t size, uint32_t bytes_per_sector) {
    uint64_t sectors = size / 512;
    uint32_t k = table[N - 1].sectors_per_cluster;
    for (const size_row &row : table)
        if (sectors <= row.up_to) {
            k = row.sectors_per_cluster;
            break;
        }
    // Larger sectors need fewer per cluster: a 1 GiB FAT32 volume picks 8, which becomes 2 with
    // 2048-byte sectors. A row of 1 would divide to 0 there, hence the floor of one sector.
    return std::max<uint32_t>(1, k / (bytes_per_sector / 512));
}

// Sizes above 4096 drop to 4096 and other unusable ones, zero included, become 512: 8192 gives
// 4096, 520 gives 512. default_cluster relies on this, as it divides by bytes_per_sector / 512.
uint32_t normal_sector_size(uint32_t s) {
    if (s > 4096) return 4096;
    if (s != 512 && s != 1024 && s != 2048 && s != 4096) return 512;
    return s;
}

// The result must fit 32 bits, so a larger volume is cut to 0xFFFFFFFF sectors. A partial sector
// at the end is dropped.
uint32_t total_of(uint64_t size, uint32_t bytes_per_sector) {
    uint64_t t = size / bytes_per_sector;
    return t > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(t);
}

// The root directory is an ordinary cluster chain on FAT32, so it takes no fixed area. The
// reserved sectors leave room for FSInfo at sector 1 and the backup boot sector at 6.
void as_fat32(fat_format_parameters *p) {
    p->type = FAT32;
    p->reserved_sectors = 32;
    p->root_dir_sectors = 0;
}

// Call it only once bytes_per_sector is settled, because the 16384-byte root area is turned into
// sectors here: 32 of 512 bytes, or 4 of 4096.
void as_fat16(fat_format_parameters *p) {
    p->type = FAT16;
    p->reserved_sectors = 1;
    p->root_dir_sectors = 16384 / p->bytes_per_sector; // 512 entries
}

// A real-mode program loaded at 0x7C00 + 90: stack below 0x7C00, print the
// text after it through the BIOS teletype, wait for a key, boot again.
constexpr unsigned boot_code_offset = 90;
const uint8_t boot_code[] = {
    0xFA,             // cli
    0x31, 0xC0,       // xor ax, ax
    0x8E, 0xD0,       // mov ss, ax
    0xBC, 0x00, 0x7C, // mov sp, 0x7C00
    0xFB,             // sti
    0x8E, 0xD8,       // mov ds, ax
    0xBE, 0x80, 0x7C, // mov si, text (0x7C00 + 90 + 38)
    0xFC,             // cld
    0xAC,             // next: lodsb
    0x08, 0xC0,       // or al, al
    0x74, 0x09,       // jz done
    0xB4, 0x0E,       // mov ah, 0x0E
    0xBB, 0x07, 0x00, // mov bx, 7
    0xCD, 0x10,       // int 0x10
    0xEB, 0xF2,       // jmp next
    0x30, 0xE4,       // done: xor ah, ah
    0xCD, 0x16,       // int 0x16
    0xCD, 0x19,       // int 0x19
    0xF4,             // halt: hlt
    0xEB, 0xFD,       // jmp halt
};
// The terminating zero is needed: the print loop stops on it, so the copy into the boot sector
// uses sizeof and takes all 45 bytes.
const char boot_text[] = "\r\nNon-system disk\r\nPress any key to reboot\r\n";
// The code loads the text's address as the constant 0x7C80, which is right only while the code is
// exactly 38 bytes long. Both parts end at offset 173, well below the mark at 510.
static_assert(sizeof boot_code == 38 && sizeof boot_code + sizeof boot_text == 83);

// Stores the low byte first, as FAT does on disk, whatever the byte order of the host.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++, v >>= 8) p[i] = uint8_t(v);
}

} // namespace

// Splits the space between FATs and clusters. Returns 0 if the count suits the type, -2 if there
// are too few clusters, -1 if there are too many or the parameters are unusable. With too many, p
// is left holding the type's maximum and a FAT to match, from which fat_fs_compute_layout shrinks
// the volume.
int fat_fs_compute_clusters(fat_format_parameters *p) {
    if (!p || (p->type != FAT16 && p->type != FAT32) || p->bytes_per_sector == 0 ||
        p->sectors_per_cluster == 0 || p->fat_count == 0) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    const uint64_t B = p->type == FAT32 ? 32 : 16;
    const uint64_t S = p->bytes_per_sector, K = p->sectors_per_cluster, N = p->fat_count;
    uint64_t overhead = uint64_t(p->reserved_sectors) + p->root_dir_sectors;
    uint64_t D = p->total_sectors > overhead ? p->total_sectors - overhead : 0;
    // Entries 0 and 1 stand for no cluster, hence the + 2, and the bits round up to whole sectors:
    // 129022 FAT32 clusters need 129024 entries, exactly 1008 sectors of 512 bytes.
    auto fat_sectors = [&](uint64_t clusters) {
        return ((clusters + 2) * B + 8 * S - 1) / (8 * S);
    };

    // A cluster costs its own K sectors plus one entry in each of the N FATs, so the available
    // bits are divided by that sum. The comparison keeps the unsigned subtraction from wrapping on
    // a tiny volume.
    uint64_t clusters = D * S * 8 > 2 * B ? (D * S * 8 - 2 * B) / (N * B + K * S * 8) : 0;
    // The estimate is close: a few rounds settle it; the bound only guards
    // against a pathological oscillation.
    uint64_t F = 0;
    for (int round = 0; round < 64; round++) {
        uint64_t previous = F;
        F = fat_sectors(clusters);
        clusters = D > N * F ? (D - N * F) / K : 0;
        // A rise of one must end the loop too, or the two values could chase each other. For FAT32
        // with 131072 sectors of 512 bytes and K = 1, F runs 1009, 1008, 1009; stopping on the
        // rise keeps the larger FAT with the 129022 clusters derived from it, so no cluster lacks
        // an entry.
        if (round > 0 && (F == previous || F == previous + 1)) break;
    }
    uint64_t least = p->type == FAT32 ? FAT32_MIN_CLUSTERS : FAT16_MIN_CLUSTERS;
    uint64_t most = p->type == FAT32 ? FAT32_MAX_CLUSTERS : FAT16_MAX_CLUSTERS;
    p->cluster_count = uint32_t(std::min<uint64_t>(clusters, 0xFFFFFFFF));
    p->sectors_per_fat = uint32_t(std::min<uint64_t>(F, 0xFFFFFFFF));
    if (clusters < least) return -2;
    if (clusters > most) {
        p->cluster_count = uint32_t(most);
        p->sectors_per_fat = uint32_t(fat_sectors(most));
        return -1;
    }
    return 0;
}

// On entry a zero sectors_per_cluster asks for a default and any other value is kept. The field is
// filled in on return, so a second call with the same p treats it as given. Returns -1 for an
// unusable cluster size or a volume too small even for FAT16.
int fat_fs_compute_layout(uint64_t size, fat_format_parameters *p) {
    if (!p) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    p->bytes_per_sector = normal_sector_size(p->bytes_per_sector);
    const uint32_t S = p->bytes_per_sector;
    p->total_sectors = total_of(size, S);
    p->fat_count = 2;
    const bool given = p->sectors_per_cluster != 0;
    if (given) {
        uint32_t k = p->sectors_per_cluster;
        // k & (k - 1) is zero only for powers of two, zero itself being excluded above: 8 & 7 is
        // 0, 6 & 5 is 4. The product is 64-bit so that a huge request cannot wrap under the limit.
        if ((k & (k - 1)) != 0 || uint64_t(k) * S > 32768) return -1;
    }
    as_fat32(p);
    if (!given) p->sectors_per_cluster = default_cluster(fat32_sizes, size, S);
    for (;;) {
        int r = fat_fs_compute_clusters(p);
        // A 16 MiB volume with 512-byte sectors and no given cluster size takes this path: FAT16
        // gets 4 sectors per cluster, which yields 8167 clusters, two FATs of 32 sectors and data
        // from sector 97.
        if (r == -2) {
            if (p->type == FAT16) return -1;
            as_fat16(p);
            if (!given) p->sectors_per_cluster = default_cluster(fat16_sizes, size, S);
            continue;
        }
        if (r == -1) {
            if (!given && uint64_t(p->sectors_per_cluster) * S < 32768) {
                p->sectors_per_cluster *= 2;
                continue;
            }
            // The cluster size is given or already at its limit, so the volume shrinks to what the
            // capped cluster count covers. The rest of the requested space stays outside it.
            p->total_sectors = uint32_t(uint64_t(p->fat_count) * p->sectors_per_fat +
                                        uint64_t(p->sectors_per_cluster) * p->cluster_count +
                                        p->root_dir_sectors + p->reserved_sectors);
        }
        break;
    }
    // The FAT32 root directory already occupies one cluster.
    p->free_clusters = p->cluster_count - (p->type == FAT32 ? 1 : 0);
    p->data_offset =
        (uint64_t(p->fat_count) * p->sectors_per_fat + p->reserved_sectors + p->root_dir_sectors) *
        S;
    std::strcpy(p->oem_name, "MSWIN4.1");
    return 0;
}

// On entry *count is the room in list, on return the number of byte sizes stored; seven places are
// enough for 512 to 32768. A size that would fit only by shrinking the volume is left out.
int fat_fs_allowed_cluster_sizes(uint64_t size, uint32_t sector_size, uint32_t *list,
                                 uint32_t *count) {
    if (!list || !count) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    uint32_t S = normal_sector_size(sector_size);
    uint32_t n = 0;
    for (uint32_t bytes = 512; bytes <= 32768 && n < *count; bytes *= 2) {
        if (bytes % S != 0) continue;
        fat_format_parameters p{};
        p.bytes_per_sector = S;
        p.total_sectors = total_of(size, S);
        p.fat_count = 2;
        p.sectors_per_cluster = bytes / S;
        as_fat32(&p);
        bool fits = fat_fs_compute_clusters(&p) == 0;
        if (!fits) {
            as_fat16(&p);
            fits = fat_fs_compute_clusters(&p) == 0;
        }
        if (fits) list[n++] = bytes;
    }
    *count = n;
    return 0;
}

fat_volume *fat_fs_create(cache_ref cache, uint64_t offset, uint64_t size,
                          fat_format_parameters *p) {
    if (!cache || !p) {
        fat_error(FAT_ERR_INTERNAL, "null arguments to fat_fs_create");
        return nullptr;
    }
    if (p->bytes_per_sector == 0) p->bytes_per_sector = cache_block_size(cache);
    if (fat_fs_compute_layout(size, p) < 0) return nullptr;
    const uint32_t S = p->bytes_per_sector;
    const uint64_t bytes = uint64_t(p->total_sectors) * S;
    uint64_t device = cache_size(cache);
    // The first test catches a 64-bit sum that wraps. A device size of 0 skips the check against
    // the end.
    if (offset + bytes < offset || (device != 0 && offset + bytes > device)) {
        fat_error(FAT_ERR_INTERNAL, "volume lies past the end of the disk");
        return nullptr;
    }
    void *memory = fsu_calloc(sizeof(fat_volume));
    if (!memory) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    fat_volume *v = new (memory) fat_volume;
    v->cache = cache_retain(cache);
    v->offset = offset;
    v->size = bytes;
    v->writable = true;
    const bool fat32 = p->type == FAT32;

    fat_info &i = v->info;
    i.bytes_per_sector = S;
    i.sectors_per_cluster = p->sectors_per_cluster;
    i.reserved_sectors = p->reserved_sectors;
    i.fat_count = p->fat_count;
    i.root_entries = fat32 ? 0 : 512;
    i.total_sectors = p->total_sectors;
    i.media = 0xF8;
    i.sectors_per_fat = p->sectors_per_fat;
    i.drive_number = 0x80;
    i.root_cluster = fat32 ? 2 : 0;
    i.fsinfo_sector = fat32 ? 1 : 0;
    i.backup_boot_sector = fat32 ? 6 : 0;
    i.free_clusters = p->free_clusters;
    // Cluster 2 is the first one; on FAT32 the root holds it, so free space starts at 3.
    i.next_free = fat32 ? 3 : 2;
    std::memcpy(i.oem_name, p->oem_name, sizeof i.oem_name);
    i.oem_name[8] = 0;
    // No label is "NO NAME" in the boot sector and no root entry: a blank
    // label is invalid to the checkers.
    size_t label_length = strnlen(p->label, 11);
    bool labelled = label_length != 0;
    std::memset(i.label, ' ', 11);
    std::memcpy(i.label, labelled ? p->label : "NO NAME", labelled ? label_length : 7);
    i.label[11] = 0;
    std::strcpy(i.fs_type, fat32 ? "FAT32   " : "FAT     ");
    i.root_dir_sectors = p->root_dir_sectors;
    i.cluster_count = p->cluster_count;
    i.first_data_sector = uint32_t(p->data_offset / S);
    (void)fat_fs_new_serial(v); // stamps a serial from the clock in memory: it cannot fail
    v->boot_dirty = true;
    v->fsinfo_dirty = fat32;

    uint8_t *b = v->boot;
    // The jump skips 0x58 bytes past its own two and lands on offset 90, where boot_code is
    // copied.
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    b[fat32 ? 66 : 38] = FAT_EXTENDED_SIGNATURE;
    std::memcpy(b + boot_code_offset, boot_code, sizeof boot_code);
    std::memcpy(b + boot_code_offset + sizeof boot_code, boot_text, sizeof boot_text);
    b[510] = 0x55;
    b[511] = 0xAA;
    if (fat32) {
        fat_fsinfo_fields f{FAT_FSINFO_LEAD, FAT_FSINFO_STRUCT, i.free_clusters, i.next_free,
                            FAT_FSINFO_TRAIL};
        fat_encode_fsinfo(&f, v->fsinfo);
    }

    // From here on v owns resources, so each failure has to leave through this.
    auto fail = [&] {
        fat_fs_free(v);
        return nullptr;
    };
    constexpr uint64_t chunk = 1 << 20;
    std::vector<uint8_t> zeros(chunk);
    auto zero = [&](uint64_t at, uint64_t length) {
        while (length > 0) {
            uint64_t n = std::min(length, chunk);
            if (fat_volume_write(v, at, zeros.data(), n) < 0) return false;
            at += n;
            length -= n;
        }
        return true;
    };
    // Old contents of the reserved sectors (a stale backup boot sector above
    // all) would contradict the new volume.
    if (!zero(0, uint64_t(i.reserved_sectors) * S)) return fail();

    // Root directory: the label entry, the rest zeros.
    uint64_t root_at =
        fat32 ? p->data_offset
              : (uint64_t(i.reserved_sectors) + uint64_t(i.fat_count) * i.sectors_per_fat) * S;
    // A zero first byte ends a directory, so the whole first cluster, or the whole fixed area on
    // FAT16, is cleared. On FAT16 that area lies before data_offset, right after the last FAT.
    uint64_t root_bytes =
        fat32 ? uint64_t(i.sectors_per_cluster) * S : uint64_t(i.root_dir_sectors) * S;
    if (!zero(root_at, root_bytes)) return fail();
    if (labelled) {
        fat_dir_entry_fields e{};
        std::memcpy(e.name, i.label, 11);
        // 0xE5 in the first byte marks a deleted entry; 0x05 is its stored form in a live one.
        if (e.name[0] == 0xE5) e.name[0] = 0x05;
        e.attributes = FAT_ATTR_VOLUME_LABEL;
        fat_dos_time_now(&e.mod_time, &e.mod_date);
        e.create_time = e.mod_time;
        e.create_date = e.access_date = e.mod_date;
        uint8_t raw[32];
        fat_encode_dir_entry(&e, raw);
        if (fat_volume_write(v, root_at, raw, 32) < 0) return fail();
    }

    // Each FAT: the media and end marks (and the root's one cluster on FAT32),
    // the rest zeros.
    uint64_t fat_bytes = uint64_t(i.sectors_per_fat) * S;
    for (uint32_t n = 0; n < i.fat_count; n++) {
        uint64_t at = (uint64_t(i.reserved_sectors) + uint64_t(n) * i.sectors_per_fat) * S;
        for (uint64_t done = 0; done < fat_bytes; done += chunk) {
            uint64_t length = std::min(chunk, fat_bytes - done);
            if (done == 0) {
                if (fat32) {
                    put32(zeros.data(), 0x0FFFFF00 + i.media);
                    put32(zeros.data() + 4, 0x0FFFFFFF);
                    put32(zeros.data() + 8, 0x0FFFFFFF);
                } else {
                    // One 32-bit store fills two FAT16 entries, 0xFFF8 and 0xFFFF.
                    put32(zeros.data(), 0xFFFFFF00 + i.media);
                }
            }
            bool ok = fat_volume_write(v, at + done, zeros.data(), length) == 0;
            // The buffer is shared, so the marks are wiped before the next chunk or the next FAT
            // uses it.
            std::memset(zeros.data(), 0, 12);
            if (!ok) return fail();
        }
    }
    v->table = fatbuf_create(v);
    if (!v->table) return fail();
    return v;
}
