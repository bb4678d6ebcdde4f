// The sparse builder volume of many files that the extent map's and the
// classification's benchmarks share: three one-block fragments a file, in
// folders of 1000. KORVANE_BENCH_FILES sets the file count (default
// 1 000 000), KORVANE_BENCH_DIR the folder for the image (default /tmp); an
// image made earlier is reused.
#pragma once

#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVVolumeHolder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace many_files_image {

constexpr uint32_t kPerFolder = 1000;

inline uint32_t fileCount() {
    const char *n = std::getenv("KORVANE_BENCH_FILES");
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : 1000000u;
}

inline std::string imagePath() {
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    return std::string(d && *d ? d : "/tmp") + "/korvane-bench-extents-" +
           std::to_string(fileCount()) + ".img";
}

inline bool buildImage(const std::string &path) {
    hfs_test::BuilderOptions o;
    o.block_size = 4096;
    // Three fragments and three gaps a file, then room for the trees.
    o.size = (uint64_t(fileCount()) * 6 * 4096) + (4ull << 30);
    hfs_test::ImageBuilder b(o);
    uint32_t folder = 0;
    for (uint32_t i = 0; i < fileCount(); i++) {
        if (i % kPerFolder == 0)
            folder =
                b.add_folder(hfs_test::ImageBuilder::kRoot, "d" + std::to_string(i / kPerFolder));
        // One byte in three one-block fragments: the image stays sparse.
        b.add_file(folder, "f" + std::to_string(i), "x", {1, 1, 1});
    }
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Makes the image unless it exists, in a child process: the builder's
// memory goes with it and counts in no measurement.
inline bool ensureImage() {
    struct stat st {};
    if (stat(imagePath().c_str(), &st) == 0) return true;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(buildImage(imagePath()) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The image opened read-only in a volume holder, or null.
inline std::shared_ptr<QVHFSVolumeHolder> openImage() {
    struct stat st {};
    if (stat(imagePath().c_str(), &st) != 0) return nullptr;
    cache_ref fd = jt_fd_open(nullptr, imagePath().c_str(), O_RDONLY);
    HFSVolume *volume = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r") : nullptr;
    if (fd) cache_release(fd);
    if (!volume) return nullptr;
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    return holder;
}

} // namespace many_files_image
