/*
 * Adapts a storage cache to the callback table through which a B-tree reaches its storage. Each
 * tree hands the FileHost back as the context pointer, and the callbacks reach the cache, the lock
 * and the saved error through it. A failed read or write keeps errno in the host, where the
 * last-error callback finds it later. Closing a tree flushes the cache but does not release it, so
 * the host must outlive its trees and can serve another one afterwards.
 */
#include "btree/tests/bt_file_host.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bttest {

namespace {

FileHost *host_of(void *context) {
    return static_cast<FileHost *>(context);
}

int64_t fh_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    FileHost *h = host_of(context);
    if (cache_read(h->cache, offset, buffer, length) != 0) {
        h->lastError = uint64_t(errno);
        return -1;
    }
    return int64_t(length);
}

int64_t fh_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    FileHost *h = host_of(context);
    if (cache_write(h->cache, offset, buffer, length) != 0) {
        h->lastError = uint64_t(errno);
        return -1;
    }
    return int64_t(length);
}

int fh_grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    FileHost *h = host_of(context);
    // Widened before multiplying, so large trees don't wrap at 32 bits: 0x200000 nodes of 4096
    // bytes give 0x200000000.
    uint64_t want = uint64_t(*nodes) * nodeSize;
    // A file already long enough is left alone, so this call never shortens it.
    if (cache_size(h->cache) >= want) return 0;
    return cache_set_size(h->cache, want) == 0 ? 0 : -1;
}

void fh_lock(void *context) {
    host_of(context)->lock.lock();
}
bool fh_trylock(void *context) {
    return host_of(context)->lock.try_lock();
}
void fh_unlock(void *context) {
    host_of(context)->lock.unlock();
}
uint64_t fh_last_error(void *context) {
    return host_of(context)->lastError;
}
void *fh_alloc(uint64_t size) {
    return std::malloc(size);
}
void fh_free(void *pointer, uint64_t) {
    std::free(pointer);
}
int fh_close(void *context) {
    return cache_flush(host_of(context)->cache);
}

} // namespace

cache_ref open_file_cache(const std::string &path) {
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!fd) return nullptr;
    cache_ref chunks = simple_cache_create(fd, 64);
    cache_release(fd); // the chunk cache keeps its provider
    return chunks;
}

const bt_callbacks FileHost::callbacks = {fh_read,    fh_write,  fh_grow,       fh_lock,
                                          fh_trylock, fh_unlock, fh_last_error, fh_alloc,
                                          fh_free,    fh_close,  nullptr,       nullptr};

} // namespace bttest
