// Extent moves: 1 GiB of file extents (1 to 64 MiB each) moved through
// hfs_claim_and_move_extent (claim, move, release) against the raw block mover on the
// same ranges, and the moves per second of one-block extents, where the
// record update is the cost. Each also runs on a journaled volume, whose
// records go through its journal at the durable flush.
#include "bench_files.h"
#include "image_builder.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume_internals.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t kBlock = 4096;

struct Volume {
    std::string path;
    cache_ref fd = nullptr;
    HFSVolume *v = nullptr;
    std::vector<uint32_t> files;
    // A sparse volume of `size` bytes; with `one_block_fragments` one file
    // of that many one-block extents. `written`: every hole of the image is
    // filled with zeros first, as on a disk, where no write lands in space
    // the file system has yet to allocate. `journal`: a journal of that many
    // bytes.
    Volume(uint64_t size, uint32_t one_block_fragments, bool written = false,
           uint64_t journal = 0) {
        char tmpl[] = "/tmp/hfs_move_benchXXXXXX";
        int f = mkstemp(tmpl);
        if (f >= 0) ::close(f);
        path = tmpl;
        hfs_test::BuilderOptions o;
        o.block_size = kBlock;
        o.size = size;
        o.journal_size = journal;
        hfs_test::ImageBuilder b(o);
        if (one_block_fragments)
            files.push_back(b.add_file(hfs_test::ImageBuilder::kRoot, "frag",
                                       std::string(size_t(one_block_fragments) * kBlock, 'f'),
                                       std::vector<uint32_t>(one_block_fragments, 1)));
        std::string error;
        if (!b.write(path, &error)) return;
        if (written && !bench_files::fill_holes(path)) return;
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        v = hfs_open(fd, 0, 0, size, "r+");
    }
    ~Volume() {
        if (v) (void)hfs_fs_close(v); // a scratch image, removed next
        cache_release(fd);
        std::remove(path.c_str());
    }
};

// Files of 1, 2, 4 .. 64 MiB, in turn, until 1 GiB is written; each is one
// extent on the empty volume.
bool fill_gigabyte(Volume &vol) {
    std::string chunk(MiB, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 131 + 7);
    uint64_t total = 0;
    for (unsigned n = 0; total < 1024 * MiB; n++) {
        const uint64_t size = std::min<uint64_t>(MiB << (n % 7), 1024 * MiB - total);
        const std::string name = "file" + std::to_string(n);
        HFSFile *f =
            hfs_open_with_name(vol.v, 2, name.c_str(), "w", uint32_t(0), uint32_t(0), uint16_t(0));
        if (!f) return false;
        for (uint64_t at = 0; at < size; at += MiB)
            if (hfs_write(f, HFSDataFork, int64_t(at), chunk.data(), MiB) != int64_t(MiB))
                return false;
        vol.files.push_back(hfs_file_cnid(f));
        hfs_close(f);
        total += size;
    }
    return hfs_fs_flush(vol.v) == 0;
}

// Every extent of every file.
struct Slice {
    uint32_t cnid;
    HFSPlusExtentDescriptor extent;
};
std::vector<Slice> slices(Volume &vol) {
    std::vector<Slice> out;
    for (uint32_t cnid : vol.files) {
        HFSFile *f = hfs_open_with_cnid(vol.v, cnid, "r");
        uint32_t n = 0;
        if (hfs_extents(f, HFSDataFork, nullptr, &n) < 0) std::abort(); // the bench cannot go on
        std::vector<HFSPlusExtentDescriptor> e(n);
        if (hfs_extents(f, HFSDataFork, e.data(), &n) < 0) std::abort(); // the bench cannot go on
        for (const auto &x : e) out.push_back({cnid, x});
        hfs_close(f);
    }
    return out;
}

// On a journaled volume: the metadata bytes (block lists and blocks) that
// went through the journal per moved extent, and the moves per journal
// transaction, from `since` (what was logged before the moves) on.
struct Logged {
    uint64_t bytes, transactions;
};
Logged logged_of(HFSVolume *v) {
    return {hfs_testing::journal_bytes_logged(v), hfs_testing::journal_transactions(v)};
}
void journal_counters(benchmark::State &state, HFSVolume *v, uint64_t extents, Logged since) {
    const uint64_t logged = hfs_testing::journal_bytes_logged(v) - since.bytes;
    const uint64_t transactions = hfs_testing::journal_transactions(v) - since.transactions;
    if (!logged || !extents || !transactions) return;
    state.counters["journal_B/extent"] = double(logged) / double(extents);
    state.counters["extents/transaction"] = double(extents) / double(transactions);
}

// Every iteration moves each extent to a new free run (mark, move, release)
// through hfs_claim_and_move_extent, or with the block mover alone on the very same
// ranges (the allocator answers the same runs; only the record update and
// the callback are missing).
void move_gigabyte(benchmark::State &state, bool through_hfs) {
    Volume vol(uint64_t(3) << 30, 0, state.range(0) != 0, state.range(0) == 2 ? 8 * MiB : 0);
    if (!vol.v || !fill_gigabyte(vol)) {
        state.SkipWithError("no volume");
        return;
    }
    std::vector<Slice> list = slices(vol);
    const uint32_t unit = cache_block_size(hfs_volume_cache(vol.v));
    uint64_t bytes = 0, extents = 0;
    const Logged before = logged_of(vol.v);
    for (auto _ : state) {
        for (Slice &p : list) {
            HFSPlusExtentDescriptor to{0, p.extent.blockCount};
            if (hfs_allocate_contiguous(vol.v, &to, false) < 0) {
                state.SkipWithError("no room");
                return;
            }
            int rc;
            if (through_hfs) {
                HFSFile *f = hfs_open_with_cnid(vol.v, p.cnid, "+");
                rc = f ? hfs_claim_and_move_extent(vol.v, f, p.cnid, HFSDataFork, nullptr,
                                                   &p.extent, &to, 0, nullptr, nullptr)
                       : -1;
                if (f) hfs_close(f);
            } else if (hfs_mark_allocated(vol.v, &to) < 0) {
                state.SkipWithError("no room");
                return;
            } else {
                cache_move_options options{};
                options.block_size = unit;
                options.flags = CACHE_MOVE_ROLLBACK;
                rc = cache_move(hfs_volume_cache(vol.v), uint64_t(p.extent.startBlock) * kBlock,
                                uint64_t(to.startBlock) * kBlock, uint64_t(to.blockCount) * kBlock,
                                &options);
            }
            if (rc == 0 && !through_hfs) rc = hfs_release(vol.v, &p.extent);
            if (rc != 0) {
                state.SkipWithError("move failed");
                return;
            }
            p.extent = to;
            bytes += uint64_t(to.blockCount) * kBlock;
            extents++;
        }
        if (hfs_fs_flush(vol.v) < 0) state.SkipWithError("flush failed");
    }
    state.SetBytesProcessed(int64_t(bytes));
    // What the image file holds on its file system: on a sparse image, the
    // moves that landed in never-written space.
    struct stat st {};
    if (stat(vol.path.c_str(), &st) == 0)
        state.counters["image_MiB"] = double(st.st_blocks) * 512 / double(MiB);
    journal_counters(state, vol.v, extents, before);
}

void BM_MoveExtents1GiB(benchmark::State &state) {
    move_gigabyte(state, true);
}

void BM_RawBlockMover1GiB(benchmark::State &state) {
    move_gigabyte(state, false);
}

// One-block extents of one file (eight in the fork data, the rest in
// overflow records): each move finds its record, rewrites it and tells the
// callback. The second argument: a durable flush (hfs_fs_sync) every that
// many moves, as the engines make at their safe points; released blocks
// come free only then (0: only when the allocator runs out). The third: 1
// on a journaled volume.
void BM_MoveOneBlockExtents(benchmark::State &state) {
    const uint32_t fragments = uint32_t(state.range(0));
    const uint64_t sync_every = uint64_t(state.range(1));
    Volume vol(256 * MiB, fragments, false, state.range(2) ? 8 * MiB : 0);
    if (!vol.v) {
        state.SkipWithError("no volume");
        return;
    }
    HFSFile *f = hfs_open_with_cnid(vol.v, vol.files[0], "+");
    uint32_t n = 0;
    if (hfs_extents(f, HFSDataFork, nullptr, &n) < 0) std::abort(); // the bench cannot go on
    std::vector<HFSPlusExtentDescriptor> e(n);
    if (hfs_extents(f, HFSDataFork, e.data(), &n) < 0) std::abort(); // the bench cannot go on
    uint64_t moves = 0;
    size_t i = 0;
    const Logged before = logged_of(vol.v);
    for (auto _ : state) {
        HFSPlusExtentDescriptor &from = e[i];
        HFSPlusExtentDescriptor to{0, 1};
        if (hfs_allocate_contiguous(vol.v, &to, false) < 0 ||
            hfs_claim_and_move_extent(vol.v, f, hfs_file_cnid(f), HFSDataFork, nullptr, &from, &to,
                                      0, nullptr, nullptr) != HFS_MOVED) {
            state.SkipWithError("move failed");
            break;
        }
        from = to;
        i = (i + 1) % e.size();
        moves++;
        if (sync_every && moves % sync_every == 0 && hfs_fs_sync(vol.v) < 0) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    hfs_close(f);
    if (hfs_fs_sync(vol.v) < 0) state.SkipWithError("sync failed");
    state.counters["moves/s"] = benchmark::Counter(double(moves), benchmark::Counter::kIsRate);
    journal_counters(state, vol.v, moves, before);
}

// The record update alone (hfs_update_extent, no copy): each one-block
// extent in turn named at a spare block and back again.
void BM_UpdateOneBlockExtents(benchmark::State &state) {
    const uint32_t fragments = uint32_t(state.range(0));
    Volume vol(256 * MiB, fragments);
    if (!vol.v) {
        state.SkipWithError("no volume");
        return;
    }
    HFSFile *f = hfs_open_with_cnid(vol.v, vol.files[0], "+");
    uint32_t n = 0;
    if (hfs_extents(f, HFSDataFork, nullptr, &n) < 0) std::abort(); // the bench cannot go on
    std::vector<HFSPlusExtentDescriptor> e(n), spare(n);
    if (hfs_extents(f, HFSDataFork, e.data(), &n) < 0) std::abort(); // the bench cannot go on
    for (auto &s : spare) {
        s = {0, 1};
        if (hfs_allocate_extent(vol.v, &s) < 0) {
            state.SkipWithError("no room");
            return;
        }
    }
    uint64_t updates = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (hfs_update_extent(f, HFSDataFork, &e[i], &spare[i]) < 0) {
            state.SkipWithError("update failed");
            break;
        }
        std::swap(e[i], spare[i]);
        i = (i + 1) % e.size();
        updates++;
    }
    hfs_close(f);
    state.counters["updates/s"] = benchmark::Counter(double(updates), benchmark::Counter::kIsRate);
}

} // namespace

// Argument: 0 on a sparse image, 1 on an image whose holes were written, 2
// on such an image with a journal.
BENCHMARK(BM_MoveExtents1GiB)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBlockMover1GiB)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOneBlockExtents)
    ->Args({8, 256, 0})
    ->Args({2000, 0, 0})
    ->Args({2000, 64, 0})
    ->Args({2000, 256, 0})
    ->Args({2000, 1024, 0})
    ->Args({2000, 64, 1})
    ->Args({2000, 256, 1})
    ->Args({2000, 1024, 1})
    ->UseRealTime();
BENCHMARK(BM_UpdateOneBlockExtents)->Arg(8)->Arg(2000)->UseRealTime();

BENCHMARK_MAIN();
