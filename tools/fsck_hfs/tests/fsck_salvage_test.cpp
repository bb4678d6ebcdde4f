// A repair never loses a record a reader could read: one-byte damage to a
// B-tree leaf (its height or kind byte, two record offsets swapped) of the
// project's images, then `-y`. Either the repair mends the volume, after
// which our check calls it clean and every reader reads every file it read
// from the undamaged image with the same bytes, or it refuses and leaves
// the image byte for byte as it was, with exit 4.
#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

const std::string kChecker = KORVANE_FSCK_HFS;

uint32_t be32(const std::string &s, uint64_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
uint16_t be16(const std::string &s, uint64_t at) {
    return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

enum class Tree { Catalog, Extents };
enum class Leaf { First, Middle, Last };
enum class Damage { Height, Kind, SwappedOffsets };

struct Row {
    const char *image;
    Tree tree;
    Leaf leaf;
    Damage damage;
};

std::string row_name(const Row &r) {
    std::string name = r.image;
    for (char &c : name)
        if (c == '-') c = '_';
    name += r.tree == Tree::Catalog ? "_catalog_" : "_extents_";
    name += r.leaf == Leaf::First ? "first_" : r.leaf == Leaf::Middle ? "middle_" : "last_";
    name += r.damage == Damage::Height ? "height" : r.damage == Damage::Kind ? "kind" : "offsets";
    return name;
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << row_name(r);
}

// Byte offset of node `node` of a system tree whose fork record lies at
// `fork` in the volume header; 0 past its extents.
uint64_t node_offset(const std::string &img, uint64_t fork, uint32_t node, uint32_t node_size) {
    const uint32_t bs = be32(img, 1024 + 40);
    uint64_t block = uint64_t(node) * node_size / bs;
    const uint64_t within = uint64_t(node) * node_size % bs;
    for (int i = 0; i < 8; i++) {
        const uint32_t start = be32(img, fork + 16 + 8 * i), count = be32(img, fork + 20 + 8 * i);
        if (block < count) return (start + block) * bs + within;
        block -= count;
    }
    return 0;
}

// Damages the leaf the row names; false when the tree lacks it.
bool damage(std::string *img, const Row &r) {
    const uint64_t fork = 1024 + (r.tree == Tree::Catalog ? 272 : 192);
    const uint64_t header = node_offset(*img, fork, 0, 512);
    const uint32_t node_size = be16(*img, header + 14 + 18);
    std::vector<uint32_t> chain;
    for (uint32_t n = be32(*img, header + 14 + 10); n && chain.size() < 100000;) {
        chain.push_back(n);
        const uint64_t at = node_offset(*img, fork, n, node_size);
        if (!at) return false;
        n = be32(*img, at);
    }
    if (chain.size() < (r.leaf == Leaf::First ? 1u : 3u)) return false;
    const uint32_t node = r.leaf == Leaf::First    ? chain.front()
                          : r.leaf == Leaf::Middle ? chain[chain.size() / 2]
                                                   : chain.back();
    const uint64_t at = node_offset(*img, fork, node, node_size);
    switch (r.damage) {
    case Damage::Height:
        (*img)[at + 9] = 2;
        break;
    case Damage::Kind:
        (*img)[at + 8] = char(0x7f);
        break;
    case Damage::SwappedOffsets:
        if (be16(*img, at + 10) < 2) return false;
        std::swap((*img)[at + node_size - 2], (*img)[at + node_size - 4]);
        std::swap((*img)[at + node_size - 1], (*img)[at + node_size - 3]);
        break;
    }
    return true;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// SHA-256 of every regular file under `dir`, by path below its one
// top-level folder (7-Zip extracts a volume into a folder named after it).
std::map<std::string, std::string> extracted(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = e.path().lexically_relative(dir).string();
        const size_t slash = rel.find('/');
        std::string sha;
        if (slash != std::string::npos && sha256_file(e.path().string(), &sha))
            files[rel.substr(slash)] = sha;
    }
    return files;
}

// What each reader makes of an image: our reader's and 7-Zip's bytes of
// each file, sleuthkit's and libfshfs's listings.
struct Reading {
    std::map<std::string, std::string> ours, sevenzip;
    std::string fls, fshfs;
};

Reading read_image(const std::string &path, const std::vector<ManifestEntry> &manifest) {
    Reading r;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    if (HFSVolume *v = fd ? hfs_open(fd, 0, 0, std::filesystem::file_size(path), "r") : nullptr) {
        for (const ManifestEntry &e : manifest) {
            // Hard links read through their inode, which the path lookup
            // leaves to the other readers.
            if (e.kind != 'F' || e.extra != "1") continue;
            const uint32_t cnid = hfs_cnid_for_path(v, e.path.c_str());
            if (cnid == 0) continue;
            const std::string bytes = read_data(v, cnid);
            r.ours[e.path] = sha256_hex(bytes.data(), bytes.size());
        }
        (void)hfs_fs_close(v);
    }
    if (fd) cache_release(fd);
    TempDir out;
    run_tool({"7zz", "x", "-y", "-o" + out.path(), path});
    r.sevenzip = extracted(out.path());
    r.fls = run_tool({"fls", "-r", "-p", path}).out;
    r.fshfs = run_tool({"fshfsinfo", "-H", path}).out;
    return r;
}

// Each image once: decompressed, its manifest and what the readers make of
// the undamaged volume.
struct Pristine {
    std::unique_ptr<FixtureImage> image;
    std::string bytes;
    std::vector<ManifestEntry> manifest;
    Reading reading;
};

const Pristine &pristine(const std::string &name) {
    static std::map<std::string, std::unique_ptr<Pristine>> cache;
    std::unique_ptr<Pristine> &p = cache[name];
    if (!p) {
        p = std::make_unique<Pristine>();
        p->image = std::make_unique<FixtureImage>(name);
        std::string error;
        if (p->image->ok() && read_file(p->image->path(), &p->bytes) &&
            load_manifest(name, &p->manifest, &error))
            p->reading = read_image(p->image->path(), p->manifest);
    }
    return *p;
}

class LeafSalvage : public ::testing::TestWithParam<Row> {};

TEST_P(LeafSalvage, RepairKeepsEveryReadableFileOrRefuses) {
    HFS_REQUIRE_TOOL("7zz");
    HFS_REQUIRE_TOOL("fls");
    HFS_REQUIRE_TOOL("fshfsinfo");
    const Row &row = GetParam();
    const Pristine &p = pristine(row.image);
    ASSERT_FALSE(p.bytes.empty()) << row.image;
    ASSERT_FALSE(p.reading.ours.empty());
    std::string bytes = p.bytes;
    ASSERT_TRUE(damage(&bytes, row)) << "the tree lacks the leaf";
    TempDir dir;
    const std::string path = dir.path() + "/damaged.img";
    ASSERT_TRUE(write_bytes(path, bytes));

    const ToolResult verify = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(verify.status, 4) << verify.out << verify.err;
    const ToolResult repair = run_tool({kChecker, "-fy", path});
    std::string after;
    ASSERT_TRUE(read_file(path, &after));
    if (repair.status == 4) {
        // A refusal says why and writes nothing.
        EXPECT_NE(repair.out.find("could not be repaired"), std::string::npos) << repair.out;
        EXPECT_TRUE(after == bytes) << "a refused repair changed the image\n" << repair.out;
        return;
    }
    ASSERT_EQ(repair.status, 1) << repair.out << repair.err;
    const ToolResult again = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(again.status, 0) << again.out << "\nrepair:\n" << repair.out;

    const Reading r = read_image(path, p.manifest);
    for (const auto &[file, sha] : p.reading.ours) {
        const auto found = r.ours.find(file);
        EXPECT_TRUE(found != r.ours.end() && found->second == sha) << "ours " << file;
    }
    for (const auto &[file, sha] : p.reading.sevenzip) {
        const auto found = r.sevenzip.find(file);
        EXPECT_TRUE(found != r.sevenzip.end() && found->second == sha) << "7zz " << file;
    }
    EXPECT_EQ(r.fls, p.reading.fls);
    EXPECT_EQ(r.fshfs, p.reading.fshfs);
}

// Every leaf position and damage of the catalog, where a lost record is a
// lost file; each position and damage once for the extents tree; and on the
// journaled image, whose torn trees the repair refuses to rebuild, one row
// per damage.
std::vector<Row> rows() {
    std::vector<Row> all;
    for (Leaf leaf : {Leaf::First, Leaf::Middle, Leaf::Last})
        for (Damage d : {Damage::Height, Damage::Kind, Damage::SwappedOffsets})
            all.push_back({"small-frag", Tree::Catalog, leaf, d});
    all.push_back({"small-frag", Tree::Extents, Leaf::First, Damage::Kind});
    all.push_back({"small-frag", Tree::Extents, Leaf::Middle, Damage::SwappedOffsets});
    all.push_back({"small-frag", Tree::Extents, Leaf::Last, Damage::Height});
    all.push_back({"small-frag-journaled", Tree::Catalog, Leaf::First, Damage::Height});
    all.push_back({"small-frag-journaled", Tree::Catalog, Leaf::Last, Damage::SwappedOffsets});
    all.push_back({"small-frag-journaled", Tree::Extents, Leaf::Middle, Damage::Kind});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Leaves, LeafSalvage, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace
} // namespace hfs_test
