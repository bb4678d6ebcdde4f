// Boot sectors written by hand, for the checks that mkfs.fat will not make:
// a volume of an exact cluster count, and one broken field at a time.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>
#include <vector>

namespace fat_test {

struct CraftedGeometry {
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_cluster = 1;
    uint32_t reserved = 1; // FAT32: at least 2 (FSInfo in sector 1)
    uint32_t fats = 1;
    uint32_t root_entries = 512; // FAT32: 0
    uint32_t clusters = 4084;
    bool fat32 = false;
    uint32_t fat_sectors = 0; // 0: the least that holds clusters + 2 entries
    uint32_t bits = 12;       // entry width used to size the FAT
};

// Boot sector, FSInfo (FAT32), an empty FAT whose entries 0 and 1 hold the
// media marks, an empty root directory and the first cluster: the start of
// the volume, whose whole size crafted_size() gives (the rest is zeros).
std::vector<uint8_t> crafted_volume(const CraftedGeometry &g);
uint64_t crafted_size(const CraftedGeometry &g);
// Little-endian stores into a byte vector.
void put16(std::vector<uint8_t> &bytes, uint64_t offset, uint16_t value);
void put32(std::vector<uint8_t> &bytes, uint64_t offset, uint32_t value);
// A memory device of `size` bytes (0: the bytes' size) starting with the bytes.
cache_ref device_with(const std::vector<uint8_t> &bytes, uint64_t size = 0);

} // namespace fat_test
