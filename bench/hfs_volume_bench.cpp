// HFS+ volume benchmarks on images made by the test image builder:
//  - a recursive catalog walk of a volume with many empty files (time and the
//    peak memory of a process doing only that), next to sleuthkit's `fls -r`
//    on the same image;
//  - hfs_read of a fragmented 1 GiB file next to pread of the same bytes at
//    the extents the builder reports.
//
// KORVANE_BENCH_FILES sets the file count (default 1 000 000, in folders of
// 1000), KORVANE_BENCH_DIR the folder for the images (default /tmp). The
// images are made once per run, each in a child process so that the
// builder's memory does not count towards the measured peaks.
#include "image_builder.h"

#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times two ways of using an HFS+ volume, each next to a plain counterpart. The catalog pair runs
// every measured pass in a forked child, so that its peak memory comes back from the kernel with
// its exit status; both passes use one image, which stays on disk and is taken up again when its
// file exists. The read pair works in this process and shares the extent list that building the
// big file leaves in a static vector. Preparation comes before each timing loop, and a failure
// there marks the benchmark as skipped.
extern char **environ;

namespace {

// File i goes into folder i / 1000, so the default 1,000,000 files fill 1000 folders.
constexpr uint32_t kPerFolder = 1000;
constexpr uint64_t kBigFile = 1ull << 30;
constexpr uint32_t kFragmentBlocks = 256; // 1 MiB extents of 4 KiB blocks
// As long as one fragment (256 blocks of 4096 bytes), so reads at multiples of it keep step with
// the fragments asked of the builder.
constexpr size_t kChunk = 1 << 20;

std::string bench_dir() {
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

// An unset or empty variable gives the default; text that does not start with a number gives 0, as
// strtoul does.
uint32_t file_count() {
    const char *n = std::getenv("KORVANE_BENCH_FILES");
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : 1000000u;
}

// The count is part of the name because an image is taken up again merely for existing: a run with
// another count must not find this one.
std::string many_files_image() {
    return bench_dir() + "/korvane-bench-files-" + std::to_string(file_count()) + ".img";
}
std::string big_file_image() {
    return bench_dir() + "/korvane-bench-1g.img";
}

// Runs `body` in a child; its exit status (0 = success) and peak RSS in KiB.
template <typename F> int in_child(F body, long *max_rss_kib) {
    // Pending stdio output goes out before the fork, so that the child does not start with a copy
    // of it.
    std::fflush(nullptr);
    pid_t pid = fork();
    // _exit leaves out the exit handlers and static destructors the child inherited from the
    // benchmark process.
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    // wait4 rather than waitpid, because it also hands over the resource usage of this one child.
    // The result is -1 when there was no child to wait for, and below also when a signal ended it.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
    if (max_rss_kib) *max_rss_kib = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool build_many_files(const std::string &path) {
    hfs_test::BuilderOptions o;
    o.block_size = 4096;
    o.size = 8ull << 30; // room for the catalog; the image stays sparse
    hfs_test::ImageBuilder b(o);
    const uint32_t n = file_count();
    uint32_t folder = 0;
    for (uint32_t i = 0; i < n; i++) {
        // True at i = 0 too, so a folder exists before the first file is added. File 2500 lands in
        // dir2, which was made at i = 2000.
        if (i % kPerFolder == 0)
            folder =
                b.add_folder(hfs_test::ImageBuilder::kRoot, "dir" + std::to_string(i / kPerFolder));
        b.add_file(folder, "file" + std::to_string(i) + ".txt", "");
    }
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool build_big_file(const std::string &path, std::vector<hfs_test::BuilderExtent> *extents) {
    hfs_test::BuilderOptions o;
    o.block_size = 4096;
    // The file's 1 GiB plus 256 MiB for the volume's own structures.
    o.size = kBigFile + (256ull << 20);
    hfs_test::ImageBuilder b(o);
    std::string data(kBigFile, '\0');
    // Each 4 KiB block starts with its own byte offset in the file (the fourth with 12288), so no
    // two blocks are alike.
    for (size_t i = 0; i < data.size(); i += 4096) std::memcpy(&data[i], &i, sizeof i);
    // 1 GiB is 262,144 blocks, which makes 1024 fragments of 256 blocks.
    std::vector<uint32_t> fragments(kBigFile / 4096 / kFragmentBlocks, kFragmentBlocks);
    uint32_t cnid = b.add_file(hfs_test::ImageBuilder::kRoot, "big.bin", data, fragments);
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return false;
    }
    *extents = b.extents(cnid);
    return true;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    // On failure volume stays null, which is what callers test; a descriptor already opened is
    // still released by the destructor.
    explicit Opened(const std::string &path) {
        fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        struct stat st {};
        if (!fd || stat(path.c_str(), &st) != 0) return;
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
    }
    // The volume goes first, since it was opened on the descriptor. Files opened from it have to
    // be closed before this runs.
    ~Opened() {
        if (volume) (void)hfs_fs_close(volume); // read-only: closing writes nothing
        if (fd) cache_release(fd);
    }
};

// pending holds folders found but not yet enumerated. The callback adds to it and walk_catalog
// takes from its end.
struct Walk {
    uint64_t files = 0, folders = 0;
    std::vector<uint32_t> pending;
};

int count_entry(const char *, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<Walk *>(context);
    if (r->recordType == kHFSPlusFolderRecord) {
        w->folders++;
        w->pending.push_back(r->folder.folderID);
    } else {
        w->files++;
    }
    return 0;
}

// Walks with an explicit stack instead of recursion, so deep folders cost no call stack. The count
// is handed out only after every folder was enumerated.
bool walk_catalog(const std::string &path, uint64_t *files) {
    Opened o(path);
    if (!o.volume) return false;
    Walk w;
    w.pending.push_back(kHFSRootFolderID);
    while (!w.pending.empty()) {
        uint32_t folder = w.pending.back();
        // Popped before the enumeration, because the callback pushes subfolders onto the same
        // vector; popping afterwards would drop a folder just found.
        w.pending.pop_back();
        if (hfs_catalog_enumerate_folder_content(o.volume, folder, count_entry, &w) < 0)
            return false;
    }
    *files = w.files;
    return true;
}

void prepare_many_files(benchmark::State &state) {
    const std::string path = many_files_image();
    if (exists(path)) return;
    auto start = std::chrono::steady_clock::now();
    long rss = 0;
    // An error set here, ahead of the caller's loop, keeps that loop from running at all.
    if (in_child([&] { return build_many_files(path); }, &rss) != 0)
        state.SkipWithError("the builder could not make the image");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "built %s in %.1f s (builder peak %ld MiB)\n", path.c_str(), seconds,
                 rss / 1024);
}

void BM_CatalogWalk(benchmark::State &state) {
    prepare_many_files(state);
    const std::string path = many_files_image();
    long rss = 0;
    for (auto _ : state) {
        // The exit status says whether the walk found every file.
        const uint64_t expected = file_count();
        // The fork, the opening and the closing of the volume are inside the measured time, along
        // with the walk. rss keeps the value of the last pass.
        int rc = in_child(
            [&] {
                uint64_t files = 0;
                return walk_catalog(path, &files) && files == expected;
            },
            &rss);
        if (rc != 0) state.SkipWithError("catalog walk failed or miscounted");
    }
    state.counters["files"] = double(file_count());
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
}

void BM_SleuthkitFls(benchmark::State &state) {
    prepare_many_files(state);
    const std::string path = many_files_image();
    long rss = 0;
    for (auto _ : state) {
        int rc = in_child(
            [&] {
                // The listing is thrown away, so that the time does not depend on a terminal or
                // file taking it.
                int out = open("/dev/null", O_WRONLY);
                dup2(out, 1);
                execlp("fls", "fls", "-r", path.c_str(), static_cast<char *>(nullptr));
                // Reached only when execlp fails, for example because fls is not on the PATH; the
                // child then exits with 1. Otherwise the status is that of fls itself.
                return false;
            },
            &rss);
        if (rc != 0) state.SkipWithError("fls -r failed (is sleuthkit installed?)");
    }
    state.counters["files"] = double(file_count());
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
}

std::vector<hfs_test::BuilderExtent> &big_extents() {
    static std::vector<hfs_test::BuilderExtent> extents;
    return extents;
}

void prepare_big_file(benchmark::State &state) {
    const std::string path = big_file_image();
    // A filled list means this process has already built the image. An image left by an earlier
    // run is not enough, as its extents are known only to the builder that made it.
    if (!big_extents().empty()) return;
    // The extents are needed in this process: build here, once.
    if (!build_big_file(path, &big_extents())) state.SkipWithError("the builder failed");
}

void BM_HfsReadFragmented(benchmark::State &state) {
    prepare_big_file(state);
    Opened o(big_file_image());
    // A volume that did not open gives a null file as well, so one test covers both.
    HFSFile *f =
        o.volume ? hfs_open_with_name(o.volume, kHFSRootFolderID, "big.bin", "r") : nullptr;
    if (!f) {
        state.SkipWithError("cannot open big.bin");
        return;
    }
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        // 1024 reads an iteration. The file size is a multiple of the chunk, so a full chunk is
        // expected every time, the last included.
        for (uint64_t at = 0; at < kBigFile; at += kChunk) {
            if (hfs_read(f, HFSDataFork, int64_t(at), buffer.data(), kChunk) != int64_t(kChunk)) {
                state.SkipWithError("short read");
                break;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["extents"] = double(big_extents().size());
    state.SetBytesProcessed(int64_t(state.iterations() * kBigFile));
    // Closed by hand, ahead of the volume, which o closes on leaving the function.
    hfs_close(f);
}

void BM_PreadSameBytes(benchmark::State &state) {
    prepare_big_file(state);
    int fd = open(big_file_image().c_str(), O_RDONLY);
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        for (const hfs_test::BuilderExtent &e : big_extents()) {
            // Extents count in 4 KiB blocks from the start of the image: one starting at block 10
            // is read from byte 40,960.
            uint64_t pos = uint64_t(e.start) * 4096, left = uint64_t(e.count) * 4096;
            while (left) {
                size_t n = left < kChunk ? size_t(left) : kChunk;
                // A failed open is caught here too, since pread on descriptor -1 returns -1.
                if (pread(fd, buffer.data(), n, off_t(pos)) != ssize_t(n)) {
                    state.SkipWithError("short pread");
                    break;
                }
                pos += n;
                left -= n;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations() * kBigFile));
}

// Real time, because the work is done in a child and this process's own CPU time would not show
// it.
BENCHMARK(BM_CatalogWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SleuthkitFls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// These two repeat until about two seconds are measured, instead of a fixed number of passes.
BENCHMARK(BM_HfsReadFragmented)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PreadSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
