// The record of a volume's used blocks that a volume library fills for the
// partition layer: one bit per block, most significant bit first, a set bit
// meaning the block is used. Block i lies at byte
// offset * sectorSize + i * blockSize of the partition. The bit memory is
// allocated with fsu_calloc and freed with fsu_free(bitmap, bitmap_bytes).
#pragma once

#include <cstdint>

struct used_bitmap {
    uint64_t offset;       // the volume's start within the partition, in sectors
    uint32_t sectorSize;   // bytes
    uint32_t blockSize;    // bytes per bit
    uint64_t length;       // number of blocks
    uint8_t *bitmap;       // the bits, most significant bit first
    uint64_t bitmap_bytes; // size of that memory
    uint64_t free;         // count of free blocks
};
