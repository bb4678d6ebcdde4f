#include "volume/QVDeviceFlush.h"

#include "libfsutils/jt_file_descriptor.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int QVFlushDeviceDescriptor(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    int result = fsync(fd);
    // Pipes, sockets and the like hold nothing to flush.
    if (result != 0 && errno == EINVAL) result = 0;
    const int saved = errno;
    if (S_ISBLK(st.st_mode)) (void)ioctl(fd, BLKFLSBUF, 0);
    errno = saved;
    return result;
}

int QVFlushDeviceUnder(cache_ref cache) {
    if (!cache) return 0;
    cache_ref base = cache_base_provider(cache);
    if (base && is_jt_fd(base)) {
        // A use holds the descriptor open, a reopenable one too.
        if (lock_fd(base) != 0) return -1;
        const int result =
            QVFlushDeviceDescriptor(reinterpret_cast<jt_file_descriptor *>(base)->fd);
        const int saved = errno;
        unlock_fd(base);
        errno = saved;
        return result;
    }
    return cache_sync(cache);
}
