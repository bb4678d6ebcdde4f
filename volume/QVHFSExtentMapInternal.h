// What the extent map's source files share: the process-wide locks of the
// maps and their iterators, the entries' ordering by block, and big-endian
// reads of on-disk records. Private to the volume model.
#pragma once

#include "volume/QVHFSExtentMap.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

namespace qv_extent_map {

// Shared by every map of the process.
extern pthread_rwlock_t g_mapLock;
extern std::mutex g_iteratorMutex;
extern std::condition_variable g_iteratorCondition;

inline uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t rotl32(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

// A block against an entry: below, inside or above.
int compareBlock(const void *key, const void *payload, void *);

inline uint32_t makeBits(int fork) {
    return (uint32_t(fork) << extentMapEntry::kForkShift) & extentMapEntry::kForkMask;
}

} // namespace qv_extent_map
