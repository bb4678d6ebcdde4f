// The body of the FAT fuzz targets. A small volume of one type is built with
// a label, files and folders; the input is XORed onto the bytes that matter
// (boot sector, FSInfo, the start of the FAT, the root folder and the first
// clusters), so an input of zeros is the intact volume. The volume lies inside
// a larger device that fails and counts any access outside it. The library
// then opens the volume, walks every folder, reads every file, grows one and
// closes it; an access outside the volume aborts.
#pragma once

#include "fat_crafted.h"
#include "fat_memory_device.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"
#include "libfsutils/fsu_alloc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fat_fuzz {

using namespace fat_test;

struct Base {
    std::vector<uint8_t> head; // the volume's start, the rest is zeros
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> regions; // fuzzed ranges of the head
};

inline void set_entry(std::vector<uint8_t> &b, const CraftedGeometry &g, uint64_t fat, uint32_t n,
                      uint32_t value) {
    if (g.bits == 12) {
        uint64_t at = fat + n + n / 2;
        uint32_t pair = b[at] | (b[at + 1] << 8);
        pair = (n & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
        b[at] = uint8_t(pair);
        b[at + 1] = uint8_t(pair >> 8);
    } else if (g.bits == 16) {
        put16(b, fat + 2 * n, uint16_t(value));
    } else {
        put32(b, fat + 4 * n, value);
    }
}

inline void dir_entry(std::vector<uint8_t> &b, uint64_t at, const char *name, uint8_t attributes,
                      uint32_t first, uint32_t size) {
    std::memcpy(&b[at], name, 11);
    b[at + 11] = attributes;
    put16(b, at + 20, uint16_t(first >> 16));
    put16(b, at + 26, uint16_t(first));
    put32(b, at + 28, size);
}

inline Base make_base(const CraftedGeometry &g) {
    Base base;
    base.head = crafted_volume(g);
    base.size = crafted_size(g);
    uint32_t bps = g.bytes_per_sector;
    uint64_t fat = uint64_t(g.reserved) * bps;
    uint32_t spf = g.fat32 ? uint32_t(base.head[36] | base.head[37] << 8 | base.head[38] << 16)
                           : uint32_t(base.head[22] | base.head[23] << 8);
    uint64_t root = fat + uint64_t(g.fats) * spf * bps;
    uint64_t data = root + uint64_t(g.root_entries) * 32;
    uint64_t cluster = uint64_t(bps) * g.sectors_per_cluster;
    base.head.resize(data + 12 * cluster);
    auto at = [&](uint32_t c) { return data + (c - 2) * cluster; };
    uint64_t root_at = g.fat32 ? at(2) : root;
    // Clusters: 3-5 FILE.TXT, 6 DIR, 7-8 DIR/INNER.BIN, 9 DIR/SUB, 10 EMPTY spare.
    dir_entry(base.head, root_at, "FUZZVOLUME ", 0x08, 0, 0);
    dir_entry(base.head, root_at + 32, "FILE    TXT", 0x20, 3, uint32_t(3 * cluster - 7));
    dir_entry(base.head, root_at + 64, "DIR        ", 0x10, 6, 0);
    dir_entry(base.head, root_at + 96, "ZERO    BIN", 0x20, 0, 0);
    dir_entry(base.head, at(6), ".          ", 0x10, 6, 0);
    dir_entry(base.head, at(6) + 32, "..         ", 0x10, 0, 0);
    dir_entry(base.head, at(6) + 64, "INNER   BIN", 0x20, 7, uint32_t(cluster + 1));
    dir_entry(base.head, at(6) + 96, "SUB        ", 0x10, 9, 0);
    dir_entry(base.head, at(9), ".          ", 0x10, 9, 0);
    dir_entry(base.head, at(9) + 32, "..         ", 0x10, 6, 0);
    for (uint32_t c = 3; c <= 8; c++) std::memset(&base.head[at(c)], int('a' + c), 16);
    for (uint32_t f = 0; f < g.fats; f++) {
        uint64_t t = fat + uint64_t(f) * spf * bps;
        uint32_t end = g.bits == 12 ? 0xFFF : g.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
        set_entry(base.head, g, t, 3, 4);
        set_entry(base.head, g, t, 4, 5);
        set_entry(base.head, g, t, 5, end);
        set_entry(base.head, g, t, 6, end);
        set_entry(base.head, g, t, 7, 8);
        set_entry(base.head, g, t, 8, end);
        set_entry(base.head, g, t, 9, end);
    }
    base.regions = {{0, bps}, {fat, 512}, {root_at, 512}, {at(6), 2 * cluster}};
    if (g.fat32) base.regions.push_back({bps, bps}); // FSInfo
    return base;
}

inline void walk(fat_volume *v, fat_dir *d, const std::string &path, int depth, int &budget,
                 fat_file *&grown) {
    fat_dir_record r;
    for (uint32_t i = 0; budget > 0 && fat_readdir(d, i, &r) == 0; i++, budget--) {
        if (r.raw_name[0] == 0) break;
        if (static_cast<uint8_t>(r.raw_name[0]) == 0xE5 || r.name[0] == '.' || !r.name[0]) continue;
        std::string child = path + "/" + r.name;
        if (r.attributes & FAT_ATTR_DIRECTORY) {
            if (depth >= 4) continue;
            fat_dir *sub = fat_opendir(v, r.name, d);
            if (sub && sub != d) {
                walk(v, sub, child, depth + 1, budget, grown);
                fat_closedir(sub);
            }
        } else if (!(r.attributes & FAT_ATTR_VOLUME_LABEL)) {
            fat_file *f = fat_file_open(v, child.c_str(), "w");
            if (!f) continue;
            static std::vector<uint8_t> buffer(1 << 20);
            (void)fat_file_read(f, 0, buffer.data(), buffer.size()); // may fail, never overread
            (void)fat_file_read(f, 1000, buffer.data(), 3000);
            if (!grown) {
                grown = f;
                // A fuzzed volume may refuse the write: only crashes and
                // accesses outside the volume count.
                (void)fat_file_write(f, fat_file_size(f) + 100, "grown", 5);
            } else {
                (void)fat_file_close(f); // a fuzzed volume's write-back may fail
            }
        }
    }
}

inline int run(const Base &base, const uint8_t *data, size_t size) {
    static constexpr uint64_t before = 65536, after = 65536;
    std::vector<uint8_t> head = base.head;
    size_t k = 0;
    for (auto [from, length] : base.regions)
        for (uint64_t i = 0; i < length && k < size; i++, k++) head[from + i] ^= data[k];
    cache_ref device = memory_device_create(before + base.size + after);
    memory_device_put(device, before, head.data(), head.size());
    MemoryState &s = memory_state(device);
    s.allowed_start = before;
    s.allowed_end = before + base.size;

    fat_volume *v = fat_fs_open(device, before, base.size, "w");
    if (v) {
        fat_dir *root = fat_opendir(v, "", nullptr);
        fat_file *grown = nullptr;
        int budget = 400;
        if (root) {
            walk(v, root, "", 0, budget, grown);
            fat_closedir(root);
        }
        if (grown) (void)fat_file_close(grown); // may fail, as the write above
        used_bitmap bm;
        if (fat_fs_used_bitmap(v, &bm, 2) >= 0) fsu_free(bm.bitmap, bm.bitmap_bytes);
        (void)fat_fs_set_label(v, "FUZZED"); // may be refused, as above
        (void)fat_fs_close(v);               // a damaged volume's write-back may fail
    }
    if (s.strays != 0) std::abort(); // an access outside the volume
    cache_release(device);
    return 0;
}

} // namespace fat_fuzz
