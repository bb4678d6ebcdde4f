/*
 * Checks the key comparators that order the extent, catalog and attribute trees, working on byte
 * strings built in memory, with no volume opened. Small builders lay out keys big-endian and
 * without a leading key length, since the comparators take the length as a separate argument.
 * Tables of key pairs then go through expect_order, which compares in both directions and looks at
 * the sign alone. The last test feeds damaged and foreign keys to the same comparators, where the
 * answer matters less than staying within the given length and remaining antisymmetric.
 */
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Arguments are key, length, key, length and a context pointer, which these tests leave null.
typedef int (*comparator)(const void *, uint32_t, const void *, uint32_t, void *);
typedef std::vector<uint8_t> bytes;

// Appends a 16-bit unit count and then the UTF-16 units, high byte first. The count is in units,
// not bytes: "ab" becomes 00 02 00 61 00 62.
void put_name(bytes &k, const std::u16string &name) {
    k.push_back(uint8_t(name.size() >> 8));
    k.push_back(uint8_t(name.size()));
    for (char16_t c : name) {
        k.push_back(uint8_t(c >> 8));
        k.push_back(uint8_t(c));
    }
}

// The parent takes bytes 0 to 3 and the name count bytes 4 and 5, so the key for "ab" is 4 + 2 + 4
// = 10 bytes long.
bytes catalog_key(uint32_t parent, const std::u16string &name) {
    bytes k(4);
    hfs_put_be32(k.data(), parent);
    put_name(k, name);
    return k;
}

bytes extent_key(uint8_t fork, uint32_t cnid, uint32_t start) {
    HFSPlusExtentKey key{10, fork, 0, cnid, start};
    bytes k(10);
    hfs_encode_extent_key(&key, k.data());
    return k;
}

// The legacy key has a 16-bit start block and takes 7 bytes, against 10 for the HFS Plus one.
bytes hfs_extent_key(uint8_t fork, uint32_t cnid, uint16_t start) {
    HFSExtentKey key{7, fork, cnid, start};
    bytes k(7);
    hfs_encode_hfs_extent_key(&key, k.data());
    return k;
}

// Two zero bytes, the file id at 2, the start block at 6 and the name count at 10. The start block
// is stored ahead of the name yet sorts after it, so comparing the raw bytes would give the wrong
// order.
bytes attr_key(uint32_t cnid, const std::u16string &name, uint32_t start) {
    bytes k(10);
    hfs_put_be16(k.data(), 0);
    hfs_put_be32(k.data() + 2, cnid);
    hfs_put_be32(k.data() + 6, start);
    put_name(k, name);
    return k;
}

// Reduces a result to -1, 0 or 1, so a comparator may return any magnitude and the reversed call
// can be checked by negation.
int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Each pair sorts as stated, and the reverse order answers the opposite.
void expect_order(comparator cmp, const bytes &a, const bytes &b, int expected, const char *what) {
    EXPECT_EQ(sign(cmp(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), nullptr)),
              expected)
        << what;
    EXPECT_EQ(sign(cmp(b.data(), uint32_t(b.size()), a.data(), uint32_t(a.size()), nullptr)),
              -expected)
        << what;
}

// The 0x7FFFFFFF and 0x80000000 pairs would swap order if the fields were compared as signed
// numbers.
TEST(HfsKeys, ExtentKeysOrderByFileThenForkThenStart) {
    struct {
        const char *what;
        bytes a, b;
        int order;
    } cases[] = {
        {"file first", extent_key(0xFF, 20, 0), extent_key(0x00, 21, 0), -1},
        {"data fork before resource", extent_key(0x00, 20, 900), extent_key(0xFF, 20, 0), -1},
        {"start block unsigned", extent_key(0, 20, 0x7FFFFFFF), extent_key(0, 20, 0x80000000), -1},
        {"file id unsigned", extent_key(0, 0x7FFFFFFF, 0), extent_key(0, 0x80000000, 0), -1},
        {"equal", extent_key(0, 20, 8), extent_key(0, 20, 8), 0},
    };
    for (const auto &c : cases) expect_order(hfs_extent_key_compare, c.a, c.b, c.order, c.what);

    expect_order(hfs_hfs_extent_key_compare, hfs_extent_key(0xFF, 20, 0), hfs_extent_key(0, 21, 0),
                 -1, "legacy: file first");
    // The largest 16-bit start block in the data fork still sorts before block 0 of the resource
    // fork.
    expect_order(hfs_hfs_extent_key_compare, hfs_extent_key(0, 20, 0xFFFF),
                 hfs_extent_key(0xFF, 20, 0), -1, "legacy: fork");
    expect_order(hfs_hfs_extent_key_compare, hfs_extent_key(0, 20, 3), hfs_extent_key(0, 20, 3), 0,
                 "legacy: equal");
}

// "B" against "a" separates the two orders: folded, b follows a and gives 1; by unit value, 0x42
// is below 0x61 and gives -1.
TEST(HfsKeys, CatalogKeysFoldCaseUnlessBinary) {
    struct {
        const char *what;
        bytes a, b;
        int folded, binary;
    } cases[] = {
        {"parent first", catalog_key(2, u"zzz"), catalog_key(3, u"a"), -1, -1},
        {"case differs", catalog_key(2, u"README.TXT"), catalog_key(2, u"readme.txt"), 0, -1},
        {"thread key before names", catalog_key(2, u""), catalog_key(2, u"a"), -1, -1},
        {"prefix first", catalog_key(2, u"Frag"), catalog_key(2, u"frag.dat"), -1, -1},
        {"capital B and small a", catalog_key(2, u"B"), catalog_key(2, u"a"), 1, -1},
        {"equal", catalog_key(16, u"caf\u00e9"), catalog_key(16, u"caf\u00e9"), 0, 0},
    };
    for (const auto &c : cases) {
        expect_order(hfs_catalog_key_compare, c.a, c.b, c.folded, c.what);
        expect_order(hfs_catalog_key_compare_binary, c.a, c.b, c.binary, c.what);
    }
}

TEST(HfsKeys, AttributeKeysCompareNamesByUnitValue) {
    struct {
        const char *what;
        bytes a, b;
        int order;
    } cases[] = {
        {"file first", attr_key(20, u"z", 0), attr_key(21, u"a", 0), -1},
        {"capital B before small a", attr_key(20, u"B", 0), attr_key(20, u"a", 0), -1},
        {"prefix first", attr_key(20, u"com.apple", 0), attr_key(20, u"com.apple.x", 0), -1},
        {"name before start block", attr_key(20, u"a", 9), attr_key(20, u"b", 0), -1},
        {"start block last", attr_key(20, u"a", 0), attr_key(20, u"a", 8), -1},
        {"empty name first", attr_key(20, u"", 5), attr_key(20, u"a", 0), -1},
        {"equal", attr_key(20, u"user.n", 0), attr_key(20, u"user.n", 0), 0},
    };
    for (const auto &c : cases) expect_order(hfs_attr_key_compare, c.a, c.b, c.order, c.what);
}

// Keys whose lengths lie are read only within their bytes; each key lives
// in an allocation of exactly its size, so a read past it is caught.
TEST(HfsKeys, CorruptLengthsStayInsideTheKey) {
    // Allocates at least one byte so that an empty key still has a valid pointer, and skips the
    // copy when there is nothing to copy.
    auto exact = [](const bytes &b) {
        auto p = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
        if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
        return p;
    };
    bytes long_name = catalog_key(2, u"ab");
    long_name[4] = 0xFF; // claims 0xFF02 units
    // Three bytes are too short even for the four-byte parent id of a catalog key.
    bytes short_key = {0, 0, 0};
    bytes attr = attr_key(20, u"ab", 0);
    // Overwrites the high byte of the name count, so the key claims 0x7F02 units while holding
    // two.
    attr[10] = 0x7F;
    comparator all[] = {hfs_extent_key_compare, hfs_hfs_extent_key_compare, hfs_catalog_key_compare,
                        hfs_catalog_key_compare_binary, hfs_attr_key_compare};
    // Every comparator meets all nine pairings, including keys laid out for another tree.
    for (comparator cmp : all) {
        for (const bytes *x : {&long_name, &short_key, &attr}) {
            for (const bytes *y : {&long_name, &short_key, &attr}) {
                auto px = exact(*x), py = exact(*y);
                int r = cmp(px.get(), uint32_t(x->size()), py.get(), uint32_t(y->size()), nullptr);
                int s = cmp(py.get(), uint32_t(y->size()), px.get(), uint32_t(x->size()), nullptr);
                // When x and y are the same key, both calls see equal bytes, so a consistent
                // comparator passes only by returning 0.
                EXPECT_EQ(sign(r), -sign(s));
            }
        }
        // Empty keys compare equal to each other.
        auto e = exact({});
        EXPECT_EQ(cmp(e.get(), 0, e.get(), 0, nullptr), 0);
    }
    // A name cut by its key compares as the units that are there.
    EXPECT_EQ(hfs_catalog_key_compare_binary(long_name.data(), uint32_t(long_name.size()),
                                             catalog_key(2, u"ab").data(), 10, nullptr),
              0);
}

} // namespace
