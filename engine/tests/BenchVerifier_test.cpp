// The engine bench's judge: a clean volume passes, and every kind of damage
// a run could do (a changed byte in each kind of fork and attribute, a lost
// date, mode, Finder info or hard-link name, a cleared bitmap bit, a moved
// extent of a locked class) is caught and named.
#include "engine/testing/EngineTestSupport.h"

#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace engine_bench {
namespace {

using hfs_test::ImageBuilder;

// A small volume with one of each thing the verifier follows.
struct Sample {
    std::string image;
    // Catalog IDs the builder hands back. `folder` is used as a parent ID to find records in the
    // raw image, `pinned` to open the file by ID, and `inode` is the ID both hard-link names must
    // resolve to.
    uint32_t folder = 0, data = 0, rsrc = 0, attr = 0, inode = 0, pinned = 0;
    // Has to equal the allocation block size of the built image, because block_offset turns block
    // numbers into byte positions with it.
    uint32_t block_size = 4096;
};

// Each extent list adds up to the blocks its content needs: 20000 bytes take 5 blocks, split {2,
// 3}, and 9000 bytes take 3, split {1, 2}. Tests count these extents and blocks, so a change here
// changes the numbers expected further down.
Sample make_sample(const std::string &dir) {
    Sample s;
    s.image = dir + "/sample.img";
    hfs_test::BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    s.folder = b.add_folder(ImageBuilder::kRoot, "d");
    uint32_t locked = b.add_folder(ImageBuilder::kRoot, "locked");
    s.data = b.add_file(s.folder, "data.bin", hfs_test::pattern(20000, 1), {2, 3});
    s.rsrc = b.add_file(s.folder, "rsrc.bin", hfs_test::pattern(100, 2));
    b.set_resource_fork(s.rsrc, hfs_test::pattern(9000, 3), {1, 2});
    s.attr = b.add_file(s.folder, "attr.bin", hfs_test::pattern(300, 4));
    b.add_attribute(s.attr, "com.example.inline", "inline value");
    // Ten one-block extents are more than the eight an attribute's fork record holds, so the last
    // two have to be found through an overflow record.
    b.add_attribute(s.attr, "com.example.big", hfs_test::pattern(10 * 4096 - 100, 5), true,
                    std::vector<uint32_t>(10, 1));
    s.inode = b.add_hard_linked_file(hfs_test::pattern(5000, 6),
                                     {{ImageBuilder::kRoot, "linkA"}, {s.folder, "linkB"}});
    b.add_compressed_file(s.folder, "packed", std::string(900, 'z') + "end");
    s.pinned = b.add_file(locked, "pinned.bin", hfs_test::pattern(3 * 4096, 7));
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields
    // a value.
    EXPECT_TRUE(b.write(s.image, &error)) << error;
    return s;
}

// gtest builds a new fixture for each test, so every test gets its own sample image and baseline
// and may change the image in place.
class BenchVerifier : public ::testing::Test {
  protected:
    void SetUp() override {
        sample_ = make_sample(dir_.path());
        // `{false}` turns the external tools off and leaves tool_sample at its default, so most
        // tests run without them. The test that judges this sample with the tools takes a second
        // baseline.
        base_ = take_baseline(sample_.image, {false});
        ASSERT_EQ(base_.error, "");
    }
    // The sample's bytes changed by `patch`, judged against the baseline.
    Verdict judge(const std::function<void(std::string *)> &patch) {
        // The patch works on a copy in memory that goes to a separate file, so the sample stays
        // intact and calls do not add up. Each call overwrites the damaged image of the one
        // before.
        std::string bytes = engine_test::readImage(sample_.image);
        patch(&bytes);
        const std::string damaged = dir_.path() + "/damaged.img";
        engine_test::writeImage(damaged, bytes);
        return verify_image(damaged, base_.manifest, base_.tools, {false});
    }
    // Gives the byte offset of a catalog record's data, just past its key. Callers add field
    // offsets of the HFS+ file record to it: 16 for the content date, 42 for the mode, 48 for the
    // Finder info, 88 for the data fork.
    size_t record(const std::string &image, uint32_t parent, const std::string &name) {
        size_t key = engine_test::findCatalogKey(image, parent, name);
        EXPECT_NE(key, std::string::npos) << name;
        return engine_test::recordDataAfterKey(image, key);
    }
    // Widened before the multiplication, so that the product is not cut to 32 bits.
    uint64_t block_offset(uint32_t block) const { return uint64_t(block) * sample_.block_size; }

    hfs_test::TempDir dir_;
    Sample sample_;
    Baseline base_;
};

TEST_F(BenchVerifier, ManifestHoldsEveryKindOfItem) {
    const VolumeManifest &m = base_.manifest;
    // The streamed front() is evaluated only when the expectation fails, that is, when there is a
    // first problem to show.
    EXPECT_TRUE(m.problems.empty()) << m.problems.front();
    const ItemManifest *data = m.find("/d/data.bin");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data.extents.size(), 2u);
    EXPECT_EQ(data->data.sha256, hfs_test::sha256_hex(hfs_test::pattern(20000, 1).data(), 20000));
    EXPECT_EQ(data->mode, 0100644);
    // The two 16-byte Finder fields of the catalog record, taken together.
    EXPECT_EQ(data->finder_info.size(), 32u);
    const ItemManifest *link = m.find("/linkA");
    ASSERT_TRUE(link);
    // Compares pointers: both names must lead to one and the same item, not to two equal ones.
    EXPECT_EQ(link, m.find("/d/linkB"));
    EXPECT_EQ(link->cnid, sample_.inode);
    EXPECT_EQ(link->link_count, 2u);
    // linkA was added first, yet /d/linkB is expected first: the list is in path order, not in
    // order of creation.
    EXPECT_EQ(link->paths, (std::vector<std::string>{"/d/linkB", "/linkA"}));
    const ItemManifest *attr = m.find("/d/attr.bin");
    ASSERT_TRUE(attr);
    ASSERT_EQ(attr->attributes.size(), 2u);
    EXPECT_EQ(attr->attributes.at("com.example.big").extents.size(), 10u);
    EXPECT_EQ(attr->attributes.at("com.example.big").sha256,
              hfs_test::sha256_hex(hfs_test::pattern(10 * 4096 - 100, 5).data(), 10 * 4096 - 100));
    EXPECT_TRUE(attr->attributes.at("com.example.inline").extents.empty());
    ASSERT_TRUE(m.find("/d/packed"));
    EXPECT_TRUE(m.find("/d/packed")->attributes.count("com.apple.decmpfs"));
    EXPECT_EQ(m.find("/d/rsrc.bin")->rsrc.extents.size(), 2u);
    EXPECT_EQ(m.find("/d")->kind, 'D');
}

TEST_F(BenchVerifier, CleanVolumePassesWithTheTools) {
    HFS_REQUIRE_TOOL("fls");
    // Taken with the default options, because base_ holds no opinion of the tools to compare with.
    // The image does not change in between, so any problem reported would come from the judging
    // itself.
    Baseline with_tools = take_baseline(sample_.image);
    Verdict v = verify_image(sample_.image, with_tools.manifest, with_tools.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    EXPECT_TRUE(compare_manifests(base_.manifest, v.manifest, true).empty());
}

// libfshfs (20201104) aborts on an attribute fork of more than eight
// extents, which the format allows: the tools' opinion passes it over on
// such a volume only, says nothing about it, and still hashes 7-Zip's
// extraction against the manifest.
TEST_F(BenchVerifier, LongAttributeForkPassesLibfshfsOver) {
    HFS_REQUIRE_TOOL("fshfsinfo");
    HFS_REQUIRE_TOOL("7zz");
    // The two sides of the limit: eight extents, which libfshfs still reads, and nine, which it
    // does not.
    for (unsigned extents : {8u, 9u}) {
        SCOPED_TRACE(extents);
        const std::string path = dir_.path() + "/long" + std::to_string(extents) + ".img";
        hfs_test::BuilderOptions o;
        o.size = 4 << 20;
        ImageBuilder b(o);
        uint32_t cnid = b.add_file(ImageBuilder::kRoot, "a.bin", hfs_test::pattern(500, 1));
        // Ten bytes short of full blocks, so the value needs exactly `extents` blocks: 32758 bytes
        // for 8 and 36854 for 9.
        b.add_attribute(cnid, "com.example.long", hfs_test::pattern(extents * 4096 - 10, 2), true,
                        std::vector<uint32_t>(extents, 1));
        b.add_file(ImageBuilder::kRoot, "b.bin", hfs_test::pattern(9000, 3));
        std::string error;
        ASSERT_TRUE(b.write(path, &error)) << error;
        // Runs the tool directly only where it can cope, to show that eight extents are really
        // within its reach.
        if (extents == 8) {
            EXPECT_EQ(hfs_test::run_tool({"fshfsinfo", "-H", path}).status, 0);
        }
        OpenImage open(path, "r");
        ASSERT_TRUE(open.volume());
        const VolumeManifest m = take_manifest(open.volume());
        ASSERT_EQ(m.find("/a.bin")->attributes.at("com.example.long").extents.size(), extents);
        const std::string opinion = tool_opinion(path, open.volume(), m);
        // Expected for both counts, for different reasons: at eight the tool has nothing to object
        // to, at nine it is passed over.
        EXPECT_EQ(opinion.find("fshfsinfo"), std::string::npos) << opinion;
        EXPECT_EQ(opinion.find("7zz x:"), std::string::npos) << opinion;
        // Another manifest's bytes are another opinion.
        VolumeManifest other = m;
        // No SHA-256 text equals "0", so the untouched image now disagrees with the manifest. The
        // line this brings out shows that the silence above came from a comparison that was made,
        // not from one left out.
        other.items.at(m.find("/b.bin")->cnid).data.sha256 = "0";
        EXPECT_NE(tool_opinion(path, open.volume(), other).find("7zz x: other bytes for /b.bin"),
                  std::string::npos);
    }
}

// libfshfs (20201104) cannot open a volume whose catalog lies past byte
// 4 GiB, where a run may put it on a big volume: the opinion passes it over
// there too, and the volume still passes our check and the other tools.
TEST_F(BenchVerifier, BTreePastFourGiBPassesLibfshfsOver) {
    HFS_REQUIRE_TOOL("fshfsinfo");
    HFS_REQUIRE_TOOL("fls");
    const std::string path = dir_.path() + "/big.img";
    hfs_test::BuilderOptions o;
    // The 64-bit literal is needed, as 5 << 30 does not fit in an int.
    o.size = 5ull << 30;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "a.bin", hfs_test::pattern(9000, 1));
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    const Baseline before = take_baseline(path);
    ASSERT_EQ(before.error, "");
    ASSERT_EQ(before.tools, "");
    {
        OpenImage open(path, "r+");
        ASSERT_TRUE(open.volume()) << open.error();
        HFSVolume *v = open.volume();
        HFSFile *catalog = hfs_open_with_cnid(v, kHFSCatalogFileID, "r+");
        ASSERT_TRUE(catalog);
        const std::vector<HFSPlusExtentDescriptor> from =
            hfs_test::extents_of(catalog, HFSDataFork);
        // Only from[0] is moved below, so a catalog in several extents would be left partly
        // behind.
        ASSERT_EQ(from.size(), 1u);
        // 4 GiB / 4096 is block 1048576, so the target starts at block 1048676, which is 400 KiB
        // past the mark. The 5 GiB volume has 1310720 blocks, so the target lies well inside it.
        const HFSPlusExtentDescriptor to{uint32_t((uint64_t(1) << 32) / 4096 + 100),
                                         from[0].blockCount};
        // The bitmap is kept by the caller around the move: the target is marked first, the
        // records are then switched to it, and the old blocks are released last, once nothing
        // names them.
        EXPECT_EQ(hfs_mark_allocated(v, &to), 0);
        EXPECT_EQ(
            hfs_move_extent(catalog, HFSDataFork, nullptr, &from[0], &to, 0, nullptr, nullptr), 0)
            << hfs_test::last_message();
        EXPECT_EQ(hfs_release(v, &from[0]), 0);
        hfs_close(catalog);
        ASSERT_EQ(open.close(), 0);
    }
    // Shows that the tool really fails on this volume, so the passing verdict below depends on its
    // being left out of the opinion.
    EXPECT_NE(hfs_test::run_tool({"fshfsinfo", "-H", path}).status, 0);
    Verdict v = verify_image(path, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
}

TEST_F(BenchVerifier, CatchesAndNamesEveryMutation) {
    const VolumeManifest &m = base_.manifest;
    // The case below changes a byte in extents[9], the tenth extent, which is reached only through
    // the overflow record.
    const auto &big = m.find("/d/attr.bin")->attributes.at("com.example.big");
    const uint32_t data_block = m.find("/d/data.bin")->data.extents[1].startBlock;
    const uint32_t rsrc_block = m.find("/d/rsrc.bin")->rsrc.extents[0].startBlock;
    const uint32_t first_block = m.find("/d/data.bin")->data.extents[0].startBlock;
    // Where the allocation file starts. Its first extent is enough, as the 1024 blocks of a 4 MiB
    // volume need 128 bytes of bitmap. Bits run from the high end of each byte: block 21 is in
    // byte 2 under mask 0x80 >> 5 = 0x04.
    uint64_t bitmap_offset = 0;
    {
        OpenImage open(sample_.image, "r");
        ASSERT_TRUE(open.volume());
        auto e = hfs_test::extents_of(hfs_system_file(open.volume(), HFS_SYS_ALLOCATION), 0);
        ASSERT_FALSE(e.empty());
        bitmap_offset = block_offset(e[0].startBlock);
    }
    // XOR with a value other than zero changes the byte whatever it held, which writing a constant
    // would not ensure.
    auto flip = [](std::string *image, uint64_t at) { (*image)[at] = char((*image)[at] ^ 0x5a); };
    struct Case {
        const char *what;
        std::function<void(std::string *)> patch;
        // Text the verdict must contain, so a case passes only if the damage is pinned on the
        // right item and not merely noticed.
        const char *named;
    };
    const std::vector<Case> cases = {
        {"data fork byte", [&](std::string *i) { flip(i, block_offset(data_block) + 7); },
         "/d/data.bin: data fork contents differ"},
        {"resource fork byte", [&](std::string *i) { flip(i, block_offset(rsrc_block) + 9); },
         "/d/rsrc.bin: resource fork contents differ"},
        {"attribute fork byte",
         [&](std::string *i) { flip(i, block_offset(big.extents[9].startBlock) + 3); },
         "/d/attr.bin: attribute com.example.big contents differ"},
        {"inline attribute byte", [&](std::string *i) { flip(i, i->find("inline value") + 2); },
         "/d/attr.bin: attribute com.example.inline contents differ"},
        {"compressed file byte",
         [&](std::string *i) {
             // The decmpfs magic as its bytes lie on disk. The header takes 16 bytes, so offset 20
             // falls in the payload behind it.
             size_t at = i->find("fpmc");
             ASSERT_NE(at, std::string::npos);
             flip(i, at + 20);
         },
         "/d/packed: attribute com.apple.decmpfs contents differ"},
        {"mode",
         [&](std::string *i) {
             // The mode is a big-endian 16-bit field at offset 42, so byte 43 is its low half:
             // 0x81a4 becomes 0x8180 and the file type bits in the high half stay.
             size_t r = record(*i, sample_.folder, "data.bin");
             (*i)[r + 43] = char(0x80); // 0100644 -> 0100600
         },
         "/d/data.bin: mode"},
        {"content date",
         [&](std::string *i) {
             size_t r = record(*i, sample_.folder, "data.bin");
             engine_test::putBE32(i, r + 16, 12345);
         },
         "/d/data.bin: content date"},
        {"Finder info",
         [&](std::string *i) {
             // The first four bytes of the Finder info, the file type, become "ABCD".
             size_t r = record(*i, sample_.folder, "rsrc.bin");
             engine_test::putBE32(i, r + 48, 0x41424344);
         },
         "/d/rsrc.bin: Finder info differs"},
        {"hard-link name",
         [&](std::string *i) {
             // Case only: the key keeps its place in the tree.
             size_t key = engine_test::findCatalogKey(*i, ImageBuilder::kRoot, "linkA");
             // The key begins with a 2-byte length, the 4-byte parent ID and a 2-byte name length.
             // The first UTF-16 unit is therefore at offset 8, and its low byte, the letter
             // itself, at 9.
             ASSERT_NE(key, std::string::npos);
             (*i)[key + 9] = 'L';
         },
         "/linkA: lost"},
        {"bitmap bit under a file",
         [&](std::string *i) {
             (*i)[bitmap_offset + first_block / 8] &= char(~(0x80 >> (first_block % 8)));
         },
         "allocation: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Verdict v = judge(c.patch);
        EXPECT_FALSE(v.ok());
        EXPECT_NE(v.text().find(c.named), std::string::npos) << v.text();
    }
}

TEST_F(BenchVerifier, MovedLockedExtentIsCaughtWhileContentsStay) {
    {
        OpenImage open(sample_.image, "r+");
        ASSERT_TRUE(open.volume()) << open.error();
        HFSFile *f = hfs_open_with_cnid(open.volume(), sample_.pinned, "r+");
        ASSERT_TRUE(f);
        // `to` starts zeroed and is given only a length; the allocation supplies its place. The
        // old blocks are still marked at that point, so the new extent cannot overlap them.
        HFSPlusExtentDescriptor from = hfs_test::extents_of(f, HFSDataFork).at(0), to{};
        to.blockCount = from.blockCount;
        ASSERT_EQ(hfs_allocate_extent(open.volume(), &to), 0);
        ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), 0);
        ASSERT_EQ(hfs_release(open.volume(), &from), 0);
        hfs_close(f);
        // Closed before judging, because verify_image opens the image anew by its path.
        ASSERT_EQ(open.close(), 0);
    }
    Verdict v = verify_image(sample_.image, base_.manifest, base_.tools, {false});
    // A move that keeps the contents is a sound run to verify_image. Whether a file was allowed to
    // move is a separate question, which a test has to ask through extents_unmoved.
    EXPECT_TRUE(v.ok()) << v.text();
    std::string moved = extents_unmoved(base_.manifest, v.manifest, {"/locked/pinned.bin"});
    EXPECT_NE(moved.find("/locked/pinned.bin: data fork moved"), std::string::npos) << moved;
    EXPECT_EQ(extents_unmoved(base_.manifest, v.manifest, {"/d/data.bin", "/d/attr.bin"}), "");
    EXPECT_EQ(moved_blocks(base_.manifest, v.manifest), 3u);
    EXPECT_EQ(moved_bytes(base_.manifest, v.manifest), 3u * 4096);
}

TEST_F(BenchVerifier, DamagedImageNamesTheFailingPath) {
    Verdict v = judge([&](std::string *i) {
        size_t r = record(*i, sample_.folder, "data.bin");
        // Within the data fork at 88, the size, clump size and block count fill 16 bytes, and the
        // first extent's start block follows. The value written is 16776960, on a volume of 1024
        // blocks.
        engine_test::putBE32(i, r + 88 + 16, 0x00ffff00); // first extent far beyond the volume
    });
    EXPECT_FALSE(v.ok());
    bool named = false;
    // rfind with position 0 tests for a prefix. The manifest's own problems are searched, so the
    // fault must be found while the file is read, not just as a difference from the baseline.
    for (const auto &p : v.manifest.problems) named = named || p.rfind("/d/data.bin:", 0) == 0;
    EXPECT_TRUE(named) << v.text();
    // A truncated image: a clear failure, never a crash.
    Verdict cut = judge([](std::string *i) { i->resize(6000); });
    // 6000 bytes keep the volume header at byte 1024 but drop nearly everything it points to, the
    // alternate header included.
    EXPECT_FALSE(cut.ok());
}

// Seeded damage to the catalog and attributes trees: the manifest and the
// verdict come back (naming problems), never a crash or a hang.
TEST_F(BenchVerifier, DamagedTreesNeverCrashTheVerifier) {
    std::vector<std::pair<uint64_t, uint64_t>> trees; // byte ranges
    {
        OpenImage open(sample_.image, "r");
        ASSERT_TRUE(open.volume());
        for (unsigned file : {HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
            for (const auto &e : hfs_test::extents_of(hfs_system_file(open.volume(), file), 0))
                trees.push_back({block_offset(e.startBlock), uint64_t(e.blockCount) * 4096});
    }
    ASSERT_EQ(trees.size(), 2u);
    // A fixed seed repeats the same damage on every run, so a failing trial can be reproduced.
    std::mt19937 rng(29);
    unsigned failed = 0;
    const char *soak = std::getenv("KORVANE_ENGINE_SOAK");
    // The variable multiplies the trials: "3" gives 120. Text that is not a number counts as 0 and
    // is raised to 1, so setting it never runs fewer than 40.
    const int trials = soak ? 40 * std::max(1, std::atoi(soak)) : 40;
    for (int trial = 0; trial < trials; trial++) {
        Verdict v = judge([&](std::string *i) {
            for (int k = 0; k < 12; k++) {
                const auto &[start, length] = trees[rng() % trees.size()];
                // Node headers and record offsets matter most: the first
                // bytes and the last of each node.
                uint64_t node = start + (rng() % (length / 4096)) * 4096;
                // About a third of the hits land in the first 32 bytes, a third in the last 32
                // (offsets 4064 to 4095), and the rest anywhere in the 4096.
                uint64_t at = node + (rng() % 3 == 0 ? rng() % 32
                                      : rng() % 2    ? 4096 - 1 - rng() % 32
                                                     : rng() % 4096);
                (*i)[at] = char(rng());
            }
        });
        failed += !v.ok();
    }
    // Some trials may hit only bytes that nothing reads, or write the value already there, so not
    // every verdict has to fail.
    EXPECT_GT(failed, 0u);
}

TEST_F(BenchVerifier, StatisticsAndAssertions) {
    OpenImage open(sample_.image, "r");
    ASSERT_TRUE(open.volume());
    VolumeStats s = volume_stats(open.volume(), base_.manifest);
    // data.bin 2, rsrc.bin's resource fork 2, the attribute fork 10.
    EXPECT_EQ(s.fragmented_forks, 3u);
    // data.bin 2, rsrc.bin 1 + 2, attr.bin 1 + 10, the hard-linked file 1 and pinned.bin 1 make
    // 18. The compressed file adds none, as its content is in an attribute.
    EXPECT_EQ(s.total_extents, 18u);
    EXPECT_EQ(s.free_blocks, hfs_free_blocks(open.volume()));
    EXPECT_GE(s.free_runs, 1u);
    EXPECT_GT(s.largest_free_run, 0u);
    EXPECT_EQ(s.free_in_zone, 0u); // a 4 MiB volume has no metadata zone
    EXPECT_EQ(s.free_outside_zone, s.free_blocks);
    // Only the data fork is looked at, so the ten extents of this file's attribute do not count
    // against it.
    EXPECT_EQ(fork_contiguous(base_.manifest, "/d/attr.bin"), "");
    EXPECT_NE(fork_contiguous(base_.manifest, "/d/data.bin"), "");
    EXPECT_NE(fork_contiguous(base_.manifest, "/d/rsrc.bin", true), "");
    const uint32_t pinned = base_.manifest.find("/locked/pinned.bin")->data.extents[0].startBlock;
    EXPECT_EQ(files_in_order(base_.manifest, {"/locked/pinned.bin"}, pinned), "");
    // A start one block off must be reported, which shows that the position is checked and not
    // only the order.
    EXPECT_NE(files_in_order(base_.manifest, {"/locked/pinned.bin"}, pinned + 1), "");
    // Passes even with nobody allowed, because without a metadata zone no file can have a block in
    // it.
    EXPECT_EQ(only_listed_in_zone(open.volume(), base_.manifest, {}), "");
    // The alternate header's blocks aside, the last blocks are free; block 0 is not.
    EXPECT_EQ(free_from(open.volume(), hfs_total_blocks(open.volume()) - 4), "");
    EXPECT_NE(free_from(open.volume(), 0), "");
    // The alternate header lies 1024 bytes before the end of the volume, inside the last 4096-byte
    // block, so exactly that one block is in use.
    EXPECT_EQ(used_blocks_from(open.volume(), hfs_total_blocks(open.volume()) - 1), 1u);
}

} // namespace
} // namespace engine_bench
