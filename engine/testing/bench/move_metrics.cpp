/*
 * Pairs blocks at the same position in two layouts of a volume to measure what a run relocated,
 * then times the replay of those relocations on an image. Two manifests go through move_log to
 * become runs, and replay_moves feeds these in order to the block mover. System files have no
 * manifest entry here, so their blocks are listed from an open volume and compared as a plain
 * count.
 */
#include "move_metrics.h"

#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "volume_checks.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace engine_bench {

namespace {

void add_fork(const ForkManifest &a, const ForkManifest &b, std::vector<BlockMove> *out) {
    const std::vector<uint32_t> x = fork_blocks(a), y = fork_blocks(b);
    BlockMove run;
    for (size_t i = 0; i < std::min(x.size(), y.size()); i++) {
        if (x[i] == y[i]) continue;
        // A run grows only while both sides stay contiguous. Blocks 10,11,12,20 going to
        // 50,51,12,60 give {10,50,2} and {20,60,1}; the unmoved 12 is skipped without closing the
        // run.
        if (run.count && x[i] == run.source + run.count && y[i] == run.destination + run.count) {
            run.count++;
            continue;
        }
        if (run.count) out->push_back(run);
        run = {x[i], y[i], 1};
    }
    if (run.count) out->push_back(run);
}

} // namespace

std::vector<BlockMove> move_log(const VolumeManifest &before, const VolumeManifest &after) {
    std::vector<BlockMove> log;
    for (const auto &[cnid, item] : before.items) {
        auto it = after.items.find(cnid);
        if (it == after.items.end()) continue;
        add_fork(item.data, it->second.data, &log);
        add_fork(item.rsrc, it->second.rsrc, &log);
        for (const auto &[name, fork] : item.attributes) {
            auto at = it->second.attributes.find(name);
            if (at != it->second.attributes.end()) add_fork(fork, at->second, &log);
        }
    }
    return log;
}

SystemBlocks system_blocks(HFSVolume *volume) {
    SystemBlocks out;
    // A system file the volume lacks leaves its list empty, so moved_system_blocks counts nothing
    // for it.
    for (unsigned i = 0; i < HFS_SYSTEM_FILE_COUNT; i++)
        if (HFSFile *f = hfs_system_file(volume, i))
            for (const auto &e : hfs_test::extents_of(f, 0))
                for (uint32_t b = 0; b < e.blockCount; b++) out[i].push_back(e.startBlock + b);
    return out;
}

uint64_t moved_system_blocks(const SystemBlocks &before, const SystemBlocks &after) {
    uint64_t n = 0;
    for (unsigned k = 0; k < HFS_SYSTEM_FILE_COUNT; k++)
        for (size_t i = 0; i < std::min(before[k].size(), after[k].size()); i++)
            n += before[k][i] != after[k][i];
    return n;
}

int replay_moves(const std::string &image, const std::vector<BlockMove> &log, uint32_t block_size,
                 uint32_t flags, double *seconds, std::string *error) {
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDWR);
    if (!fd) {
        *error = "cannot open " + image;
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    for (const BlockMove &m : log) {
        cache_move_options options{};
        options.block_size = block_size;
        options.flags = flags;
        // Widening before multiplying matters: block 2000000 of 4096 bytes starts at 8192000000,
        // past 32 bits.
        if (cache_move(fd, uint64_t(m.source) * block_size, uint64_t(m.destination) * block_size,
                       uint64_t(m.count) * block_size, &options) != 0) {
            *error = "block move " + std::to_string(m.source) + " -> " +
                     std::to_string(m.destination) + " failed: " + std::strerror(errno);
            rc = -1;
            break;
        }
    }
    // The sync belongs to the timed work; a failed move skips it and leaves the earlier moves in
    // the image.
    if (rc == 0 && cache_sync(fd) != 0) {
        *error = "sync failed";
        rc = -1;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cache_release(fd);
    return rc;
}

} // namespace engine_bench
