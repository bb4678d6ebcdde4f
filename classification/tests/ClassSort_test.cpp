// The per-class sort of the optimising engine over stashed catalog
// information.
#include "classification/QVClassificationClass.h"
#include "volume/QVCatalogInfoStash.h"
#include "volume/QVExtentMapAccessor.h"

#include <gtest/gtest.h>

namespace {

// A test's own extent: only the owner's CNID matters to the sort.
class Extent : public QVExtentMapAccessor {
  public:
    explicit Extent(uint32_t id) : id_(id) {}
    uint32_t startBlock() const override { return 0; }
    uint32_t blockCount() const override { return 1; }
    uint32_t fileID() const override { return id_; }
    uint32_t fileBlock() const override { return 0; }
    int fork() const override { return 0; }
    const char *attributeName() const override { return nullptr; }
    uint16_t category() const override { return 0; }
    uint16_t displayCategory() const override { return 0; }
    bool isOddIndex() const override { return false; }

  private:
    uint32_t id_;
};

namespace P = QVClassificationProperty;
// Combined with a key by bitwise or, as in key | desc, so one number carries both the property and
// its direction.
constexpr uint32_t desc = P::descending;

// Builds a new class for every call, so no sort order is left over from an earlier comparison. The
// result is negative when A sorts first and positive when B does.
int compare(const QList<uint32_t> &keys, const Extent &a, const mapCatalogInfo &ai, const Extent &b,
            const mapCatalogInfo &bi) {
    QVClassificationClass cls("sorted", false);
    cls.setSortOrder(keys);
    return cls.compareExtentMapObjectWithCatalogInfoToObjectWithCatalogInfo(&a, &ai, &b, &bi);
}

TEST(ClassSort, EveryKeyAndItsDirection) {
    mapCatalogInfo a, b;
    a.name = "B";
    b.name = "a"; // byte-wise: "B" (0x42) before "a" (0x61)
    // The three size keys must give different answers: "size" compares 10 with 20 and gives -1,
    // while the resource forks compare 30 with 20 and give 1. Adding both forks would compare 40
    // with 20 and turn the "size" answer round.
    a.dataForkSize = 10;
    b.dataForkSize = 0;
    b.resourceForkSize = 20; // "size" of b is its resource fork
    a.resourceForkSize = 30;
    a.creator = 1, b.creator = 2;
    a.type = 3, b.type = 2;
    // Read as a signed 32-bit number, 0xF0000000 would be negative and sort before 5, but the
    // table expects 1.
    a.contentModificationDate = 0xF0000000u, b.contentModificationDate = 5; // unsigned
    a.attributeModificationDate = 1, b.attributeModificationDate = 2;
    a.accessDate = 1, b.accessDate = 2;
    a.creationDate = 2, b.creationDate = 1;
    a.backupDate = 1, b.backupDate = 2;
    a.owner = 1, b.owner = 2;
    a.group = 2, b.group = 1;
    a.fileMode = 1, b.fileMode = 2;
    a.adminFlags = 1, b.adminFlags = 2;
    a.ownerFlags = 2, b.ownerFlags = 1;
    a.parentCNID = 100, b.parentCNID = 20; // folder CNIDs, not their paths
    const Extent ea(7), eb(5);
    const std::pair<uint32_t, int> cases[] = {
        {P::name, -1},
        {P::id, 1},
        {P::size, -1},
        {P::resourceForkSize, 1},
        {P::dataForkSize, 1},
        {P::creator, -1},
        {P::type, 1},
        {P::contentModificationDate, 1},
        {P::attributeModificationDate, -1},
        {P::accessDate, -1},
        {P::creationDate, 1},
        {P::backupDate, -1},
        {P::owner, -1},
        {P::group, 1},
        {P::mode, -1},
        {P::adminFlags, -1},
        {P::ownerFlags, 1},
        {P::containingFolder, 1},
        {P::fullPath, 0},   // not in the stash
        {P::fragmented, 0}, // likewise
    };
    // Each key is tried ascending, descending, with the two sides swapped, and on one object
    // against itself. Keys that expect 0 pass all four checks because -0 is 0.
    for (const auto &[key, expected] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(compare({key}, ea, a, eb, b), expected);
        EXPECT_EQ(compare({key | desc}, ea, a, eb, b), -expected);
        EXPECT_EQ(compare({key}, eb, b, ea, a), -expected);
        EXPECT_EQ(compare({key}, ea, a, ea, a), 0);
    }
}

TEST(ClassSort, TheFirstDifferenceAnswers) {
    mapCatalogInfo a, b;
    a.name = b.name = "same";
    a.parentCNID = b.parentCNID = 16;
    a.dataForkSize = 1;
    b.dataForkSize = 2;
    const Extent ea(1), eb(2);
    EXPECT_EQ(compare({}, ea, a, eb, b), 0);
    // The CNIDs 1 and 2 differ, yet the result stays 0: a tie on the listed keys is not broken by
    // an unlisted one.
    EXPECT_EQ(compare({P::containingFolder, P::name}, ea, a, eb, b), 0);
    // Folder and name tie, so size decides: 1 against 2 is -1 ascending, and descending turns it
    // into 1.
    EXPECT_EQ(compare({P::containingFolder, P::name, P::size | desc}, ea, a, eb, b), 1);
    // Here the id answers -1 before size is reached; size descending would have given 1.
    EXPECT_EQ(compare({P::containingFolder, P::id, P::size | desc}, ea, a, eb, b), -1);
}

} // namespace
