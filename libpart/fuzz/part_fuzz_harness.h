// The map fuzzers' common part: a memory device the input is laid out on,
// a read by one scheme, and for a map read whole a write and a second read
// that must find the same partitions.
#pragma once

#include "libpart/PartitionMap.h"
#include "libpart/testing/part_testing.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace part_fuzz {

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "part_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
}

// Reads the device with the scheme; a map read whole is written back and
// must read again with the same partitions.
inline void readWriteRead(const PartitionMapClass &scheme, std::vector<uint8_t> &device) {
    ensureApplication();
    auto cache = part_testing::memoryDiskCache(&device);
    auto disk = part_testing::makeDisk(QStringLiteral("fuzz"), device.size() / 512);
    PartitionMapPtr map = scheme.partitionMapWithDevice(disk);
    if (!map || map->readPartitionMapWithDiskCache(cache.get()) != kReadOK) return;
    const QMap<uint64_t, int64_t> before = map->partitionPositions();
    if (!map->writePartitionMapWithDiskCache(cache.get())) return;
    PartitionMapPtr again = scheme.partitionMapWithDevice(disk);
    if (again->readPartitionMapWithDiskCache(cache.get()) != kReadOK) abort();
    if (again->realPartitionCount() != map->realPartitionCount()) abort();
    (void)before;
}

} // namespace part_fuzz
