// Test support for engines: the standard bench volumes, built by the test
// image builder from a seed, so that the same seed gives the same bytes and
// another seed another layout.
//
//   "aged"       HFS+, 4 KiB blocks: thousands of files in nested folders,
//                laid out with fragments of many files interleaved, seeded
//                gaps and holes, then aged by seeded moves; many of them
//                fragmented, resource forks, inline attributes
//                and attribute forks of more than eight extents, hard links,
//                compressed files (in the attribute and in the resource fork)
//   "aged-hfsx"  the same, case-sensitive HFSX
//   "aged-512"   the same with 512-byte blocks and fewer files
//   "tight"      2% free: no free run holds the largest fragmented file
//   "classes"    members of every class of engine/tests/data/bench.classes:
//                "/locked", "*.pinned", "/System/Library/CoreServices",
//                "/.veltrane/scratch", documents, large and other files
//   "no-attributes"  plain files, resource forks and a hard link on a
//                volume without an attributes B-tree
//   "scratch"    a fragmented "/.veltrane/scratch" and files in
//                "/System/Library/CoreServices"
//   "zone"       sparse 10 GiB, journaled (empty journal), so that the open
//                computes a metadata zone: ".quota.user", ".quota.group",
//                "/.veltrane/scratch", a ".hotfiles.btree" (records below),
//                the hot files that fit placed in the hot-file area, the
//                files of "/zone" left in the zone (foreign extents), and
//                the files of "/data" aged out over the volume
//   "legacy"     legacy HFS (16 MiB, 512-byte blocks) made by hfsutils:
//                filled with seeded files in nested folders, about half of
//                them deleted, then files bigger than any hole copied in
//                (laid out in fragments) and small ones that fill holes. Its
//                layout repeats with the seed; its dates are hfsutils' clock
//
// `scale` multiplies the file count (1 for tests; benchmarks go higher).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine_bench {

std::vector<std::string> bench_volume_names();

// Blocks allocated to "/hot/big.bin" of the "zone" volume (5,000 bytes in
// use): more than its hot-file area (18,601 blocks) holds.
constexpr uint32_t kZoneTooBigBlocks = 20000;

// A hot file of the "zone" volume and the temperatures of its records
// (`rsrc_temperature` 0: no record for the resource fork); `blocks` is set
// for the file too big for the area, which stays where the builder put it.
struct ZoneHotFile {
    std::string path;
    uint32_t temperature;
    uint32_t rsrc_temperature;
    uint32_t blocks;
};
std::vector<ZoneHotFile> zone_hot_files();
// CNIDs the zone volume's hot-files tree names but no file has.
std::vector<uint32_t> zone_missing_cnids();

// Writes bench volume `name` built from `seed` to `path`; false with a message.
bool write_bench_volume(const std::string &name, uint32_t seed, const std::string &path,
                        std::string *error, unsigned scale = 1);

// Moves extent `index` of the data fork of the file at `path` to allocation
// block `block` through the library (the run there must be free), so that a
// test finds an extent where it asked for one. False with a message.
bool place_extent(const std::string &image, const std::string &path, uint32_t index, uint32_t block,
                  std::string *error);

// Copies an image file (sparse stays sparse enough for tests); false on failure.
bool copy_image(const std::string &from, const std::string &to);

// Copies the HFS+ volume embedded in an HFS wrapper to a file of its own:
// the verifier reads a wrapper as the legacy volume it is, so routines that
// judge the HFS+ volume run on this copy. False with a message.
bool unwrap_image(const std::string &wrapped, const std::string &out, std::string *error);

// The volume a test runs on, written to `dir`: sample `name` of the
// repository's testdata/hfsplus (`sample`) or the bench volume of that name
// built from seed 1; a name ending in "-wrapped" gives the HFS+ volume inside
// the wrapper. Its path, or "" with a message.
std::string stage_volume(const std::string &name, bool sample, const std::string &dir,
                         std::string *error);

} // namespace engine_bench
