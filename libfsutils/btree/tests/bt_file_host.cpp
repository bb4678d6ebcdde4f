#include "libfsutils/btree/tests/bt_file_host.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bttest {

namespace {

struct pread_cache {
    cache_object header;
    int fd;
};

int fd_of(cache_ref c) {
    return reinterpret_cast<pread_cache *>(c)->fd;
}

int pc_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    auto *out = static_cast<char *>(buffer);
    while (length) {
        ssize_t n = pread(fd_of(c), out, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO; // past the end of the file
            return -1;
        }
        out += n;
        offset += uint64_t(n);
        length -= uint64_t(n);
    }
    return 0;
}

int pc_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    auto *in = static_cast<const char *>(buffer);
    while (length) {
        ssize_t n = pwrite(fd_of(c), in, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        in += n;
        offset += uint64_t(n);
        length -= uint64_t(n);
    }
    return 0;
}

int pc_geometry(cache_ref c, uint64_t *size, uint32_t *blockSize) {
    struct stat st;
    if (fstat(fd_of(c), &st) < 0) return -1;
    if (size) *size = uint64_t(st.st_size);
    if (blockSize) *blockSize = 512;
    return 0;
}

int pc_set_size(cache_ref c, uint64_t size) {
    return ftruncate(fd_of(c), off_t(size));
}

// The generic layer frees the object after this.
void pc_finalize(cache_ref c) {
    close(fd_of(c));
}

cache_fns g_pread_fns{};

void init_kind() {
    static const bool done = [] {
        g_pread_fns.version = 1;
        g_pread_fns.class_name = "pread_file_cache";
        g_pread_fns.read = pc_read;
        g_pread_fns.write = pc_write;
        g_pread_fns.get_geometry = pc_geometry;
        g_pread_fns.set_size = pc_set_size;
        g_pread_fns.finalize = pc_finalize;
        return true;
    }();
    (void)done;
}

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
    uint64_t want = uint64_t(*nodes) * nodeSize;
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

cache_ref pread_file_cache(const std::string &path) {
    init_kind();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return nullptr;
    cache_ref c = cache_create_instance(&g_pread_fns, sizeof(pread_cache));
    if (!c) {
        close(fd);
        return nullptr;
    }
    reinterpret_cast<pread_cache *>(c)->fd = fd;
    return c;
}

const bt_callbacks FileHost::callbacks = {fh_read,    fh_write,  fh_grow,       fh_lock,
                                          fh_trylock, fh_unlock, fh_last_error, fh_alloc,
                                          fh_free,    fh_close,  nullptr,       nullptr};

} // namespace bttest
