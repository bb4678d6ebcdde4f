// Fuzzes the write paths on a writable open of a damaged volume, and the
// format. The first byte picks the type and the operation; the next four size
// it; the rest is XORed onto the volume as in fat_fuzz_harness.h (zeros: the
// intact volume). Writes: a file set to a new size and written at an offset,
// a folder's entry rewritten, a folder written past its end. Format: a new
// volume of the chosen size, type and cluster size must reopen, list an empty
// root and count its free clusters as it said. An access outside the volume
// aborts.
#include "fat_fuzz_harness.h"

#include "libfat/fat_create.h"

namespace {

const fat_fuzz::Base &base(unsigned type) {
    static const fat_fuzz::Base bases[3] = {
        [] {
            fat_test::CraftedGeometry g;
            g.clusters = 2000;
            g.bits = 12;
            g.fats = 2;
            return fat_fuzz::make_base(g);
        }(),
        [] {
            fat_test::CraftedGeometry g;
            g.clusters = 4200;
            g.bits = 16;
            g.fats = 2;
            return fat_fuzz::make_base(g);
        }(),
        [] {
            fat_test::CraftedGeometry g;
            g.clusters = 65600;
            g.bits = 32;
            g.fat32 = true;
            g.fats = 2;
            g.reserved = 2;
            g.root_entries = 0;
            return fat_fuzz::make_base(g);
        }(),
    };
    return bases[type % 3];
}

void write_paths(const fat_fuzz::Base &b, uint32_t amount, const uint8_t *data, size_t size) {
    std::vector<uint8_t> head = b.head;
    size_t k = 0;
    for (auto [from, length] : b.regions)
        for (uint64_t i = 0; i < length && k < size; i++, k++) head[from + i] ^= data[k];
    cache_ref device = fat_test::memory_device_create(b.size);
    fat_test::memory_device_put(device, 0, head.data(), head.size());
    fat_volume *v = fat_fs_open(device, 0, b.size, "w");
    if (v) {
        static std::vector<uint8_t> bytes(1 << 16, 0x5A);
        if (fat_file *f = fat_file_open(v, "/FILE.TXT", "w")) {
            (void)fat_file_set_size(f, amount % (1u << 18));
            (void)fat_file_write(f, (amount >> 8) % (1u << 17), bytes.data(), 1 + amount % 9000);
            (void)fat_file_close(f); // a fuzzed volume's write-back may fail
        }
        if (fat_dir *d = fat_opendir(v, "DIR", nullptr)) {
            fat_dir_record r;
            if (fat_dir_find(d, "INNER.BIN", &r) == 0) {
                r.size = amount;
                (void)fat_dir_write_entry(d, "INNER.BIN", &r);
            }
            // A folder grows when written past its end.
            (void)fat_file_write(fat_dir_file(d), 4096 + amount % 8192, bytes.data(), 32);
            fat_closedir(d);
        }
        (void)fat_fs_close(v); // a damaged volume's write-back may fail
    }
    if (fat_test::memory_state(device).strays != 0) std::abort();
    cache_release(device);
}

void format(uint8_t control, uint32_t amount) {
    static const uint32_t sectors[] = {512, 1024, 2048, 4096};
    fat_format_parameters p{};
    std::strcpy(p.label, "FUZZ");
    p.type = control & 0x20 ? FAT32 : FAT16;
    p.bytes_per_sector = sectors[(control >> 2) & 3];
    p.sectors_per_cluster = control & 0x40 ? 1u << (amount >> 28) : 0;
    uint64_t size = (2ull << 20) + uint64_t(amount % (62u << 20)) / 512 * 512;
    cache_ref device = fat_test::memory_device_create(size);
    fat_volume *v = fat_fs_create(device, 0, size, &p);
    if (v) {
        uint32_t free_clusters = p.free_clusters;
        if (fat_fs_close(v) != 0) std::abort();
        v = fat_fs_open(device, 0, size, "r");
        if (!v) std::abort(); // a new volume that does not open
        fat_dir *root = fat_opendir(v, "", nullptr);
        fat_dir_record r;
        if (!root || (fat_readdir(root, 0, &r) == 0 && r.raw_name[0] != 0 &&
                      !(r.attributes & FAT_ATTR_VOLUME_LABEL)))
            std::abort();
        fat_closedir(root);
        used_bitmap bm;
        int64_t used = fat_fs_used_bitmap(v, &bm, 2);
        if (used < 0) std::abort();
        fsu_free(bm.bitmap, bm.bitmap_bytes);
        if (fat_fs_cluster_count(v) - uint64_t(used) != free_clusters) std::abort();
        fat_fs_free(v);
    }
    if (fat_test::memory_state(device).strays != 0) std::abort();
    cache_release(device);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    uint32_t amount = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                      uint32_t(data[4]) << 24;
    if (data[0] & 0x80)
        format(data[0], amount);
    else
        write_paths(base(data[0] & 3), amount, data + 5, size - 5);
    return 0;
}
