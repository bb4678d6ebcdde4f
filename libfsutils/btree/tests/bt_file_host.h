// A B-tree host on a real file through the storage library's caches: the
// engine reads and writes through cache_read/cache_write of any cache kind,
// here a chunk cache over a descriptor.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"

#include <mutex>
#include <string>

namespace bttest {

// Opens (creating and truncating) a file as a descriptor with a chunk cache
// on it; the answer holds one reference to the chunk cache. Null on failure.
cache_ref open_file_cache(const std::string &path);

struct FileHost {
    cache_ref cache = nullptr; // one reference owned by the host
    std::recursive_mutex lock;
    uint64_t lastError = 0;
    static const bt_callbacks callbacks;
    explicit FileHost(cache_ref c) : cache(c) {}
    ~FileHost() { cache_release(cache); }
};

} // namespace bttest
