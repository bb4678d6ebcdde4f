// A repair never loses a record a reader could read: one-byte damage to a
// B-tree leaf (its height or kind byte, two record offsets swapped) of the
// project's images, then `-y`. Either the repair mends the volume, after
// which our check calls it clean and every reader reads every file it read
// from the undamaged image with the same bytes, or it refuses and leaves
// the image byte for byte as it was, with exit 4.
#include "crash_recording.h"
#include "damage_corpus.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "resize_images.h"
#include "volume_checks.h"

#include "bench_volumes.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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

// True when the file at `path` holds exactly `bytes`.
bool holds(const std::string &path, const std::string &bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    size_t at = 0;
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
        const size_t n = size_t(in.gcount());
        if (at + n > bytes.size() || bytes.compare(at, n, chunk, 0, n) != 0) return false;
        at += n;
    }
    return at == bytes.size();
}

// Scratch folders for images and extractions: in memory where /dev/shm
// has room, since a row writes and reads its image several times and 7-Zip
// extracts thousands of files.
std::string scratch_base() {
    struct statvfs st {};
    if (statvfs("/dev/shm", &st) == 0 && uint64_t(st.f_bavail) * st.f_frsize >= (4ull << 30))
        return "/dev/shm";
    return "";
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

// 7-Zip's bytes of every file it extracts from the image.
std::map<std::string, std::string> sevenzip_files(const std::string &path) {
    TempDir out(scratch_base());
    run_tool({"7zz", "x", "-y", "-o" + out.path(), path});
    return extracted(out.path());
}

// 7-Zip's test of every file: the sum of the SHA-256 of each file's name
// and bytes. Equal sums mean 7-Zip reads the same files with the same
// bytes, without extracting them; "" when it prints none.
std::string sevenzip_sum(const std::string &path) {
    const std::string out = run_tool({"7zz", "t", "-scrcSHA256", path}).out;
    const std::string label = "SHA256 for data and names:";
    const size_t at = out.find(label);
    if (at == std::string::npos) return "";
    const size_t from = out.find_first_not_of(' ', at + label.size());
    const size_t end = out.find('\n', from);
    return from == std::string::npos ? "" : out.substr(from, end - from);
}

// What each reader makes of an image: our reader's bytes of each file,
// 7-Zip's sum (and, when `extract`, its bytes of each file), sleuthkit's
// and libfshfs's listings. The outside readers run while ours reads.
struct Reading {
    std::map<std::string, std::string> ours, sevenzip;
    std::string sum, fls, fshfs;
};

Reading read_image(const std::string &path, const std::vector<ManifestEntry> &manifest,
                   bool extract, bool ours = true) {
    Reading r;
    auto sum = std::async(std::launch::async, [&] { return sevenzip_sum(path); });
    auto fls = std::async(std::launch::async, [&] {
        return run_tool({"fls", "-r", "-p", path}).out;
    });
    auto fshfs = std::async(std::launch::async, [&] {
        return run_tool({"fshfsinfo", "-H", path}).out;
    });
    std::future<std::map<std::string, std::string>> files;
    if (extract) files = std::async(std::launch::async, [&] { return sevenzip_files(path); });
    cache_ref fd = ours ? jt_fd_open(nullptr, path.c_str(), O_RDONLY) : nullptr;
    if (HFSVolume *v = fd ? hfs_open(fd, 0, 0, std::filesystem::file_size(path), "r{") : nullptr) {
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
    r.sum = sum.get();
    r.fls = fls.get();
    r.fshfs = fshfs.get();
    if (extract) r.sevenzip = files.get();
    return r;
}

// The file list the judges go by for a generated volume: every file the
// bench's manifest of the undamaged volume names, with its link count.
std::vector<ManifestEntry> bench_manifest(const std::string &path) {
    std::vector<ManifestEntry> entries;
    engine_bench::OpenImage open(path, "r");
    if (!open.volume()) return entries;
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
    for (const auto &[cnid, item] : m.items) {
        if (item.kind != 'F') continue;
        for (const std::string &name : item.paths)
            entries.push_back({'F', name, int64_t(item.data.size), item.data.sha256,
                               std::to_string(item.link_count)});
    }
    return entries;
}

// Each image once per test process: decompressed (or, for the engine
// bench's "aged", built from seed 1), its manifest and what the readers
// make of the undamaged volume. 7-Zip's bytes of each file are read only
// when a row needs them (`sevenzip_files`).
struct Pristine {
    TempDir dir{scratch_base()};
    std::string path;
    std::vector<ManifestEntry> manifest;
    Reading reading;
    const std::map<std::string, std::string> &sevenzip() const {
        if (!extracted) extracted = sevenzip_files(path);
        return *extracted;
    }
    mutable std::optional<std::map<std::string, std::string>> extracted;
};

const Pristine &pristine(const std::string &name) {
    static std::map<std::string, std::unique_ptr<Pristine>> cache;
    std::unique_ptr<Pristine> &p = cache[name];
    if (p) return *p;
    p = std::make_unique<Pristine>();
    std::string error;
    if (name == "aged") {
        p->path = p->dir.path() + "/aged.img";
        if (!engine_bench::write_bench_volume("aged", 1, p->path, &error)) return *p;
        p->manifest = bench_manifest(p->path);
    } else {
        p->path = decompress_fixture(name, p->dir.path(), &error);
        if (p->path.empty() || !load_manifest(name, &p->manifest, &error)) return *p;
    }
    // Our reader's bytes of the undamaged volume are the manifest's: other
    // tests hold our reader to every file of it.
    p->reading = read_image(p->path, p->manifest, false, false);
    for (const ManifestEntry &e : p->manifest)
        if (e.kind == 'F' && e.extra == "1") p->reading.ours[e.path] = e.sha256;
    return *p;
}

// Our reader and the outside ones read every file of the repaired image
// that they read from the undamaged one, with the same bytes and listings.
// The journal's own files change with every transaction, a repair's too.
// Files the damage itself changed (`changed`, read from the damaged image
// into `damaged`) must read as they read there. 7-Zip is judged by its sum
// where it tests every file without error and the sum is unchanged, else
// file by file.
void expect_read_as_before(const std::string &path, const Pristine &p,
                           const std::vector<std::string> &changed = {},
                           const Reading *damaged = nullptr) {
    Reading r = read_image(path, p.manifest, false);
    const auto journal = [](const std::string &file) {
        return file == "/.journal" || file == "/.journal_info_block";
    };
    const auto expected = [&](const std::map<std::string, std::string> &before,
                              const std::map<std::string, std::string> &then,
                              const std::string &file) {
        if (!damaged || std::find(changed.begin(), changed.end(), file) == changed.end())
            return before.at(file);
        const auto found = then.find(file);
        return found == then.end() ? std::string("unread") : found->second;
    };
    for (const auto &[file, sha] : p.reading.ours) {
        if (journal(file)) continue;
        const auto found = r.ours.find(file);
        const std::string want =
            expected(p.reading.ours, damaged ? damaged->ours : p.reading.ours, file);
        EXPECT_TRUE(found != r.ours.end() && found->second == want) << "ours " << file;
    }
    if (r.sum.empty() || r.sum != p.reading.sum || !changed.empty()) {
        r.sevenzip = sevenzip_files(path);
        const auto &before = p.sevenzip();
        EXPECT_FALSE(before.empty()) << "7-Zip read no file of the undamaged volume";
        for (const auto &[file, sha] : before) {
            if (journal(file)) continue;
            const auto found = r.sevenzip.find(file);
            const std::string want = expected(before, damaged ? damaged->sevenzip : before, file);
            EXPECT_TRUE(found != r.sevenzip.end() && found->second == want) << "7zz " << file;
        }
    }
    EXPECT_EQ(r.fls, p.reading.fls);
    EXPECT_EQ(r.fshfs, p.reading.fshfs);
}

// A verification finds the damage (exit 4, nothing written); a repair
// either mends it (exit 1, our check then clean, every reader reading as
// before) or refuses with exit 4, saying why, and writes nothing.
// `must_mend` holds the row to one of the two. Answers the repair's output.
std::string verify_repair_judge(const Pristine &p, const std::string &bytes, int must_mend,
                                const std::string &problem = "",
                                const std::vector<std::string> &changed = {},
                                bool verify_finds = true) {
    TempDir dir(scratch_base());
    const std::string path = dir.path() + "/damaged.img";
    EXPECT_TRUE(write_bytes(path, bytes));
    Reading damaged;
    if (!changed.empty()) damaged = read_image(path, p.manifest, true);
    for (const std::string &file : changed)
        EXPECT_TRUE(damaged.ours.count(file) && damaged.sevenzip.count(file)) << file;
    const ToolResult verify = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(verify.status, verify_finds ? 4 : 0) << verify.out << verify.err;
    if (verify_finds) {
        EXPECT_NE(verify.out.find(problem), std::string::npos) << verify.out;
    }
    EXPECT_TRUE(holds(path, bytes)) << "a verification changed the image";
    const ToolResult repair = run_tool({kChecker, "-fy", path});
    if (!verify_finds) {
        EXPECT_NE(repair.out.find(problem), std::string::npos) << repair.out;
    }
    if (must_mend >= 0) {
        EXPECT_EQ(repair.status, must_mend ? 1 : 4) << repair.out << repair.err;
    }
    if (repair.status == 4) {
        // A refusal says why and writes nothing.
        EXPECT_NE(repair.out.find("could not be repaired"), std::string::npos) << repair.out;
        EXPECT_NE(repair.out.find("Cannot repair: "), std::string::npos) << repair.out;
        EXPECT_TRUE(holds(path, bytes)) << "a refused repair changed the image\n" << repair.out;
        return repair.out;
    }
    EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
    const ToolResult again = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(again.status, 0) << again.out << "\nrepair:\n" << repair.out;
    expect_read_as_before(path, p, changed, changed.empty() ? nullptr : &damaged);
    return repair.out;
}

class LeafSalvage : public ::testing::TestWithParam<Row> {};

TEST_P(LeafSalvage, RepairKeepsEveryReadableFileOrRefuses) {
    HFS_REQUIRE_TOOL("7zz");
    HFS_REQUIRE_TOOL("fls");
    HFS_REQUIRE_TOOL("fshfsinfo");
    const Row &row = GetParam();
    const Pristine &p = pristine(row.image);
    std::string bytes;
    ASSERT_TRUE(read_file(p.path, &bytes)) << row.image;
    ASSERT_FALSE(p.reading.ours.empty());
    ASSERT_TRUE(damage(&bytes, row)) << "the tree lacks the leaf";
    (void)verify_repair_judge(p, bytes, -1);
}

// Every leaf position and damage of the catalog, where a lost record is a
// lost file; each position and damage once for the extents tree; on the
// journaled image, whose torn trees the repair refuses to rebuild, one row
// per damage. The same on many-files (3 130 catalog leaves, 19 600 files)
// and on the engine bench's aged volume (its extents tree has one leaf).
std::vector<Row> rows() {
    std::vector<Row> all;
    for (const char *image : {"small-frag", "many-files"}) {
        for (Leaf leaf : {Leaf::First, Leaf::Middle, Leaf::Last})
            for (Damage d : {Damage::Height, Damage::Kind, Damage::SwappedOffsets})
                all.push_back({image, Tree::Catalog, leaf, d});
        all.push_back({image, Tree::Extents, Leaf::First, Damage::Kind});
        all.push_back({image, Tree::Extents, Leaf::Middle, Damage::SwappedOffsets});
        all.push_back({image, Tree::Extents, Leaf::Last, Damage::Height});
    }
    all.push_back({"small-frag-journaled", Tree::Catalog, Leaf::First, Damage::Height});
    all.push_back({"small-frag-journaled", Tree::Catalog, Leaf::Last, Damage::SwappedOffsets});
    all.push_back({"small-frag-journaled", Tree::Extents, Leaf::Middle, Damage::Kind});
    all.push_back({"aged", Tree::Catalog, Leaf::First, Damage::Height});
    all.push_back({"aged", Tree::Catalog, Leaf::Middle, Damage::Kind});
    all.push_back({"aged", Tree::Catalog, Leaf::Middle, Damage::SwappedOffsets});
    all.push_back({"aged", Tree::Catalog, Leaf::Last, Damage::Height});
    all.push_back({"aged", Tree::Extents, Leaf::First, Damage::Kind});
    all.push_back({"aged", Tree::Extents, Leaf::First, Damage::SwappedOffsets});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Leaves, LeafSalvage, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

void put32(std::string *s, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (24 - 8 * i));
}
void put64(std::string *s, uint64_t at, uint64_t v) {
    put32(s, at, uint32_t(v >> 32));
    put32(s, at + 4, uint32_t(v));
}

// The data of the file record at `path` ("/d0/f016.bin"), 0 when missing.
uint64_t file_record(const std::string &img, const std::string &path) {
    uint32_t parent = 2;
    for (size_t from = 1;;) {
        const size_t slash = path.find('/', from);
        const uint64_t at = catalog_record_offset(img, parent, path.substr(from, slash - from));
        if (slash == std::string::npos || !at) return at;
        parent = be32(img, at + 8);
        from = slash + 1;
    }
}

// A file's data fork fields, from its record's data.
constexpr uint64_t kLogicalSize = 88, kTotalBlocks = 88 + 12, kExtents = 88 + 16;

// A leaf's back link, set to another leaf of its level.
bool wrong_back_link(std::string *img, uint64_t fork) {
    const uint64_t header = node_offset(*img, fork, 0, 512);
    const uint32_t node_size = be16(*img, header + 14 + 18);
    std::vector<uint32_t> chain;
    for (uint32_t n = be32(*img, header + 14 + 10); n && chain.size() < 100000;) {
        chain.push_back(n);
        n = be32(*img, node_offset(*img, fork, n, node_size));
    }
    if (chain.size() < 3) return false;
    put32(img, node_offset(*img, fork, chain.back(), node_size) + 4, chain.front());
    return true;
}

// Damage to a fork's extents or counts, a B-tree's links, a wrapper's or a
// journal's place in the headers: each kind the repair either mends
// keeping every byte of every file, or refuses. A damage answers in `file`
// the file it damaged where it picks one from the image; "{file}" in the
// problem and in the changed file stands for it.
struct HeaderRow {
    const char *name;
    const char *image;
    std::function<bool(std::string *, std::string *file)> damage;
    bool mends;
    const char *problem;      // in the verification's output
    const char *changed = ""; // a file whose bytes the damage changed
    // A verification calls it OK: only the repair, which writes, says so.
    bool only_repair_tells = false;
};

// A file's data fork as its catalog record holds it.
struct Fork {
    uint64_t size = 0;
    uint32_t total = 0, start[8]{}, count[8]{};
    int used = 0;       // extents before the first empty slot
    bool whole = false; // its slots, all before the first empty one, hold its total
};

Fork fork_at(const std::string &img, uint64_t data) {
    Fork f;
    f.size = uint64_t(be32(img, data + kLogicalSize)) << 32 | be32(img, data + kLogicalSize + 4);
    f.total = be32(img, data + kTotalBlocks);
    uint32_t held = 0;
    bool gap = false;
    for (int i = 0; i < 8; i++) {
        f.start[i] = be32(img, data + kExtents + 8 * i);
        f.count[i] = be32(img, data + kExtents + 8 * i + 4);
        held += f.count[i];
        if (f.count[i] == 0)
            gap = true;
        else if (gap)
            f.used = -1;
        if (!gap && f.used >= 0) f.used = i + 1;
    }
    f.whole = f.used > 0 && held == f.total;
    return f;
}

// Every ordinary file of the catalog, in leaf order: its path and the data
// of its record. Files in the hard links' private folder and names outside
// ASCII are left out.
std::vector<std::pair<std::string, uint64_t>> catalog_files(const std::string &img) {
    const uint64_t fork = 1024 + 272;
    const uint64_t header = node_offset(img, fork, 0, 512);
    const uint32_t node_size = be16(img, header + 14 + 18);
    std::map<uint32_t, std::pair<uint32_t, std::string>> folders;
    std::vector<std::tuple<uint32_t, std::string, uint64_t>> files;
    uint32_t node = be32(img, header + 14 + 10);
    for (uint32_t steps = 0; node && steps < 1u << 20; steps++) {
        const uint64_t at = node_offset(img, fork, node, node_size);
        if (!at) break;
        for (uint16_t r = 0; r < be16(img, at + 10); r++) {
            const uint64_t key = at + be16(img, at + node_size - 2 * (r + 1));
            const uint64_t data = key + 2 + be16(img, key);
            const uint16_t type = be16(img, data);
            if (type != 1 && type != 2) continue;
            std::string name;
            for (uint16_t i = 0; i < be16(img, key + 6); i++) {
                const uint16_t unit = be16(img, key + 8 + 2 * i);
                name += unit >= 0x20 && unit < 0x7f ? char(unit) : '\0';
            }
            if (name.find('\0') != std::string::npos) continue;
            if (type == 1)
                folders[be32(img, data + 8)] = {be32(img, key + 2), name};
            else
                files.emplace_back(be32(img, key + 2), name, data);
        }
        node = be32(img, at);
    }
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto &[parent, name, data] : files) {
        std::string path = "/" + name;
        uint32_t folder = parent;
        for (int depth = 0; folder != 2 && depth < 64; depth++) {
            const auto found = folders.find(folder);
            if (found == folders.end()) break;
            path = "/" + found->second.second + path;
            folder = found->second.first;
        }
        if (folder == 2) out.emplace_back(path, data);
    }
    return out;
}

// The first file of the catalog whose data fork passes `ok`; "" for none.
std::string pick_file(const std::string &img, const std::function<bool(const Fork &)> &ok,
                      const std::string &other = "") {
    for (const auto &[path, data] : catalog_files(img))
        if (path != other && ok(fork_at(img, data))) return path;
    return "";
}

// A row's damage to a file it picks by `ok`.
std::function<bool(std::string *, std::string *)>
picked(const std::function<bool(const Fork &)> &ok,
       const std::function<bool(std::string *, const std::string &)> &damage) {
    return [ok, damage](std::string *s, std::string *file) {
        *file = pick_file(*s, ok);
        return !file->empty() && damage(s, *file);
    };
}

// The data fork's extent `slot` of the file at `path`: start and count.
std::pair<uint32_t, uint32_t> extent_of(const std::string &img, const std::string &path, int slot) {
    const uint64_t at = file_record(img, path);
    if (!at) return {0, 0};
    return {be32(img, at + kExtents + 8 * slot), be32(img, at + kExtents + 8 * slot + 4)};
}

// A fork's total blocks moved by `delta`, its extents as they were.
bool fork_total(std::string *s, const std::string &path, int32_t delta) {
    const uint64_t at = file_record(*s, path);
    if (!at) return false;
    put32(s, at + kTotalBlocks, be32(*s, at + kTotalBlocks) + uint32_t(delta));
    return true;
}

// The file's bytes reach two blocks past its extents.
bool size_past_extents(std::string *s, const std::string &path) {
    const uint64_t at = file_record(*s, path);
    if (!at) return false;
    const uint32_t blocks = be32(*s, at + kTotalBlocks);
    put32(s, at + kTotalBlocks, blocks + 2);
    put64(s, at + kLogicalSize, uint64_t(blocks + 1) * be32(*s, 1024 + 40));
    return true;
}

// A hole: the fork's last extent moved one slot on, leaving an empty slot
// before it.
bool empty_slot_before_last(std::string *s, const std::string &path) {
    const uint64_t at = file_record(*s, path);
    if (!at) return false;
    const Fork f = fork_at(*s, at);
    if (f.used < 2 || f.used == 8) return false;
    const uint64_t last = at + kExtents + 8 * uint64_t(f.used - 1);
    s->replace(last + 8, 8, s->substr(last, 8));
    s->replace(last, 8, std::string(8, '\0'));
    return true;
}

// The second extent's count lost, extents after it.
bool extent_lost_before_others(std::string *s, const std::string &path) {
    const uint64_t at = file_record(*s, path);
    if (!at || be32(*s, at + kExtents + 20) == 0) return false;
    put32(s, at + kExtents + 12, 0);
    return true;
}

// A data fork extent of two blocks past the volume's end put in the first
// free slot of the file's record; with `needed` its size grows over them,
// so that its bytes lie there.
bool extent_past_the_end(std::string *s, const std::string &path, bool needed) {
    const uint64_t at = file_record(*s, path);
    if (!at) return false;
    const Fork f = fork_at(*s, at);
    if (!f.whole || f.used == 8) return false;
    const uint64_t slot = at + kExtents + 8 * uint64_t(f.used);
    put32(s, slot, be32(*s, 1024 + 44) + 10);
    put32(s, slot + 4, 2);
    put32(s, at + kTotalBlocks, f.total + 2);
    if (needed) put64(s, at + kLogicalSize, uint64_t(f.total + 1) * be32(*s, 1024 + 40) + 1);
    return true;
}

// A fork's last extent one block longer, into the blocks of the file
// after it; the file's size stays, so the added block is spare.
bool overlapping_tail(std::string *s, const std::string &path) {
    const uint64_t at = file_record(*s, path);
    if (!at) return false;
    const Fork f = fork_at(*s, at);
    if (!f.whole) return false;
    const uint64_t last = at + kExtents + 8 * uint64_t(f.used - 1);
    put32(s, last + 4, f.count[f.used - 1] + 1);
    put32(s, at + kTotalBlocks, f.total + 1);
    return true;
}

// A file whose last extent another file's extent follows at once.
std::string file_before_another(const std::string &img) {
    std::set<uint32_t> starts;
    const auto files = catalog_files(img);
    for (const auto &[path, data] : files) {
        const Fork f = fork_at(img, data);
        for (int i = 0; i < f.used; i++) starts.insert(f.start[i]);
    }
    for (const auto &[path, data] : files) {
        const Fork f = fork_at(img, data);
        if (f.whole && starts.count(f.start[f.used - 1] + f.count[f.used - 1])) return path;
    }
    return "";
}

// `from`'s second extent, of one block, pointed at `to`'s last block,
// which `to`'s bytes need: both files need the shared block.
bool cross_linked(std::string *s, const std::string &from, const std::string &to) {
    const uint64_t at = file_record(*s, from), other = file_record(*s, to);
    if (!at || !other || be32(*s, at + kExtents + 12) != 1) return false;
    const Fork f = fork_at(*s, other);
    if (!f.whole || f.count[f.used - 1] != 1) return false;
    put32(s, at + kExtents + 8, f.start[f.used - 1]);
    return true;
}

// The same between two files picked from the image: `file` answers the
// one whose record changed.
bool cross_linked_picked(std::string *s, std::string *file) {
    const uint32_t bs = be32(*s, 1024 + 40);
    const std::string to = pick_file(*s, [bs](const Fork &f) {
        return f.whole && f.count[f.used - 1] == 1 && f.size > uint64_t(f.total - 1) * bs;
    });
    *file = pick_file(
        *s,
        [bs](const Fork &f) {
            return f.whole && f.used > 1 && f.count[1] == 1 && f.size > uint64_t(f.total - 1) * bs;
        },
        to);
    return !to.empty() && !file->empty() && cross_linked(s, *file, to);
}

// A kind of the damage corpus, by its name.
std::function<bool(std::string *, std::string *)> corpus(const std::string &name) {
    return [name](std::string *s, std::string *) {
        for (const DamageKind &k : damage_kinds()) {
            std::string touched;
            if (name == k.name) return k.damage(s, &touched);
        }
        return false;
    };
}

// The data of the first hard-link inode's record (a file record in the
// private folder that holds the inodes), 0 when there is none.
uint64_t first_inode(const std::string &s) {
    const uint64_t folder = catalog_record_offset(s, 2, std::string(4, '\0') + "HFS+ Private Data");
    if (!folder) return 0;
    const uint32_t private_id = be32(s, folder + 8);
    const uint64_t fork = 1024 + 272;
    const uint64_t header = node_offset(s, fork, 0, 512);
    const uint32_t node_size = be16(s, header + 14 + 18);
    uint32_t node = be32(s, header + 14 + 10);
    for (uint32_t steps = 0; node && steps < 100000; steps++) {
        const uint64_t at = node_offset(s, fork, node, node_size);
        if (!at) return 0;
        for (uint16_t r = 0; r < be16(s, at + 10); r++) {
            const uint64_t key = at + be16(s, at + node_size - 2 * (r + 1));
            const uint64_t data = key + 2 + be16(s, key);
            if (be32(s, key + 2) == private_id && be16(s, data) == 2) return data;
        }
        node = be32(s, at);
    }
    return 0;
}

// That inode's link count one higher.
bool link_count_raised(std::string *s) {
    const uint64_t inode = first_inode(*s);
    if (!inode) return false;
    put32(s, inode + 44, be32(*s, inode + 44) + 1);
    return true;
}

void PrintTo(const HeaderRow &r, std::ostream *os) {
    *os << r.name;
}

// A fixed file's damage, as the small-frag rows name their files.
std::function<bool(std::string *, std::string *)>
on(const char *path, const std::function<bool(std::string *, const std::string &)> &damage) {
    return [path, damage](std::string *s, std::string *) { return damage(s, path); };
}
std::function<bool(std::string *, std::string *)>
whole(const std::function<bool(std::string *)> &damage) {
    return [damage](std::string *s, std::string *) { return damage(s); };
}

// Forks the rows on the larger images pick (most files of many-files
// hold one or two blocks): all their extents in the record; two at least
// for a hole; three for a lost extent between two others, where the fork
// may go on in overflow records.
bool two_extents(const Fork &f) {
    return f.whole && f.used >= 2 && f.used < 8;
}
bool three_extents(const Fork &f) {
    return f.used >= 3;
}
bool room_for_an_extent(const Fork &f) {
    return f.whole && f.used < 8;
}

std::function<bool(std::string *, std::string *)> total_moved(int32_t delta) {
    return picked(
        [delta](const Fork &f) { return f.whole && int64_t(f.total) + delta > 0; },
        [delta](std::string *s, const std::string &f) { return fork_total(s, f, delta); });
}
// The same on a fork that goes on in overflow records: the check follows
// the fork's whole chain, and no overflow record may look unreached.
std::function<bool(std::string *, std::string *)> total_moved_with_overflow(int32_t delta) {
    return picked(
        [](const Fork &f) { return f.used == 8 && !f.whole; },
        [delta](std::string *s, const std::string &f) { return fork_total(s, f, delta); });
}
std::function<bool(std::string *, std::string *)> past_the_end(bool needed) {
    return picked(room_for_an_extent, [needed](std::string *s, const std::string &f) {
        return extent_past_the_end(s, f, needed);
    });
}
bool overlapping_tail_picked(std::string *s, std::string *file) {
    *file = file_before_another(*s);
    return !file->empty() && overlapping_tail(s, *file);
}
// The volume's unmounted bit cleared, as a cut leaves it: a verification
// calls a sound volume OK; the repair marks it clean and says it did.
bool dirty(std::string *s) {
    put32(s, 1024 + 4, be32(*s, 1024 + 4) & ~0x100u);
    return true;
}
bool catalog_size_past_its_blocks(std::string *s) {
    const uint64_t fork = 1024 + 272;
    put64(s, fork, (uint64_t(be32(*s, fork + 12)) + 1) * be32(*s, 1024 + 40));
    return true;
}

const HeaderRow kHeaderRows[] = {
    // A total above or below what the extents hold, the file's bytes
    // inside them: the total is set to the extents' blocks.
    {"ForkTotalAboveItsExtents", "small-frag",
     on("/d0/f016.bin", [](std::string *s, const std::string &f) { return fork_total(s, f, 2); }),
     true, "its extents hold 7"},
    {"ForkTotalBelowItsExtents", "small-frag",
     on("/d0/f016.bin", [](std::string *s, const std::string &f) { return fork_total(s, f, -2); }),
     true, "its extents hold 7"},
    {"ForkTotalWrongOnAJournaledVolume", "small-frag-journaled",
     on("/d0/f016.bin", [](std::string *s, const std::string &f) { return fork_total(s, f, 3); }),
     true, "its record counts"},
    // The file's bytes reach past its extents: an extent is lost, and no
    // total makes the file whole.
    {"ForkSizePastItsExtents", "small-frag", on("/d0/f016.bin", size_past_extents), false,
     "reaches past the blocks its extents hold"},
    // A hole: an empty slot before the fork's last extent, where readers
    // stop. The extents make up the total: moved together, the file reads
    // whole again.
    {"ExtentAfterAnEmptySlot", "small-frag", on("/d0/f016.bin", empty_slot_before_last), true,
     "has an empty extent slot before its last extents"},
    // An extent's count lost in the middle: the blocks after the hole are
    // not known to be the ones the file lacks there.
    {"ExtentLostBeforeOthers", "small-frag", on("/d0/f016.bin", extent_lost_before_others), false,
     "has an extent after an empty extent slot"},
    // A fork's last extent one block longer, into the next file's blocks:
    // the longer fork is cut back; the next file keeps its block.
    {"OverlappingTailExtents", "small-frag", on("/d0/f008.bin", overlapping_tail), true,
     "overlaps blocks of data fork of /d0/f008.bin"},
    {"OverlappingTailExtentsJournaled", "small-frag-journaled",
     on("/d0/f008.bin", overlapping_tail), true, "overlaps blocks of data fork of /d0/f008.bin"},
    // An extent past the volume's end whose blocks the file's bytes do not
    // need: the fork is cut before it. One whose blocks they need: refused.
    {"ExtentPastTheEndSpare", "small-frag",
     on("/d0/f008.bin",
        [](std::string *s, const std::string &f) { return extent_past_the_end(s, f, false); }),
     true, "reaches past the end of the volume"},
    {"ExtentPastTheEndSpareJournaled", "small-frag-journaled",
     on("/d0/f008.bin",
        [](std::string *s, const std::string &f) { return extent_past_the_end(s, f, false); }),
     true, "reaches past the end of the volume"},
    {"ExtentPastTheEndHoldsBytes", "small-frag",
     on("/d0/f008.bin",
        [](std::string *s, const std::string &f) { return extent_past_the_end(s, f, true); }),
     false, "reaches past the end of the volume"},
    // Two files that both need a block: f008, met first by the check's walk,
    // keeps the block; f009, whose record the damage changed, gets a copy.
    // Both read what they read from the damaged volume (f008 as before the
    // damage), and no other file changes.
    {"CrossLinkedExtents", "small-frag",
     whole([](std::string *s) { return cross_linked(s, "/d1/f009.bin", "/d0/f008.bin"); }), true,
     "overlaps blocks of data fork of /d0/f008.bin", "/d1/f009.bin"},
    {"CrossLinkedExtentsJournaled", "small-frag-journaled",
     whole([](std::string *s) { return cross_linked(s, "/d1/f009.bin", "/d0/f008.bin"); }), true,
     "overlaps blocks of data fork of /d0/f008.bin", "/d1/f009.bin"},
    // A leaf's back link naming another leaf: the tree is rebuilt from its
    // leaf records, every one kept.
    {"CatalogLeafBackLinkWrong", "small-frag",
     whole([](std::string *s) { return wrong_back_link(s, 1024 + 272); }), true,
     "sibling links of node"},
    {"ExtentsLeafBackLinkWrong", "small-frag",
     whole([](std::string *s) { return wrong_back_link(s, 1024 + 192); }), true,
     "sibling links of node"},
    // The catalog's size in the volume header past its blocks.
    {"CatalogSizePastItsBlocks", "small-frag", whole(catalog_size_past_its_blocks), true,
     "The catalog file's logical size"},
    // A wrapper's damaged signature: its alternate block is intact.
    {"WrapperSignatureDamaged", "small-frag-wrapped", whole([](std::string *s) {
         if (be16(*s, 1024) != 0x4244) return false;
         (*s)[1024] = 'X';
         return true;
     }),
     true, "Invalid primary master directory block"},
    // A journal info block past the volume's end: the alternate header
    // names the right one.
    {"JournalInfoBlockPastTheEnd", "small-frag-journaled", whole([](std::string *s) {
         put32(s, 1024 + 12, be32(*s, 1024 + 44) + 100);
         return true;
     }),
     true, "lies past the end of the volume"},
    // Damage the check missed, on the large images: an unused catalog node
    // not erased, an attribute of a file that does not exist (many-files
    // has no attributes), a hard-link inode's link count raised.
    {"UnusedCatalogNodeNotErasedManyFiles", "many-files", corpus("UnusedCatalogNodeNotErased"),
     true, "Unused B-tree nodes are not erased"},
    {"UnusedCatalogNodeNotErasedAged", "aged", corpus("UnusedCatalogNodeNotErased"), true,
     "Unused B-tree nodes are not erased"},
    // The aged volume's last attribute record belongs to /d01/s02/packed3,
    // a compressed file: keyed to no file, it no longer serves that file,
    // which is judged as the damaged volume reads it.
    {"AttributeOfNoFileAged", "aged", corpus("AttributeOfNoFile"), true, "which does not exist",
     "/d01/s02/packed3"},
    {"HardLinkCountRaisedAged", "aged", whole(link_count_raised), true,
     "Incorrect number of file hard links"},
    // The damage to forks, links and headers above on the larger images,
    // each on a file picked from the catalog that has what it needs.
    {"ForkTotalAboveItsExtentsManyFiles", "many-files", total_moved(2), true, "its record counts"},
    {"ForkTotalBelowItsExtentsManyFiles", "many-files", total_moved(-1), true, "its record counts"},
    {"ForkTotalAboveWithOverflowExtentsManyFiles", "many-files", total_moved_with_overflow(2), true,
     "its record counts"},
    {"ForkTotalBelowWithOverflowExtentsManyFiles", "many-files", total_moved_with_overflow(-2),
     true, "its record counts"},
    {"ForkSizePastItsExtentsManyFiles", "many-files", picked(room_for_an_extent, size_past_extents),
     false, "reaches past the blocks its extents hold"},
    {"ExtentAfterAnEmptySlotManyFiles", "many-files", picked(two_extents, empty_slot_before_last),
     true, "has an empty extent slot before its last extents"},
    {"ExtentLostBeforeOthersManyFiles", "many-files",
     picked(three_extents, extent_lost_before_others), false,
     "has an extent after an empty extent slot"},
    {"OverlappingTailExtentsManyFiles", "many-files", overlapping_tail_picked, true,
     "overlaps blocks of"},
    {"ExtentPastTheEndSpareManyFiles", "many-files", past_the_end(false), true,
     "reaches past the end of the volume"},
    {"ExtentPastTheEndHoldsBytesManyFiles", "many-files", past_the_end(true), false,
     "reaches past the end of the volume"},
    {"CrossLinkedExtentsManyFiles", "many-files", cross_linked_picked, true, "overlaps blocks of",
     "{file}"},
    {"ExtentRecordReachedByNoForkManyFiles", "many-files", corpus("ExtentRecordReachedByNoFork"),
     true, "is reached by no fork"},
    {"CatalogLeafBackLinkWrongManyFiles", "many-files",
     whole([](std::string *s) { return wrong_back_link(s, 1024 + 272); }), true,
     "sibling links of node"},
    {"JournaledBitWithoutJournalManyFiles", "many-files", corpus("JournaledBitWithoutJournal"),
     true, "marked journaled but has no journal"},
    {"DirtyVolumeManyFiles", "many-files", whole(dirty), true,
     "The volume was not unmounted cleanly", "", true},
    {"CatalogSizePastItsBlocksManyFiles", "many-files", whole(catalog_size_past_its_blocks), true,
     "The catalog file's logical size"},
    {"ForkTotalAboveItsExtentsAged", "aged", total_moved(2), true, "its record counts"},
    {"ForkTotalBelowItsExtentsAged", "aged", total_moved(-2), true, "its record counts"},
    {"ForkTotalAboveWithOverflowExtentsAged", "aged", total_moved_with_overflow(2), true,
     "its record counts"},
    {"ForkTotalBelowWithOverflowExtentsAged", "aged", total_moved_with_overflow(-2), true,
     "its record counts"},
    {"ForkSizePastItsExtentsAged", "aged", picked(room_for_an_extent, size_past_extents), false,
     "reaches past the blocks its extents hold"},
    {"ExtentAfterAnEmptySlotAged", "aged", picked(two_extents, empty_slot_before_last), true,
     "has an empty extent slot before its last extents"},
    {"ExtentLostBeforeOthersAged", "aged", picked(three_extents, extent_lost_before_others), false,
     "has an extent after an empty extent slot"},
    {"OverlappingTailExtentsAged", "aged", overlapping_tail_picked, true, "overlaps blocks of"},
    {"ExtentPastTheEndSpareAged", "aged", past_the_end(false), true,
     "reaches past the end of the volume"},
    {"ExtentPastTheEndHoldsBytesAged", "aged", past_the_end(true), false,
     "reaches past the end of the volume"},
    {"CrossLinkedExtentsAged", "aged", cross_linked_picked, true, "overlaps blocks of", "{file}"},
    {"ExtentRecordReachedByNoForkAged", "aged", corpus("ExtentRecordReachedByNoFork"), true,
     "is reached by no fork"},
    {"CatalogLeafBackLinkWrongAged", "aged",
     whole([](std::string *s) { return wrong_back_link(s, 1024 + 272); }), true,
     "sibling links of node"},
    {"JournaledBitWithoutJournalAged", "aged", corpus("JournaledBitWithoutJournal"), true,
     "marked journaled but has no journal"},
    {"DirtyVolumeAged", "aged", whole(dirty), true, "The volume was not unmounted cleanly", "",
     true},
    {"CatalogSizePastItsBlocksAged", "aged", whole(catalog_size_past_its_blocks), true,
     "The catalog file's logical size"},
    {"ExtentsLeafBackLinkWrongManyFiles", "many-files",
     whole([](std::string *s) { return wrong_back_link(s, 1024 + 192); }), true,
     "sibling links of node"},
};

class HeaderRepair : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(HeaderRepair, RepairKeepsEveryFileOrRefuses) {
    HFS_REQUIRE_TOOL("7zz");
    HFS_REQUIRE_TOOL("fls");
    HFS_REQUIRE_TOOL("fshfsinfo");
    const HeaderRow &row = GetParam();
    const Pristine &p = pristine(row.image);
    std::string bytes;
    ASSERT_TRUE(read_file(p.path, &bytes)) << row.image;
    ASSERT_FALSE(p.reading.ours.empty());
    std::string file;
    ASSERT_TRUE(row.damage(&bytes, &file)) << "the image lacks what the damage needs";
    const auto named = [&file](std::string text) {
        const size_t at = text.find("{file}");
        return at == std::string::npos ? text : text.replace(at, 6, file);
    };
    std::vector<std::string> changed;
    if (*row.changed) changed.push_back(named(row.changed));
    if (!file.empty()) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(p.reading.ours.count(file)) << "the damaged file is not in the manifest";
    }
    (void)verify_repair_judge(p, bytes, row.mends ? 1 : 0, named(row.problem), changed,
                              !row.only_repair_tells);
}

INSTANTIATE_TEST_SUITE_P(Faults, HeaderRepair, ::testing::ValuesIn(kHeaderRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The counts the repair mends on the aged volume, as outside readers count
// them: sleuthkit's link count of the inode is the undamaged one's after the
// repair, and 7-Zip lists every attribute it listed on the damaged volume.
TEST(AgedVolumeCounts, OutsideReadersCountWhatTheRepairLeaves) {
    HFS_REQUIRE_TOOL("istat");
    HFS_REQUIRE_TOOL("7zz");
    const Pristine &p = pristine("aged");
    std::string pristine_bytes;
    ASSERT_TRUE(read_file(p.path, &pristine_bytes));
    const uint64_t inode = first_inode(pristine_bytes);
    ASSERT_NE(inode, 0u);
    const std::string cnid = std::to_string(be32(pristine_bytes, inode + 8));
    const auto link_count = [&](const std::string &path) {
        const std::string out = run_tool({"istat", path, cnid}).out;
        const size_t at = out.find("Link count:");
        return at == std::string::npos ? std::string("none")
                                       : out.substr(at, out.find('\n', at) - at);
    };
    const auto attributes = [](const std::string &path) {
        std::set<std::string> listed;
        std::istringstream out(run_tool({"7zz", "l", "-slt", "-sns", path}).out);
        for (std::string line; std::getline(out, line);)
            if (line.rfind("Path = ", 0) == 0 && line.find(':') != std::string::npos)
                listed.insert(line);
        return listed;
    };
    const std::string counted = link_count(p.path);
    EXPECT_NE(counted, "none");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link count" : "orphan attribute");
        std::string bytes = pristine_bytes;
        ASSERT_TRUE(link ? link_count_raised(&bytes)
                         : corpus("AttributeOfNoFile")(&bytes, nullptr));
        TempDir dir(scratch_base());
        const std::string path = dir.path() + "/damaged.img";
        ASSERT_TRUE(write_bytes(path, bytes));
        const std::set<std::string> listed = attributes(path);
        EXPECT_FALSE(listed.empty());
        // Sleuthkit sees the raised count before the repair.
        EXPECT_EQ(link_count(path) == counted, !link);
        EXPECT_EQ(run_tool({kChecker, "-fy", path}).status, 1);
        EXPECT_EQ(run_tool({kChecker, "-fn", path}).status, 0);
        EXPECT_EQ(link_count(path), counted);
        EXPECT_EQ(attributes(path), listed);
    }
}

// A fork the repair cannot mend beside a torn tree. Behind a torn catalog
// the walk of forks still reads every file record: the refusal comes
// before anything is written. A torn extents tree hides overflow records,
// so the forks are judged only after its rebuild has been written: the
// refusal then leaves the volume marked as needing repair, never clean.
TEST(TornTreeRepair, ARefusalAfterTheRebuildLeavesTheVolumeMarkedInUse) {
    const Pristine &p = pristine("small-frag");
    std::string pristine_bytes;
    ASSERT_TRUE(read_file(p.path, &pristine_bytes));
    for (const Tree tree : {Tree::Catalog, Tree::Extents}) {
        SCOPED_TRACE(tree == Tree::Catalog ? "catalog" : "extents");
        std::string bytes = pristine_bytes;
        ASSERT_TRUE(damage(&bytes, {"small-frag", tree, Leaf::First, Damage::Height}));
        ASSERT_TRUE(extent_past_the_end(&bytes, "/d0/f008.bin", true));
        TempDir dir;
        const std::string path = dir.path() + "/damaged.img";
        ASSERT_TRUE(write_bytes(path, bytes));
        const ToolResult repair = run_tool({kChecker, "-fy", path});
        EXPECT_EQ(repair.status, 4) << repair.out;
        EXPECT_NE(repair.out.find("the file's bytes lie there"), std::string::npos) << repair.out;
        std::string after;
        ASSERT_TRUE(read_file(path, &after));
        const uint32_t attributes = be32(after, 1024 + 4);
        if (tree == Tree::Catalog) {
            EXPECT_TRUE(after == bytes) << "a refused repair changed the image\n" << repair.out;
            continue;
        }
        EXPECT_FALSE(after == bytes);
        EXPECT_NE(repair.out.find("left marked as needing repair"), std::string::npos)
            << repair.out;
        EXPECT_TRUE((attributes & 0x100u) == 0 && (attributes & 0x800u) != 0) << attributes;
        EXPECT_EQ(run_tool({kChecker, "-q", path}).status, 3);
        EXPECT_EQ(run_tool({kChecker, "-fn", path}).status, 4);
    }
}

// Points extent `slot` of the data fork of the file at `path` at `count`
// blocks from `start`; false when the slot holds another count.
bool point_extent(std::string *s, const std::string &path, int slot, uint32_t start,
                  uint32_t count) {
    const uint64_t at = file_record(*s, path);
    if (!at || be32(*s, at + kExtents + 8 * slot + 4) != count) return false;
    put32(s, at + kExtents + 8 * slot, start);
    return true;
}

// Blocks more than two forks claim. Every fork the check's walk meets after
// the block's first owner gets its own copy of what it shares with any
// owner before it; each file then reads what it read from the damaged
// volume, and the first owner (f008) as before the damage.
struct OverlapRow {
    const char *name;
    const char *image;
    std::function<bool(std::string *)> damage;
    std::vector<std::string> changed;
};

void PrintTo(const OverlapRow &r, std::ostream *os) {
    *os << r.name;
}

// f009 and f025 both pointed at f008's last block.
bool three_owners(std::string *s) {
    const auto [start, count] = extent_of(*s, "/d0/f008.bin", 2);
    return count == 1 && point_extent(s, "/d1/f009.bin", 1, start, 1) &&
           point_extent(s, "/d1/f025.bin", 1, start, 1);
}

// f009's and f025's two-block extents both pointed at f008's last block and
// the one after: f025 shares one block with f008 and f009, and one with
// f009 alone, two shared ranges that overlap.
bool shared_ranges_overlap(std::string *s) {
    const auto [start, count] = extent_of(*s, "/d0/f008.bin", 2);
    return count == 1 && point_extent(s, "/d1/f009.bin", 3, start, 2) &&
           point_extent(s, "/d1/f025.bin", 2, start, 2);
}

// f009's size cut to one byte and its second extent pointed at f008's last
// block: f009 is cut before that block, and its two extents after it, which
// no other fork names, are freed.
bool spare_extents_after_a_shared_block(std::string *s) {
    const uint64_t at = file_record(*s, "/d1/f009.bin");
    const auto [start, count] = extent_of(*s, "/d0/f008.bin", 2);
    if (!at || count != 1 || !point_extent(s, "/d1/f009.bin", 1, start, 1)) return false;
    put64(s, at + kLogicalSize, 1);
    return true;
}

const OverlapRow kOverlapRows[] = {
    {"ThreeOwnersOfABlock", "small-frag", three_owners, {"/d1/f009.bin", "/d1/f025.bin"}},
    {"SharedRangesOverlap", "small-frag", shared_ranges_overlap, {"/d1/f009.bin", "/d1/f025.bin"}},
    {"SharedRangesOverlapJournaled",
     "small-frag-journaled",
     shared_ranges_overlap,
     {"/d1/f009.bin", "/d1/f025.bin"}},
    {"SpareExtentsAfterASharedBlock",
     "small-frag",
     spare_extents_after_a_shared_block,
     {"/d1/f009.bin"}},
};

class ForkOverlapRepair : public ::testing::TestWithParam<OverlapRow> {};

TEST_P(ForkOverlapRepair, EveryLaterOwnerGetsItsOwnCopy) {
    HFS_REQUIRE_TOOL("7zz");
    HFS_REQUIRE_TOOL("fls");
    HFS_REQUIRE_TOOL("fshfsinfo");
    const OverlapRow &row = GetParam();
    const Pristine &p = pristine(row.image);
    std::string bytes;
    ASSERT_TRUE(read_file(p.path, &bytes)) << row.image;
    ASSERT_TRUE(row.damage(&bytes)) << "the image lacks what the damage needs";
    (void)verify_repair_judge(p, bytes, 1, "overlaps blocks of data fork of /d0/f008.bin",
                              row.changed);
}

INSTANTIATE_TEST_SUITE_P(Faults, ForkOverlapRepair, ::testing::ValuesIn(kOverlapRows),
                         [](const auto &info) { return std::string(info.param.name); });

// An attribute's fork over a file's blocks: the attribute, which the
// check's walk meets after every file, gets a copy of its extent; the file
// keeps its blocks, and both read what they read from the damaged volume.
struct AttributeClash {
    std::string pristine, bytes; // the image before the damage, and after
    uint32_t a = 0, b = 0;
};

AttributeClash attribute_over_file(bool journaled) {
    BuilderOptions o;
    o.journal_size = journaled ? 512 << 10 : 0;
    ImageBuilder b(o);
    AttributeClash out;
    out.a = b.add_file(ImageBuilder::kRoot, "a", pattern(3 * 4096 - 5, 1));
    out.b = b.add_file(ImageBuilder::kRoot, "b", pattern(5000, 2));
    const std::string value = pattern(2 * 4096 - 7, 3);
    b.add_attribute(out.b, "org.korvane.fork", value, true, {2});
    TempDir dir;
    const std::string path = dir.path() + "/a.img";
    std::string error, img;
    if (!b.write(path, &error) || !read_file(path, &img)) return {};
    // The attribute's fork record (type 0x20, then its logical size) in the
    // attributes tree; its first extent pointed at the start of a's blocks.
    const uint64_t bs = be32(img, 1024 + 40);
    const uint64_t tree = uint64_t(be32(img, 1024 + 352 + 16)) * bs;
    std::string fork_record("\0\0\0\x20\0\0\0\0", 8);
    for (int i = 7; i >= 0; i--) fork_record += char(uint64_t(value.size()) >> (8 * i));
    const size_t at = img.find(fork_record, tree);
    if (at == std::string::npos || be32(img, at + 8 + 16 + 4) != 2) return {};
    out.pristine = img;
    put32(&img, at + 8 + 16, b.extents(out.a).at(0).start);
    out.bytes = img;
    return out;
}

// Both files' data and the attribute's bytes, as our reader reads them.
std::vector<std::string> attribute_clash_reading(const std::string &path, const AttributeClash &c,
                                                 std::string *tools) {
    std::vector<std::string> out;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, std::filesystem::file_size(path), "r") : nullptr;
    if (v) {
        out = {read_data(v, c.a), read_data(v, c.b), attribute_bytes(v, c.b, "org.korvane.fork")};
        if (tools) *tools = check_with_tools(path, v);
        (void)hfs_fs_close(v);
    }
    if (fd) cache_release(fd);
    return out;
}

// Without a journal the attribute gets its copy; our check then calls the
// volume clean, our reader reads both files and the attribute as they read
// from the damaged volume, and the outside readers read it as they read the
// undamaged one. On a journaled volume the copy is not made: refused before
// any write.
TEST(AttributeClashRepair, TheAttributeGetsACopyOfTheFilesBlocks) {
    const AttributeClash c = attribute_over_file(false);
    ASSERT_FALSE(c.bytes.empty());
    TempDir dir;
    const std::string path = dir.path() + "/damaged.img";
    std::string tools_before;
    ASSERT_TRUE(write_bytes(path, c.pristine));
    ASSERT_EQ(attribute_clash_reading(path, c, &tools_before).size(), 3u) << last_message();
    ASSERT_TRUE(write_bytes(path, c.bytes));
    const std::vector<std::string> before = attribute_clash_reading(path, c, nullptr);
    ASSERT_EQ(before.size(), 3u) << last_message();
    const ToolResult verify = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(verify.status, 4) << verify.out;
    EXPECT_NE(verify.out.find("of attribute \"org.korvane.fork\" of /b"), std::string::npos)
        << verify.out;
    const ToolResult repair = run_tool({kChecker, "-fy", path});
    EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
    const ToolResult again = run_tool({kChecker, "-fn", path});
    EXPECT_EQ(again.status, 0) << again.out << "\nrepair:\n" << repair.out;
    std::string tools;
    EXPECT_EQ(attribute_clash_reading(path, c, &tools), before);
    EXPECT_EQ(tools, tools_before);

    const AttributeClash j = attribute_over_file(true);
    ASSERT_FALSE(j.bytes.empty());
    const Pristine none;
    const std::string out =
        verify_repair_judge(none, j.bytes, 0, "of attribute \"org.korvane.fork\" of /b");
    EXPECT_NE(out.find("overlaps blocks of data fork of /a (CNID 16) on a journaled volume"),
              std::string::npos)
        << out;
}

// A plain HFS volume of hfsutils with two files, the second's first extent
// pointed at the first's blocks.
std::string plain_hfs_cross_linked() {
    TempDir dir;
    const std::string img = dir.path() + "/plain.img", a = dir.path() + "/a", b = dir.path() + "/b";
    if (!write_bytes(a, pattern(20000, 4)) || !write_bytes(b, pattern(30000, 5)) ||
        !write_bytes(img, std::string(4 << 20, '\0')))
        return "";
    const std::string env = "HOME='" + dir.path() + "' ";
    const ToolResult made =
        run_tool({"sh", "-c",
                  env + "hformat -l Plain '" + img + "' >/dev/null && " + env + "hmount '" + img +
                      "' >/dev/null && " + env + "hcopy -r '" + a + "' :a.bin && " + env +
                      "hcopy -r '" + b + "' :b.bin && " + env + "humount"});
    std::string bytes;
    if (made.status != 0 || !read_file(img, &bytes)) return "";
    // A root file's record: key length 11, parent 2, its name; the record
    // (type 2) after the even-sized key, its first data extent at 74.
    const auto record = [&](const std::string &name) -> uint64_t {
        const std::string key = std::string("\x0b\0\0\0\0\x02\x05", 7) + name;
        const size_t k = bytes.find(key);
        return k == std::string::npos || bytes[k + 12] != 2 ? 0 : k + 12;
    };
    const uint64_t ra = record("a.bin"), rb = record("b.bin");
    if (!ra || !rb) return "";
    bytes.replace(rb + 74, 2, bytes.substr(ra + 74, 2));
    return bytes;
}

// Blocks two forks of a plain HFS volume claim: not repaired there; the
// refusal comes before the writable open, with the image left byte for byte
// as it was.
TEST(ClashRefusal, APlainHfsCrossLinkIsRefusedBeforeAnyWrite) {
    HFS_REQUIRE_TOOL("hformat");
    HFS_REQUIRE_TOOL("hcopy");
    const std::string bytes = plain_hfs_cross_linked();
    ASSERT_FALSE(bytes.empty());
    const Pristine none;
    (void)verify_repair_judge(none, bytes, 0, "overlaps blocks of data fork of");
}

// Whether block `b` is marked in use in the bitmap of `img`.
bool block_in_use(const std::string &img, uint32_t b) {
    const uint64_t at = node_offset(img, 1024 + 112, b / 8, 1);
    return at && (uint8_t(img[at]) & (0x80u >> (b % 8)));
}

// Without a journal, a block the repair stops naming (a fork cut before its
// spare blocks) may be marked free on the disk only once the record that
// stopped naming it is: a crash between the two would leave a block free
// yet named by a fork, which the next allocation gives to a second owner.
// Each write of the repair is landed alone on the disk as the last sync
// before it left it (the disk writes its cache in any order between syncs):
// no state names a freed block whose bit is clear.
TEST(RepairWriteOrder, ABlockACutStopsNamingIsFreedOnlyAfterItsRecordIsDurable) {
    FixtureImage image("small-frag");
    std::string bytes;
    ASSERT_TRUE(image.ok() && read_file(image.path(), &bytes)) << image.error();
    ASSERT_TRUE(spare_extents_after_a_shared_block(&bytes));
    std::vector<uint32_t> freed;
    for (int slot : {2, 3}) {
        const auto [start, count] = extent_of(bytes, "/d1/f009.bin", slot);
        for (uint32_t b = start; b < start + count; b++) freed.push_back(b);
    }
    ASSERT_EQ(freed.size(), 4u);
    const std::vector<uint8_t> initial(bytes.begin(), bytes.end());
    RecordingDisk disk(initial, 0);
    HFSVolume *v = hfs_open_for_repair(disk.cache(), 0, 0, initial.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_check_volume(v, 1, 0), 0) << last_message();
    EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
    const Recording r = disk.finish();
    const std::string after(r.final_image.begin(), r.final_image.end());
    for (uint32_t b : freed) EXPECT_FALSE(block_in_use(after, b)) << "block " << b << " kept";

    const auto named = [](const std::string &img, uint32_t b) {
        for (int slot = 0; slot < 8; slot++) {
            const auto [start, count] = extent_of(img, "/d1/f009.bin", slot);
            if (b >= start && b - start < count) return true;
        }
        return false;
    };
    // Only a write of a freed block's bit can clear it.
    const auto clears = [&](const recorded_io &w) {
        for (uint32_t b : freed) {
            const uint64_t at = node_offset(bytes, 1024 + 112, b / 8, 1);
            if (at >= w.offset && at < w.offset + w.length) return true;
        }
        return false;
    };
    int landed = 0;
    for (const recorded_io &w : r.writes) {
        if (!clears(w)) continue;
        landed++;
        uint64_t synced = 0;
        for (const uint64_t s : r.syncs)
            if (s < w.seq) synced = s;
        std::vector<uint8_t> state = r.image_at(synced);
        std::copy(w.data.begin(), w.data.end(), state.begin() + long(w.offset));
        const std::string img(state.begin(), state.end());
        ASSERT_NE(file_record(img, "/d1/f009.bin"), 0u) << "write " << w.seq;
        for (uint32_t b : freed)
            EXPECT_TRUE(!named(img, b) || block_in_use(img, b))
                << "block " << b << " is free while f009's record on the disk names it, after "
                << "write " << w.seq << " at byte " << w.offset;
    }
    EXPECT_GT(landed, 0);
}

} // namespace
} // namespace hfs_test
