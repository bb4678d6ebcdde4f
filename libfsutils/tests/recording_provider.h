// An in-memory cache kind for tests of caches stacked on a provider: it keeps
// an image, records every read and write it receives (with a sequence number
// shared with the test's own events), and can fail or hold up I/O on demand.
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

    // Thread-safe views.
    std::vector<recorded_io> snapshot_log();
    std::vector<uint8_t> snapshot_image();
    size_t count(bool write);
    void clear_log();
};

cache_ref recording_provider_create(uint64_t size, uint32_t block_size = 512);
recording_provider_state &recording_provider(cache_ref provider);

// The next number of the sequence that recorded I/O is stamped with.
uint64_t recording_provider_tick();
