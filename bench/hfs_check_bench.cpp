// The consistency check of a big built volume next to a walk of its whole
// catalog by folder, in the same run: time, and the peak of resident memory
// each adds. KORVANE_CHECK_BENCH_FILES sets the file count (1,000,000).
#include "catalog_image.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_volume.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

using catalog_image::Image;

// Resident high-water mark in KiB since the last reset.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

const Image &image() {
    static const Image img("korvane_check_bench.img",
                           catalog_image::file_count("KORVANE_CHECK_BENCH_FILES", 1000000));
    return img;
}

int count(const char *, const hfs_catalog_record *, void *context) {
    ++*static_cast<uint64_t *>(context);
    return 0;
}

void run(benchmark::State &state, bool check) {
    const Image &img = image();
    cache_ref fd = jt_fd_open(nullptr, img.path.c_str(), O_RDONLY);
    HFSVolume *v = hfs_open(fd, 0, 0, img.size, "r");
    if (!v) {
        state.SkipWithError("open failed");
        cache_release(fd);
        return;
    }
    // Freed builder memory would otherwise hide what the run allocates.
    malloc_trim(0);
    long before = resident_kib();
    reset_peak();
    for (auto _ : state) {
        if (check) {
            if (hfs_check_volume(v, 0, 0) != 0) state.SkipWithError("check failed");
        } else {
            uint64_t items = 0;
            for (uint32_t f : img.folders)
                if (hfs_catalog_enumerate_folder_content(v, f, count, &items) < 0)
                    std::abort(); // the bench cannot go on
            benchmark::DoNotOptimize(items);
        }
    }
    state.counters["peak_extra_MiB"] = double(peak_kib() - before) / 1024.0;
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    cache_release(fd);
}

void BM_CatalogEnumeration(benchmark::State &state) {
    run(state, false);
}
void BM_ConsistencyCheck(benchmark::State &state) {
    run(state, true);
}

BENCHMARK(BM_CatalogEnumeration)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConsistencyCheck)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
