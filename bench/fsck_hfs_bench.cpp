// The checker program against e2fsck, in the same run: `fsck_hfs -fn` of a
// builder volume of many files against `e2fsck -fn` of an ext4 image made by
// `mke2fs -d` from a folder of as many. Both hold empty files in folders of
// 1000, so both checks read metadata alone. Prints the best wall time of
// three runs of each, their ratio and each program's peak resident memory.
//
//   fsck_hfs_bench [--fsck PATH]... [--keep]
//
// KORVANE_FSCK_BENCH_FILES sets the file count (1 000 000), KORVANE_BENCH_DIR
// the folder for the images (/tmp). The checker is found in the build's
// application folder (../app/bin/fsck_hfs from this program) unless given;
// several --fsck are each measured on the same images (a build before a
// change against one after it). --keep leaves the images for a profiler.
#include "image_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kPerFolder = 1000;

uint32_t file_count() {
    const char *n = std::getenv("KORVANE_FSCK_BENCH_FILES");
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : 1000000u;
}

std::string numbered(char prefix, uint32_t n) {
    std::string s(1, prefix);
    s += std::to_string(n);
    return s;
}

// In a child, so that the builder's memory leaves with it.
bool build_hfs(const std::string &path, uint32_t files) {
    const pid_t child = fork();
    if (child == 0) {
        hfs_test::BuilderOptions o;
        o.block_size = 4096;
        o.size = uint64_t(files) * 1024 + (1ull << 30);
        hfs_test::ImageBuilder b(o);
        uint32_t folder = 0;
        for (uint32_t i = 0; i < files; i++) {
            if (i % kPerFolder == 0)
                folder = b.add_folder(hfs_test::ImageBuilder::kRoot, numbered('d', i / kPerFolder));
            b.add_file(folder, numbered('f', i), std::string());
        }
        std::string error;
        if (!b.write(path, &error)) {
            std::fprintf(stderr, "builder: %s\n", error.c_str());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct Run {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;
};

// Runs a program with its output on /dev/null: exit status, wall time and
// the child's own peak of resident memory.
Run run(const std::vector<std::string> &argv) {
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = usage.ru_maxrss;
    return r;
}

Run best_of_three(const std::vector<std::string> &argv) {
    Run best;
    for (int i = 0; i < 3; ++i) {
        const Run r = run(argv);
        if (i == 0 || r.seconds < best.seconds) best = r;
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> checkers;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--fsck" && i + 1 < argc) checkers.push_back(argv[++i]);
        if (std::string(argv[i]) == "--keep") keep = true;
    }
    if (checkers.empty())
        checkers.push_back(fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string() +
                           "/../app/bin/fsck_hfs");
    const uint32_t files = file_count();
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    const std::string dir =
        std::string(d && *d ? d : "/tmp") + "/korvane-fsck-bench-" + std::to_string(getpid());
    fs::create_directories(dir);
    const std::string hfs = dir + "/hfs.img", ext4 = dir + "/ext4.img", tree = dir + "/tree";

    std::printf("files: %u\n", files);
    if (!build_hfs(hfs, files)) return 1;
    // The same tree for mke2fs: folders of 1000 empty files.
    for (uint32_t i = 0; i < files; i++) {
        if (i % kPerFolder == 0) fs::create_directories(tree + "/" + numbered('d', i / kPerFolder));
        const std::string path =
            tree + "/" + numbered('d', i / kPerFolder) + "/" + numbered('f', i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        close(fd);
    }
    const std::string inodes = std::to_string(files + files / kPerFolder + 1024);
    const Run made = run({"mke2fs", "-q", "-F", "-t", "ext4", "-N", inodes, "-d", tree, ext4,
                          std::to_string(uint64_t(files) / 256 + 1024) + "M"});
    fs::remove_all(tree);
    if (made.status != 0) {
        std::fprintf(stderr, "mke2fs failed (%d)\n", made.status);
        return 1;
    }

    const Run theirs = best_of_three({"e2fsck", "-fn", ext4});
    std::printf("e2fsck -fn:   exit %d, %.3f s, peak %ld KiB\n", theirs.status, theirs.seconds,
                theirs.peak_kib);
    bool ok = theirs.status == 0;
    for (const std::string &fsck : checkers) {
        const Run ours = best_of_three({fsck, "-fn", hfs});
        std::printf("fsck_hfs -fn: exit %d, %.3f s, peak %ld KiB (%s)\n", ours.status, ours.seconds,
                    ours.peak_kib, fsck.c_str());
        std::printf("ratio fsck_hfs / e2fsck: %.2fx\n", ours.seconds / theirs.seconds);
        ok = ok && ours.status == 0;
    }
    if (keep)
        std::printf("images kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return ok ? 0 : 1;
}
