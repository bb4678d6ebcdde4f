// Writes the HFS+ images of the whole-process anchors (engine_vs_dd.sh,
// engine_vs_e4defrag.sh):
//
//   anchor_image aged PATH SCALE
//       the engine bench's aged volume (seed 11) at that scale
//   anchor_image files PATH COUNT KIB EXTENTS
//       COUNT files of KIB KiB each in EXTENTS extents, their fragments
//       interleaved; prints every extent as "name offset_block start_block
//       blocks" (4 KiB blocks) in the order they lie on the volume, so that
//       a script can lay out the same files in the same extents elsewhere.
//   anchor_image moves BEFORE AFTER
//       what a run had to move between two images of the same volume:
//       prints "MOVES BYTES", the runs of file blocks that changed place
//       and the bytes of the file and system-file blocks that did
#include "bench_volumes.h"
#include "image_builder.h"
#include "move_metrics.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: anchor_image aged PATH SCALE\n"
                         "       anchor_image files PATH COUNT KIB EXTENTS\n"
                         "       anchor_image moves BEFORE AFTER\n");
    return 2;
}

int files(const std::string &path, uint32_t count, uint32_t kib, uint32_t extents) {
    constexpr uint32_t block = 4096;
    const uint32_t blocks = (kib * 1024 + block - 1) / block;
    if (count == 0 || blocks < extents || extents == 0) return usage();
    hfs_test::BuilderOptions o;
    o.block_size = block;
    // Room for the data, the gaps between fragments and a defragmenter's
    // staging.
    o.size = uint64_t(count) * blocks * block * 3 + (64u << 20);
    o.volume_name = "Anchor";
    o.layout_seed = 65;
    hfs_test::ImageBuilder b(o);
    std::vector<uint32_t> fragments(extents, blocks / extents);
    fragments.back() += blocks % extents;
    std::vector<std::pair<uint32_t, std::string>> made;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        made.push_back({b.add_file(hfs_test::ImageBuilder::kRoot, name,
                                   hfs_test::pattern(size_t(kib) * 1024, 1000 + i), fragments),
                        name});
    }
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "anchor_image: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::tuple<uint32_t, std::string, uint32_t, uint32_t>> all; // start, name, at, n
    for (const auto &[cnid, name] : made) {
        uint32_t at = 0;
        for (const hfs_test::BuilderExtent &e : b.extents(cnid)) {
            all.emplace_back(e.start, name, at, e.count);
            at += e.count;
        }
    }
    std::sort(all.begin(), all.end());
    const uint64_t base = b.volume_offset() / block;
    for (const auto &[start, name, at, n] : all)
        std::printf("%s %u %llu %u\n", name.c_str(), at,
                    static_cast<unsigned long long>(base + start), n);
    return 0;
}

int moves(const std::string &before_path, const std::string &after_path) {
    engine_bench::VolumeManifest before, after;
    engine_bench::SystemBlocks systemBefore, systemAfter;
    {
        engine_bench::OpenImage open(before_path, "r");
        if (!open.volume())
            return std::fprintf(stderr, "anchor_image: cannot open %s\n", before_path.c_str()), 1;
        before = engine_bench::take_manifest(open.volume());
        systemBefore = engine_bench::system_blocks(open.volume());
    }
    {
        engine_bench::OpenImage open(after_path, "r");
        if (!open.volume())
            return std::fprintf(stderr, "anchor_image: cannot open %s\n", after_path.c_str()), 1;
        after = engine_bench::take_manifest(open.volume());
        systemAfter = engine_bench::system_blocks(open.volume());
    }
    // The system files' blocks count too: Metadata moves mostly those.
    const uint64_t bytes =
        engine_bench::moved_bytes(before, after) +
        engine_bench::moved_system_blocks(systemBefore, systemAfter) * before.block_size;
    std::printf("%zu %llu\n", engine_bench::move_log(before, after).size(),
                static_cast<unsigned long long>(bytes));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], path = argv[2];
    if (mode == "aged" && argc == 4) {
        std::string error;
        if (!engine_bench::write_bench_volume("aged", 11, path, &error,
                                              unsigned(std::atoi(argv[3])))) {
            std::fprintf(stderr, "anchor_image: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "files" && argc == 6)
        return files(path, uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])),
                     uint32_t(std::atoi(argv[5])));
    if (mode == "moves" && argc == 4) return moves(path, argv[3]);
    return usage();
}
