// The engine bench's volumes, fault cache, rule file and acceptance
// routine: the same seed gives the same bytes, every volume passes our
// check and the tools, a failing block fails reads and moves with the
// library's errors, and the acceptance routine judges a run that gathers
// fragmented files through the library.
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "engine/testing/EngineTestSupport.h"
#include "engine_acceptance.h"
#include "move_metrics.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "JTApp/JTBundle.h"
#include "JTApp/testing/TempFolder.h"
#include "classification/QVClassificationEngine.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace engine_bench {
namespace {

using hfs_test::ImageBuilder;

// Returns a value, so it has to use EXPECT: gtest's ASSERT macros return from the function without
// one. After a failed hash the caller still gets a string to compare, but the test is already
// marked failed.
std::string image_sha(const std::string &path) {
    std::string hex;
    EXPECT_TRUE(hfs_test::sha256_file(path, &hex));
    return hex;
}

TEST(BenchVolumes, SameSeedSameBytesOtherSeedOtherLayout) {
    hfs_test::TempDir dir;
    std::string error;
    const std::string a = dir.path() + "/a.img", b = dir.path() + "/b.img",
                      c = dir.path() + "/c.img";
    ASSERT_TRUE(write_bench_volume("aged-512", 7, a, &error)) << error;
    ASSERT_TRUE(write_bench_volume("aged-512", 7, b, &error)) << error;
    // The name stays the same and just the seed changes, so the difference in hash checked below
    // can come from nothing but the seed.
    ASSERT_TRUE(write_bench_volume("aged-512", 8, c, &error)) << error;
    EXPECT_EQ(image_sha(a), image_sha(b));
    EXPECT_NE(image_sha(a), image_sha(c));
    // An unknown name must be refused with an error that quotes it. It can reuse the path of the
    // first image because that image has been hashed by now.
    EXPECT_FALSE(write_bench_volume("no-such", 1, a, &error));
    EXPECT_NE(error.find("no-such"), std::string::npos);
}

// Every volume of the standard set builds, opens, passes our check and the
// allocation check, and the tools agree with our reader where they can read it.
TEST(BenchVolumes, EveryVolumeIsSoundAndAgreesWithTheTools) {
    HFS_REQUIRE_TOOL("fls");
    hfs_test::TempDir dir;
    for (const std::string &name : bench_volume_names()) {
        SCOPED_TRACE(name);
        const std::string path = dir.path() + "/" + name + ".img";
        std::string error;
        // A volume that cannot be built ends the whole test here, so the names after it are not
        // tried. The EXPECT checks further down let the loop go on to the next volume.
        ASSERT_TRUE(write_bench_volume(name, 1, path, &error)) << error;
        OpenImage open(path, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        EXPECT_EQ(hfs_check_volume(open.volume(), 0, 0), 0) << hfs_test::last_message();
        VolumeManifest m = take_manifest(open.volume());
        // gtest evaluates the streamed message only when the check fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(m.problems.empty()) << m.problems.front();
        EXPECT_EQ(allocation_problems(open.volume(), m), "");
        // 7-Zip refuses attribute forks, sleuthkit stops at hard links and
        // fshfsinfo cannot open a volume without an attributes file: those
        // findings are expected, nothing else. What 7-Zip extracts matches
        // the manifest.
        std::string opinion = tool_opinion(path, open.volume(), m, 8);
        std::istringstream lines(opinion);
        std::string line;
        const bool fshfs_fails = name == "no-attributes";
        // A "7zz x: " line is refused first because it would also match the wider "7zz " prefix
        // allowed after it. So "7zz x: ..." fails the test, while any other line starting with
        // "7zz " passes.
        while (std::getline(lines, line))
            EXPECT_TRUE(line.rfind("7zz x: ", 0) != 0 &&
                        (line.rfind("7zz ", 0) == 0 || line.rfind("fls lists", 0) == 0 ||
                         line.find("link") != std::string::npos ||
                         line.find("packed") != std::string::npos ||
                         (fshfs_fails && line.rfind("fshfsinfo -H", 0) == 0)))
                << line;
        VolumeStats s = volume_stats(open.volume(), m);
        EXPECT_GT(s.fragmented_forks, 0u);
        // rfind(prefix, 0) can match only at position 0, so this is a test for "starts with" and
        // covers every aged volume. The 512 variant has a lower floor of items, 300 against 1500.
        if (name.rfind("aged", 0) == 0) {
            EXPECT_GT(m.items.size(), name == "aged-512" ? 300u : 1500u);
            EXPECT_GT(s.fragmented_forks, 50u);
            // Aged: moved fragments leave holes all over the volume.
            EXPECT_GT(s.free_runs, 100u);
            // An HFS+ fork record holds eight extents, so an attribute of ten makes the reader
            // follow a further record to collect them all.
            EXPECT_EQ(m.find("/d00/attr0.bin")->attributes.at("com.example.big").extents.size(),
                      10u);
        }
        if (name == "legacy") {
            // hfsutils lists the same tree and copies out the same bytes;
            // files copied in after the deletions fill the holes in fragments.
            EXPECT_FALSE(hfs_is_hfs_plus(open.volume()));
            // Stricter than the loop above, which lets known complaints through: for this volume
            // the tools must have nothing to say.
            EXPECT_EQ(opinion, "");
            EXPECT_TRUE(m.find("/Media/Old"));
            EXPECT_GE(s.fragmented_forks, 3u);
            EXPECT_GT(s.free_runs, 20u);
        }
        if (name == "no-attributes") {
            // A missing attributes file shows as a data fork of zero blocks, so the system file is
            // still asked for and its fork read.
            HFSFile *attributes = hfs_system_file(open.volume(), HFS_SYS_ATTRIBUTES);
            EXPECT_EQ(hfs_file_fork(attributes, HFSDataFork)->totalBlocks, 0u);
        }
        // fork_contiguous answers an empty text for a fork in one piece. Here the text must not be
        // empty, because the file has to start out fragmented; the placement test below relies on
        // its second extent.
        if (name == "scratch") {
            EXPECT_NE(fork_contiguous(m, "/.veltrane/scratch"), "");
        }
        if (name == "tight") {
            // Free space must lie between 3/200 and 5/200 of the volume, that is 1.5% to 2.5%.
            // With 10000 blocks that is 150 to 250 free ones. Multiplying in 64 bits avoids both
            // rounding and overflow.
            EXPECT_GE(s.free_blocks * 200ull, uint64_t(hfs_total_blocks(open.volume())) * 3);
            EXPECT_LE(s.free_blocks * 200ull, uint64_t(hfs_total_blocks(open.volume())) * 5);
            // No free run can take the big file whole, so it cannot be moved in one step.
            EXPECT_LT(s.largest_free_run, m.find("/big.dat")->data.blocks());
        }
    }
}

// The zone volume as the open sees it: an empty journal, the zone the
// library computes from the volume's own files (quotas noticed), the hot
// files' records, the ones that fit in the hot-file area, foreign files in
// the zone and aged files beyond it.
TEST(BenchVolumes, ZoneVolumeHasItsZoneHotFilesAndQuotas) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/zone.img";
    std::string error;
    ASSERT_TRUE(write_bench_volume("zone", 3, path, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_size is the apparent length, while st_blocks counts the 512-byte units really given to
    // the file. The two checks together demand a 10 GiB image that takes less than 64 MiB on the
    // host's disk.
    EXPECT_EQ(uint64_t(st.st_size), 10ull << 30);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20); // sparse
    // Declared outside the block below because the journal positions read there are compared again
    // after the writable open.
    hfs_journal_header empty{};
    {
        OpenImage open(path, "r");
        HFSVolume *v = open.volume();
        ASSERT_TRUE(v) << open.error();
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << hfs_test::last_message();
        ASSERT_TRUE(hfs_has_journal(v));
        ASSERT_TRUE(hfs_journal_get_header(v, &empty));
        // Equal start and end mean that the journal holds no transaction to replay.
        EXPECT_EQ(empty.start, empty.end);

        // The zone is computed a second time from the volume's own sizes, so the six values the
        // open volume reports are checked against figures that do not come from its stored zone.
        hfs_zone_input in{};
        in.blocks = hfs_total_blocks(v);
        in.block_size = hfs_block_size(v);
        in.hfs_plus = true;
        in.journal_open = true;
        in.journal_bytes = empty.size;
        auto blocks_of = [&](int which) {
            return hfs_file_fork(hfs_system_file(v, which), HFSDataFork)->totalBlocks;
        };
        in.allocation_blocks = blocks_of(HFS_SYS_ALLOCATION);
        in.extents_blocks = blocks_of(HFS_SYS_EXTENTS);
        in.attributes_blocks = blocks_of(HFS_SYS_ATTRIBUTES);
        in.attributes_clump =
            hfs_file_fork(hfs_system_file(v, HFS_SYS_ATTRIBUTES), HFSDataFork)->clumpSize;
        in.catalog_clump =
            hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork)->clumpSize;
        in.catalog_node_size = bt_loaded_header(hfs_volume_btree(v, HFS_BTREE_CATALOG))->nodeSize;
        in.quotas = true;
        uint32_t zone[6], expected[6], without_quotas[6];
        hfs_get_metadata_zone(v, zone);
        hfs_metadata_zone_for(in, expected);
        // Same input with just the quota flag changed. The volume's zone must equal the first
        // result and differ from this one; if both results were alike, the match would not show
        // that the quota files were noticed.
        in.quotas = false;
        hfs_metadata_zone_for(in, without_quotas);
        EXPECT_EQ(zone[HFS_ZONE_START], 1u);
        for (unsigned i = 0; i < 6; i++) EXPECT_EQ(zone[i], expected[i]) << i;
        EXPECT_NE(std::vector<uint32_t>(zone, zone + 6),
                  std::vector<uint32_t>(without_quotas, without_quotas + 6));

        EXPECT_EQ(hfs_hotfiles_open(v), 0);
        const uint8_t *user = hfs_hotfiles_header_user_data(v);
        ASSERT_TRUE(user);
        EXPECT_EQ(hfs_get_be32(user), uint32_t(HFS_HOTFILES_MAGIC));
        EXPECT_EQ(hfs_get_be32(user + 4), uint32_t(HFS_HOTFILES_VERSION));
        const VolumeManifest m = take_manifest(v);
        EXPECT_TRUE(m.problems.empty()) << m.problems.front();
        // Collects the hot files' paths for only_listed_in_zone below, whose text must then name
        // the foreign files but nothing under "/hot/".
        std::set<std::string> hot_paths;
        for (const ZoneHotFile &h : zone_hot_files()) {
            SCOPED_TRACE(h.path);
            const ItemManifest *item = m.find(h.path);
            ASSERT_TRUE(item);
            hot_paths.insert(h.path);
            uint32_t t = 0;
            EXPECT_EQ(hfs_hotfile_get_temperature(v, item->cnid, false, &t), 0);
            EXPECT_EQ(t, h.temperature);
            // A resource temperature of 0 in the table means that the fork has no record, and the
            // lookup must then answer -1. The value in t is compared only when a record is
            // expected.
            EXPECT_EQ(hfs_hotfile_get_temperature(v, item->cnid, true, &t),
                      h.rsrc_temperature ? 0 : -1);
            if (h.rsrc_temperature) {
                EXPECT_EQ(t, h.rsrc_temperature);
            }
            // One extent per file lets extents[0] stand for the whole fork in the checks below,
            // and the ASSERT guards that index.
            ASSERT_EQ(item->data.extents.size(), 1u);
            const HFSPlusExtentDescriptor e = item->data.extents[0];
            // A non-zero block count marks a file chosen to be larger than the hot-file area,
            // which therefore cannot lie in it. The others must lie fully inside. The zone's end
            // is its last block, hence the -1: an extent of 4 blocks at 100 ends at 103.
            if (h.blocks) {
                EXPECT_EQ(e.blockCount, h.blocks);
                EXPECT_GT(e.blockCount, zone[HFS_ZONE_HOTFILE_SIZE]);
            } else {
                EXPECT_GE(e.startBlock, zone[HFS_ZONE_HOTFILE_START]);
                EXPECT_LE(e.startBlock + e.blockCount - 1, zone[HFS_ZONE_END]);
            }
        }
        // These records name catalog IDs that no item of the volume has: the temperature lookup
        // succeeds while the manifest knows nothing of the ID.
        for (uint32_t cnid : zone_missing_cnids()) {
            uint32_t t = 0;
            EXPECT_EQ(hfs_hotfile_get_temperature(v, cnid, false, &t), 0);
            EXPECT_EQ(m.items.count(cnid), 0u);
        }
        for (const char *quota : {"/.quota.user", "/.quota.group", "/.veltrane/scratch"})
            EXPECT_TRUE(m.find(quota)) << quota;
        // Foreign files in the zone, aged ones beyond it.
        const std::string in_zone = only_listed_in_zone(v, m, hot_paths);
        EXPECT_NE(in_zone.find("/zone/z0: in the metadata zone"), std::string::npos) << in_zone;
        EXPECT_EQ(in_zone.find("/hot/"), std::string::npos);
        // The zone's end belongs to the zone, so counting starts one block after it.
        EXPECT_GT(used_blocks_from(v, zone[HFS_ZONE_END] + 1), 100u);
        const VolumeStats s = volume_stats(v, m);
        EXPECT_GT(s.free_in_zone, 0u);
        EXPECT_GT(s.free_outside_zone, s.free_in_zone);
    }
    // A writable open has nothing to replay and leaves the journal empty.
    {
        OpenImage open(path, "r+");
        ASSERT_TRUE(open.volume()) << open.error();
        hfs_journal_header h{};
        ASSERT_TRUE(hfs_journal_get_header(open.volume(), &h));
        EXPECT_EQ(h.start, empty.start);
        EXPECT_EQ(h.end, empty.end);
        // Closed by hand so that the result can be checked; the read-only open below then looks at
        // what the writable one left behind.
        EXPECT_EQ(open.close(), 0);
    }
    OpenImage again(path, "r");
    ASSERT_TRUE(again.volume());
    EXPECT_EQ(hfs_check_volume(again.volume(), 0, 0), 0) << hfs_test::last_message();
}

// The builder's aged layout: fragments of many files interleave (each
// fork's in file order), gaps and holes lie between them, the same seed
// gives the same layout and the volume reads as it should.
TEST(BenchVolumes, AgedLayoutInterleavesFragmentsWithGapsAndHoles) {
    hfs_test::TempDir dir;
    // Builds one image for a seed and answers the extents of its 24 files, so that layouts can be
    // compared without reading the images back. Each file asks for fragments of 2, 1 and 3 blocks.
    // Its data is i bytes short of six blocks, at most 23, so it still needs all six.
    auto layout = [&](uint32_t seed, const std::string &path) {
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        o.layout_seed = seed;
        o.max_gap = 3;
        ImageBuilder b(o);
        std::vector<uint32_t> cnids;
        for (unsigned i = 0; i < 24; i++)
            cnids.push_back(b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i),
                                       hfs_test::pattern(6 * 4096 - i, i), {2, 1, 3}));
        std::string error;
        EXPECT_TRUE(b.write(path, &error)) << error;
        std::vector<std::vector<hfs_test::BuilderExtent>> out;
        for (uint32_t cnid : cnids) out.push_back(b.extents(cnid));
        return out;
    };
    const std::string path = dir.path() + "/aged.img";
    const auto a = layout(5, path);
    EXPECT_EQ(layout(5, dir.path() + "/again.img"), a);
    EXPECT_NE(layout(6, dir.path() + "/other.img"), a);
    // The end is the first block after the extent, so the difference between one start and the
    // previous end is exactly the number of blocks between them.
    std::vector<std::pair<uint32_t, uint32_t>> all; // start, end
    unsigned interleaved = 0;
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(a[i].size(), 3u);
        EXPECT_LT(a[i][0].start, a[i][1].start);
        EXPECT_LT(a[i][1].start, a[i][2].start);
        for (const auto &e : a[i]) all.push_back({e.start, e.start + e.count});
        // Counts pairs in which file j begins between the first and the last fragment of file i.
        // With starts 10, 15 and 30 for file i, a file beginning at 20 counts. Files laid out one
        // after the other would give 0.
        for (size_t j = 0; j < a.size(); j++)
            interleaved += j != i && a[i][0].start < a[j][0].start && a[j][0].start < a[i][2].start;
    }
    EXPECT_GT(interleaved, 12u);
    // Sorted by start, so that neighbours in the list are neighbours on the volume; the gap checks
    // below depend on it.
    std::sort(all.begin(), all.end());
    unsigned holes = 0;
    for (size_t i = 1; i < all.size(); i++) {
        EXPECT_GE(all[i].first, all[i - 1].second + 1); // never adjacent
        // A distance greater than max_gap is a hole, not an ordinary gap. After an extent ending
        // before block 20, a start at 23 is a gap of 3 and a start at 24 is a hole.
        holes += all[i].first - all[i - 1].second > 3;
    }
    EXPECT_GT(holes, 0u);
    OpenImage open(path, "r");
    ASSERT_TRUE(open.volume()) << open.error();
    EXPECT_EQ(hfs_check_volume(open.volume(), 0, 0), 0) << hfs_test::last_message();
    EXPECT_EQ(hfs_test::check_allocation(open.volume()), "");
    // IDs below 16 are reserved in HFS+, so 16 is the first a file can have. The set limits the
    // tool check to a few files.
    const std::set<uint32_t> sample = {16, 20, 30};
    EXPECT_EQ(hfs_test::check_with_tools(path, open.volume(), &sample), "");
}

TEST(BenchVolumes, ExtentPlacedAtAChosenBlock) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/scratch.img";
    std::string error;
    ASSERT_TRUE(write_bench_volume("scratch", 2, path, &error)) << error;
    // Taken before the extent moves: the verdict further down judges the changed image against
    // this state.
    Baseline before = take_baseline(path, {false});
    const ItemManifest *item = before.manifest.find("/.veltrane/scratch");
    ASSERT_TRUE(item);
    const uint32_t count = item->data.extents.at(1).blockCount;
    // The first free run that holds the extent, from the end of the volume.
    uint32_t target = 0;
    {
        OpenImage open(path, "r");
        // Starts where eight blocks remain after the extent: with 4096 blocks and a count of 10,
        // the first try is 4078 to 4087. hfs_extent_is_free answers 0 for a free extent. Block 0
        // is never tried, so a target still 0 afterwards means that no place was found.
        for (uint32_t b = hfs_total_blocks(open.volume()) - count - 8; b > 0 && !target; b--) {
            HFSPlusExtentDescriptor run{b, count};
            if (hfs_extent_is_free(open.volume(), &run) == 0) target = b;
        }
    }
    ASSERT_NE(target, 0u);
    ASSERT_TRUE(place_extent(path, "/.veltrane/scratch", 1, target, &error)) << error;
    Verdict v = verify_image(path, before.manifest, before.tools, {false});
    EXPECT_TRUE(v.ok()) << v.text();
    EXPECT_EQ(v.manifest.find("/.veltrane/scratch")->data.extents.at(1).startBlock, target);
    // The extent itself now stands on the target, so even the same request is refused.
    EXPECT_FALSE(place_extent(path, "/.veltrane/scratch", 1, target, &error)); // not free now
    EXPECT_FALSE(place_extent(path, "/missing", 0, target, &error));
    EXPECT_NE(error.find("/missing"), std::string::npos);
}

// The first half puts a read fault under an open volume and watches a read and a move meet it; the
// second writes straight to the cache, without a volume, to check the counters.
TEST(BlockFaultCache, FailingBlockFailsReadsAndMovesAndWritesAreCounted) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/v.img";
    hfs_test::BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    uint32_t cnid =
        b.add_file(ImageBuilder::kRoot, "f.bin", hfs_test::pattern(8 * 4096, 3), {4, 4});
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    const auto extents = b.extents(cnid);
    ASSERT_EQ(extents.size(), 2u);

    BlockFaults faults;
    cache_ref cache = block_fault_cache_create(path, true, &faults);
    ASSERT_TRUE(cache);
    HFSVolume *v = hfs_open(cache, 0, 0, cache_size(cache), "r+");
    ASSERT_TRUE(v) << hfs_test::last_message();
    // Set after the open, so that opening the volume cannot meet it. The cache was given a pointer
    // to the faults and so sees this one at once. It hits the second block of the second extent,
    // which is block 5 of the file counted from 0.
    faults.fail_reads(extents[1].start + 1);
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
    ASSERT_TRUE(f);
    std::string buffer(4 * 4096, '\0');
    // The read starts on a good block and meets the bad one next; it must answer -1, not the count
    // of bytes it got that far.
    EXPECT_EQ(hfs_read(f, HFSDataFork, 4 * 4096, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(hfs_error_code(), 16u);
    // A move over the failing block fails and leaves the record where it was.
    HFSPlusExtentDescriptor from{extents[1].start, extents[1].count}, to{0, extents[1].count};
    // The caller asks for a length and the library fills in the start. Moving does not claim the
    // destination, so it has to be allocated first.
    ASSERT_EQ(hfs_allocate_extent(v, &to), 0);
    EXPECT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 54u);
    // The failed move leaves its destination allocated. Without this release those blocks would
    // belong to no file.
    EXPECT_EQ(hfs_release(v, &to), 0);
    EXPECT_EQ(hfs_test::extents_of(f, HFSDataFork).at(1).startBlock, extents[1].start);
    // The first extent reads; a fault used up (once) reads again.
    EXPECT_EQ(hfs_read(f, HFSDataFork, 0, buffer.data(), buffer.size()), int64_t(buffer.size()));
    // The file is closed before its volume and the cache is released last, since each of them
    // works through the next.
    hfs_close(f);
    EXPECT_GT(faults.reads_failed, 0u);
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(cache);

    // Writes through the cache are counted as the test wrote them.
    BlockFaults counted;
    // Block 2 fails once: the second argument is how many times the fault strikes, so the same
    // write succeeds when it is repeated.
    counted.fail_writes(2, 1);
    cache = block_fault_cache_create(path, true, &counted);
    ASSERT_TRUE(cache);
    const std::string bytes = hfs_test::pattern(3 * 4096, 9);
    EXPECT_EQ(cache_write(cache, 2 * 4096, bytes.data(), 4096), -1); // fails once
    EXPECT_EQ(cache_write(cache, 2 * 4096, bytes.data(), 4096), 0);
    EXPECT_EQ(cache_write(cache, 600 * 4096, bytes.data(), bytes.size()), 0);
    // Only writes that succeed are counted: 4096 + 12288 = 16384 bytes. The refused one shows in
    // writes_failed instead.
    EXPECT_EQ(counted.written(), 4096u + bytes.size());
    EXPECT_EQ(counted.writes_failed, 1u);
    cache_release(cache);
}

TEST(BenchMetrics, OneTenBlockExtentMovedCountsTenBlocks) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/v.img";
    hfs_test::BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    uint32_t cnid = b.add_file(ImageBuilder::kRoot, "ten.bin", hfs_test::pattern(10 * 4096, 4));
    // A file that stays where it is, fragments and all, so that the metrics can be seen to count
    // only what moved.
    b.add_file(ImageBuilder::kRoot, "other.bin", hfs_test::pattern(5 * 4096, 5), {2, 3});
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    Baseline before = take_baseline(path, {false});
    const std::string before_image = dir.path() + "/before.img";
    // The move below changes the image in place, so the state before it is kept as a copy for the
    // replay.
    ASSERT_TRUE(copy_image(path, before_image));
    {
        OpenImage open(path, "r+");
        ASSERT_TRUE(open.volume());
        HFSFile *f = hfs_open_with_cnid(open.volume(), cnid, "r+");
        HFSPlusExtentDescriptor from = hfs_test::extents_of(f, HFSDataFork).at(0), to{0, 10};
        ASSERT_EQ(hfs_allocate_extent(open.volume(), &to), 0);
        ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), 0);
        // Moving does not give the source back. Without this release the ten old blocks would stay
        // allocated with no owner and the verdict would not be ok.
        ASSERT_EQ(hfs_release(open.volume(), &from), 0);
        hfs_close(f);
    }
    Verdict v = verify_image(path, before.manifest, before.tools, {false});
    EXPECT_TRUE(v.ok()) << v.text();
    EXPECT_EQ(moved_blocks(before.manifest, v.manifest), 10u);
    EXPECT_EQ(moved_bytes(before.manifest, v.manifest), 10u * 4096);
    // The move log names that run; replayed on the before-image it puts the
    // same bytes where the run put them.
    const std::vector<BlockMove> log = move_log(before.manifest, v.manifest);
    // Ten blocks that lie together both before and after the move make one log entry, not ten.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].count, 10u);
    const std::string replay = dir.path() + "/replay.img";
    ASSERT_TRUE(copy_image(before_image, replay));
    // Starts below zero, so the check after the replay fails if no time was ever written.
    double seconds = -1;
    ASSERT_EQ(replay_moves(replay, log, 4096, CACHE_MOVE_VERIFY, &seconds, &error), 0) << error;
    EXPECT_GE(seconds, 0.0);
    const std::string after = engine_test::readImage(path),
                      replayed = engine_test::readImage(replay);
    // Only the ten destination blocks are compared, because the run also changed records of the
    // volume that a log of block moves does not carry.
    EXPECT_EQ(replayed.substr(uint64_t(log[0].destination) * 4096, 10 * 4096),
              after.substr(uint64_t(log[0].destination) * 4096, 10 * 4096));
}

TEST(BenchRules, ClassSetLoadsWithItsClassesAndOrder) {
    TempFolder folder("benchrules");
    const QString resources = QString::fromStdString(folder.path) + "/share/korvane";
    ASSERT_TRUE(QDir().mkpath(resources));
    // The class file is loaded against a bundle made up in a temporary folder, which needs the
    // built-in classes at the place they have under share/korvane.
    ASSERT_TRUE(QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                            resources + "/builtin.classes"));
    const QString saved = JTBundle::mainBundle().bundlePath();
    // The bundle path is shared by the whole process. It is put back right after the load and
    // before the ASSERT on the result, which could leave the test early and pass the temporary
    // path on to later tests.
    JTBundle::mainBundle().setBundlePath(QString::fromStdString(folder.path));
    auto engine = QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(ENGINE_TEST_DATA "/bench.classes"));
    JTBundle::mainBundle().setBundlePath(saved);
    ASSERT_TRUE(engine);
    QVClassificationClass *locked = engine->classWithName("Locked files");
    QVClassificationClass *special = engine->classWithName("Special files");
    QVClassificationClass *scratch = engine->classWithName("Scratch");
    ASSERT_TRUE(locked && special && scratch);
    EXPECT_TRUE(locked->positionsAreLocked());
    EXPECT_TRUE(special->isSpecialFile());
    EXPECT_FALSE(special->sortOrder().isEmpty());
    EXPECT_TRUE(scratch->dontOptimize());
    EXPECT_FALSE(engine->classWithName("Large files")->sortOrder().isEmpty());
    EXPECT_EQ(engine->classSortOrder(),
              (QStringList{"Special files", "Documents", "Other files", "Large files"}));
}

// A run through the library: gathers every fragmented data fork outside
// "/locked" into one free run, extent by extent, stopping after
// `abort_after` moves.
int64_t gather_run(const std::string &image, uint64_t abort_after, std::string *error) {
    // Answers the number of moves, or -1 with the reason in *error, which is the form
    // run_acceptance expects of a run. A run that stops at its limit counts as a success.
    OpenImage open(image, "r+");
    if (!open.volume()) {
        *error = open.error();
        return -1;
    }
    HFSVolume *v = open.volume();
    // A snapshot from before the first move. The loop can walk it while the volume changes because
    // a file's extents move only in that file's own turn.
    const VolumeManifest m = take_manifest(v);
    int64_t moves = 0;
    for (const auto &[cnid, item] : m.items) {
        // Skips forks that are empty or already in one piece, which is why a second run finds
        // nothing to do. Files under "/locked/" or with ".pinned" in their first path must keep
        // their place.
        if (item.data.extents.size() < 2 || item.paths.front().rfind("/locked/", 0) == 0 ||
            item.paths.front().find(".pinned") != std::string::npos)
            continue;
        HFSPlusExtentDescriptor run{0, item.data.blocks()};
        if (hfs_allocate_contiguous(v, &run, false) != 0) continue; // no room: left alone
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        if (!f) {
            *error = "cannot open " + item.paths.front();
            return -1;
        }
        // Walks through the new run, so the fragments keep their order. Extents of 2, 1 and 3
        // blocks gathered at block 100 go to 100, 102 and 103.
        uint32_t at = run.startBlock;
        for (const auto &from : item.data.extents) {
            // Tested before each move, so exactly abort_after moves are made; 0 means no limit.
            // The stop can fall in the middle of a file, whose fragments are then partly moved and
            // not yet joined, and the volume must still be sound.
            if (abort_after && uint64_t(moves) == abort_after) {
                hfs_close(f);
                return moves;
            }
            HFSPlusExtentDescriptor to{at, from.blockCount};
            at += from.blockCount;
            // Claim the destination, move, then release the source. In this order both places stay
            // allocated while the record changes over, so neither can be given to something else.
            if (hfs_mark_allocated(v, &to) != 0 ||
                hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, CACHE_MOVE_VERIFY, nullptr,
                                nullptr) != 0 ||
                hfs_release(v, &from) != 0) {
                *error = "move failed in " + item.paths.front() + ": " + hfs_test::last_message();
                hfs_close(f);
                return -1;
            }
            moves++;
        }
        // Joins the records of neighbouring extents: 100+2, 102+1 and 103+3 become 100+6. A fork
        // still listed in pieces would be gathered again by the second run, which must move
        // nothing.
        if (hfs_collapse_extents(f, HFSDataFork) != 0) {
            *error = "collapse failed: " + hfs_test::last_message();
            hfs_close(f);
            return -1;
        }
        hfs_close(f);
    }
    // Closed by hand because a failure at this point has to fail the run too, not just a failed
    // move.
    if (open.close() != 0) {
        *error = "close failed: " + hfs_test::last_message();
        return -1;
    }
    return moves;
}

TEST(EngineAcceptance, GatheringRunPassesAndAbortsLeaveSoundVolumes) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/classes.img";
    std::string error;
    ASSERT_TRUE(write_bench_volume("classes", 3, path, &error)) << error;
    AcceptanceOptions options;
    options.work_dir = dir.path();
    // Without the outside tools the test still runs, on the library's own checks alone.
    options.verify.tools = !hfs_test::find_tool("fls").empty();
    AcceptanceReport r = run_acceptance(path, gather_run, options);
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_GT(r.first_moves, 0);
    // The second run starts from the gathered volume, so any move in it would mean that the first
    // one left work undone.
    EXPECT_EQ(r.second_moves, 0);
    EXPECT_GT(r.moved_bytes, 0u);
    EXPECT_GT(r.log_runs, 0u);
    // The locked class kept its place; the gathered files are one extent each.
    std::vector<std::string> locked;
    for (const auto &[cnid, item] : r.before.items)
        if (item.paths.front().rfind("/locked/", 0) == 0 && item.kind == 'F')
            locked.push_back(item.paths.front());
    // With an empty list the comparison below would pass without having looked at a single file.
    ASSERT_FALSE(locked.empty());
    EXPECT_EQ(extents_unmoved(r.before, r.after, locked), "");
    EXPECT_EQ(fork_contiguous(r.after, "/.veltrane/scratch"), "");

    // A run that loses a byte is caught by the routine.
    auto breaking = [](const std::string &image, uint64_t, std::string *) -> int64_t {
        OpenImage open(image, "r+");
        if (!open.volume()) return -1;
        const VolumeManifest m = take_manifest(open.volume());
        const ItemManifest *doc = m.find("/docs/doc3.txt");
        if (!doc) return -1;
        HFSFile *d = hfs_open_with_cnid(open.volume(), doc->cnid, "r+");
        const char x = 'X';
        // Overwrites one byte in place, leaving size and extents as they were, so that the fork's
        // contents give the damage away. The null test comes first because the open may have
        // failed.
        const bool written = d && hfs_write(d, HFSDataFork, 5, &x, 1) == 1;
        if (d) hfs_close(d);
        // Reports one successful move, so that the routine has to find the damage by itself and is
        // not told by a failed run.
        return written ? 1 : -1;
    };
    // The damage is there after the first run, so the aborted runs and the tools are left out to
    // save time.
    AcceptanceOptions quick = options;
    quick.abort_seeds = {};
    quick.verify.tools = false;
    AcceptanceReport bad = run_acceptance(path, breaking, quick);
    // Looks for the file and the kind of damage in the text, since a bad report alone could have
    // another cause.
    EXPECT_NE(bad.text().find("first run: /docs/doc3.txt: data fork contents differ"),
              std::string::npos)
        << bad.text();
}

} // namespace
} // namespace engine_bench
