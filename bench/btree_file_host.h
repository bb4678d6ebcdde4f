// The B-tree file host of the benchmarks: a B-tree reached through the
// storage library, a chunk cache over a descriptor on a file.
//
// The cache is sized to the tree it serves: 8192 chunks of 8 KiB (64 MiB)
// hold the whole 1 000 000-record tree of the benches (about 54 MB), and it
// runs without the background writer, so that a node is written once when
// the tree is flushed rather than each time an insert dirties it. With the
// default 512 chunks and the writer, filling that tree wrote about 130 times
// the file (every dirtied node goes out at once, and again at its next
// change).
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace btree_file_host {

constexpr uint64_t kChunks = 8192;

// A new, empty file at `path` under a chunk cache of `chunks` chunks, with or
// without the background writer; null with errno on failure.
inline cache_ref open_cache(const std::string &path, uint64_t chunks = kChunks,
                            bool writer = false) {
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!fd) return nullptr;
    simple_cache_options options{!writer, chunks};
    cache_ref cache = simple_cache_create_with_options(fd, &options);
    int e = errno;
    cache_release(fd); // the chunk cache holds it
    errno = e;
    return cache;
}

inline void *alloc(uint64_t size) {
    return std::malloc(size);
}
inline void release(void *p, uint64_t) {
    std::free(p);
}
inline int64_t read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    return cache_read(static_cast<cache_ref>(context), offset, buffer, length) == 0
               ? int64_t(length)
               : -1;
}
inline int64_t write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    return cache_write(static_cast<cache_ref>(context), offset, buffer, length) == 0
               ? int64_t(length)
               : -1;
}
// Grows the file by a quarter beyond what the tree asks, as a volume grows a
// B-tree file by its clump.
inline int grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    auto c = static_cast<cache_ref>(context);
    uint64_t want = uint64_t(*nodes) * nodeSize;
    if (cache_size(c) >= want) return 0;
    return cache_set_size(c, want + want / 4) == 0 ? 0 : -1;
}
inline uint64_t last_error(void *) {
    return uint64_t(errno);
}

// The tree's callbacks; the context is the chunk cache.
inline const bt_callbacks callbacks = {read,       write, grow,    nullptr, nullptr, nullptr,
                                       last_error, alloc, release, nullptr, nullptr, nullptr};

} // namespace btree_file_host
