// FAT library figures, a timed program (not a test):
//  1. reading every file of a 1 GiB FAT32 volume filled by mcopy, against
//     `mcopy -s -n` of the same tree to a tmpfs folder, in MB/s;
//  2. fat_fs_used_bitmap of a FAT32 volume of 4 M clusters against a plain
//     cache_read of its FAT.
// Both sides read warm data through the same kind of cache.
#include "fat_tools.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"
#include "libfsutils/fsu_alloc.h"
#include "libfsutils/simple_cache.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

using namespace fat_test;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

uint64_t read_tree(fat_volume *v, fat_dir *d, const std::string &path, std::vector<char> &buffer) {
    uint64_t total = 0;
    fat_dir_record r;
    for (uint32_t i = 0; fat_readdir(d, i, &r) == 0 && r.raw_name[0]; i++) {
        if (uint8_t(r.raw_name[0]) == 0xE5 || r.name[0] == '.' || (r.attributes & 0x08)) continue;
        std::string child = path + "/" + r.name;
        if (r.attributes & FAT_ATTR_DIRECTORY) {
            fat_dir *sub = fat_opendir(v, r.name, d);
            total += read_tree(v, sub, child, buffer);
            fat_closedir(sub);
            continue;
        }
        fat_file *f = fat_file_open(v, child.c_str(), "r");
        for (uint64_t at = 0; at < fat_file_size(f); at += buffer.size()) {
            int64_t n = fat_file_read(f, at, buffer.data(), buffer.size());
            if (n <= 0) break;
            total += uint64_t(n);
        }
        (void)fat_file_close(f); // only read: closing writes nothing
    }
    return total;
}

} // namespace

int main() {
    if (!tools_available()) {
        std::fprintf(stderr, "dosfstools and mtools are needed\n");
        return 1;
    }
    TempDir dir;
    std::string shm = "/dev/shm/fat_bench_" + std::to_string(getpid());

    // 1. A 1 GiB FAT32 volume holding about 700 MB in nested folders.
    std::string image = dir.file("read.img");
    std::string tree = dir.file("tree");
    run("truncate -s 1G " + quoted(image) + " && mkfs.fat -F 32 -s 8 " + quoted(image) +
        " >/dev/null");
    run("mkdir -p " + quoted(tree + "/A/B") + " " + quoted(tree + "/C"));
    for (int i = 0; i < 70; i++) {
        std::string folder = i % 3 == 0 ? "/A" : i % 3 == 1 ? "/A/B" : "/C";
        run("head -c " + std::to_string((i % 7 + 1) * 1700000) + " /dev/urandom > " +
            quoted(tree + folder + "/F" + std::to_string(i) + ".BIN"));
    }
    run("mcopy -s -i " + quoted(image) + " " + quoted(tree) + "/* ::/");
    run("cat " + quoted(image) + " > /dev/null"); // warm for both sides

    cache_ref cache = simple_cache_open(nullptr, image.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    double ours = 0, theirs = 0;
    uint64_t bytes = 0;
    for (int round = 0; round < 3; round++) {
        auto start = clock_type::now();
        fat_volume *v = fat_fs_open(cache, 0, cache_size(cache), "r");
        fat_dir *root = fat_opendir(v, "", nullptr);
        bytes = read_tree(v, root, "", buffer);
        fat_closedir(root);
        fat_fs_free(v); // opened for reading: nothing to write back
        double t = seconds_since(start);
        ours = round ? std::min(ours, t) : t;

        run("rm -rf " + quoted(shm) + " && mkdir " + quoted(shm));
        start = clock_type::now();
        run("mcopy -s -n -i " + quoted(image) + " ::/ " + quoted(shm));
        t = seconds_since(start);
        theirs = round ? std::min(theirs, t) : t;
    }
    run("rm -rf " + quoted(shm));
    cache_release(cache);
    double mb = double(bytes) / 1e6;
    std::printf(
        "read every file: %.0f MB; libfat %.0f MB/s, mcopy -s -n to tmpfs %.0f MB/s (%.2fx)\n", mb,
        mb / ours, mb / theirs, theirs / ours);

    // 2. The used bitmap of 4 M clusters against reading the FAT.
    std::string big = dir.file("bitmap.img");
    run("truncate -s 2200M " + quoted(big) + " && mkfs.fat -F 32 -s 1 -f 1 " + quoted(big) +
        " >/dev/null");
    cache = simple_cache_open(nullptr, big.c_str(), O_RDONLY);
    fat_volume *v = fat_fs_open(cache, 0, cache_size(cache), "r");
    const fat_info *i = fat_fs_info(v);
    uint64_t fat_at = uint64_t(i->reserved_sectors) * i->bytes_per_sector;
    uint64_t fat_bytes = uint64_t(i->sectors_per_fat) * i->bytes_per_sector;
    std::vector<uint8_t> fat(fat_bytes);
    double plain = 0, bitmap = 0;
    for (int round = 0; round < 5; round++) {
        auto start = clock_type::now();
        if (cache_read(cache, fat_at, fat.data(), fat.size()) < 0)
            std::abort(); // the bench cannot go on
        double t = seconds_since(start);
        plain = round ? std::min(plain, t) : t;

        fat_fs_free(v); // opened for reading: nothing to write back
        v = fat_fs_open(cache, 0, cache_size(cache), "r");
        used_bitmap bm;
        start = clock_type::now();
        if (fat_fs_used_bitmap(v, &bm, 0) < 0) std::abort(); // the bench cannot go on
        t = seconds_since(start);
        bitmap = round ? std::min(bitmap, t) : t;
        fsu_free(bm.bitmap, bm.bitmap_bytes);
    }
    std::printf("used bitmap of %u clusters: %.1f ms, cache_read of the %.0f MB FAT %.1f ms "
                "(%.2fx)\n",
                fat_fs_cluster_count(v), bitmap * 1e3, double(fat_bytes) / 1e6, plain * 1e3,
                bitmap / plain);
    fat_fs_free(v); // opened for reading: nothing to write back
    cache_release(cache);
    return 0;
}
