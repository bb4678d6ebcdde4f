/*
 * Tests the compact store of catalog information from the bottom up: the variable-length number
 * encoding, then whole records written and read back, then the name hash and failing allocations.
 * The round trip stashes all its records before it reads the first one, so early records must
 * survive the growth of the store. Allocation failures are switched on and off on a live stash,
 * which has to stay usable afterwards.
 */
#include "volume/QVCatalogInfoStash.h"
#include "volume/QVHFSExtentMap.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Nine bytes hold the longest form in the table below, a lead byte and eight more.
std::vector<uint8_t> encoded(uint64_t value) {
    uint8_t out[9];
    const size_t n = QVCatalogInfoStash::encodeValue(value, out);
    return std::vector<uint8_t>(out, out + n);
}

} // namespace

TEST(CatalogInfoStash, EncodingTable) {
    // The values sit where the encoded length changes. A longer form starts counting where the
    // shorter one ends: 0x7F is the last single byte, so 80 00 is 0x80 + 0 and BF FF is 0x80 +
    // 0x3FFF = 0x407F, and three bytes begin at 0x4080. The nine-byte form differs: after 0xFF
    // comes the plain value, lowest byte first.
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x00}},
        {0x407F, {0xBF, 0xFF}},
        {0x4080, {0xC0, 0x00, 0x00}},
        {0x10204080, {0xF0, 0, 0, 0, 0}},
        {0xFFFFFFFF, {0xF0, 0xEF, 0xDF, 0xBF, 0x7F}},
        {0x2040810204080, {0xFE, 0, 0, 0, 0, 0, 0, 0}},
        {0x102040810204080, {0xFF, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}},
        {1ull << 63, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encoded(c.value), c.bytes);
        uint64_t back = 0;
        EXPECT_EQ(QVCatalogInfoStash::decodeValue(c.bytes.data(), c.bytes.size(), &back),
                  c.bytes.size());
        EXPECT_EQ(back, c.value);
        // A truncated value is no value.
        EXPECT_EQ(QVCatalogInfoStash::decodeValue(c.bytes.data(), c.bytes.size() - 1, &back), 0u);
    }
    // The 32-bit values never take more than 5 bytes, 16 bits 3, 8 bits 2.
    EXPECT_EQ(encoded(0xFFFFFFFF).size(), 5u);
    EXPECT_EQ(encoded(0xFFFF).size(), 3u);
    EXPECT_EQ(encoded(0xFF).size(), 2u);
}

// Sized for no file, for a hundred and for a large volume (the most chains
// and an 8 MiB first chunk): the same 3000 records in each, the small ones
// growing their zone as they fill.
TEST(CatalogInfoStash, EveryValueRoundTripsAndNamesAreShared) {
    // The expected first zone is written out as a sum: with 8-byte pointers, no files give 64 * 16
    // = 1024 bytes and a hundred files give 12800 + 2048 = 14848.
    const struct {
        uint64_t files;
        size_t firstZone;
    } sizes[] = {{0, 64 * 2 * sizeof(void *)},
                 {100, 100 * 128 + 128 * 2 * sizeof(void *)},
                 {65536, 0x800000}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.files);
        auto stash = QVCatalogInfoStash::create(nullptr, size.files);
        ASSERT_TRUE(stash);
        EXPECT_EQ(stash->zoneBytes(), size.firstZone);
        // A fixed seed, so a failing record comes back on the next run.
        std::mt19937_64 random(11);
        std::vector<QVCatalogInfoValues> all;
        const uint64_t limits[] = {0, 0x7F, 0x80, 0x407F, 0x4080, 0xFFFFFFFF, ~0ull};
        for (uint32_t i = 0; i < 3000; i++) {
            QVCatalogInfoValues v;
            // The numbers never repeat: the largest product, 2999 * 65536, fits 32 bits, and 65536
            // shares no factor with 1000003. A repeated CNID would make the later comparison
            // ambiguous.
            v.cnid = 16 + i * 65536 % 1000003; // many share a chain
            v.name = i % 2 ? "same name" : (i % 3 ? "other" : "");
            // The first seven records put one limit into every field, cut to the field's mask;
            // later ones take random numbers.
            auto pick = [&](uint64_t mask) { return (i < 7 ? limits[i] : random()) & mask; };
            mapCatalogInfo &m = v.info;
            m.dataForkSize = pick(~0ull);
            // The shrinking mask spreads the sizes over all bit widths, and with them the encoded
            // lengths; random 64-bit numbers alone would nearly all be long.
            m.resourceForkSize = pick(~0ull >> (i % 64));
            uint32_t *u32[] = {&m.creator,
                               &m.type,
                               &m.contentModificationDate,
                               &m.attributeModificationDate,
                               &m.accessDate,
                               &m.creationDate,
                               &m.backupDate,
                               &m.owner,
                               &m.group,
                               &m.parentCNID};
            for (uint32_t *p : u32) *p = uint32_t(pick(0xFFFFFFFF));
            m.fileMode = uint32_t(pick(0xFFFF));
            m.adminFlags = uint32_t(pick(0xFF));
            m.ownerFlags = uint32_t(pick(0xFF));
            ASSERT_TRUE(stash->stashValues(v));
            all.push_back(v);
        }
        const char *shared = nullptr;
        for (const QVCatalogInfoValues &v : all) {
            mapCatalogInfo got;
            ASSERT_TRUE(stash->getCatalogInfo(&got, v.cnid));
            EXPECT_STREQ(got.name, v.name);
            const mapCatalogInfo &m = v.info;
            EXPECT_EQ(got.dataForkSize, m.dataForkSize);
            EXPECT_EQ(got.resourceForkSize, m.resourceForkSize);
            EXPECT_EQ(got.creator, m.creator);
            EXPECT_EQ(got.type, m.type);
            EXPECT_EQ(got.contentModificationDate, m.contentModificationDate);
            EXPECT_EQ(got.attributeModificationDate, m.attributeModificationDate);
            EXPECT_EQ(got.accessDate, m.accessDate);
            EXPECT_EQ(got.creationDate, m.creationDate);
            EXPECT_EQ(got.backupDate, m.backupDate);
            EXPECT_EQ(got.owner, m.owner);
            EXPECT_EQ(got.group, m.group);
            EXPECT_EQ(got.fileMode, m.fileMode);
            EXPECT_EQ(got.adminFlags, m.adminFlags);
            EXPECT_EQ(got.ownerFlags, m.ownerFlags);
            EXPECT_EQ(got.parentCNID, m.parentCNID);
            if (std::string(v.name) == "same name") {
                if (!shared) shared = got.name;
                // Both sides are char pointers, so this compares addresses and not text.
                EXPECT_EQ(got.name, shared); // one copy
            }
        }
        // The lowest stashed CNID is 16, so 15 has to be missing.
        mapCatalogInfo none;
        EXPECT_FALSE(stash->getCatalogInfo(&none, 15));
    }
}

TEST(CatalogInfoStash, HashAndFailures) {
    // The hash takes bytes as signed: 0xC3 0xA9 ("é") worked by hand.
    uint32_t h = 0x1823874;
    // The casts sign-extend, so 0xC3 enters as 0xFFFFFFC3. Both uses of h on the right read the
    // value from before this step, so the top five bits come from h without the new character
    // mixed in.
    for (int8_t c : {int8_t(0xC3), int8_t(0xA9)}) h = ((h ^ uint32_t(int32_t(c))) << 5) | (h >> 27);
    EXPECT_EQ(QVCatalogInfoStash::nameHash("\xC3\xA9"), h);
    // An empty name runs no step and leaves the starting value, whose low half is 0x3874.
    EXPECT_EQ(QVCatalogInfoStash::nameHash("") & 0xFFFF, 0x3874u);

    auto stash = QVCatalogInfoStash::create();
    ASSERT_TRUE(stash);
    QVCatalogInfoValues v;
    v.cnid = 20;
    v.name = "fresh name";
    // The argument is the number of allocations that still succeed; -1 ends the failures.
    stash->failAllocationsAfter(0);
    EXPECT_FALSE(stash->stashValues(v)); // the name cannot be interned
    stash->failAllocationsAfter(1);
    EXPECT_FALSE(stash->stashValues(v)); // the name is, the record is not
    mapCatalogInfo got;
    EXPECT_FALSE(stash->getCatalogInfo(&got, 20)); // nothing half-linked
    stash->failAllocationsAfter(-1);
    EXPECT_TRUE(stash->stashValues(v));
    EXPECT_TRUE(stash->getCatalogInfo(&got, 20));

    // A map built without stashing answers NO.
    QVHFSExtentMap map(nullptr);
    EXPECT_FALSE(map.getCatalogInfoForCNID(&got, 20));
}
