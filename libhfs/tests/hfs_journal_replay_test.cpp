// Journal replay on crafted journals written into a copy of the real
// journaled image: both byte orders, cancelled blocks, wrap-around, every
// error of a bad journal, replay after an interrupted one, and journals cut
// at every sector of their transactions.
#include "fixture_support.h"
#include "image_headers.h"
#include "journal_writer.h"
#include "libfsutils/testing/memory_device.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

using fsu_testing::memory_device;

namespace hfs_test {
namespace {

bool stack_has(uint32_t code) {
    for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++) {
        const hfs_error *e = hfs_error_entry(i);
        if (!e) break;
        if (e->code == code) return true;
    }
    return false;
}

// Opens, closes, and answers whether the open succeeded.
bool open_close(std::string *image, const char *mode, int writes_left = -1) {
    cache_ref dev = memory_device(image, 512, writes_left);
    HFSVolume *v = hfs_open(dev, 0, 0, image->size(), mode);
    // A device that runs out of writes may refuse the close's: the caller
    // judges that image.
    const int closed = v ? hfs_fs_close(v) : 0;
    if (writes_left < 0) {
        EXPECT_EQ(closed, 0);
    }
    cache_release(dev);
    return v != nullptr;
}

class JournalReplay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        FixtureImage image("small-frag-journaled");
        if (image.ok()) read_file(image.path(), &pristine_);
    }
    static void TearDownTestSuite() { pristine_.clear(); }
    void SetUp() override {
        ASSERT_FALSE(pristine_.empty());
        image_ = pristine_;
        ASSERT_TRUE(journal_layout_of(image_, &layout_));
        ASSERT_GT(layout_.size, 64u * 1024);
        // The last mounter must be the one whose journal this is.
        HFSPlusVolumeHeader vh = image_volume_header(image_.data());
        vh.lastMountedVersion = 0x4846534a; // 'HFSJ'
        put_image_volume_header(image_.data(), vh);
        bs_ = vh.blockSize;
        blocks_ = vh.totalBlocks;
        // The formatter left the journal to be initialised; mark it in use.
        JournalInfoBlock jib = image_journal_info(image_.data());
        jib.flags = kJIJournalInFSMask;
        put_image_journal_info(image_.data(), jib);
        hfs_error_clear();
    }

    // Free blocks near the end of the volume, as 512-byte journal units.
    uint64_t unit_of_block(uint32_t block) const { return uint64_t(block) * bs_ / 512; }
    std::vector<std::vector<JournalBlock>> sample_transactions() const {
        const uint32_t b = blocks_ - 40;
        return {
            {{unit_of_block(b), std::string(bs_, 'A')},
             {~uint64_t(0), std::string(1024, 'X')},
             {unit_of_block(b + 1) + 1, std::string(512, 'B')}},
            {{unit_of_block(b + 3), std::string(2 * bs_, 'C')}},
        };
    }
    void expect_replayed(const std::string &image) const {
        const uint32_t b = blocks_ - 40;
        EXPECT_TRUE(image.substr(uint64_t(b) * bs_, bs_) == std::string(bs_, 'A'));
        EXPECT_TRUE(image.substr(uint64_t(b + 1) * bs_, 512) == std::string(512, '\0'));
        EXPECT_TRUE(image.substr(uint64_t(b + 1) * bs_ + 512, 512) == std::string(512, 'B'));
        EXPECT_TRUE(image.substr(uint64_t(b + 3) * bs_, 2 * bs_) == std::string(2 * bs_, 'C'));
        EXPECT_EQ(image.find(std::string(1024, 'X'), 0) >= layout_.offset, true)
            << "a cancelled block was written";
    }

    static std::string pristine_;
    std::string image_;
    JournalLayout layout_;
    uint32_t bs_ = 0, blocks_ = 0;
};

std::string JournalReplay::pristine_;

TEST_F(JournalReplay, RealJournalAwaitingInitialisationIsLeftAlone) {
    // As the formatter left it: the journal is to be initialised by the
    // next system that mounts the volume, so it is neither read nor replayed.
    std::string image = pristine_;
    const std::string journal = image.substr(layout_.offset, layout_.size);
    ASSERT_TRUE(open_close(&image, "r+")) << hfs_error_code();
    EXPECT_TRUE(image.substr(layout_.offset, layout_.size) == journal);
}

TEST_F(JournalReplay, EmptyJournalReplaysNothingAndKeepsItsHeader) {
    write_journal(&image_, layout_, {});
    const std::string journal = image_.substr(layout_.offset, layout_.size);
    const StoredJournalHeader h = read_journal_header(image_, layout_);
    EXPECT_EQ(h.start, h.end);
    ASSERT_TRUE(open_close(&image_, "r+")) << hfs_error_code();
    EXPECT_TRUE(image_.substr(layout_.offset, layout_.size) == journal);
}

TEST_F(JournalReplay, BothByteOrdersReplayAndWriteTheHeaderBackEmpty) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "host order");
        SetUp();
        layout_.swapped = swapped;
        write_journal(&image_, layout_, sample_transactions());
        const StoredJournalHeader before = read_journal_header(image_, layout_);
        ASSERT_NE(before.start, before.end);

        // A read-only open sees the volume as it is and leaves the journal.
        std::string copy = image_;
        ASSERT_TRUE(open_close(&copy, "r"));
        EXPECT_TRUE(copy == image_);

        ASSERT_TRUE(open_close(&image_, "r+")) << hfs_error_code();
        expect_replayed(image_);
        const StoredJournalHeader after = read_journal_header(image_, layout_);
        EXPECT_EQ(after.endian, swapped ? 0x78563412u : 0x12345678u);
        EXPECT_EQ(after.magic, 0x4a4e4c78u);
        EXPECT_EQ(after.start, after.end);
        EXPECT_EQ(after.end, before.end);
        EXPECT_EQ(after.size, before.size);
        // The checksum is over the 44 bytes as stored, checksum field zero.
        std::string stored = image_.substr(layout_.offset, 44);
        std::memset(stored.data() + 36, 0, 4);
        EXPECT_EQ(after.checksum,
                  hfs_journal_checksum(reinterpret_cast<const uint8_t *>(stored.data()), 44));

        // The replayed volume is still consistent, and opens again.
        cache_ref dev = memory_device(&image_);
        HFSVolume *v = hfs_open(dev, 0, 0, image_.size(), "r");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0);
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(dev);
    }
}

TEST_F(JournalReplay, TransactionsWrapAroundTheJournalEnd) {
    layout_.start = layout_.size - 4096 - 1024; // the block list fits, data wraps
    write_journal(&image_, layout_, sample_transactions());
    ASSERT_TRUE(open_close(&image_, "r+")) << hfs_error_code();
    expect_replayed(image_);
    const StoredJournalHeader after = read_journal_header(image_, layout_);
    EXPECT_EQ(after.start, after.end);
}

// Writes and reads of the journal wrap from its size back past its
// header, and a write stops where the unread part starts.
TEST_F(JournalReplay, WritesAndReadsWrapAroundTheJournalEnd) {
    layout_.start = layout_.size - 1024;
    write_journal(&image_, layout_, {});
    cache_ref dev = memory_device(&image_);
    HFSVolume *v = hfs_open(dev, 0, 0, image_.size(), "r+");
    ASSERT_NE(v, nullptr) << hfs_error_code();
    ASSERT_TRUE(hfs_has_journal(v));
    std::string first(3000, '\0');
    for (size_t i = 0; i < first.size(); i++) first[i] = char('a' + i % 26);
    ASSERT_EQ(hfs_journal_write(v, first.data(), first.size()), 0);
    const uint64_t jhdr = hfs_testing::journal_header_of(v).jhdr_size;
    EXPECT_EQ(hfs_testing::journal_header_of(v).end, jhdr + 3000 - 1024);
    ASSERT_EQ(hfs_journal_sync(v), 0);
    EXPECT_TRUE(image_.substr(layout_.offset + layout_.size - 1024, 1024) == first.substr(0, 1024));
    EXPECT_TRUE(image_.substr(layout_.offset + jhdr, 3000 - 1024) == first.substr(1024));
    // Reading takes the same bytes back and empties the journal.
    std::string back(4000, '\0');
    ASSERT_EQ(hfs_journal_read(v, back.data(), back.size()), 3000);
    EXPECT_TRUE(back.substr(0, 3000) == first);
    EXPECT_EQ(hfs_testing::journal_header_of(v).start, hfs_testing::journal_header_of(v).end);
    // The journal holds size - jhdr bytes: more stops where it started.
    const uint64_t start = hfs_testing::journal_header_of(v).start;
    std::string fill(layout_.size, 'F');
    ASSERT_EQ(hfs_journal_write(v, fill.data(), fill.size()), 0);
    EXPECT_EQ(hfs_testing::journal_header_of(v).end, start);
    hfs_journal_close(v);
    hfs_error_clear();
    EXPECT_EQ(hfs_journal_write(v, "x", 1), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_JOURNAL);
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
}

TEST_F(JournalReplay, InterruptedReplayGivesTheSameVolumeWhenReplayedAgain) {
    write_journal(&image_, layout_, sample_transactions());
    std::string clean = image_;
    ASSERT_TRUE(open_close(&clean, "r+"));
    // Fail after 0, 1, 2, 4... device writes until the replay gets through.
    bool interrupted = false;
    for (int allowed = 0; allowed < 64; allowed = allowed ? 2 * allowed : 1) {
        std::string broken = image_;
        hfs_error_clear();
        if (open_close(&broken, "r+", allowed)) break;
        interrupted = true;
        // A write that cannot reach the device also fails the reads that
        // need its chunk back.
        EXPECT_TRUE(stack_has(HFS_ERR_CACHE_FLUSH) || stack_has(HFS_ERR_READ_DATA) ||
                    stack_has(HFS_ERR_FSYNC) || stack_has(HFS_ERR_WRITE_JOURNAL_HEADER) ||
                    stack_has(HFS_ERR_FLUSH_JOURNAL_HEADER) || stack_has(HFS_ERR_WRITE_DATA) ||
                    stack_has(HFS_ERR_WRITE_VOLUME_HEADER))
            << "after " << allowed << " writes: " << hfs_error_code();
        ASSERT_TRUE(open_close(&broken, "r+")) << "after " << allowed << " writes";
        // Only the volume headers differ (dates and counters of each open).
        for (std::string *s : {&broken, &clean}) {
            std::memset(s->data() + 1024, 0, 512);
            std::memset(s->data() + s->size() - 1024, 0, 512);
        }
        EXPECT_TRUE(broken == clean) << "after " << allowed << " writes";
        clean = image_;
        ASSERT_TRUE(open_close(&clean, "r+"));
    }
    EXPECT_TRUE(interrupted);
}

// A journal's writer puts each transaction's block list and blocks down
// (in any order and any part of them when power fails) before the header
// whose end covers them: every such state opens with nothing replayed, and
// the whole journal once the header is down. A header whose end falls
// inside a transaction (cut inside its block list or its data) is refused
// with nothing of any transaction in place, the earlier whole one included.
TEST_F(JournalReplay, TornTransactionsReplayWholeOrNotAtAll) {
    write_journal(&image_, layout_, {});
    const std::string before = image_;
    std::string after = image_;
    const std::vector<uint64_t> lists = write_journal(&after, layout_, sample_transactions());
    const uint64_t end = read_journal_header(after, layout_).end;
    std::vector<uint64_t> sectors; // journal sectors the transactions wrote
    for (uint64_t at = layout_.offset + 512; at < layout_.offset + layout_.size; at += 512)
        if (before.compare(at, 512, after, at, 512) != 0) sectors.push_back(at);
    ASSERT_GT(sectors.size(), 8u);
    const uint64_t dest = uint64_t(blocks_ - 40) * bs_, dest_len = 5ull * bs_;
    auto untouched = [&](const std::string &image) {
        return image.compare(dest, dest_len, before, dest, dest_len) == 0;
    };
    auto consistent = [&](std::string *image) {
        cache_ref dev = memory_device(image);
        HFSVolume *v = hfs_open(dev, 0, 0, image->size(), "r");
        const bool sound = v && hfs_check_volume(v, 0, 0) == 0;
        if (v) {
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(dev);
        return sound;
    };
    std::mt19937 random(36);
    for (size_t cut = 0; cut <= sectors.size(); cut++) {
        for (int order = 0; order < 2; order++) {
            SCOPED_TRACE("cut " + std::to_string(cut) + ", order " + std::to_string(order));
            // Order 0: as written; otherwise a random subset of that size.
            std::vector<uint64_t> landed = sectors;
            if (order) std::shuffle(landed.begin(), landed.end(), random);
            landed.resize(cut);
            std::string image = before;
            for (uint64_t at : landed) image.replace(at, 512, after, at, 512);
            ASSERT_TRUE(open_close(&image, "r+")) << hfs_error_code();
            EXPECT_TRUE(untouched(image));
            EXPECT_TRUE(consistent(&image));
        }
    }
    std::string whole = after;
    ASSERT_TRUE(open_close(&whole, "r+")) << hfs_error_code();
    expect_replayed(whole);
    EXPECT_TRUE(consistent(&whole));
    // Every cut inside a transaction, on 512-byte steps: inside the first
    // transaction, and inside the second after the first one whole.
    ASSERT_EQ(lists.size(), 2u);
    unsigned cuts = 0;
    for (uint64_t at = lists[0] + 512; at < end; at += 512) {
        if (at == lists[1]) continue; // the first transaction whole and alone
        SCOPED_TRACE("end at " + std::to_string(at));
        std::string image = after;
        std::memcpy(image.data() + layout_.offset + 16, &at, 8);
        reseal_journal_header(&image, layout_);
        const std::string journal_header = image.substr(layout_.offset, 512);
        hfs_error_clear();
        EXPECT_FALSE(open_close(&image, "r+"));
        EXPECT_TRUE(stack_has(HFS_ERR_READ_BLOCK_LIST) || stack_has(HFS_ERR_JOURNAL_SHORT_READ))
            << hfs_error_code();
        EXPECT_TRUE(untouched(image)) << "a torn journal was partly replayed";
        EXPECT_TRUE(image.substr(layout_.offset, 512) == journal_header);
        // A read-only open cannot apply the torn journal either: it fails
        // rather than read the volume without it, and says why.
        hfs_error_clear();
        EXPECT_FALSE(consistent(&image));
        EXPECT_NE(last_message().find("journal contains transactions that cannot be applied"),
                  std::string::npos)
            << last_message();
        EXPECT_TRUE(untouched(image));
        cuts++;
    }
    EXPECT_GT(cuts, 8u);
}

struct BadJournal {
    const char *name;
    std::function<void(std::string *, JournalLayout *, uint32_t blocks, uint32_t bs)> craft;
    uint32_t code;
    bool read_only_opens; // a read-only open reads the volume: only when it can apply the journal
};

const BadJournal kBadJournals[] = {
    {"WrongMagic",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         write_journal(s, *l, {});
         (*s)[l->offset] ^= 1;
         reseal_journal_header(s, *l);
     },
     HFS_ERR_JOURNAL_HEADER_INCORRECT, false},
    {"BlockListHeaderTooSmall",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         l->blhdr_size = 16;
         write_journal(s, *l, {});
     },
     HFS_ERR_JOURNAL_HEADER_INCORRECT, false},
    {"HeaderChecksum",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         write_journal(s, *l, {});
         (*s)[l->offset + 36] ^= 1;
     },
     HFS_ERR_JOURNAL_HEADER_CHECKSUM, false},
    {"UnknownLastMounter",
     [](std::string *s, JournalLayout *l, uint32_t b, uint32_t bs) {
         write_journal(s, *l, {{{uint64_t(b - 40) * bs / 512, std::string(512, 'A')}}});
         // A system that does not journal; this library's own version replays.
         HFSPlusVolumeHeader vh = image_volume_header(s->data());
         vh.lastMountedVersion = 0x31302e30; // '10.0'
         put_image_volume_header(s->data(), vh);
     },
     HFS_ERR_JOURNAL_UNKNOWN_MOUNTER, false},
    {"OnAnotherDevice",
     [](std::string *s, JournalLayout *, uint32_t, uint32_t) {
         JournalInfoBlock jib = image_journal_info(s->data());
         jib.flags &= ~uint32_t(kJIJournalInFSMask);
         put_image_journal_info(s->data(), jib);
     },
     HFS_ERR_JOURNAL_ON_OTHER_DEVICE, false},
    {"InfoBlockUnreadable",
     [](std::string *s, JournalLayout *, uint32_t, uint32_t) {
         HFSPlusVolumeHeader vh = image_volume_header(s->data());
         vh.journalInfoBlock = 0x7FFFFFF0;
         put_image_volume_header(s->data(), vh);
     },
     HFS_ERR_READ_JOURNAL_INFO, false},
    {"HeaderUnreadable",
     [](std::string *s, JournalLayout *, uint32_t, uint32_t) {
         JournalInfoBlock jib = image_journal_info(s->data());
         jib.offset = uint64_t(1) << 40;
         put_image_journal_info(s->data(), jib);
     },
     HFS_ERR_READ_JOURNAL_HEADER, false},
    {"BlockListCut",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         write_journal(s, *l, {});
         // end 100 bytes after start: less than one block list.
         auto *header = reinterpret_cast<uint8_t *>(s->data()) + l->offset;
         journal_header h;
         hfs_decode_journal_header(header, l->swapped, &h);
         h.end = l->jhdr_size + 100;
         hfs_encode_journal_header(&h, l->swapped, header);
         reseal_journal_header(s, *l);
     },
     HFS_ERR_READ_BLOCK_LIST, false},
    {"BlockListChecksum",
     [](std::string *s, JournalLayout *l, uint32_t b, uint32_t bs) {
         auto lists =
             write_journal(s, *l, {{{uint64_t(b - 40) * bs / 512, std::string(512, 'A')}}});
         (*s)[l->offset + lists[0] + 4] ^= 1;
     },
     HFS_ERR_BLOCK_LIST_CHECKSUM, false},
    {"BlockListTooLarge",
     [](std::string *s, JournalLayout *l, uint32_t b, uint32_t bs) {
         auto lists =
             write_journal(s, *l, {{{uint64_t(b - 40) * bs / 512, std::string(512, 'A')}}});
         auto *p = reinterpret_cast<uint8_t *>(s->data() + l->offset + lists[0]);
         const uint16_t n = uint16_t((l->blhdr_size - 32) / 16 + 1);
         std::memcpy(p + 2, &n, 2);
         std::memset(p + 8, 0, 4);
         const uint32_t sum = hfs_journal_checksum(p, 32);
         std::memcpy(p + 8, &sum, 4);
     },
     HFS_ERR_BLOCK_LIST_TOO_LARGE, false},
    {"BlockDataCut",
     [](std::string *s, JournalLayout *l, uint32_t b, uint32_t bs) {
         auto lists =
             write_journal(s, *l, {{{uint64_t(b - 40) * bs / 512, std::string(4096, 'A')}}});
         const uint64_t end = lists[0] + l->blhdr_size + 1000;
         std::memcpy(s->data() + l->offset + 16, &end, 8);
         reseal_journal_header(s, *l);
     },
     HFS_ERR_JOURNAL_SHORT_READ, false},
    {"BlockPastTheVolume",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         write_journal(s, *l, {{{s->size() / 512 - 1, std::string(1024, 'A')}}});
     },
     HFS_ERR_INCONSISTENT, false},
    {"BlockNumberOverflowingTheOffset",
     [](std::string *s, JournalLayout *l, uint32_t, uint32_t) {
         write_journal(s, *l, {{{uint64_t(1) << 55, std::string(512, 'A')}}});
     },
     HFS_ERR_INCONSISTENT, false},
};

class BadJournalCases : public JournalReplay, public ::testing::WithParamInterface<BadJournal> {};

TEST_P(BadJournalCases, WritableOpenFailsWithTheErrorAndWritesNothing) {
    const BadJournal &c = GetParam();
    c.craft(&image_, &layout_, blocks_, bs_);
    const std::string crafted = image_;
    hfs_error_clear();
    EXPECT_FALSE(open_close(&image_, "r+"));
    EXPECT_TRUE(stack_has(c.code)) << "newest error " << hfs_error_code();
    // Nothing replayed lands outside the volume, and the journal header is
    // kept for the next attempt.
    EXPECT_TRUE(image_.substr(layout_.offset, 512) == crafted.substr(layout_.offset, 512));
    EXPECT_EQ(image_.size(), crafted.size());
    std::string copy = crafted;
    EXPECT_EQ(open_close(&copy, "r"), c.read_only_opens);
    EXPECT_TRUE(copy == crafted) << "a read-only open wrote";
}

INSTANTIATE_TEST_SUITE_P(Journal, BadJournalCases, ::testing::ValuesIn(kBadJournals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(JournalReplay, JournalOnAnotherDeviceNamesItsUuid) {
    JournalInfoBlock jib = image_journal_info(image_.data());
    jib.flags = 0; // not in the file system
    const char uuid[] = "01234567-89AB-CDEF-0123-456789ABCDEF";
    static_assert(sizeof uuid <= sizeof jib.ext_jnl_uuid);
    std::memcpy(jib.ext_jnl_uuid, uuid, sizeof uuid);
    put_image_journal_info(image_.data(), jib);
    for (const char *mode : {"r", "r+"}) {
        hfs_error_clear();
        EXPECT_FALSE(open_close(&image_, mode)) << mode;
        EXPECT_EQ(hfs_error_code(), HFS_ERR_JOURNAL_ON_OTHER_DEVICE);
    }
    // The volume's info block as the open decoded it before refusing.
    const auto *header = reinterpret_cast<const uint8_t *>(image_.data()) + kHFSVolumeHeaderOffset;
    uint8_t info_block[kJournalInfoBlockSize];
    hfs_encode_journal_info_block(&jib, info_block);
    std::string named;
    EXPECT_TRUE(hfs_testing::external_journal(header, info_block, &named));
    EXPECT_EQ(named, uuid);
    // Without its NUL the text is no name.
    jib.ext_jnl_uuid[36] = 'x';
    hfs_encode_journal_info_block(&jib, info_block);
    hfs_testing::external_journal(header, info_block, &named);
    EXPECT_EQ(named, "");
}

TEST_F(JournalReplay, ReplayWithoutAJournalIsAnError) {
    FixtureImage plain("small-frag");
    ASSERT_TRUE(plain.ok());
    std::string bytes;
    ASSERT_TRUE(read_file(plain.path(), &bytes));
    cache_ref dev = memory_device(&bytes);
    HFSVolume *v = hfs_open(dev, 0, 0, bytes.size(), "r");
    ASSERT_NE(v, nullptr);
    hfs_error_clear();
    EXPECT_EQ(hfs_journal_replay(v), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_JOURNAL);
    EXPECT_FALSE(hfs_journal_is_external(v));
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST(JournalSize, DefaultsAndRequests) {
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    struct Case {
        uint64_t volume;
        uint32_t block, sector;
        uint64_t expected;
    } defaults[] = {
        {1024 * GiB, 4096, 512, 88 * MiB}, // 10 x 8 MiB + 8 MiB
        {100 * MiB, 4096, 512, 512 * KiB},
        {128 * MiB, 4096, 512, 8 * MiB},
        {100 * GiB - 1, 4096, 512, 8 * MiB},
        {100 * GiB, 4096, 512, 16 * MiB},
        {uint64_t(64) * 1024 * GiB, 4096, 512, 512 * MiB}, // capped
        {100 * MiB, 4096, 4096, 1 * MiB},                  // 256 sectors of 4 KiB
        {200 * MiB, 3 * 1024 * 1024, 512, 6 * MiB},        // whole blocks
    };
    for (const auto &c : defaults)
        EXPECT_EQ(hfs_journal_default_size(c.volume, c.block, c.sector), c.expected) << c.volume;
    EXPECT_EQ(hfs_journal_size_for_request(600 * MiB, 4096, 512), 512 * MiB);
    EXPECT_EQ(hfs_journal_size_for_request(100 * KiB, 4096, 512), 512 * KiB);
    EXPECT_EQ(hfs_journal_size_for_request(10 * MiB + 100, 4096, 512), 10 * MiB);
}

} // namespace
} // namespace hfs_test
