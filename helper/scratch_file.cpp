// The snapshot's scratch file "/.veltrane/scratch", made inside the startup
// volume through the HFS+ library: its blocks are taken in one transaction,
// so a failure or a cut leaves either the whole preallocation or none.
#include "restart.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_paths.h"
#include "platform/diskarb/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr unsigned kMaxExtents = 100;
constexpr uint64_t kCacheChunks = 2048;
constexpr uint32_t kJournalInfoSize = 180;
const char kScratchPath[] = "/.veltrane/scratch";

std::string newest_error() {
    char *text = hfs_error_message();
    std::string s = text ? text : "";
    free(text);
    return s;
}

// A volume open on a device through a descriptor and a chunk cache.
struct scratch_volume {
    cache_ref cache = nullptr;
    HFSVolume *volume = nullptr;
    ~scratch_volume() { close(); }
    int close() {
        int rc = 0;
        if (volume) rc = hfs_fs_close(volume);
        volume = nullptr;
        if (cache) {
            cache_invalidate(cache);
            cache_release(cache);
        }
        cache = nullptr;
        return rc;
    }
    // 0, the errno of the device's open, or EIO when no HFS+ volume opens.
    int open(const std::string &device, bool writable) {
        const int fd = ::open(device.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            restart_log(__LINE__, "cannot open scratch disk \"%s\" (%d)", device.c_str(), error);
            return error;
        }
        cache_ref descriptor = jt_fd_create_with_fd(fd);
        if (descriptor) cache = simple_cache_create(descriptor, kCacheChunks);
        const uint64_t length = descriptor ? cache_size(descriptor) : 0;
        if (descriptor) cache_release(descriptor);
        hfs_error_clear();
        if (cache) volume = hfs_open(cache, 0, 0, length, writable ? "r+{" : "r{");
        if (!volume || !hfs_is_hfs_plus(volume)) {
            restart_log(__LINE__, "cannot open filesystem on scratch disk \"%s\" - %s",
                        device.c_str(), newest_error().c_str());
            close();
            return EIO;
        }
        return 0;
    }
};

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// The journal's size from its info block; 0 without a journal in the volume.
uint64_t journal_size(HFSVolume *v) {
    const hfs_volume_info *info = hfs_get_volume_info(v);
    if (!(info->attributes & kHFSVolumeJournaledMask) || info->journalInfoBlock == 0) return 0;
    uint8_t block[kJournalInfoSize];
    const uint64_t at = hfs_volume_offset(v) + uint64_t(info->journalInfoBlock) * info->blk_size;
    if (cache_read(hfs_volume_cache(v), at, block, sizeof block) != 0) return 0;
    const uint32_t flags = uint32_t(block[0]) << 24 | block[1] << 16 | block[2] << 8 | block[3];
    return (flags & kJIJournalInFSMask) ? be64(block + 44) : 0;
}

// The free runs that hold `needed` blocks, looking from `start` to the end
// of the volume and then from its beginning; at most kMaxExtents + 1 runs.
// False when the allocation file cannot be read.
bool plan_runs(HFSVolume *v, uint32_t start, uint32_t needed,
               std::vector<HFSPlusExtentDescriptor> *runs) {
    HFSFile *bitmap = hfs_system_file(v, HFS_SYS_ALLOCATION);
    const uint32_t total = hfs_total_blocks(v);
    std::vector<uint8_t> chunk(65536);
    int64_t chunk_start = -1;
    const auto is_free = [&](uint32_t block, bool *ok) {
        const int64_t byte = block / 8;
        if (chunk_start < 0 || byte < chunk_start || byte >= chunk_start + int64_t(chunk.size())) {
            chunk_start = byte / int64_t(chunk.size()) * int64_t(chunk.size());
            std::fill(chunk.begin(), chunk.end(), 0xFF);
            if (hfs_read(bitmap, HFSDataFork, chunk_start, chunk.data(), chunk.size()) < 0)
                *ok = false;
        }
        return !(chunk[size_t(byte - chunk_start)] & (0x80 >> (block % 8)));
    };
    bool ok = true;
    uint32_t got = 0;
    for (const auto &[from, to] : {std::pair{start, total}, std::pair{0u, start}}) {
        for (uint32_t b = from; b < to && got < needed && ok;) {
            if (!is_free(b, &ok)) {
                ++b;
                continue;
            }
            HFSPlusExtentDescriptor run{b, 0};
            while (b < to && run.blockCount < needed - got && is_free(b, &ok)) {
                ++run.blockCount;
                ++b;
            }
            runs->push_back(run);
            got += run.blockCount;
            if (runs->size() > kMaxExtents) return ok;
        }
    }
    return ok;
}

// Takes the runs for the empty file in one transaction and sets its size;
// false with the volume and the file as they were.
bool take_runs(HFSVolume *v, uint32_t cnid, const std::vector<HFSPlusExtentDescriptor> &runs,
               uint64_t size) {
    HFSFile *file = hfs_open_with_cnid(v, cnid, "+t");
    if (!file) return false;
    HFSPlusForkData *fork = hfs_file_fork(file, HFSDataFork);
    const HFSPlusForkData saved = *fork;
    hfs_begin_transaction(v);
    bool ok = true;
    for (const HFSPlusExtentDescriptor &run : runs) {
        ok =
            hfs_mark_allocated(v, &run) == 0 && hfs_add_extent(file, HFSDataFork, &run, false) == 0;
        if (!ok) break;
    }
    ok = ok && hfs_set_fork_size(file, HFSDataFork, size, false, false) == 0 &&
         hfs_flush_file_metadata(file) == 0;
    if (!ok) hfs_rollback_transaction(v);
    if (!ok || hfs_commit_transaction(v) != 0) {
        // The rollback restored the trees and the bitmap; the open file
        // must name again what its record names.
        *fork = saved;
        ok = false;
    }
    hfs_close(file);
    return ok;
}

bool read_line(const std::string &path, std::string *line) {
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buffer[4096];
    const bool ok = std::fgets(buffer, sizeof buffer, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    *line = buffer;
    while (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

// The loop devices ("/dev/loop3") whose backing file is `file`.
std::vector<std::string> loop_devices_of(const std::string &file) {
    std::vector<std::string> found;
    char *real = realpath(file.c_str(), nullptr);
    if (!real) return found;
    const std::string target = real;
    free(real);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        std::string backing;
        if (name.rfind("loop", 0) == 0 &&
            read_line(entry.path().string() + "/loop/backing_file", &backing) && backing == target)
            found.push_back("/dev/" + name);
    }
    return found;
}

// The kernel must not have the volume mounted: the library writes behind
// its back. A device is matched by its number as well as by its name (a
// link to it or a partition of it); an image file by the loop devices that
// hold it.
bool mounted_by_kernel(const std::string &device) {
    std::vector<diskarb::MountInfo> mounts;
    if (diskarb::mountinfo_read(mounts, "/proc/self/mountinfo") != 0) return false;
    struct stat st;
    const bool block = stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    std::vector<std::string> names{device};
    if (!block && stat(device.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        for (const std::string &loop : loop_devices_of(device)) names.push_back(loop);
    for (const auto &m : mounts) {
        if (block && major(st.st_rdev) == m.major && minor(st.st_rdev) == m.minor) return true;
        for (const std::string &name : names)
            if (m.source == name ||
                (m.source.rfind(name, 0) == 0 && m.source.size() > name.size() &&
                 name.rfind("/dev/loop", 0) == 0 && m.source[name.size()] == 'p'))
                return true;
    }
    return false;
}

} // namespace

uint64_t scratch_size(HFSVolume *v) {
    uint64_t blocks = 0;
    for (unsigned i : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
        blocks += hfs_file_fork(hfs_system_file(v, i), HFSDataFork)->totalBlocks;
    if (const uint32_t hot = hfs_cnid_for_path(v, "/.hotfiles.btree")) {
        if (HFSFile *f = hfs_open_with_cnid(v, hot, "r")) {
            blocks += hfs_file_fork(f, HFSDataFork)->totalBlocks;
            hfs_close(f);
        }
    }
    hfs_error_clear();
    uint64_t size = blocks * hfs_block_size(v) + journal_size(v);
    size += std::max<uint64_t>(100ull * hfs_get_volume_info(v)->fileCount + 6400000, 0x800000);
    return (size + kMiB - 1) / kMiB * kMiB + 0x2800000;
}

int check_restart_volume(const std::string &device) {
    if (mounted_by_kernel(device)) {
        restart_log(__LINE__, "cannot open scratch disk \"%s\" (%d)", device.c_str(), EBUSY);
        return EBUSY;
    }
    // The scratch step writes the device: it must open for writing.
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        restart_log(__LINE__, "cannot open scratch disk \"%s\" (%d)", device.c_str(), error);
        return error;
    }
    ::close(fd);
    scratch_volume sv;
    return sv.open(device, false);
}

int make_scratch_file(const std::string &device, uint64_t *size_out) {
    *size_out = 0;
    if (mounted_by_kernel(device)) {
        restart_log(__LINE__, "cannot open scratch disk \"%s\" (%d)", device.c_str(), EBUSY);
        return EBUSY;
    }
    scratch_volume sv;
    if (const int error = sv.open(device, true)) return error;
    HFSVolume *v = sv.volume;
    const uint64_t size = scratch_size(v);
    *size_out = size;
    const uint32_t bs = hfs_block_size(v);
    const uint64_t needed = size / bs;

    uint32_t folder = hfs_cnid_for_path(v, "/.veltrane");
    hfs_error_clear();
    if (!folder && hfs_mkdir(v, kHFSRootFolderID, ".veltrane", &folder) != 0) {
        restart_log(__LINE__, "cannot create scratch file (%d)", EIO);
        return EIO;
    }
    // A scratch file of an earlier preparation goes first; its blocks come
    // free at the durable flush.
    if (hfs_cnid_for_path(v, kScratchPath) &&
        (hfs_delete_file(v, folder, "scratch") != 0 || hfs_fs_sync(v) != 0)) {
        restart_log(__LINE__, "cannot create scratch file (%d)", EIO);
        return EIO;
    }
    hfs_error_clear();
    uint32_t cnid = 0;
    if (hfs_create_file(v, folder, "scratch", 0, 0, 0, &cnid) != 0) {
        restart_log(__LINE__, "cannot create scratch file (%d)", EIO);
        return EIO;
    }

    // At the volume position 2 S before the volume's end on the device
    // when the device holds that much, else where the allocator would
    // start.
    const uint64_t offset = hfs_volume_offset(v);
    const uint64_t end = uint64_t(hfs_total_blocks(v)) * bs + offset;
    uint32_t start = hfs_get_volume_info(v)->nextAllocation;
    if (end > 2 * size)
        start = end - 2 * size > offset ? uint32_t((end - 2 * size - offset) / bs) : 0;
    if (start >= hfs_total_blocks(v)) start = 0;

    std::vector<HFSPlusExtentDescriptor> runs;
    int error = 0;
    if (needed > hfs_free_blocks(v)) {
        error = kRestartNoSpace;
    } else if (!plan_runs(v, start, uint32_t(needed), &runs)) {
        error = EIO;
    } else if (runs.size() > kMaxExtents) {
        // Taking them would only make a file that is then refused.
        restart_log(__LINE__, "scratch file is too fragmented (%u)", unsigned(runs.size()));
        error = kRestartTooFragmented;
    } else if (!take_runs(v, cnid, runs, size)) {
        error = kRestartNoSpace;
    }
    if (error == kRestartNoSpace)
        restart_log(__LINE__, "no space for scratch (%d)", kRestartNoSpace);
    if (error != 0) {
        if (hfs_delete_file(v, folder, "scratch") != 0 || hfs_fs_sync(v) != 0)
            restart_log(__LINE__, "cannot remove scratch file - %s", newest_error().c_str());
        return error;
    }
    if (hfs_fs_sync(v) != 0 || sv.close() != 0) {
        restart_log(__LINE__, "no space for scratch (%d)", EIO);
        return EIO;
    }

    // Reopened, as the snapshot driver will find it.
    if (sv.open(device, false) != 0) return EIO;
    HFSFile *file = hfs_open_with_path(sv.volume, kScratchPath, "r");
    if (!file) {
        restart_log(__LINE__, "cannot open scratch file - %s", newest_error().c_str());
        return EIO;
    }
    uint32_t count = 0;
    const int rc = hfs_extents(file, HFSDataFork, nullptr, &count);
    hfs_close(file);
    if (rc != 0) {
        restart_log(__LINE__, "cannot obtain scratch file extents - %s", newest_error().c_str());
        return EIO;
    }
    if (count > kMaxExtents) {
        restart_log(__LINE__, "scratch file is too fragmented (%u)", count);
        sv.close();
        if (sv.open(device, true) == 0) {
            const uint32_t parent = hfs_cnid_for_path(sv.volume, "/.veltrane");
            if (hfs_delete_file(sv.volume, parent, "scratch") != 0)
                restart_log(__LINE__, "cannot remove scratch file - %s", newest_error().c_str());
        }
        return kRestartTooFragmented;
    }
    return 0;
}
