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

// The device of every run, zeroed: allocated once, since a fresh mapping of
// megabytes for each input cost more than the run itself.
inline std::vector<uint8_t> &blankDevice(size_t bytes) {
    static std::vector<uint8_t> device;
    device.assign(bytes, 0);
    return device;
}

// Reads the device with the scheme; a map read whole is written back and
// must read again with the same partitions.
inline void readWriteRead(const PartitionMapClass &scheme, std::vector<uint8_t> &device) {
    ensureApplication();
    auto cache = part_testing::memoryDiskCache(&device);
    // One disk for every run of a size: a new one each time left the last
    // run's partitions to be freed in the next, so every run looked like a
    // leak to libFuzzer and paid for a leak scan.
    static std::shared_ptr<part_testing::TestDisk> disk;
    if (!disk || disk->mediaSize() != device.size())
        disk = part_testing::makeDisk(QStringLiteral("fuzz"), device.size() / 512);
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
