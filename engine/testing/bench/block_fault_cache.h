// Test support for engines: a cache kind over an image file that fails
// reads or writes of chosen allocation blocks with EIO, always or a number
// of times, and counts the bytes written through it. An engine under test
// opens the volume on it (or stacks its chunk cache on it) to meet a disk
// with bad blocks; the file itself never changes where a write failed.
// Benchmarks read the bytes written and the time its syncs took.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/testing/unit_faults.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engine_bench {

// Its units are allocation blocks: fail_reads(block, times) and
// fail_writes(block, times), times -1 for ever.
struct BlockFaults : unit_faults {
    uint32_t block_size = 4096; // allocation block size of the volume
    uint64_t volume_offset = 0; // image offset of allocation block 0
    uint64_t bytes_written = 0; // by writes that succeeded
    uint64_t reads_failed = 0, writes_failed = 0;
    double sync_seconds = 0; // spent in the file's syncs
    uint64_t syncs = 0;      // the file's syncs
    // Region flushes asked of the file (a write-back barrier, or a verified
    // copy's read-back): each is a device sync on a descriptor.
    uint64_t flushes = 0;
    // Region write-backs (a verified copy's read-back): written to the
    // device and dropped from the page cache, no device sync.
    uint64_t write_backs = 0;
    // With `log_writes`, every write that succeeded as (offset, length).
    bool log_writes = false;
    std::vector<std::pair<uint64_t, uint64_t>> write_log;

    uint64_t written();
    double synced();
    uint64_t syncCount();
    uint64_t flushCount();
    uint64_t writeBackCount();
};

// A new cache on the image at `path` (read-write when `writable`), null when
// the file cannot be opened. `faults` must outlive the cache; release it
// when done.
cache_ref block_fault_cache_create(const std::string &path, bool writable, BlockFaults *faults);

} // namespace engine_bench
