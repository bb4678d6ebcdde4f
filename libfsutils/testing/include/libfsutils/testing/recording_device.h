// The recording device of the tests: an in-memory cache kind for caches
// stacked on a provider. It keeps an image, records every read and write it
// receives and every flush and sync (with a sequence number shared with the
// test's own events), and can fail or hold up I/O on demand. With the data
// of the writes kept, a crash test rebuilds the disk as it stood at any
// flush (image_at).
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct recorded_io {
    bool write;
    uint64_t offset;
    uint64_t length;
    uint64_t seq;
    std::vector<uint8_t> data; // writes only, when keep_write_data is set
};

struct recording_provider_state {
    std::mutex mutex;
    std::vector<uint8_t> image;
    uint32_t block_size = 512;
    std::vector<recorded_io> log;
    bool keep_write_data = false;
    // Called before each read or write without the mutex held; a non-zero
    // answer fails the call with that errno. May block to hold the I/O up.
    std::function<int(bool write, uint64_t offset, uint64_t length)> hook;
    int flushes = 0;
    int syncs = 0;
    // Writes that came as one vectored write (each is one entry of the log).
    int vectored_writes = 0;
    std::vector<uint64_t> flush_points; // sequence number of each flush and sync, in order
    std::vector<uint64_t> sync_points;  // of each sync alone: what a power cut cannot undo

    // Thread-safe views.
    std::vector<recorded_io> snapshot_log();
    std::vector<uint8_t> snapshot_image();
    size_t count(bool write);
    void clear_log();
    // The image as the writes numbered below `seq` left `initial` (needs
    // keep_write_data): with a flush point, the disk a crash there leaves.
    std::vector<uint8_t> image_at(uint64_t seq, const std::vector<uint8_t> &initial);
};

// With `vectored`, the device takes vectored writes (cache_writev) in one
// call, recorded as one write of their whole range; otherwise they arrive
// one buffer at a time.
cache_ref recording_provider_create(uint64_t size, uint32_t block_size = 512,
                                    bool vectored = false);
recording_provider_state &recording_provider(cache_ref provider);

// The next number of the sequence that recorded I/O is stamped with.
uint64_t recording_provider_tick();
