/*
 * Builds the start of a FAT12, FAT16 or FAT32 volume byte by byte in a vector. One geometry
 * calculation feeds both the size query and the image, so the two agree. The image stops after the
 * first cluster, and a device made from it needs the crafted size passed in to cover the rest.
 */
#include "fat_crafted.h"

#include "fat_memory_device.h"

#include <cstring>

namespace fat_test {

void put16(std::vector<uint8_t> &b, uint64_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

namespace {

struct Layout {
    uint32_t spf, first_data, total;
};

// Rounds the FAT up to whole sectors unless the geometry fixes its length. The defaults need 4086
// * 12 = 49032 bits, so 12 sectors of 4096 bits; data then starts at sector 1 + 12 + 32 = 45 and
// the total is 4129.
Layout layout(const CraftedGeometry &g) {
    uint32_t bps = g.bytes_per_sector;
    uint32_t spf = g.fat_sectors;
    if (!spf) spf = uint32_t((uint64_t(g.clusters + 2) * g.bits + 8ull * bps - 1) / (8ull * bps));
    uint32_t root_sectors = (g.root_entries * 32 + bps - 1) / bps;
    uint32_t first_data = g.reserved + g.fats * spf + root_sectors;
    return {spf, first_data, first_data + g.clusters * g.sectors_per_cluster};
}

} // namespace

uint64_t crafted_size(const CraftedGeometry &g) {
    return uint64_t(layout(g).total) * g.bytes_per_sector;
}

std::vector<uint8_t> crafted_volume(const CraftedGeometry &g) {
    uint32_t bps = g.bytes_per_sector;
    auto [spf, first_data, total] = layout(g);
    std::vector<uint8_t> v(uint64_t(first_data + g.sectors_per_cluster) * bps);
    v[0] = 0xEB;
    v[1] = 0x58;
    v[2] = 0x90;
    std::memcpy(&v[3], "CRAFTED ", 8);
    put16(v, 11, uint16_t(bps));
    v[13] = uint8_t(g.sectors_per_cluster);
    put16(v, 14, uint16_t(g.reserved));
    v[16] = uint8_t(g.fats);
    put16(v, 17, uint16_t(g.root_entries));
    // The 16-bit count stays 0 when the 32-bit one is used; FAT32 takes the 32-bit field even for
    // a small total.
    if (total <= 0xFFFF && !g.fat32)
        put16(v, 19, uint16_t(total));
    else
        put32(v, 32, total);
    v[21] = 0xF8;
    put16(v, 24, 32);
    put16(v, 26, 2);
    unsigned ext = 36;
    if (g.fat32) {
        put32(v, 36, spf);
        put32(v, 44, 2);
        put16(v, 48, 1);
        put16(v, 50, 0);
        ext = 64;
        // FSInfo goes into sector 1, so `reserved` must be at least 2 or it would land in the
        // first FAT. Free count and next-free hint are both set to unknown.
        put32(v, bps + 0, 0x41615252);
        put32(v, bps + 484, 0x61417272);
        put32(v, bps + 488, 0xFFFFFFFF);
        put32(v, bps + 492, 0xFFFFFFFF);
        put32(v, bps + 508, 0xAA550000);
    } else {
        put16(v, 22, uint16_t(spf));
    }
    v[ext] = 0x80;
    v[ext + 2] = 0x29;
    put32(v, ext + 3, 0x12345678);
    std::memcpy(&v[ext + 7], "CRAFTED    ", 11);
    std::memcpy(&v[ext + 18], g.fat32 ? "FAT32   " : "FAT     ", 8);
    v[510] = 0x55;
    v[511] = 0xAA;
    for (uint32_t f = 0; f < g.fats; f++) {
        uint64_t at = uint64_t(g.reserved + f * spf) * bps;
        if (g.bits == 12) {
            // Two 12-bit entries packed into three bytes: 0xFF8, then 0xFFF.
            v[at] = 0xF8;
            v[at + 1] = 0xFF;
            v[at + 2] = 0xFF;
        } else if (g.bits == 16) {
            put16(v, at, 0xFFF8);
            put16(v, at + 2, 0xFFFF);
        } else {
            put32(v, at, 0x0FFFFFF8);
            put32(v, at + 4, 0x0FFFFFFF);
            put32(v, at + 8, 0x0FFFFFFF); // the root directory, cluster 2
        }
    }
    return v;
}

cache_ref device_with(const std::vector<uint8_t> &bytes, uint64_t size) {
    cache_ref d = memory_device_create(size ? size : bytes.size());
    memory_device_fill(d, bytes.data(), bytes.size());
    return d;
}

} // namespace fat_test
