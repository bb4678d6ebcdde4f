/*
 * Makes the disk images the benches run on, with contents that follow from a name, a seed and a
 * scale. write_bench_volume picks the recipe: most names go through build, where a fill function
 * adds files to an ImageBuilder, and most of those are then aged by moving extents through the
 * library; "zone" and "legacy" have writers of their own. Sizes, places and fragments come from
 * one sequence of draws per step, so adding or reordering a draw changes whatever is drawn after
 * it. stage_volume sits on top and also accepts compressed fixtures and wrapped volumes.
 */
#include "bench_volumes.h"

#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_verifier.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace engine_bench {

using hfs_test::BuilderOptions;
using hfs_test::ImageBuilder;

namespace {

// Only the engine's raw output is used: its sequence is fixed by the
// standard, unlike the distributions'.
class Seeded {
  public:
    explicit Seeded(uint32_t seed) : rng_(seed) {}
    // Answers 0 to n - 1. For n of 0 it answers 0 without drawing, so the sequence does not
    // advance.
    uint32_t below(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
    // With n of 0 or 1 this is always true.
    bool one_in(uint32_t n) { return below(n) == 0; }

  private:
    std::mt19937 rng_;
};

// `blocks` split into `parts` fragments of at least one block each.
std::vector<uint32_t> split(Seeded &r, uint32_t blocks, uint32_t parts) {
    // At most one fragment per block. `blocks` itself must be at least 1, because the unsigned
    // `blocks - parts` below would wrap for 0.
    parts = std::max(1u, std::min(parts, blocks));
    std::vector<uint32_t> out(parts, 1);
    // Each part already holds one block, and the rest are dealt out one by one: 10 blocks in 4
    // parts start as 1, 1, 1, 1 and 6 more draws place the remainder.
    for (uint32_t left = blocks - parts; left; left--) out[r.below(parts)]++;
    return out;
}

uint32_t blocks_for(uint64_t bytes, uint32_t bs) {
    // Rounds up: 9000 bytes in blocks of 4096 give 13095 / 4096 = 3.
    return uint32_t((bytes + bs - 1) / bs);
}

// A file of `size` seeded bytes, fragmented in about one case of three.
uint32_t add_data_file(ImageBuilder &b, Seeded &r, uint32_t parent, const std::string &name,
                       uint32_t size, uint32_t seed, uint32_t max_fragments = 12) {
    const uint32_t bs = b.options().block_size;
    std::vector<uint32_t> fragments;
    uint32_t blocks = blocks_for(size, bs);
    // A one-block file cannot be split and makes no draw here. Otherwise 2 to max_fragments pieces
    // are asked for, and split lowers that to the number of blocks when the file is shorter.
    if (blocks > 1 && r.one_in(3)) fragments = split(r, blocks, 2 + r.below(max_fragments - 1));
    return b.add_file(parent, name, hfs_test::pattern(size, seed), fragments);
}

std::string two(unsigned n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

void fill_aged(ImageBuilder &b, uint32_t seed, unsigned files) {
    Seeded r(seed);
    const uint32_t bs = b.options().block_size;
    // Holds 48 folders, each top folder followed by its three subfolders: folders[0] is d00,
    // folders[1] to folders[3] lie inside it, and folders[4] is d01. The fixed indexes further
    // down rely on this order.
    std::vector<uint32_t> folders;
    for (unsigned i = 0; i < 12; i++) {
        uint32_t top = b.add_folder(ImageBuilder::kRoot, "d" + two(i));
        folders.push_back(top);
        for (unsigned j = 0; j < 3; j++) folders.push_back(b.add_folder(top, "s" + two(j)));
    }
    for (unsigned i = 0; i < files; i++) {
        uint32_t parent = folders[r.below(uint32_t(folders.size()))];
        // Mostly small files with odd tails, now and then a bigger one.
        uint32_t size = r.one_in(40) ? 20000 + r.below(120000) : 1 + r.below(9000);
        std::string name = "f" + std::to_string(i) + (r.one_in(4) ? ".txt" : ".bin");
        // Within this loop `seed * 7919 + i` differs for each file, so no two of them are given
        // the same pattern seed.
        uint32_t cnid = add_data_file(b, r, parent, name, size, seed * 7919 + i);
        if (r.one_in(25)) {
            uint32_t rsize = 1 + r.below(3 * bs);
            b.set_resource_fork(cnid, hfs_test::pattern(rsize, seed + i), {});
        }
        if (r.one_in(12))
            b.add_attribute(cnid, "com.example.tag", hfs_test::pattern(1 + r.below(200), i));
    }
    // Attribute forks of more than eight extents (overflow records).
    for (unsigned i = 0; i < 3; i++) {
        uint32_t cnid = b.add_file(folders[i], "attr" + std::to_string(i) + ".bin",
                                   hfs_test::pattern(100 + i, seed + 11 * i));
        // 10 * bs - 100 bytes still need ten blocks, and each block is a fragment of its own. A
        // fork record holds eight extents, which leaves two for an overflow record.
        b.add_attribute(cnid, "com.example.big", hfs_test::pattern(10 * bs - 100, seed + i), true,
                        std::vector<uint32_t>(10, 1));
        b.add_attribute(cnid, "com.example.small", "inline value " + std::to_string(i));
    }
    // Hard links: two or three names each.
    for (unsigned i = 0; i < 4; i++) {
        std::vector<std::pair<uint32_t, std::string>> names;
        // Even i gives two names and odd i three. The folder draws may coincide, but the names
        // differ by n and so cannot clash.
        for (unsigned n = 0; n < 2 + i % 2; n++)
            names.push_back({folders[r.below(uint32_t(folders.size()))],
                             "link" + std::to_string(i) + "-" + std::to_string(n)});
        b.add_hard_linked_file(hfs_test::pattern(3000 + 5000 * i, seed + 31 * i), names);
    }
    // Compressed files, in the attribute and in the resource fork.
    for (unsigned i = 0; i < 4; i++) {
        // The builder stores deflate blocks uncompressed: an attribute holds
        // little, a resource fork much.
        const bool in_fork = i % 2 == 1;
        std::string text;
        // The attribute cases get 500 and 1100 characters (i = 0 and 2), the fork cases 70000 and
        // 130000 (i = 1 and 3). Steps of 7 through 26 letters visit the whole alphabet before
        // repeating, since 7 and 26 share no factor.
        for (unsigned k = 0; k < (in_fork ? 40000 + 30000 * i : 500 + 300 * i); k++)
            text += char('a' + (k * 7 + i) % 26);
        b.add_compressed_file(folders[i + 4], "packed" + std::to_string(i), text, in_fork);
    }
}

// Here the folder names and suffixes matter as much as the data, because class rules may go by
// path or by name. Renaming an entry can move its files to another class.
void fill_classes(ImageBuilder &b, uint32_t seed) {
    Seeded r(seed);
    uint32_t locked = b.add_folder(ImageBuilder::kRoot, "locked");
    uint32_t system = b.add_folder(ImageBuilder::kRoot, "System");
    uint32_t library = b.add_folder(system, "Library");
    uint32_t core = b.add_folder(library, "CoreServices");
    uint32_t veltrane = b.add_folder(ImageBuilder::kRoot, ".veltrane");
    uint32_t docs = b.add_folder(ImageBuilder::kRoot, "docs");
    uint32_t other = b.add_folder(ImageBuilder::kRoot, "other");
    for (unsigned i = 0; i < 4; i++)
        add_data_file(b, r, locked, "l" + std::to_string(i) + ".bin", 5000 + 9000 * i, seed + i, 4);
    add_data_file(b, r, other, "boot.pinned", 30000, seed + 50, 4);
    for (unsigned i = 0; i < 3; i++)
        add_data_file(b, r, core, "core" + std::to_string(i), 20000 + 3000 * i, seed + 60 + i);
    // Forty blocks in four fragments of ten. The literal 4096 ties this to that block size; build
    // changes the block size only for "aged-512", which does not use this function.
    b.add_file(veltrane, "scratch", hfs_test::pattern(40 * 4096, seed + 70), {10, 10, 10, 10});
    add_data_file(b, r, other, "cache.tmp", 9000, seed + 71);
    for (unsigned i = 0; i < 8; i++)
        add_data_file(b, r, docs, "doc" + std::to_string(i) + ".txt", 1000 + 3000 * i,
                      seed + 80 + i);
    // 300000 and 350000 bytes need 74 and 86 blocks, while the fragments add up to 90, so both
    // files own some blocks past their end.
    for (unsigned i = 0; i < 2; i++)
        b.add_file(other, "large" + std::to_string(i) + ".dat",
                   hfs_test::pattern(300000 + 50000 * i, seed + 90 + i), {30, 30, 30});
    for (unsigned i = 0; i < 20; i++)
        add_data_file(b, r, other, "o" + std::to_string(i) + ".bin", 1 + r.below(20000),
                      seed + 100 + i);
}

// What is added here must not depend on the volume's size: write_bench_volume builds this again at
// a size worked out from the previous round, which settles only if the files take the same room
// each time.
void fill_tight(ImageBuilder &b, uint32_t seed) {
    Seeded r(seed);
    uint32_t top = b.add_folder(ImageBuilder::kRoot, "files");
    // Whole files: each fragment the builder lays out is followed by a free
    // block, and those must not take the 2%.
    for (unsigned i = 0; i < 400; i++)
        b.add_file(top, "t" + std::to_string(i), hfs_test::pattern(1 + r.below(24000), seed + i));
    // The largest fragmented file: 160 blocks in 16 fragments.
    b.add_file(ImageBuilder::kRoot, "big.dat", hfs_test::pattern(160 * 4096 - 77, seed + 999),
               std::vector<uint32_t>(16, 10));
}

// Years of use, in short: seeded extents of seeded files are moved through
// the library to seeded free places, so that fragments of many files
// interleave and holes stay where they were. Only files below `under`
// move ("" for all of them).
bool age(const std::string &path, uint32_t seed, unsigned moves, std::string *error,
         const std::string &under = "") {
    // The image is changed in place, so nothing else may have it open while this runs.
    OpenImage open(path, "r+");
    HFSVolume *v = open.volume();
    if (!v) {
        *error = open.error();
        return false;
    }
    // Files without data extents are left out, which lets the loop below draw from a file's
    // extents without checking for an empty list. A file with several names is matched by its
    // first path alone.
    std::vector<uint32_t> files;
    for (const auto &[cnid, item] : take_manifest(v).items)
        if (!item.data.extents.empty() && item.paths.front().rfind(under, 0) == 0)
            files.push_back(cnid);
    // The changed seed keeps these draws from repeating the sequence that the fill function took
    // from the plain seed.
    Seeded r(seed ^ 0x5eed);
    const uint32_t total = hfs_total_blocks(v);
    for (unsigned i = 0; i < moves && !files.empty(); i++) {
        HFSFile *f = hfs_open_with_cnid(v, files[r.below(uint32_t(files.size()))], "r+");
        if (!f) {
            *error = "aging: " + hfs_test::last_message();
            return false;
        }
        // Read afresh each time, since an earlier round may have moved an extent of the same file.
        const auto extents = hfs_test::extents_of(f, HFSDataFork);
        const HFSPlusExtentDescriptor from = extents[r.below(uint32_t(extents.size()))];
        // After 16 occupied places the round is given up and the file stays where it is, so
        // `moves` is an upper limit rather than a count that is reached.
        for (int tries = 0; tries < 16; tries++) {
            HFSPlusExtentDescriptor to{r.below(total - from.blockCount), from.blockCount};
            if (hfs_extent_is_free(v, &to) != 0) continue;
            // The target is claimed first and the source released last, so the blocks that hold
            // the data are marked allocated throughout. The first step that fails stops the chain.
            if (hfs_mark_allocated(v, &to) != 0 ||
                hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr) != 0 ||
                hfs_release(v, &from) != 0) {
                *error = "aging: " + hfs_test::last_message();
                hfs_close(f);
                return false;
            }
            break;
        }
        hfs_close(f);
    }
    // Closed by hand rather than left to the destructor, so that a failure to close fails the
    // volume.
    if (open.close() != 0) {
        *error = "aging: " + hfs_test::last_message();
        return false;
    }
    return true;
}

void fill_plain(ImageBuilder &b, uint32_t seed) {
    Seeded r(seed);
    for (unsigned d = 0; d < 6; d++) {
        uint32_t folder = b.add_folder(ImageBuilder::kRoot, "p" + two(d));
        for (unsigned i = 0; i < 40; i++) {
            // `seed + 40 * d + i` numbers the 240 files without overlap: folder 0 ends at 39 and
            // folder 1 starts at 40.
            uint32_t cnid = add_data_file(b, r, folder, "f" + std::to_string(i), 1 + r.below(30000),
                                          seed + 40 * d + i);
            if (r.one_in(10)) b.set_resource_fork(cnid, hfs_test::pattern(1 + r.below(9000), i));
        }
    }
    b.add_hard_linked_file(hfs_test::pattern(7000, seed),
                           {{ImageBuilder::kRoot, "linkA"}, {ImageBuilder::kRoot, "linkB"}});
}

void fill_scratch(ImageBuilder &b, uint32_t seed) {
    Seeded r(seed);
    uint32_t system = b.add_folder(ImageBuilder::kRoot, "System");
    uint32_t library = b.add_folder(system, "Library");
    uint32_t core = b.add_folder(library, "CoreServices");
    uint32_t veltrane = b.add_folder(ImageBuilder::kRoot, ".veltrane");
    for (unsigned i = 0; i < 6; i++)
        add_data_file(b, r, core, "core" + std::to_string(i), 4000 + r.below(60000), seed + i);
    // 64 blocks in 12 to 19 fragments, which is more than the eight extents a fork record holds,
    // so this file also brings overflow records into play.
    b.add_file(veltrane, "scratch", hfs_test::pattern(64 * 4096, seed + 9),
               split(r, 64, 12 + r.below(8)));
    uint32_t other = b.add_folder(ImageBuilder::kRoot, "other");
    for (unsigned i = 0; i < 40; i++)
        add_data_file(b, r, other, "o" + std::to_string(i), 1 + r.below(30000), seed + 20 + i);
}

// Takes the attributes B-tree away: the header's fork is cleared (in both
// headers) and its blocks freed, as on a volume that never had one.
bool strip_attributes(const std::string &path, std::string *error) {
    std::string image;
    if (!hfs_test::read_file(path, &image) || image.size() < 2048) {
        *error = "cannot read " + path;
        return false;
    }
    // HFS+ stores its numbers big-endian, so the header fields are read and written through these
    // two helpers and never directly.
    auto be32 = [&](uint64_t at) { return hfs_get_be32(reinterpret_cast<uint8_t *>(&image[at])); };
    auto put32 = [&](uint64_t at, uint32_t v) {
        hfs_put_be32(reinterpret_cast<uint8_t *>(&image[at]), v);
    };
    // Offsets in the HFS+ volume header, which starts at byte 1024: 40 is the block size, 44 the
    // total blocks, 48 the free blocks, 112 the allocation file's fork and 352 the attributes
    // file's. In a fork the extents start 16 bytes in, as pairs of start and count.
    const uint64_t header = 1024, bs = be32(header + 40), total = be32(header + 44);
    // Only the allocation file's first extent is looked up, so the bitmap bytes changed below have
    // to lie in it.
    const uint64_t bitmap = be32(header + 112 + 16) * bs, fork = header + 352;
    uint32_t freed = 0;
    // Unused extents have a count of 0 and free nothing. Only the eight in the header are visited,
    // so the tree must not have grown into overflow records.
    for (unsigned i = 0; i < 8; i++) {
        const uint32_t start = be32(fork + 16 + 8 * i), count = be32(fork + 20 + 8 * i);
        // The highest bit of a byte stands for its lowest block: block 10 is in byte 1 under the
        // mask 0x80 >> 2 = 0x20.
        for (uint64_t b = start; b < uint64_t(start) + count; b++)
            image[bitmap + b / 8] = char(image[bitmap + b / 8] & ~(0x80 >> (b % 8)));
        freed += count;
    }
    // Cleared only now, because the loop above still needed the extents. 80 bytes is the size of
    // one fork record.
    std::fill(image.begin() + fork, image.begin() + fork + 80, '\0');
    put32(header + 48, be32(header + 48) + freed);
    // The alternate header lies 1024 bytes before the end of the volume. It is copied last so that
    // it receives both the cleared fork and the new free count.
    image.replace(total * bs - 1024, 512, image, header, 512);
    FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose comes first in the condition so that the file is closed even after a short write; its
    // own failure counts as well.
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// A quota file with its header (magic, version 1, room for 64 entries) and
// no entries in use; the library only notices that it is there.
std::string quota_file(uint32_t magic) {
    // 4160 bytes: one slot of 64 for the header and 64 more for the entries.
    std::string q(65 * 64, '\0');
    auto *p = reinterpret_cast<uint8_t *>(q.data());
    hfs_put_be32(p, magic);
    hfs_put_be32(p + 4, 1);
    hfs_put_be32(p + 8, 64);
    std::memcpy(p + 32, "QUOTA", 5);
    return q;
}

// write_zone gives up when the library reports no metadata zone, so a change to the size or the
// journal has to be tried against that check.
constexpr uint64_t kZoneBytes = 10ull << 30;
constexpr uint32_t kZoneJournal = 8 << 20;

// Built in three steps: the builder lays every file out inside the zone
// (it starts after the allocation file), the hot files that fit are then
// moved into the hot-file area through the library, and the files of "/data" are aged
// out over the whole volume. What stays in the zone besides the metadata
// and the hot files are the foreign extents an engine must move out.
bool write_zone(uint32_t seed, unsigned scale, const std::string &path, std::string *error) {
    BuilderOptions o;
    o.size = kZoneBytes;
    o.journal_size = kZoneJournal;
    o.volume_name = "Bench zone";
    ImageBuilder b(o);
    Seeded r(seed);
    b.add_file(ImageBuilder::kRoot, ".quota.user", quota_file(0xff31ff35));
    b.add_file(ImageBuilder::kRoot, ".quota.group", quota_file(0xff31ff27));
    uint32_t veltrane = b.add_folder(ImageBuilder::kRoot, ".veltrane");
    b.add_file(veltrane, "scratch", hfs_test::pattern(24 * 4096, seed + 1),
               split(r, 24, 4 + r.below(4)));
    uint32_t hot = b.add_folder(ImageBuilder::kRoot, "hot");
    std::vector<hfs_test::HotFileRecord> records;
    std::vector<std::pair<std::string, uint32_t>> to_place; // path, CNID
    unsigned n = 0;
    for (const ZoneHotFile &h : zone_hot_files()) {
        const std::string name = h.path.substr(std::string("/hot/").size());
        uint32_t cnid;
        if (h.blocks) {
            // Allocated far past its bytes: too big for the hot-file area.
            cnid = b.add_file(hot, name, hfs_test::pattern(5000, seed + 2), {h.blocks});
        } else {
            // No fragments are asked for, because the placing step below moves extent 0 alone and
            // takes its length for the whole file's.
            cnid = b.add_file(hot, name, hfs_test::pattern(4096 + r.below(60000), seed + 10 + n));
            to_place.push_back({h.path, cnid});
        }
        n++;
        records.push_back({cnid, false, h.temperature});
        if (h.rsrc_temperature) {
            b.set_resource_fork(cnid, hfs_test::pattern(3000, seed + 3));
            records.push_back({cnid, true, h.rsrc_temperature});
        }
    }
    // These IDs lie far above what the few hundred files here reach, so the records point at
    // nothing. Their temperatures come to 801 and 802, between h0 at 900 and h1 at 700.
    for (uint32_t cnid : zone_missing_cnids()) records.push_back({cnid, false, 800 + cnid % 7});
    // The tree can be made only now, when the CNID of each hot file is known.
    const std::string tree = hfs_test::hot_files_tree(records);
    if (tree.empty()) {
        *error = "cannot make the hot-files tree";
        return false;
    }
    b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
    uint32_t foreign = b.add_folder(ImageBuilder::kRoot, "zone");
    for (unsigned i = 0; i < 30; i++)
        add_data_file(b, r, foreign, "z" + std::to_string(i), 1 + r.below(40000), seed + 100 + i);
    uint32_t data = b.add_folder(ImageBuilder::kRoot, "data");
    for (unsigned i = 0; i < 300 * scale; i++)
        add_data_file(b, r, data, "f" + std::to_string(i), 1 + r.below(30000), seed + 1000 + i);
    if (!b.write(path, error)) return false;

    uint32_t zone[6];
    {
        // The inner scope closes the image again before place_extent opens it for writing.
        OpenImage open(path, "r");
        if (!open.volume()) {
            *error = open.error();
            return false;
        }
        hfs_get_metadata_zone(open.volume(), zone);
    }
    if (zone[HFS_ZONE_END] == 0) {
        *error = "the zone volume has no metadata zone";
        return false;
    }
    // The hot files that fit, packed at the end of the hot-file area (the
    // builder's layout, "/hot/big.bin" with it, fills the zone from its start).
    uint32_t at = zone[HFS_ZONE_END] + 1;
    // The end of the zone is its last block, hence the + 1 above. Three files of 3, 5 and 4 blocks
    // in a zone ending at 9999 would start at 10000 - 12 = 9988, then 9991 and 9996, with the last
    // block at 9999.
    for (const auto &[hot_path, cnid] : to_place) at -= b.extents(cnid).at(0).count;
    for (const auto &[hot_path, cnid] : to_place) {
        if (!place_extent(path, hot_path, 0, at, error)) return false;
        at += b.extents(cnid).at(0).count;
    }
    // Only "/data/" is aged, so the hot files just placed and the files under "/zone" stay where
    // they are.
    return age(path, seed, 150 * scale, error, "/data/");
}

// Legacy HFS as hfsutils writes it: a formatted image filled with seeded
// files, about half of them deleted again, then files bigger than any hole
// and than the free end of the volume copied in, so that they are laid out
// in fragments, and small ones that fill holes.
bool write_legacy(uint32_t seed, unsigned scale, const std::string &path, std::string *error) {
    // Checked before anything is written, so that a missing tool is reported by name and not as a
    // failing script.
    for (const char *tool : {"hformat", "hmount", "hcopy", "hdel", "hmkdir", "humount"})
        if (hfs_test::find_tool(tool).empty()) {
            *error = std::string("legacy volume: missing tool ") + tool;
            return false;
        }
    Seeded r(seed);
    hfs_test::TempDir work; // also hfsutils' home, where it keeps the mounted volume
    const uint64_t size = (16ull << 20) * scale;
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        bool ok = f && ftruncate(fileno(f), off_t(size)) == 0;
        if (f) ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            *error = "cannot make " + path;
            return false;
        }
    }
    // Entry 0 is the root, which is why folders are made from index 1 on and why paths take a
    // second colon only for the others. "Media" has to precede "Media:Old", as a parent must exist
    // first.
    const std::vector<std::string> folders = {"", "Docs", "Media", "Media:Old"};
    // The paths go into the script in single quotes, so neither may contain one. `set -e` ends the
    // script at the first command that fails.
    std::string script = "set -e\nexport HOME='" + work.path() + "'\nhformat -l 'Bench legacy' '" +
                         path + "' >/dev/null\nhmount '" + path + "' >/dev/null\n";
    for (size_t i = 1; i < folders.size(); i++) script += "hmkdir ':" + folders[i] + "'\n";
    // Writes a phase's files into one local folder per volume folder and
    // copies each folder's files in one call.
    auto copy_phase = [&](const std::string &phase,
                          const std::vector<std::pair<size_t, std::string>> &files,
                          const std::vector<uint32_t> &sizes) {
        // The local files are written at once, but the copy commands only join the script, which
        // runs as a whole at the end. Each phase therefore needs its own folder.
        for (size_t i = 0; i < folders.size(); i++)
            std::filesystem::create_directories(work.path() + "/" + phase + "/" +
                                                std::to_string(i));
        for (size_t i = 0; i < files.size(); i++) {
            const std::string local = work.path() + "/" + phase + "/" +
                                      std::to_string(files[i].first) + "/" + files[i].second;
            FILE *f = std::fopen(local.c_str(), "wb");
            const std::string bytes = hfs_test::pattern(sizes[i], seed * 131 + uint32_t(i));
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
                if (f) std::fclose(f);
                return false;
            }
            std::fclose(f);
        }
        for (size_t i = 0; i < folders.size(); i++) {
            const std::string local = work.path() + "/" + phase + "/" + std::to_string(i);
            // In an empty folder the shell would pass the unmatched `*` on as it stands, and the
            // failing copy would end the script.
            if (std::filesystem::is_empty(local)) continue;
            script += "hcopy -r '" + local + "'/* ':" + folders[i] + (i ? ":" : "") + "'\n";
        }
        return true;
    };
    std::vector<std::pair<size_t, std::string>> first;
    std::vector<uint32_t> first_sizes;
    // Full but for 3 MiB (the trees need some of it).
    for (uint64_t total = 0; total + (3 << 20) < size;) {
        // 2000 to 39999 bytes. The loop tests the total before adding, so the last file may reach
        // that far into the 3 MiB kept back.
        first_sizes.push_back(2000 + r.below(38000));
        total += first_sizes.back();
        first.push_back({r.below(uint32_t(folders.size())), "f" + std::to_string(first.size())});
    }
    std::vector<std::pair<size_t, std::string>> second;
    std::vector<uint32_t> second_sizes;
    // Bigger than the free space left at the end: laid out in the holes.
    for (unsigned i = 0; i < 2 * scale; i++) {
        second.push_back({r.below(uint32_t(folders.size())), "big" + std::to_string(i)});
        second_sizes.push_back((3 << 20) + r.below(1 << 19));
    }
    for (unsigned i = 0; i < 20; i++) {
        second.push_back({r.below(uint32_t(folders.size())), "late" + std::to_string(i)});
        second_sizes.push_back(1 + r.below(30000));
    }
    if (!copy_phase("first", first, first_sizes)) {
        *error = "legacy volume: cannot write the files to copy";
        return false;
    }
    std::string deletions;
    // One draw per file decides. The names take the volume form used for copying: ":f3" in the
    // root, ":Media:Old:f3" further down.
    for (const auto &[folder, name] : first)
        if (r.one_in(2)) deletions += " ':" + folders[folder] + (folder ? ":" : "") + name + "'";
    script += "hdel" + deletions + "\n";
    if (!copy_phase("second", second, second_sizes)) {
        *error = "legacy volume: cannot write the files to copy";
        return false;
    }
    script += "humount\n";
    // A single shell runs everything, so that HOME and `set -e` hold from the formatting to the
    // unmounting.
    hfs_test::ToolResult made = hfs_test::run_tool({"sh", "-c", script});
    if (made.status != 0) {
        *error = "legacy volume: hfsutils failed: " + made.err;
        return false;
    }
    return true;
}

// The caller scales `size`, while the file counts of the aged volumes are scaled here; the two
// have to grow together or the files stop fitting. For aged names the layout seed is forced odd,
// so it cannot become 0 even when `seed` is 0.
bool build(const std::string &name, uint32_t seed, unsigned scale, uint64_t size,
           const std::string &path, std::string *error) {
    BuilderOptions o;
    o.size = size;
    o.volume_name = "Bench " + name;
    if (name == "aged-hfsx") o.hfsx = true;
    if (name == "aged-512") o.block_size = 512;
    // Aged volumes are laid out interleaved, with gaps and holes, before
    // the aging moves.
    if (name.rfind("aged", 0) == 0) o.layout_seed = seed * 2654435761u | 1;
    // The options have to be complete by now, as the fill functions read the block size back from
    // the builder.
    ImageBuilder b(o);
    if (name == "aged" || name == "aged-hfsx")
        fill_aged(b, seed, 1500 * scale);
    else if (name == "aged-512")
        fill_aged(b, seed, 300 * scale);
    else if (name == "classes")
        fill_classes(b, seed);
    else if (name == "tight")
        fill_tight(b, seed);
    else if (name == "no-attributes")
        fill_plain(b, seed);
    else if (name == "scratch")
        fill_scratch(b, seed);
    else {
        *error = "no bench volume named " + name;
        return false;
    }
    return b.write(path, error);
}

} // namespace

// A name added here also needs a branch in build or write_bench_volume, otherwise writing it fails
// as unknown.
std::vector<std::string> bench_volume_names() {
    return {"aged",          "aged-hfsx", "aged-512", "classes", "tight",
            "no-attributes", "scratch",   "zone",     "legacy"};
}

// The order matters: write_zone creates the files and packs them into the hot-file area in this
// sequence. h1 alone has a second temperature, which is recorded for its resource fork.
std::vector<ZoneHotFile> zone_hot_files() {
    // Hottest first: h0 to h2 fit, big.bin (hotter than h3) does not.
    return {{"/hot/h0", 900, 0, 0}, {"/hot/h1", 700, 650, 0},
            {"/hot/h2", 500, 0, 0}, {"/hot/big.bin", 400, 0, kZoneTooBigBlocks},
            {"/hot/h3", 300, 0, 0}, {"/hot/h4", 200, 0, 0},
            {"/hot/h5", 100, 0, 0}};
}

std::vector<uint32_t> zone_missing_cnids() {
    return {0x7FFF0001, 0x7FFF0002};
}

bool write_bench_volume(const std::string &name, uint32_t seed, const std::string &path,
                        std::string *error, unsigned scale) {
    if (name == "zone") return write_zone(seed, scale, path, error);
    if (name == "legacy") return write_legacy(seed, scale, path, error);
    // Aging comes last, so its moves may also land in the blocks that the removed attributes tree
    // gave back.
    if (name == "no-attributes")
        return build(name, seed, scale, 16ull << 20, path, error) &&
               strip_attributes(path, error) && age(path, seed, 100, error);
    if (name != "tight") {
        // 8 MiB for "classes" and "scratch", 24 for "aged-512" and 48 for the other aged volumes,
        // multiplied by the scale further down.
        uint64_t size = (name.rfind("aged", 0) != 0 ? 8ull
                         : name == "aged-512"       ? 24ull
                                                    : 48ull)
                        << 20;
        if (!build(name, seed, scale, size * scale, path, error)) return false;
        // "classes" keeps the builder's layout, with its literal fragment lists intact.
        return name == "classes" ||
               age(path, seed, (name == "aged-512" ? 150 : 600) * scale, error);
    }
    // Built roomy first, then again with the room the files took and 2% more.
    uint64_t size = 16 << 20;
    for (int round = 0; round < 3; round++) {
        if (!build(name, seed, scale, size, path, error)) return false;
        OpenImage open(path, "r");
        if (!open.volume()) {
            *error = open.error();
            return false;
        }
        uint64_t total = hfs_total_blocks(open.volume()), free = hfs_free_blocks(open.volume());
        // Makes the used blocks 98% of the new total: 3000 used give 300000 / 98 = 3061, plus 1 is
        // 3062, which leaves 62 free or about 2%. The volume's own structures may change with its
        // size, hence more than one round.
        uint64_t want = (total - free) * 100 / 98 + 1;
        // Accepts 1.5% to 2.5% free, written with whole numbers: for 3062 blocks, 62 free gives
        // 6200, between 4593 and 7655.
        if (free * 100 >= total * 3 / 2 && free * 100 <= total * 5 / 2) return true;
        size = want * 4096;
    }
    *error = "tight volume did not settle at 2% free";
    return false;
}

bool place_extent(const std::string &image, const std::string &path, uint32_t index, uint32_t block,
                  std::string *error) {
    OpenImage open(image, "r+");
    HFSVolume *v = open.volume();
    if (!v) {
        *error = open.error();
        return false;
    }
    const VolumeManifest m = take_manifest(v);
    const ItemManifest *item = m.find(path);
    if (!item || index >= item->data.extents.size()) {
        *error = path + ": no data extent " + std::to_string(index);
        return false;
    }
    HFSFile *f = hfs_open_with_cnid(v, item->cnid, "r+");
    const HFSPlusExtentDescriptor from = item->data.extents[index];
    HFSPlusExtentDescriptor to{block, from.blockCount};
    // The whole target must be free beforehand, so a place that overlaps the extent's present
    // blocks is refused as well. A failed open of the file ends up in the same flag.
    bool ok = f && hfs_extent_is_free(v, &to) == 0 && hfs_mark_allocated(v, &to) == 0;
    if (ok && (hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr) != 0 ||
               hfs_release(v, &from) != 0))
        ok = false;
    if (f) hfs_close(f);
    if (!ok) {
        *error = path + ": cannot place extent at " + std::to_string(block) + " " +
                 hfs_test::last_message();
        return false;
    }
    if (open.close() != 0) {
        *error = "close failed: " + hfs_test::last_message();
        return false;
    }
    return true;
}

bool unwrap_image(const std::string &wrapped, const std::string &out, std::string *error) {
    std::ifstream in(wrapped, std::ios::binary);
    unsigned char mdb[512];
    if (!in.seekg(1024).read(reinterpret_cast<char *>(mdb), sizeof mdb)) {
        *error = "cannot read the master directory block";
        return false;
    }
    // Widened to 32 bits, so that be32 can shift the upper half up by 16.
    auto be16 = [&](int at) { return uint32_t(mdb[at] << 8 | mdb[at + 1]); };
    auto be32 = [&](int at) { return be16(at) << 16 | be16(at + 2); };
    // drAlBlkSiz, drAlBlSt and drEmbedExtent of the master directory block.
    const uint64_t blockSize = be32(0x14), firstSector = be16(0x1C);
    const uint64_t start = be16(0x7E), count = be16(0x80);
    // 0x482B is "H+", the mark of an embedded HFS+ volume. The zero checks keep an empty extent
    // from passing as an empty image.
    if (be16(0x7C) != 0x482B || !blockSize || !count) {
        *error = "not a wrapper";
        return false;
    }
    std::string bytes(count * blockSize, '\0');
    // The first allocation block is given in sectors of 512 bytes, the embedded start in
    // allocation blocks: sector 16, start 5 and blocks of 4096 give 8192 + 20480 = 28672.
    if (!in.seekg(std::streamoff(firstSector * 512 + start * blockSize))
             .read(bytes.data(), std::streamsize(bytes.size()))) {
        *error = "cannot read the embedded volume";
        return false;
    }
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return true;
}

bool copy_image(const std::string &from, const std::string &to) {
    // Only the data: the "zone" volume is 10 GiB with a few MiB written.
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const off_t size = lseek(in, 0, SEEK_END);
    // Setting the full length first lets the loop skip holes: what it does not write reads as
    // zeros, and a hole at the end still counts towards the size.
    bool ok = out >= 0 && size >= 0 && ftruncate(out, size) == 0;
    std::string buffer(1 << 20, '\0');
    for (off_t at = 0; ok && at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) break; // only a hole is left
        off_t hole = lseek(in, data, SEEK_HOLE);
        // A failed search for the hole answers -1, which ends the loop here instead of sending
        // `at` backwards.
        ok = hole > data;
        for (off_t p = data; ok && p < hole;) {
            const size_t n = size_t(std::min<off_t>(hole - p, off_t(buffer.size())));
            // A short read or write counts as a failure and is not resumed.
            ok = pread(in, buffer.data(), n, p) == ssize_t(n) &&
                 pwrite(out, buffer.data(), n, p) == ssize_t(n);
            p += off_t(n);
        }
        at = hole;
    }
    ::close(in);
    if (out >= 0) ok = ::close(out) == 0 && ok;
    return ok;
}

std::string stage_volume(const std::string &name, bool sample, const std::string &dir,
                         std::string *error) {
    std::string path;
    if (sample) {
        path = hfs_test::decompress_fixture(name, dir, error);
        if (path.empty()) return "";
    } else {
        path = dir + "/" + name + ".img";
        // The seed is fixed at 1, so repeated stagings of a name use the same draws.
        if (!write_bench_volume(name, 1, path, error)) return "";
    }
    // The length test comes first because size() - 8 would wrap for a shorter name. The answer is
    // then the embedded volume's path, while the wrapped image stays in `dir` beside it.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-wrapped") == 0) {
        const std::string embedded = dir + "/" + name + "-embedded.img";
        if (!unwrap_image(path, embedded, error)) return "";
        return embedded;
    }
    return path;
}

} // namespace engine_bench
