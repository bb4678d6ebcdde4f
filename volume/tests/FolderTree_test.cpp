/*
 * Checks a table of folder links, from child ID to parent ID: how its size is picked, what adding
 * a link reports, and how a lookup that finds nothing in the table falls back to the catalog. Each
 * test gets a new image, holder and tree from the fixture, so the hit and miss counts start at
 * zero. Links added by hand need not exist in the image, which lets a test tell a table answer
 * from a catalog answer.
 */
#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume/JTFolderTree.h"

#include <gtest/gtest.h>
#include <vector>

using namespace volume_test;
using hfs_test::ImageBuilder;

namespace {

struct Calls {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};

void record(JTFolderTree *, uint32_t parent, uint32_t child, void *context) {
    static_cast<Calls *>(context)->seen.push_back({parent, child});
}

class FolderTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ImageBuilder b(hfs_test::BuilderOptions{});
        folder = b.add_folder(ImageBuilder::kRoot, "folder");
        sub = b.add_folder(folder, "sub");
        std::string error;
        ASSERT_TRUE(b.write(dir.path() + "/tree.img", &error)) << error;
        holder = openHolder(dir.path() + "/tree.img", "r", &error);
        ASSERT_TRUE(holder) << error;
        tree = JTFolderTree::folderTreeWithVolume(holder);
        ASSERT_TRUE(tree);
    }
    // Declared first and so destroyed last, after the tree and the holder have dropped their
    // references.
    hfs_test::TempDir dir;
    uint32_t folder = 0, sub = 0;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<JTFolderTree> tree;
};

} // namespace

TEST(FolderTree, TableSizes) {
    // Neighbouring counts pin the steps: 3068 folders still get 4093 slots and 3069 get 8191,
    // while 1047548 drops from 2097143 back to 1048571, the size also given for 0.
    struct Case {
        uint32_t folders, slotCount;
    } cases[] = {{0, 1048571}, {1, 2039},          {1000, 2039},       {3068, 4093},
                 {3069, 8191}, {1047547, 2097143}, {1047548, 1048571}, {0xFFFFFFFF, 1048571}};
    for (const Case &c : cases)
        EXPECT_EQ(JTFolderTree::tableSizeForFolderCount(c.folders), c.slotCount) << c.folders;
}

TEST_F(FolderTreeTest, LinksCallbacksAndInconsistencies) {
    EXPECT_EQ(tree->entryCount(), 2039u);
    Calls first, second;
    tree->addCallbackContext(record, &first);
    tree->addCallbackContext(record, &second);
    EXPECT_TRUE(tree->addParentForChild(2, 100));
    EXPECT_TRUE(tree->addParentForChild(2, 100)); // the same link again
    EXPECT_TRUE(tree->addParentForChild(7, 1));   // never stored
    // Accepted as well, but the callback reports neither this link nor the repeated one, only the
    // first link of 100.
    EXPECT_TRUE(tree->addParentForChild(1, 2));
    EXPECT_EQ(first.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 100}}));
    LogRecorder log;
    EXPECT_FALSE(tree->addParentForChild(5, 100));
    EXPECT_EQ(log.count(QStringLiteral("JTFolderTree: detected inconsistency (2 != 5)!")), 1);
    EXPECT_EQ(tree->parentOf(100), 2u); // the first link stays
    EXPECT_EQ(tree->hits(), 1u);

    tree->removeCallbackWithContext(&second);
    tree->setComplete();
    // Completion arrives through the same callback as the pair 0, 0; second was removed before it
    // and keeps its single entry.
    EXPECT_EQ(first.seen.back(), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(second.seen.size(), 1u);
    tree->removeCallbackWithContext(&second); // gone already: nothing happens
}

TEST_F(FolderTreeTest, MissesGoToTheCatalogAndAreStored) {
    EXPECT_EQ(tree->parentOf(sub), folder);
    EXPECT_EQ(tree->misses(), 1u);
    EXPECT_EQ(tree->parentOf(sub), folder);
    EXPECT_EQ(tree->hits(), 1u);
    EXPECT_EQ(tree->parentOf(2), 1u); // the root folder is asked of the catalog
    EXPECT_EQ(tree->parentOf(0x7FFFFFF0), 0u);
    EXPECT_EQ(tree->misses(), 3u);
}

TEST_F(FolderTreeTest, AFullTableStillAnswersYes) {
    Calls calls;
    tree->addCallbackContext(record, &calls);
    LogRecorder log;
    // 2039 entries give 2038 slots, and 1000, 3038, 5076 and so on all leave 1000 modulo 2038. The
    // last of the 2039 adds finds no room, yet returns true and still reaches the callback.
    const uint32_t slotCount = tree->entryCount() - 1;
    // Children that share one home slot, so that the chain grows through
    // the free list; one more than there are slots.
    for (uint32_t i = 0; i <= slotCount; i++)
        EXPECT_TRUE(tree->addParentForChild(2, 1000 + i * 2038));
    EXPECT_EQ(log.count(QStringLiteral("JTFolderTree: full")), 1);
    EXPECT_EQ(calls.seen.size(), size_t(slotCount) + 1);
    // Every stored child answers from the table; the dropped one goes to
    // the catalog (which does not know it).
    for (uint32_t i = 0; i < slotCount; i++) ASSERT_EQ(tree->parentOf(1000 + i * 2038), 2u);
    EXPECT_EQ(tree->misses(), 0u);
    EXPECT_EQ(tree->parentOf(1000 + slotCount * 2038), 0u);
    EXPECT_EQ(tree->misses(), 1u);
}
