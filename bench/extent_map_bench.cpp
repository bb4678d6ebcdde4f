// The extent map's build on a sparse builder volume of many files with
// three one-block fragments each, next to the plain catalog walk (every
// folder enumerated) on the same image in the same run; time and peak RSS
// of each, measured in a child process so that the builder's memory and
// the other measurement do not count. Also JTStringPool's poolString of
// 1 000 000 names (10 000 distinct, 5-40 bytes) against inserts into a
// std::unordered_set<std::string>, with the bytes each holds.
//
// KORVANE_BENCH_FILES sets the file count (default 1 000 000, in folders of
// 1000), KORVANE_BENCH_DIR the folder for the image (default /tmp).
#include "InterfaceKit/JTStringPool.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_volume.h"
#include "many_files_image.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using namespace many_files_image;

template <typename F> int inChild(F body, long *maxRssKiB) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
    if (maxRssKiB) *maxRssKiB = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void prepare(benchmark::State &state) {
    if (!ensureImage()) state.SkipWithError("the builder could not make the image");
}

int countEntry(const char *, const hfs_catalog_record *r, void *context) {
    auto *pending = static_cast<std::vector<uint32_t> *>(context);
    if (r->recordType == kHFSPlusFolderRecord) pending->push_back(r->folder.folderID);
    return 0;
}

void BM_CatalogWalk(benchmark::State &state) {
    prepare(state);
    long rss = 0;
    for (auto _ : state) {
        int rc = inChild(
            [] {
                auto holder = openImage();
                if (!holder) return false;
                std::vector<uint32_t> pending{kHFSRootFolderID};
                while (!pending.empty()) {
                    const uint32_t folder = pending.back();
                    pending.pop_back();
                    if (hfs_catalog_enumerate_folder_content(holder->hfsVolume(), folder,
                                                             countEntry, &pending) < 0)
                        return false;
                }
                return true;
            },
            &rss);
        if (rc != 0) state.SkipWithError("walk failed");
    }
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
}

void BM_ExtentMapBuild(benchmark::State &state) {
    prepare(state);
    long rss = 0;
    for (auto _ : state) {
        int rc = inChild(
            [] {
                auto holder = openImage();
                if (!holder) return false;
                auto map = holder->extentMap();
                auto tree = JTFolderTree::folderTreeWithVolume(holder);
                if (!map->buildExtentMapWithBitmap(nullptr, false, tree.get())) {
                    std::fprintf(stderr, "%s\n", map->failureReason().toUtf8().constData());
                    return false;
                }
                std::fprintf(stderr, "entries %u\n", map->totalExtents());
                return map->totalExtents() >= 3 * fileCount();
            },
            &rss);
        if (rc != 0) state.SkipWithError("build failed");
    }
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
    state.counters["entries"] = 3.0 * fileCount();
}

// The names: 10 000 distinct, 5-40 bytes, drawn 1 000 000 times.
const std::vector<std::string> &names() {
    static std::vector<std::string> drawn = [] {
        std::mt19937 random(3);
        std::vector<std::string> distinct;
        for (int i = 0; i < 10000; i++) {
            std::string s = "attr." + std::to_string(i) + ".";
            const size_t length = 5 + random() % 36;
            while (s.size() < length) s += char('a' + random() % 26);
            s.resize(length);
            distinct.push_back(s);
        }
        std::vector<std::string> out;
        for (int i = 0; i < 1000000; i++) out.push_back(distinct[random() % distinct.size()]);
        return out;
    }();
    return drawn;
}

void BM_PoolString(benchmark::State &state) {
    const auto &all = names();
    size_t bytes = 0;
    for (auto _ : state) {
        JTStringPool pool;
        for (const std::string &s : all) benchmark::DoNotOptimize(pool.poolString(s.c_str()));
        bytes = pool.bytesUsed();
    }
    state.counters["bytes"] = double(bytes);
}

void BM_UnorderedSetInsert(benchmark::State &state) {
    const auto &all = names();
    size_t bytes = 0;
    for (auto _ : state) {
        std::unordered_set<std::string> set;
        // The same input as the pool's: a C string.
        for (const std::string &s : all)
            benchmark::DoNotOptimize(set.insert(std::string(s.c_str())));
        // Nodes (next pointer, the string, the cached hash) and buckets;
        // strings beyond the short-string buffer own a heap block.
        bytes = set.bucket_count() * sizeof(void *);
        for (const std::string &s : set)
            bytes += sizeof(void *) + sizeof(std::string) + sizeof(size_t) +
                     (s.size() > 15 ? s.capacity() + 1 : 0);
    }
    state.counters["bytes"] = double(bytes);
}

} // namespace

BENCHMARK(BM_CatalogWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExtentMapBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PoolString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSetInsert)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
