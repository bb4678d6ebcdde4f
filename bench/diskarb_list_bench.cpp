// Listing every block device with its description: the Linux back end from a
// cold start (a new back end each time, nothing cached) next to `lsblk -J -O`
// in the same run, which reads the same sysfs and probes the same devices.
#include "platform/diskarb/linux_backend.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string state_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/diskarb-bench-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void BM_DiskarbListColdStart(benchmark::State &state) {
    size_t disks = 0;
    for (auto _ : state) {
        auto backend = diskarb::LinuxBackend::create(state_dir(), "/sys", false);
        size_t keys = 0;
        for (const auto &name : backend->disk_names()) keys += backend->describe(name)->size();
        disks = backend->disk_names().size();
        benchmark::DoNotOptimize(keys);
    }
    state.counters["disks"] = static_cast<double>(disks);
}
BENCHMARK(BM_DiskarbListColdStart)->Unit(benchmark::kMillisecond);

void BM_LsblkJsonAll(benchmark::State &state) {
    for (auto _ : state) {
        FILE *p = popen("lsblk -J -O", "r");
        if (!p) {
            state.SkipWithError("lsblk did not start");
            return;
        }
        char buf[65536];
        size_t total = 0;
        while (size_t n = fread(buf, 1, sizeof buf, p)) total += n;
        if (pclose(p) != 0) {
            state.SkipWithError("lsblk failed");
            return;
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_LsblkJsonAll)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
