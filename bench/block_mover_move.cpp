// One move within a file, as a whole process, for bench/mover_vs_dd.sh:
//   block_mover_move FILE SOURCE_MIB DESTINATION_MIB LENGTH_MIB [SLICE_MIB] [direct]
// Without a slice size the move is cache_move_generic's; with one it is the
// mover's slice loop (its read and write routines, then its sync) with
// slices of that many MiB. "direct" opens the file with O_DIRECT.
#include "libfsutils/block_mover.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t MiB = 1024 * 1024;

int fail(const char *what) {
    std::fprintf(stderr, "block_mover_move: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s FILE SOURCE_MIB DESTINATION_MIB LENGTH_MIB [SLICE_MIB] "
                     "[direct]\n",
                     argv[0]);
        return 2;
    }
    const uint64_t source = std::strtoull(argv[2], nullptr, 10) * MiB;
    const uint64_t destination = std::strtoull(argv[3], nullptr, 10) * MiB;
    const uint64_t length = std::strtoull(argv[4], nullptr, 10) * MiB;
    uint64_t slice = 0;
    bool direct = false;
    for (int i = 5; i < argc; i++) {
        if (std::string(argv[i]) == "direct")
            direct = true;
        else
            slice = std::strtoull(argv[i], nullptr, 10) * MiB;
    }
    int fd = open(argv[1], O_RDWR | (direct ? O_DIRECT : 0));
    if (fd < 0) return fail(argv[1]);
    cache_ref cache = jt_fd_create_with_fd(fd);
    if (!cache) return fail("descriptor");
    cache_move_options options{};
    options.block_size = 512;
    int rc = 0;
    if (!slice) {
        if (cache_move_generic(cache, source, destination, length, &options) != 0)
            rc = fail("move");
    } else {
        block_mover_context context;
        block_mover_context_init(&context, cache, &options);
        void *buffer = nullptr;
        if (posix_memalign(&buffer, 4096, slice) != 0) return fail("buffer");
        const uint64_t blocks = slice / 512;
        for (uint64_t at = 0; at < length && rc == 0; at += slice) {
            uint64_t n = std::min(blocks, (length - at) / 512);
            if (disk_block_read(&context, buffer, n, source + at) != int64_t(n) ||
                disk_block_write(&context, buffer, n, destination + at) != int64_t(n))
                rc = fail("slice");
        }
        if (rc == 0 && cache_sync(cache) != 0) rc = fail("sync");
        std::free(buffer);
    }
    cache_release(cache);
    return rc;
}
