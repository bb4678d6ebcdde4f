// Resizing the journal file of a real journaled image: grown in place,
// moved to a new run, shrunk, and refused with nothing changed when no run
// is free. After each change the volume passes our check, the bitmap
// equals the union of all extents and the independent tools agree.
#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace hfs_test {
namespace {

struct Opened {
    Opened(const std::string &path, const char *mode) {
        fd = jt_fd_open(nullptr, path.c_str(), mode[1] ? O_RDWR : O_RDONLY);
        struct stat st {};
        stat(path.c_str(), &st);
        v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), mode) : nullptr;
    }
    int close() {
        int rc = v ? hfs_fs_close(v) : 0;
        v = nullptr;
        return rc;
    }
    ~Opened() {
        close();
        cache_release(fd);
    }
    cache_ref fd = nullptr;
    HFSVolume *v = nullptr;
};

// The journal file's data fork and the journal info block as on disk.
struct JournalState {
    uint32_t cnid = 0;
    HFSPlusForkData fork{};
    uint32_t flags = 0;
    uint64_t offset = 0, size = 0;
};

JournalState journal_state(HFSVolume *v, const std::string &path) {
    JournalState s;
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r");
    EXPECT_NE(f, nullptr) << last_message();
    if (f) {
        s.cnid = hfs_file_cnid(f);
        s.fork = *hfs_file_fork(f, HFSDataFork);
        hfs_close(f);
    }
    std::string bytes;
    EXPECT_TRUE(read_file(path, &bytes));
    const uint64_t at = uint64_t(hfs_block_size(v)) * hfs_get_volume_info(v)->journalInfoBlock;
    EXPECT_LE(at + 52, bytes.size());
    if (at + 52 <= bytes.size()) {
        // The info block's fields up to its size; the rest reads as zero.
        uint8_t raw[kJournalInfoBlockSize] = {};
        std::memcpy(raw, bytes.data() + at, std::min<size_t>(sizeof raw, bytes.size() - at));
        JournalInfoBlock jib;
        hfs_decode_journal_info_block(raw, &jib);
        s.flags = jib.flags;
        s.offset = jib.offset;
        s.size = jib.size;
    }
    return s;
}

// The size 7-Zip lists for a file in the volume's root, or -1.
int64_t seven_zip_size(const std::string &image, const std::string &name) {
    const ToolResult r = run_tool({"7zz", "l", "-slt", image});
    const std::string entry = "/" + name + "\nFolder = -\nSize = ";
    const size_t at = r.out.find(entry);
    if (at == std::string::npos) return -1;
    return std::stoll(r.out.substr(at + entry.size()));
}

// Free blocks right behind `block`, up to `limit`.
uint32_t free_run_at(HFSVolume *v, uint32_t block, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && block + n < hfs_total_blocks(v)) {
        const HFSPlusExtentDescriptor one{block + n, 1};
        if (hfs_extent_is_free(v, &one) != 0) break;
        n++;
    }
    return n;
}

enum class Want { in_place, moved, shrunk, no_room, refused };

TEST(JournalResize, GrowsMovesShrinksOrChangesNothing) {
    struct Case {
        const char *name;
        Want want;
    } cases[] = {
        {"grown behind its extent", Want::in_place},
        {"moved when the blocks behind are taken", Want::moved},
        {"shrunk", Want::shrunk},
        {"more than the free space", Want::no_room},
        {"larger than the volume", Want::refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureImage image("small-frag-journaled");
        ASSERT_TRUE(image.ok()) << image.error();
        JournalState before;
        uint32_t blocks = 0;
        uint32_t free_before = 0;
        {
            Opened o(image.path(), "r+");
            ASSERT_NE(o.v, nullptr) << last_message();
            before = journal_state(o.v, image.path());
            ASSERT_EQ(before.fork.extents[0].blockCount, before.fork.totalBlocks);
            const uint32_t bs = hfs_block_size(o.v);
            const HFSPlusExtentDescriptor first = before.fork.extents[0];
            const uint32_t end = first.startBlock + first.blockCount;
            const uint32_t behind = free_run_at(o.v, end, 64);
            free_before = hfs_free_blocks(o.v);
            switch (c.want) {
            case Want::in_place:
                // Shrunk first, so that the blocks behind it are free.
                if (behind == 0) {
                    ASSERT_EQ(hfs_journal_resize(o.v, uint64_t(first.blockCount / 2) * bs), 0)
                        << last_message();
                    ASSERT_EQ(hfs_fs_sync(o.v), 0) << last_message();
                    ASSERT_EQ(free_run_at(o.v, first.startBlock + first.blockCount / 2, 64),
                              first.blockCount - first.blockCount / 2);
                }
                blocks = first.blockCount + behind;
                break;
            case Want::moved:
                // One block more than fits behind it.
                blocks = first.blockCount + free_run_at(o.v, end, UINT32_MAX) + 1;
                break;
            case Want::shrunk:
                blocks = first.blockCount / 2;
                break;
            case Want::no_room:
                // The old extent stays allocated until the new run is marked.
                blocks = first.blockCount + hfs_free_blocks(o.v);
                break;
            case Want::refused:
                blocks = hfs_total_blocks(o.v) + 1;
                break;
            }
            hfs_error_clear();
            const int rc = hfs_journal_resize(o.v, uint64_t(blocks) * bs - 1);
            if (c.want == Want::refused || c.want == Want::no_room) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_CONTIGUOUS_SPACE) << last_message();
            } else {
                ASSERT_EQ(rc, 0) << last_message();
            }
            EXPECT_EQ(o.close(), 0) << last_message();
        }
        Opened o(image.path(), "r");
        ASSERT_NE(o.v, nullptr) << last_message();
        const JournalState after = journal_state(o.v, image.path());
        const uint32_t bs = hfs_block_size(o.v);
        if (c.want == Want::refused || c.want == Want::no_room) {
            EXPECT_EQ(after.flags, before.flags);
            EXPECT_EQ(after.offset, before.offset);
            EXPECT_EQ(after.size, before.size);
            EXPECT_EQ(0, std::memcmp(&after.fork, &before.fork, sizeof after.fork));
            EXPECT_EQ(hfs_free_blocks(o.v), free_before);
        } else {
            EXPECT_EQ(after.fork.totalBlocks, blocks);
            EXPECT_EQ(after.fork.extents[0].blockCount, blocks);
            EXPECT_EQ(after.fork.extents[1].blockCount, 0u);
            EXPECT_EQ(after.fork.logicalSize, uint64_t(blocks) * bs);
            const bool same_start =
                after.fork.extents[0].startBlock == before.fork.extents[0].startBlock;
            EXPECT_EQ(same_start, c.want != Want::moved);
            // Formatted in the volume, awaiting initialisation by the next mounter.
            EXPECT_EQ(after.flags, 5u);
            EXPECT_EQ(after.offset, uint64_t(after.fork.extents[0].startBlock) * bs);
            EXPECT_EQ(after.size, uint64_t(blocks) * bs);
            EXPECT_EQ(int64_t(hfs_free_blocks(o.v)),
                      int64_t(free_before) - (int64_t(blocks) - before.fork.totalBlocks));
        }
        EXPECT_EQ(hfs_check_volume(o.v, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(o.v), "");
        // sleuthkit cannot walk this image's whole tree (its lookup of the
        // hard link fails, also before any change), so the independent
        // readers are asked about the journal file itself.
        HFS_REQUIRE_TOOL("istat");
        HFS_REQUIRE_TOOL("7zz");
        std::vector<uint32_t> ours;
        for (uint32_t b = 0; b < after.fork.totalBlocks; b++)
            ours.push_back(after.fork.extents[0].startBlock + b);
        EXPECT_EQ(sleuthkit_data_blocks(image.path(), after.cnid), ours);
        EXPECT_EQ(seven_zip_size(image.path(), ".journal"), int64_t(after.fork.logicalSize));
    }
}

TEST(JournalResize, RefusedOnReadOnlyVolumesAndWithoutAJournal) {
    {
        FixtureImage image("small-frag-journaled");
        ASSERT_TRUE(image.ok()) << image.error();
        Opened o(image.path(), "r");
        ASSERT_NE(o.v, nullptr) << last_message();
        hfs_error_clear();
        EXPECT_EQ(hfs_journal_resize(o.v, 0), -1);
        EXPECT_EQ(hfs_error_code(), 154u);
        EXPECT_EQ(last_message(), "Cannot change journal size on read-only file system");
    }
    FixtureImage plain("small-frag");
    ASSERT_TRUE(plain.ok()) << plain.error();
    Opened o(plain.path(), "r+");
    ASSERT_NE(o.v, nullptr) << last_message();
    hfs_error_clear();
    EXPECT_EQ(hfs_journal_resize(o.v, 0), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_JOURNAL);
}

} // namespace
} // namespace hfs_test
