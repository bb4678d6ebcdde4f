// The mounts of a whole disk over a mount table of 10 000 entries: reading
// the table (mountinfo form, plus our empty simulated table) and picking the
// disk's mounts, next to one getmntent pass over the same entries in mtab form.
#include "DiskServices/JTDiskValues.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mntent.h>
#include <string>

namespace {

constexpr int kEntries = 10000;

struct Tables {
    std::string dir, mountinfo, mtab;
    Tables() {
        char tmpl[] = "/tmp/disk-mounts-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        mountinfo = dir + "/mountinfo";
        mtab = dir + "/mtab";
        std::ofstream mi(mountinfo), mt(mtab);
        // Every tenth entry is a partition of sdb; the rest other disks.
        for (int i = 0; i < kEntries; i++) {
            std::string source = i % 10 == 0 ? "/dev/sdb" + std::to_string(i / 10 + 1)
                                             : "/dev/sd" + std::string(1, char('c' + i % 20)) +
                                                   std::to_string(i % 7 + 1);
            std::string at = "/mnt/volume" + std::to_string(i);
            mi << i + 20 << " 1 8:" << i % 256 << " / " << at << " rw,relatime shared:" << i
               << " - ext4 " << source << " rw\n";
            mt << source << " " << at << " ext4 rw,relatime 0 0\n";
        }
    }
};

const Tables &tables() {
    static Tables t;
    return t;
}

void BM_CurrentMountsOfAWholeDisk(benchmark::State &state) {
    const Tables &t = tables();
    size_t found = 0;
    for (auto _ : state) {
        // As a disk object asks: only sources that begin with its node.
        auto table = JTDiskValues::readMountTable(t.dir, "/dev/sdb", t.mountinfo);
        if (!table) {
            state.SkipWithError("table unreadable");
            return;
        }
        found = JTDiskValues::currentMounts(QStringLiteral("sdb"), *table).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["mounts"] = static_cast<double>(found);
}
BENCHMARK(BM_CurrentMountsOfAWholeDisk)->Unit(benchmark::kMillisecond);

void BM_GetmntentPass(benchmark::State &state) {
    const Tables &t = tables();
    size_t found = 0;
    for (auto _ : state) {
        FILE *f = setmntent(t.mtab.c_str(), "r");
        if (!f) {
            state.SkipWithError("mtab unreadable");
            return;
        }
        found = 0;
        while (mntent *m = getmntent(f))
            if (strncmp(m->mnt_fsname, "/dev/sdb", 8) == 0) found++;
        endmntent(f);
        benchmark::DoNotOptimize(found);
    }
    state.counters["mounts"] = static_cast<double>(found);
}
BENCHMARK(BM_GetmntentPass)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
