// Volumes from the test image builder: the consistency check and the
// used-block map on chosen layouts, attribute forks the check must follow
// or refuse, the metadata zone of big sparse journaled volumes, and a real
// hot-files tree.
#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace hfs_test {
namespace {

// The log handler is a plain function with no context argument, so the captured lines live in
// globals. Each access to g_log in these tests takes the mutex, the clears included.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture(const char *line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}
// Matches a substring anywhere in the lines captured since the last clear. A message from an
// earlier pass of a loop still counts, so a test that wants fresh lines has to clear the log
// first.
bool logged(const std::string &needle) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto &l : g_log)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Holds one image open for the length of a scope. A failed open leaves volume null, which the
// tests check either as a failure or as the expected refusal. The destructor closes the volume
// before it drops the cache reference the volume was opened on.
struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Opened(const std::string &path, const char *mode) {
        // A '+' anywhere in the mode asks for a writable descriptor: "r+" gives O_RDWR, while "r"
        // and "r{" give O_RDONLY. The same mode string then goes on to hfs_open unchanged.
        fd = jt_fd_open(nullptr, path.c_str(), std::strchr(mode, '+') ? O_RDWR : O_RDONLY);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    ~Opened() {
        // The null test lets a test close the volume by itself, to look at the result, and then
        // set volume to null so that it is not closed a second time here.
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// Writes through a descriptor of its own, past the library's caches. Use it while no volume is
// open on the image, as the tests below do, so that the next open reads the patched bytes. A short
// write counts as failure.
bool patch(const std::string &path, uint64_t offset, const void *bytes, size_t n) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes, n, off_t(offset)) == ssize_t(n);
    close(fd);
    return ok;
}
// The reading half of patch(): the tests read a field here, change it and write it back at the
// same offset. A short read, such as one that runs past the end of the file, counts as failure.
bool peek(const std::string &path, uint64_t offset, void *bytes, size_t n) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = pread(fd, bytes, n, off_t(offset)) == ssize_t(n);
    close(fd);
    return ok;
}

// Gives each test a directory of its own and sends the library's log lines to capture(), putting
// the earlier handler back afterwards.
class BuilderVolumes : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = hfs_set_log_handler(capture);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // Lines and errors from an earlier test would otherwise satisfy logged() or turn up in the
        // error stack that these tests search.
        g_log.clear();
        hfs_error_clear();
    }
    void TearDown() override { hfs_set_log_handler(previous_); }
    std::string path(const char *name) const { return dir_.path() + "/" + name; }
    TempDir dir_;
    hfs_log_handler previous_ = nullptr;
};

TEST_F(BuilderVolumes, ChosenLayoutsPassTheCheckAndMapEveryExtent) {
    struct Layout {
        uint32_t block_size;
        bool wrapped;
    } layouts[] = {{512, false}, {4096, false}, {4096, true}, {65536, false}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(std::to_string(l.block_size) + (l.wrapped ? " wrapped" : ""));
        BuilderOptions o;
        o.block_size = l.block_size;
        o.wrapped = l.wrapped;
        o.size = 16 << 20;
        ImageBuilder b(o);
        uint32_t d = b.add_folder(ImageBuilder::kRoot, "d");
        const uint32_t per = l.block_size;
        // Twenty extents of one block each: a fork record has room for eight, so the other twelve
        // have to be found through the extents overflow file. The data is sized in blocks, so the
        // layout has the same shape at each block size.
        uint32_t frag = b.add_file(d, "frag", pattern(20 * per, 1), std::vector<uint32_t>(20, 1));
        b.set_resource_fork(frag, pattern(3 * per, 2), {1, 1, 1});
        // The attribute fork is fragmented as well. Eight of its twelve extents fit in the fork
        // record and four go to an extents record in the attributes tree, so both kinds of
        // overflow are covered.
        b.add_attribute(frag, "com.example.big", pattern(12 * per, 3), true,
                        std::vector<uint32_t>(12, 1));
        b.add_attribute(frag, "com.example.inline", "tiny");
        b.add_hard_linked_file(pattern(100, 4), {{d, "a"}, {ImageBuilder::kRoot, "b"}});
        b.add_compressed_file(d, "packed", std::string(50000, 'z'), true);
        std::string error;
        ASSERT_TRUE(b.write(path("layout.img"), &error)) << error;

        // The check and the built bitmap use the "r{" open, the on-disk bitmap a plain "r" open.
        // Both must give the same block count and the same bits, for the wrapped layout as for the
        // others.
        Opened inner(path("layout.img"), "r{");
        ASSERT_NE(inner.volume, nullptr);
        EXPECT_EQ(hfs_check_volume(inner.volume, 0, 0), 0) << hfs_error_code();
        EXPECT_FALSE(logged("Thread problem"));
        // The built bitmap and the allocation file agree block for block.
        const uint32_t blocks = hfs_total_blocks(inner.volume);
        // One bit a block, rounded up to whole bytes: 256 blocks take 32 bytes, 257 would take 33.
        std::vector<uint8_t> built((blocks + 7) / 8);
        ASSERT_EQ(hfs_build_used_bitmap(inner.volume, built.data()), 0);
        Opened outer(path("layout.img"), "r");
        ASSERT_NE(outer.volume, nullptr);
        hfs_used_bitmap_result r;
        ASSERT_EQ(hfs_used_bitmap(outer.volume, &r, 0), 0);
        EXPECT_EQ(r.blocks, blocks);
        // Compares whole bytes, so any spare bits after the last block in the final byte must
        // agree too.
        EXPECT_TRUE(std::memcmp(r.bitmap, built.data(), built.size()) == 0);
        hfs_used_bitmap_free(&r);
    }
}

TEST_F(BuilderVolumes, EmptyVolumeBitmapFromMetadataEqualsTheAllocationFile) {
    // With blocks under 1536 bytes the metadata bitmap keeps as many blocks
    // at the end as the boot area takes at the start, one more than the
    // alternate header needs; from 2048 bytes up the two agree.
    for (uint32_t block_size : {2048u, 4096u, 16384u}) {
        BuilderOptions o;
        o.block_size = block_size;
        ImageBuilder b(o);
        std::string error;
        ASSERT_TRUE(b.write(path("empty.img"), &error)) << error;
        Opened v(path("empty.img"), "r");
        ASSERT_NE(v.volume, nullptr);
        // Two answers from the same open volume: with flags 0 the bitmap comes from the allocation
        // file, with HFS_USED_FROM_METADATA it is worked out from the volume's structures.
        hfs_used_bitmap_result disk, meta;
        ASSERT_EQ(hfs_used_bitmap(v.volume, &disk, 0), 0);
        ASSERT_EQ(hfs_used_bitmap(v.volume, &meta, HFS_USED_FROM_METADATA), 0);
        EXPECT_EQ(disk.length, meta.length);
        EXPECT_TRUE(std::memcmp(disk.bitmap, meta.bitmap, disk.length) == 0) << block_size;
        // The run map walks the same blocks: every run is set in the bitmap
        // and the runs cover all set bits.
        hfs_used_run_map *map = hfs_used_run_map_create(v.volume);
        ASSERT_NE(map, nullptr);
        // The run map counts in 512-byte sectors while the bitmap counts in blocks: 4 sectors a
        // block at 2048 bytes, 8 at 4096 and 32 at 16384. Runs must therefore start on a multiple
        // of this.
        const uint64_t spb = block_size / 512;
        uint64_t start = 0, count = 0, covered = 0;
        hfs_used_run_map_rewind(map);
        // A count of zero marks the end of the runs; the loop goes by that and not by a return
        // value.
        for (hfs_used_run_map_next(map, &start, &count); count;
             hfs_used_run_map_next(map, &start, &count)) {
            EXPECT_EQ(start % spb, 0u);
            // The highest bit of a byte is its lowest block: block 10 is tested in byte 1 with
            // 0x80 >> 2, which is 0x20.
            for (uint64_t blk = start / spb; blk < (start + count) / spb; blk++)
                EXPECT_TRUE(disk.bitmap[blk / 8] & (0x80 >> (blk % 8))) << blk;
            covered += count / spb;
        }
        // Counting the set bits apart from the runs catches what the loop above cannot: a missed
        // run leaves covered below the count, a block reported twice pushes it above.
        uint64_t set = 0;
        for (uint32_t blk = 0; blk < disk.blocks; blk++)
            set += (disk.bitmap[blk / 8] >> (7 - blk % 8)) & 1;
        EXPECT_EQ(covered, set);
        EXPECT_EQ(hfs_used_run_map_free_sectors(map), uint64_t(disk.free_blocks) * spb);
        hfs_used_run_map_free(map);
        hfs_used_bitmap_free(&disk);
        hfs_used_bitmap_free(&meta);
    }
}

// The attributes B-tree record of `name` (fork data or extents) as a byte
// offset in the image: the builder keeps the tree in one extent.
uint64_t attribute_record(HFSVolume *v, uint64_t volume_offset, const char *name, uint32_t nth) {
    // Walks the tree in key order and counts the records with this name, whichever file owns them.
    // The start block is the last part of the key, so nth 0 is the fork record and nth 1 the first
    // extents record after it. Returns 0 when there is no such record.
    bt_tree *tree = hfs_volume_btree(v, HFS_BTREE_ATTRIBUTES);
    const HFSPlusForkData &fork =
        *hfs_file_fork(hfs_system_file(v, HFS_SYS_ATTRIBUTES), HFSDataFork);
    bt_iterator *it = bti_create(tree);
    uint64_t found = 0;
    uint32_t seen = 0;
    for (int rc = bti_goto_first_record_unsafe(it); rc == 0; rc = bti_next_unsafe(it)) {
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusAttrKey key;
        if (!hfs_decode_attr_key(k, kl, &key)) continue;
        std::string key_name;
        // Each UTF-16 unit is cut down to one char, which is enough for the plain ASCII names used
        // here.
        for (uint32_t i = 0; i < key.attrNameLen; i++) key_name += char(key.attrName[i]);
        // seen goes up only when the name matches, since the right side of || is not evaluated
        // otherwise. For nth 1 the first match compares 0 with 1 and is skipped, the second
        // compares 1 with 1 and is taken.
        if (key_name != name || seen++ != nth) continue;
        // Start of the tree, plus whole nodes, plus the data's place in its node. With the tree at
        // block 10, 4096-byte blocks, 8192-byte nodes and node 2 this is 40960 + 16384 = 57344
        // plus the last term. The data pointer is into the iterator's buffer, so the sum is made
        // before the release.
        found = volume_offset + uint64_t(fork.extents[0].startBlock) * hfs_block_size(v) +
                uint64_t(bti_node(it)) * bt_loaded_header(tree)->nodeSize +
                uint64_t(d - bti_buffer(it));
        break;
    }
    bti_release(it);
    return found;
}

TEST_F(BuilderVolumes, AttributeForksTheCheckRefuses) {
    // Each case damages one 32-bit big-endian word of a good image and names the message the check
    // must then log.
    struct Case {
        const char *name;
        uint32_t record; // 0: the fork record, 1: the first extents record
        // For the fork record 8 + 12 is the block count: eight bytes of record type and reserved
        // space, then an 8-byte logical size and a 4-byte clump size come before it. Offset 0 is
        // the record type.
        uint32_t field;  // byte offset in the record
        // Added to the word modulo 2^32: 1 makes the 12 blocks 13, -4 makes them 8, and 0x10 turns
        // the extents type 0x30 into 0x40. The start block case has 0 because it changes the key
        // instead, in a branch of its own.
        int32_t delta;
        const char *message;
    } cases[] = {
        // Eight fragments in the fork record, four more in an extents
        // record with free slots: a fork claiming more blocks falls short.
        {"claims a block more", 0, 8 + 12, 1, "Bad extents in attributes file"},
        // Claiming only the eight of the fork record leaves the extents
        // record without an attribute to continue.
        {"claims only its own eight", 0, 8 + 12, -4, "Missing attribute extent record"},
        {"extents record starts elsewhere", 1, 0, 0, "Unexpected attribute start block"},
        {"extents record of another type", 1, 0, 0x10, "Unexpected attribute record type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        uint32_t f = b.add_file(ImageBuilder::kRoot, "f", "x");
        b.add_attribute(f, "com.example.big", pattern(12 * 4096, 5), true,
                        std::vector<uint32_t>(12, 1));
        std::string error;
        ASSERT_TRUE(b.write(path("attr.img"), &error)) << error;
        uint64_t at = 0;
        {
            // The undamaged image must pass first, so that a later refusal can only come from the
            // patched word. The scope closes the volume before the file is patched behind it.
            Opened v(path("attr.img"), "r");
            ASSERT_NE(v.volume, nullptr);
            ASSERT_EQ(hfs_check_volume(v.volume, 0, 0), 0);
            at = attribute_record(v.volume, 0, "com.example.big", c.record);
            ASSERT_NE(at, 0u);
        }
        if (std::strcmp(c.name, "extents record starts elsewhere") == 0) {
            // The start block lives in the key, just before the record's
            // data: key length, pad, file ID, start block, name.
            // Instead shift the whole key's start block through the data's
            // owner: find the key by stepping back over name and header.
            const uint64_t key = at - (2 + 2 + 4 + 4 + 2 + 2 * 15);
            // The step back is 44 bytes, 14 of fixed fields and 30 for the 15 UTF-16 units of
            // "com.example.big"; another name needs another length. The start block lies 8 bytes
            // into the key and goes from 8 to 9, which still sorts after the fork record's 0.
            uint8_t start[4];
            ASSERT_TRUE(peek(path("attr.img"), key + 8, start, 4));
            hfs_put_be32(start, hfs_get_be32(start) + 1);
            ASSERT_TRUE(patch(path("attr.img"), key + 8, start, 4));
        } else {
            uint8_t word[4];
            ASSERT_TRUE(peek(path("attr.img"), at + c.field, word, 4));
            hfs_put_be32(word, hfs_get_be32(word) + uint32_t(c.delta));
            ASSERT_TRUE(patch(path("attr.img"), at + c.field, word, 4));
        }
        {
            // The closing message is the same for each case, so without this clear the lines of an
            // earlier case would satisfy the checks below.
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        Opened v(path("attr.img"), "r");
        ASSERT_NE(v.volume, nullptr);
        EXPECT_EQ(hfs_check_volume(v.volume, 0, 0), -1);
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_TRUE(logged("Problem checking attributes file"));
    }
}

TEST_F(BuilderVolumes, MetadataZoneOfSparseJournaledVolumes) {
    constexpr uint64_t GiB = uint64_t(1) << 30;
    // 9 GiB lies just under the size at which a zone is laid out and 10 GiB exactly on it. The
    // images are sparse, so even the 1024 GiB one takes little room.
    for (uint64_t size : {9 * GiB, 10 * GiB, 100 * GiB, 1024 * GiB}) {
        SCOPED_TRACE(size / GiB);
        BuilderOptions o;
        o.size = size;
        ImageBuilder b(o);
        b.add_file(ImageBuilder::kRoot, "f", "x");
        std::string error;
        const std::string p = path("big.img");
        ASSERT_TRUE(b.write(p, &error)) << error;
        // Make it journaled: an info block and an empty journal in free
        // blocks near the end.
        uint8_t header[kHFSPlusVolumeHeaderSize];
        ASSERT_TRUE(peek(p, kHFSVolumeHeaderOffset, header, sizeof header));
        HFSPlusVolumeHeader vh;
        hfs_decode_plus_volume_header(header, &vh);
        const uint32_t bs = vh.blockSize, blocks = vh.totalBlocks;
        const uint64_t jsize = hfs_journal_default_size(uint64_t(blocks) * bs, bs, 512);
        const uint32_t jib = blocks - 16;
        // The journal ends one block short of the info block. With the info block at 1000 and a
        // journal of 100 blocks it starts at 899 and ends with 998. The division rounds down, and
        // the spare block takes any remainder.
        const uint64_t joffset = (uint64_t(jib) - 1 - jsize / bs) * bs;
        vh.attributes |= kHFSVolumeJournaledMask;
        vh.journalInfoBlock = jib;
        hfs_encode_plus_volume_header(&vh, header);
        ASSERT_TRUE(patch(p, kHFSVolumeHeaderOffset, header, sizeof header));
        JournalInfoBlock ji{};
        ji.flags = kJIJournalInFSMask;
        ji.offset = joffset;
        ji.size = jsize;
        uint8_t info[kJournalInfoBlockSize] = {};
        hfs_encode_journal_info_block(&ji, info);
        ASSERT_TRUE(patch(p, uint64_t(jib) * bs, info, sizeof info));
        // The journal header is copied in host byte order, unlike the volume header and info block
        // encoded above.
        uint8_t jh[44] = {};
        const uint32_t words[] = {0x4a4e4c78, 0x12345678};
        std::memcpy(jh, words, 8);
        // Start and end both point just past the 512-byte journal header. Equal values mean an
        // empty journal, so the open has nothing to replay.
        const uint64_t start = 512, size_field = jsize;
        std::memcpy(jh + 8, &start, 8);
        std::memcpy(jh + 16, &start, 8);
        std::memcpy(jh + 24, &size_field, 8);
        const uint32_t blhdr = 4096, jhdr = 512;
        std::memcpy(jh + 32, &blhdr, 4);
        std::memcpy(jh + 40, &jhdr, 4);
        // The sum is taken while its own field, bytes 36 to 39, is still zero, and only then
        // stored there. Any field filled in after this line would make the checksum wrong.
        const uint32_t sum = hfs_journal_checksum(jh, 44);
        std::memcpy(jh + 36, &sum, 4);
        ASSERT_TRUE(patch(p, joffset, jh, sizeof jh));

        Opened v(p, "r");
        ASSERT_NE(v.volume, nullptr) << hfs_error_code();
        ASSERT_TRUE(hfs_has_journal(v.volume));
        uint32_t zone[6];
        hfs_get_metadata_zone(v.volume, zone);
        if (size < 10 * GiB) {
            EXPECT_EQ(zone[HFS_ZONE_START], 0u);
            EXPECT_EQ(zone[HFS_ZONE_END], 0u);
            continue;
        }
        EXPECT_EQ(zone[HFS_ZONE_START], 1u);
        // One block of the allocation file describes bs * 8 blocks, 32768 for 4096-byte blocks,
        // and the zone must end on such a boundary.
        EXPECT_EQ((uint64_t(zone[HFS_ZONE_END]) + 1) % (uint64_t(bs) * 8), 0u);
        EXPECT_EQ(zone[HFS_ZONE_HOTFILE_START] + zone[HFS_ZONE_HOTFILE_SIZE],
                  zone[HFS_ZONE_END] + 1);
        // Five 1024ths of the volume, held between 10 and 512 MiB: 10 GiB gives 50 MiB, 100 GiB
        // gives 500 MiB, and 1024 GiB would give 5 GiB and is cut to 512 MiB. The zone may round
        // this up, hence the lower bound.
        const uint64_t hot = std::clamp<uint64_t>(size / 1024 * 5, 10 << 20, 512 << 20);
        EXPECT_GE(uint64_t(zone[HFS_ZONE_HOTFILE_SIZE]) * bs, hot);
        // The zone holds the journal, the bitmap, the trees and the reserves.
        HFSVolume *vol = v.volume;
        const uint64_t metadata =
            hfs_file_fork(hfs_system_file(vol, HFS_SYS_ALLOCATION), HFSDataFork)->totalBlocks + 1 +
            jsize / bs +
            hfs_file_fork(hfs_system_file(vol, HFS_SYS_EXTENTS), HFSDataFork)->totalBlocks +
            zone[HFS_ZONE_ATTRIBUTES_RESERVE] + zone[HFS_ZONE_CATALOG_RESERVE];
        EXPECT_LE(metadata, zone[HFS_ZONE_HOTFILE_START]);
        // The catalog reserve must hold whole nodes. With nodes smaller than a block the quotient
        // would be 0, so the divisor falls back to 1.
        EXPECT_EQ(
            zone[HFS_ZONE_CATALOG_RESERVE] %
                (bt_loaded_header(hfs_volume_btree(vol, HFS_BTREE_CATALOG))->nodeSize / bs > 1
                     ? bt_loaded_header(hfs_volume_btree(vol, HFS_BTREE_CATALOG))->nodeSize / bs
                     : 1),
            0u);
        // The volume is still open here. The name goes now, and the space is given back when the
        // last descriptor is closed.
        unlink(p.c_str());
    }
}

TEST_F(BuilderVolumes, HotFilesTreeIsReadAndItsRecordsDeleted) {
    // Files 100 and 102 share a temperature, so deleting one shows whether the other, next to it
    // in temperature order, is left alone.
    const std::vector<HotFileRecord> records = {{100, false, 50}, {101, true, 7}, {102, false, 50}};
    struct Header {
        uint32_t magic, version, error;
    } headers[] = {
        {HFS_HOTFILES_MAGIC, 2, HFS_ERR_HOT_FILES_VERSION},
        {0x12345678, HFS_HOTFILES_VERSION, HFS_ERR_HOT_FILES_MAGIC},
        {HFS_HOTFILES_MAGIC, HFS_HOTFILES_VERSION, 0}, // last: kept for the deletion
    };
    for (const auto &h : headers) {
        SCOPED_TRACE(h.error);
        ImageBuilder b(BuilderOptions{});
        const std::string tree = hot_files_tree(records, h.magic, h.version);
        ASSERT_FALSE(tree.empty());
        b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
        b.add_file(ImageBuilder::kRoot, "plain", "some bytes");
        std::string error;
        ASSERT_TRUE(b.write(path("hot.img"), &error)) << error;
        hfs_error_clear();
        Opened v(path("hot.img"), "r");
        if (h.error) {
            EXPECT_EQ(v.volume, nullptr);
            // The code may lie under others pushed by the outer calls, so the whole stack is
            // searched and not just its top. A null entry ends it.
            bool seen = false;
            for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++) {
                const hfs_error *e = hfs_error_entry(i);
                if (!e) break;
                if (e->code == h.error) seen = true;
            }
            EXPECT_TRUE(seen);
            continue;
        }
        ASSERT_NE(v.volume, nullptr);
        const uint8_t *user = hfs_hotfiles_header_user_data(v.volume);
        ASSERT_NE(user, nullptr);
        HotFilesInfo info;
        hfs_decode_hotfiles_info(user, &info);
        EXPECT_EQ(info.magic, HFS_HOTFILES_MAGIC);
        uint32_t t = 0;
        EXPECT_EQ(hfs_hotfile_get_temperature(v.volume, 100, false, &t), 0);
        EXPECT_EQ(t, 50u);
        EXPECT_EQ(hfs_hotfile_get_temperature(v.volume, 101, true, &t), 0);
        EXPECT_EQ(t, 7u);
        // The fork is part of the lookup: file 101 was recorded with true, so asking with false
        // finds nothing.
        EXPECT_EQ(hfs_hotfile_get_temperature(v.volume, 101, false, &t), -1);
        uint8_t key[10];
        bt_iterator *it = hfs_hotfile_find(v.volume, 50, 102, false, key);
        EXPECT_NE(it, nullptr);
        bti_release(it);
        // The temperature must match exactly; 51 does not settle for the record at 50.
        EXPECT_EQ(hfs_hotfile_find(v.volume, 51, 102, false, key), nullptr);
        // The used-block map built from metadata covers the open tree.
        hfs_used_bitmap_result r;
        ASSERT_EQ(hfs_used_bitmap(v.volume, &r, HFS_USED_FROM_METADATA), 0);
        hfs_used_bitmap_free(&r);
    }

    // Deleting on a writable open removes both records of that fork only.
    // The close says nothing of leaked files: the tree's own file is the
    // volume's. A file its opener left open is still reported.
    for (bool leak : {false, true}) {
        Opened w(path("hot.img"), "r+");
        ASSERT_NE(w.volume, nullptr);
        HFSFile *left = nullptr;
        if (!leak) {
            EXPECT_EQ(hfs_hotfile_delete(w.volume, 100, false), 0);
            hfs_error_clear();
            // A second deletion has to fail for want of a record. The error stack is cleared in
            // between so that the code read next belongs to this call.
            EXPECT_EQ(hfs_hotfile_delete(w.volume, 100, false), -1);
            EXPECT_EQ(hfs_error_code(), HFS_ERR_HOT_FILE_NOT_FOUND);
        } else {
            left = hfs_open_with_name(w.volume, kHFSRootFolderID, "plain", "r");
            ASSERT_NE(left, nullptr);
        }
        // Said through the log hook, which the fixture captures.
        EXPECT_EQ(hfs_fs_close(w.volume), 0);
        w.volume = nullptr;
        EXPECT_EQ(logged("leaked files"), leak);
        hfs_close(left); // the handle outlives its volume, closed with it
    }
    // Read back through a new open, so the answers come from the disk. File 100 is gone from both
    // lookups, by file and by temperature, while 102 at the same temperature stays.
    Opened r(path("hot.img"), "r");
    ASSERT_NE(r.volume, nullptr);
    uint32_t t = 0;
    uint8_t key[10];
    EXPECT_EQ(hfs_hotfile_get_temperature(r.volume, 100, false, &t), -1);
    EXPECT_EQ(hfs_hotfile_find(r.volume, 50, 100, false, key), nullptr);
    EXPECT_EQ(hfs_hotfile_get_temperature(r.volume, 102, false, &t), 0);
    EXPECT_EQ(t, 50u);
    EXPECT_EQ(hfs_check_volume(r.volume, 0, 0), 0);
}

// A writable open refused by a step after the header was read (here the
// hot-files tree) leaves the image byte for byte as it was: no in-use mark,
// no new write count. Outside readers still list it.
TEST_F(BuilderVolumes, WritableOpenRefusedLateLeavesTheImageAsItWas) {
    HFS_REQUIRE_TOOL("fls");
    const struct {
        const char *name;
        uint32_t magic, version;
        bool header_kind_damaged;
        uint32_t error;
    } cases[] = {
        {"bad magic", 0x12345678, HFS_HOTFILES_VERSION, false, HFS_ERR_HOT_FILES_MAGIC},
        {"bad version", HFS_HOTFILES_MAGIC, 2, false, HFS_ERR_HOT_FILES_VERSION},
        {"header node kind", HFS_HOTFILES_MAGIC, HFS_HOTFILES_VERSION, true,
         HFS_ERR_OPEN_HOT_FILES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = hot_files_tree({{100, false, 50}}, c.magic, c.version);
        ASSERT_FALSE(tree.empty());
        // Byte 8 of a node follows its two 4-byte links, and the header node is the first in the
        // file.
        if (c.header_kind_damaged) tree[8] = char(0x7f); // the header node's kind byte
        ImageBuilder b(BuilderOptions{});
        b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
        b.add_file(ImageBuilder::kRoot, "plain", "some bytes");
        std::string error;
        ASSERT_TRUE(b.write(path("late.img"), &error)) << error;
        std::string before, after;
        ASSERT_TRUE(read_file(path("late.img"), &before));

        hfs_error_clear();
        {
            // The scope ends before the image is read again, so anything written while the cache
            // is released would show in the comparison too.
            Opened w(path("late.img"), "r+");
            EXPECT_EQ(w.volume, nullptr);
        }
        bool seen = false;
        for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++)
            if (const hfs_error *e = hfs_error_entry(i); e && e->code == c.error) seen = true;
        EXPECT_TRUE(seen) << hfs_error_code();
        ASSERT_TRUE(read_file(path("late.img"), &after));
        EXPECT_TRUE(before == after) << "the refused open changed the image";

        const ToolResult fls = run_tool({"fls", "-r", "-p", path("late.img")});
        EXPECT_EQ(fls.status, 0) << fls.err;
        EXPECT_NE(fls.out.find("plain"), std::string::npos) << fls.out;
    }
}

} // namespace
} // namespace hfs_test
