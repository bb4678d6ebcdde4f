// Volume resize: a shrink of a 4 GiB volume that must bring 1 GiB of file
// extents (1 to 64 MiB each) back from the part it cuts off, against the
// raw block mover copying the very same ranges; and wrap and unwrap of a
// sparse 64 GiB volume with 1 GiB used, in bytes written per byte used.
#include "image_builder.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1 << 30;
constexpr uint32_t kBlock = 4096;

std::string temp_path() {
    char tmpl[] = "/tmp/hfs_resize_benchXXXXXX";
    int f = mkstemp(tmpl);
    if (f >= 0) ::close(f);
    return tmpl;
}

// Bytes this process has handed to write(2) and its kin so far.
uint64_t bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Files of 1, 2, 4 .. 64 MiB, in turn, until `total` bytes are written.
bool fill(HFSVolume *v, uint64_t total, std::vector<uint32_t> *files) {
    std::string chunk(MiB, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 131 + 7);
    uint64_t done = 0;
    for (unsigned n = 0; done < total; n++) {
        const uint64_t size = std::min<uint64_t>(MiB << (n % 7), total - done);
        const std::string name = "file" + std::to_string(n);
        HFSFile *f =
            hfs_open_with_name(v, 2, name.c_str(), "w", uint32_t(0), uint32_t(0), uint16_t(0));
        if (!f) return false;
        for (uint64_t at = 0; at < size; at += MiB)
            if (hfs_write(f, HFSDataFork, int64_t(at), chunk.data(), MiB) != int64_t(MiB))
                return false;
        files->push_back(hfs_file_cnid(f));
        hfs_close(f);
        done += size;
    }
    return hfs_fs_sync(v) == 0;
}

// Moves every extent of the files as high as it goes below `top`.
bool push_high(HFSVolume *v, const std::vector<uint32_t> &files, uint32_t top) {
    uint32_t cursor = top;
    for (uint32_t cnid : files) {
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        if (!f) return false;
        uint32_t n = 0;
        if (hfs_extents(f, HFSDataFork, nullptr, &n) < 0) std::abort(); // the bench cannot go on
        std::vector<HFSPlusExtentDescriptor> list(n);
        if (hfs_extents(f, HFSDataFork, list.data(), &n) < 0)
            std::abort(); // the bench cannot go on
        for (const HFSPlusExtentDescriptor &e : list) {
            cursor -= e.blockCount;
            HFSPlusExtentDescriptor to{cursor, e.blockCount};
            if (hfs_claim_and_move_extent(v, f, hfs_file_cnid(f), HFSDataFork, nullptr, &e, &to, 0,
                                          nullptr, nullptr) != HFS_MOVED) {
                hfs_close(f);
                return false;
            }
        }
        hfs_close(f);
    }
    return hfs_fs_sync(v) == 0;
}

struct Moved {
    std::vector<std::pair<HFSPlusExtentDescriptor, HFSPlusExtentDescriptor>> runs; // from, to
};

void on_extent(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor now,
               HFSPlusExtentDescriptor before, uint32_t, int, uint32_t, void *context) {
    if (kind == kExtentMoved && now.blockCount == before.blockCount)
        static_cast<Moved *>(context)->runs.push_back({before, now});
}

// One iteration: a fresh 4 GiB volume whose 1 GiB of files lies in the
// top half, shrunk to 2 GiB (timed); then the block mover copies the
// ranges the shrink moved, from and to the same places (timed), with the
// flags the shrink's moves use (read back and compare every write) and
// without them; "ratio" is the shrink's rate against the former.
void BM_ShrinkRelocating1GiB(benchmark::State &state) {
    double shrink_seconds = 0, raw_seconds = 0, plain_seconds = 0;
    uint64_t relocated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = temp_path();
        hfs_test::BuilderOptions o;
        o.size = 4 * GiB;
        hfs_test::ImageBuilder b(o);
        std::string error;
        cache_ref fd = nullptr;
        HFSVolume *v = nullptr;
        std::vector<uint32_t> files;
        if (b.write(path, &error)) fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        if (fd) v = hfs_open(fd, 0, 0, o.size, "r+");
        if (!v || !fill(v, GiB, &files) || !push_high(v, files, hfs_total_blocks(v) - 1)) {
            state.SkipWithError("no volume");
            return;
        }
        Moved moved;
        hfs_set_extent_update_callback(v, on_extent, &moved);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        v = hfs_fs_resize(v, 2 * GiB, nullptr, nullptr, 0, 512);
        if (v && hfs_fs_close(v) < 0) std::abort(); // the figures need every write
        if (cache_flush(fd) < 0) std::abort();      // the figures need every write
        const auto t1 = std::chrono::steady_clock::now();
        if (!v) {
            state.SkipWithError("shrink failed");
            return;
        }
        uint64_t bytes = 0;
        const uint32_t unit = cache_block_size(fd);
        auto copy_all = [&](uint32_t flags) {
            bytes = 0;
            for (const auto &[from, to] : moved.runs) {
                cache_move_options options{};
                options.block_size = unit;
                options.flags = flags;
                if (cache_move(fd, uint64_t(from.startBlock) * kBlock,
                               uint64_t(to.startBlock) * kBlock, uint64_t(to.blockCount) * kBlock,
                               &options) != 0)
                    std::abort(); // the figures need every move
                bytes += uint64_t(to.blockCount) * kBlock;
            }
            if (cache_flush(fd) < 0) std::abort(); // the figures need every write
        };
        copy_all(CACHE_MOVE_ROLLBACK | CACHE_MOVE_VERIFY);
        const auto t2 = std::chrono::steady_clock::now();
        copy_all(CACHE_MOVE_ROLLBACK);
        const auto t3 = std::chrono::steady_clock::now();
        shrink_seconds += std::chrono::duration<double>(t1 - t0).count();
        raw_seconds += std::chrono::duration<double>(t2 - t1).count();
        plain_seconds += std::chrono::duration<double>(t3 - t2).count();
        relocated += bytes;
        state.PauseTiming();
        cache_release(fd);
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    const double mb = double(relocated) / double(MiB);
    state.counters["shrink MB/s"] = mb / shrink_seconds;
    state.counters["raw verified MB/s"] = mb / raw_seconds;
    state.counters["raw plain MB/s"] = mb / plain_seconds;
    state.counters["ratio"] = raw_seconds / shrink_seconds;
    state.counters["relocated MiB"] = mb / double(state.iterations());
}
BENCHMARK(BM_ShrinkRelocating1GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Wrap, then unwrap, of a sparse 64 GiB volume holding 1 GiB of files:
// what each writes, against the bytes in use.
void BM_WrapUnwrap64GiB(benchmark::State &state) {
    double wrap_ratio = 0, unwrap_ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = temp_path();
        hfs_test::BuilderOptions o;
        o.size = 64 * GiB;
        hfs_test::ImageBuilder b(o);
        std::string error;
        cache_ref fd = nullptr;
        HFSVolume *v = nullptr;
        std::vector<uint32_t> files;
        if (b.write(path, &error)) fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        if (fd) v = hfs_open(fd, 0, 0, o.size, "r+");
        if (!v || !fill(v, GiB, &files)) {
            state.SkipWithError("no volume");
            return;
        }
        const double used = double(hfs_total_blocks(v) - hfs_free_blocks(v)) * kBlock;
        state.ResumeTiming();
        uint64_t before = bytes_written();
        HFSVolume *w = hfs_fs_wrap(v, nullptr, nullptr, 4096);
        if (w && hfs_fs_close(w) < 0) std::abort(); // the figures need every write
        if (cache_flush(fd) < 0) std::abort();      // the figures need every write
        wrap_ratio = double(bytes_written() - before) / used;
        w = w ? hfs_open(fd, 0, 0, o.size, "r+") : nullptr;
        before = bytes_written();
        v = w ? hfs_fs_unwrap(w, nullptr, nullptr) : nullptr;
        if (v && hfs_fs_close(v) < 0) std::abort(); // the figures need every write
        if (cache_flush(fd) < 0) std::abort();      // the figures need every write
        unwrap_ratio = double(bytes_written() - before) / used;
        state.PauseTiming();
        if (!v) state.SkipWithError("wrap or unwrap failed");
        cache_release(fd);
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    state.counters["wrap written/used"] = wrap_ratio;
    state.counters["unwrap written/used"] = unwrap_ratio;
}
BENCHMARK(BM_WrapUnwrap64GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
