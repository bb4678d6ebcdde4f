// FAT format, resize and code-page figures, a timed program (not a test):
//  1. formatting a sparse 32 GiB FAT32 image and a 1 GiB FAT16 image with
//     32 KiB clusters, against mkfs.fat with the same parameters;
//  2. shrinking a 2 GiB FAT32 volume, about 70% full, to its minimum,
//     against the block mover copying the same used bytes once;
//  3. converting 437 and 932 text to UTF-8, against iconv(3), in MB/s.
// Best of three rounds each.
#include "fat_tools.h"

#include "libfat/fat_codepage.h"
#include "libfat/fat_create.h"
#include "libfat/fat_resize.h"
#include "libfsutils/simple_cache.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iconv.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fat_test;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Formats with our library: open, create, close, flush, sync.
double ours_format(const std::string &image, uint64_t size, uint32_t cluster) {
    // Each round starts from a new sparse file: deleting the old image first drops the blocks an
    // earlier round wrote, and this preparation stays outside the timed span.
    run("rm -f " + quoted(image) + " && truncate -s " + std::to_string(size) + " " + quoted(image));
    auto start = clock_type::now();
    cache_ref cache = simple_cache_open(nullptr, image.c_str(), O_RDWR);
    fat_format_parameters p{};
    p.bytes_per_sector = 512;
    // The cluster size comes in as bytes and goes out as a count of 512-byte sectors: 32768 / 512
    // = 64, the same value as the -s 64 given to mkfs.fat.
    p.sectors_per_cluster = cluster / 512;
    std::strcpy(p.label, "BENCH");
    fat_volume *v = fat_fs_create(cache, 0, size, &p);
    // The chain stops at the first failure, so a null volume is never closed. A failure is only
    // reported; the round still yields a time.
    if (!v || fat_fs_close(v) != 0 || cache_flush(cache) != 0)
        std::fprintf(stderr, "format failed\n");
    cache_release(cache);
    // fsync works on the file and not on the descriptor that wrote it, so a new read-only
    // descriptor is enough. It is inside the timed span as the counterpart of the sync in
    // mkfs_format.
    int fd = open(image.c_str(), O_RDONLY);
    fsync(fd);
    close(fd);
    return seconds_since(start);
}

double mkfs_format(const std::string &image, uint64_t size, const std::string &args) {
    run("rm -f " + quoted(image) + " && truncate -s " + std::to_string(size) + " " + quoted(image));
    auto start = clock_type::now();
    // The time includes starting the shell, mkfs.fat and sync, whereas ours_format makes its calls
    // within this process.
    run("mkfs.fat " + args + " -n BENCH " + quoted(image) + " >/dev/null && sync " + quoted(image));
    return seconds_since(start);
}

// Answers the shortest time, the one least disturbed by other load on the machine. The start value
// of 1e9 seconds only has to exceed any real round.
double best(int rounds, const std::function<double()> &f) {
    double b = 1e9;
    for (int i = 0; i < rounds; i++) b = std::min(b, f());
    return b;
}

std::string iconv_convert(const char *from, const std::string &in, double *t) {
    iconv_t cd = iconv_open("UTF-8", from);
    // Four bytes is the longest UTF-8 sequence, so four times the input leaves room even if each
    // input byte becomes a character of its own.
    std::string out(in.size() * 4, '\0');
    auto start = clock_type::now();
    char *i = const_cast<char *>(in.data()), *o = out.data();
    size_t left = in.size(), room = out.size();
    // iconv moves both pointers on and lowers both counts, so room ends as the unused tail of the
    // buffer and out.size() - room is the length written. If it stops early, the result holds just
    // what was converted up to there.
    iconv(cd, &i, &left, &o, &room);
    *t = seconds_since(start);
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (!tools_available()) {
        std::fprintf(stderr, "dosfstools and mtools are needed\n");
        return 1;
    }
    // The default folder is relative, so without an argument the program has to be started where
    // libfat/codepages can be reached.
    std::string pages = argc > 1 ? argv[1] : "libfat/codepages";
    TempDir dir;
    std::string image = dir.file("format.img");

    // 1. Formatting.
    struct {
        const char *name;
        uint64_t size;
        std::string mkfs;
    } formats[] = {
        {"FAT32 32 GiB", 32ull << 30, "-F 32 -s 64 -R 32 -f 2"},
        {"FAT16 1 GiB", 1ull << 30, "-F 16 -s 64 -R 1 -f 2 -r 512"},
    };
    for (auto &f : formats) {
        // Both sides use the same image path in turn; each call deletes and recreates the file, so
        // nothing carries over from one to the other.
        double ours = best(3, [&] { return ours_format(image, f.size, 32768); });
        double theirs = best(3, [&] { return mkfs_format(image, f.size, f.mkfs); });
        std::printf("format %s, 32 KiB clusters: libfat %.1f ms, mkfs.fat %.1f ms (%.2fx its "
                    "time)\n",
                    f.name, ours * 1e3, theirs * 1e3, ours / theirs);
    }

    // 2. A 2 GiB FAT32 volume filled to about 88%, every fifth file deleted
    // (holes, and data past the minimum to relocate), then shrunk.
    std::string fill = dir.file("fill");
    // The filled volume is built once and kept unchanged; the rounds below work on copies of it.
    std::string base = dir.file("base.img");
    run("truncate -s 2G " + quoted(base) + " && mkfs.fat -F 32 -s 8 " + quoted(base) +
        " >/dev/null && mkdir -p " + quoted(fill));
    // Random data has no long runs of zeros, which cp --sparse=always would turn into holes in the
    // copies. One seed of 18 MB is copied 100 times, 1.8 GB in all, to save generating each file.
    run("head -c 18000000 /dev/urandom > " + quoted(fill + "/SEED.BIN"));
    std::string names;
    for (int i = 0; i < 100; i++) {
        std::string name = "F" + std::to_string(i) + ".BIN";
        run("cp " + quoted(fill + "/SEED.BIN") + " " + quoted(fill + "/" + name));
        names += " " + quoted(fill + "/" + name);
    }
    run("rm " + quoted(fill + "/SEED.BIN") + " && mcopy -i " + quoted(base) + names + " ::/");
    std::string gone;
    // Deletes F0, F5 and so on up to F95: 20 files, which leaves 80 files or 1.44 GB in use.
    for (int i = 0; i < 100; i += 5) gone += " ::F" + std::to_string(i) + ".BIN";
    run("mdel -i " + quoted(base) + gone + " && rm -rf " + quoted(fill));

    double shrink = 1e9, mover = 1e9;
    uint64_t used_bytes = 0, from_size = 0, to_size = 0;
    for (int round = 0; round < 3; round++) {
        // The resize changes the image, so each round needs a new copy. The sync writes that copy
        // out beforehand, so its write-back does not fall into the timed span.
        run("cp --sparse=always " + quoted(base) + " " + quoted(image) + " && sync");
        cache_ref cache = simple_cache_open(nullptr, image.c_str(), O_RDWR);
        from_size = cache_size(cache);
        fat_volume *v = fat_fs_open(cache, 0, from_size, "w");
        // Found before the clock starts: the figure covers the resize itself and not this search
        // for the minimum.
        to_size = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
        const fat_info *i = fat_fs_info(v);
        // Read before the resize, which replaces v. The cast makes the whole product 64 bits wide.
        used_bytes = uint64_t(i->cluster_count - i->free_clusters) * i->sectors_per_cluster * 512;
        auto start = clock_type::now();
        v = fat_fs_resize(v, to_size, nullptr, nullptr);
        // The timed span also takes in the close and the flush, so changes still held in the cache
        // count towards the shrink.
        if (!v || fat_fs_close(v) != 0 || cache_flush(cache) != 0)
            std::fprintf(stderr, "resize failed\n");
        cache_release(cache);
        shrink = std::min(shrink, seconds_since(start));

        run("cp --sparse=always " + quoted(base) + " " + quoted(image) + " && sync");
        cache = simple_cache_open(nullptr, image.c_str(), O_RDWR);
        start = clock_type::now();
        cache_move_options options{};
        options.block_size = 4096;
        // A raw move that ignores the file system; the image is scrap afterwards. The two offsets
        // are only 32 MiB apart and the length is over 1 GB, so the ranges overlap. The division
        // and multiplication round the length down to whole 4096-byte blocks.
        if (cache_move(cache, 64ull << 20, 32ull << 20, used_bytes / 4096 * 4096, &options) != 0 ||
            cache_flush(cache) != 0)
            std::fprintf(stderr, "move failed\n");
        cache_release(cache);
        mover = std::min(mover, seconds_since(start));
    }
    std::printf("shrink 2 GiB FAT32 (%.0f MB used) to its minimum %.0f MB: libfat %.2f s, block "
                "mover copying the used bytes once %.2f s (%.2fx)\n",
                used_bytes / 1e6, to_size / 1e6, shrink, mover, shrink / mover);

    // 3. Conversion.
    if (fat_codepage_load_dir(pages.c_str()) <= 0) {
        std::fprintf(stderr, "no code pages in %s\n", pages.c_str());
        return 1;
    }
    // The fixed seed gives the same text on every run, which keeps the figures comparable.
    std::mt19937 random(7);
    std::string text437(8 << 20, '\0'), text932;
    // The remainder is 0 to 254, so the bytes run from 1 to 255 and a zero byte never occurs.
    for (char &c : text437) c = char(1 + random() % 255);
    // Appended whole until the text reaches 8 MiB or slightly more, so the end never cuts a
    // character in two.
    const char *kana = "\x82\xA0\x82\xA2\x82\xA4\x83\x4A\x83\x8B\x93\xFA\x96\x7B\xB1 a";
    while (text932.size() < (8u << 20)) text932 += kana;
    // The tuples hold pointers because an initializer list would otherwise copy both 8 MiB
    // strings.
    for (auto [number, text, iconv_name] :
         {std::tuple{437u, &text437, "CP437"}, std::tuple{932u, &text932, "CP932"}}) {
        fat_codepage *page = fat_codepage_find(number);
        std::vector<char> out(text->size() * 4);
        double ours = 1e9, theirs = 1e9, t;
        size_t length = 0;
        std::string want;
        bool converted = true;
        for (int round = 0; round < 3; round++) {
            auto start = clock_type::now();
            // The &= keeps a failure from any round, so one failed conversion is enough to make
            // the outputs count as different.
            converted &= fat_codepage_to_utf8(page, text->data(), text->size(), out.data(),
                                              out.size(), &length, FAT_CODEPAGE_SUBSTITUTE) == 0;
            ours = std::min(ours, seconds_since(start));
            want = iconv_convert(iconv_name, *text, &t);
            theirs = std::min(theirs, t);
        }
        // Compares the output of the last round byte for byte, outside the timed spans.
        bool same = converted && std::string(out.data(), length) == want;
        double mb = text->size() / 1e6;
        // This ratio is their time over ours, so above 1 means libfat is faster; in the format and
        // shrink lines above 1 means it is slower.
        std::printf("decode %u: libfat %.0f MB/s, iconv %.0f MB/s (%.2fx)%s\n", number, mb / ours,
                    mb / theirs, theirs / ours, same ? "" : " OUTPUTS DIFFER");
    }
    return 0;
}
