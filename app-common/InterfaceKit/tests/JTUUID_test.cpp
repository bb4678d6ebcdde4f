/*
 * Checks a 16-byte identifier type: reading bytes in standard or little-endian field order,
 * parsing and printing text, comparing, hashing and random creation. Input of the wrong shape is
 * expected to give an empty optional.
 */
#include "InterfaceKit/JTUUID.h"

#include <gtest/gtest.h>

namespace {

// In little-endian order the first three fields are byte-reversed and the last eight bytes are
// not: 00 53 46 48 reads as 48465300 and AA 11 as 11AA, but the next AA 11 stays AA11.
const uint8_t kHfsTypeOnDisk[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                    0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

TEST(JTUUID, GptOrderOfTheHfsPlusPartitionType) {
    JTUUID u = JTUUID::uuidFromLittleEndianBytesPtr(kHfsTypeOnDisk);
    EXPECT_EQ(u.stringValue(), "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_EQ(u.description(), u.stringValue());
    auto back = u.littleEndianBytes();
    EXPECT_EQ(memcmp(back.data(), kHfsTypeOnDisk, 16), 0);
    // Read in standard order the same bytes are another UUID.
    EXPECT_EQ(JTUUID::uuidFromBytesPtr(kHfsTypeOnDisk).stringValue(),
              "00534648-0000-AA11-AA11-00306543ECAC");
    auto parsed = JTUUID::uuidFromString("48465300-0000-11aa-AA11-00306543ecac");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, u);
    EXPECT_EQ(parsed->hash(), u.hash());
}

TEST(JTUUID, DataAndStringsOfTheWrongShape) {
    QByteArray data(reinterpret_cast<const char *>(kHfsTypeOnDisk), 16);
    EXPECT_FALSE(JTUUID::uuidFromData(data.left(15)));
    // Fifteen bytes are too few, while of twenty the first sixteen are used and the rest ignored.
    auto twenty = JTUUID::uuidFromData(data + QByteArray("\x01\x02\x03\x04", 4));
    ASSERT_TRUE(twenty);
    EXPECT_EQ(*twenty, JTUUID::uuidFromBytesPtr(kHfsTypeOnDisk));
    // The faults include one character too few or too many, a wrong separator and a G, which is no
    // hex digit.
    for (const char *bad :
         {"", "48465300-0000-11AA-AA11-00306543ECA", "48465300x0000-11AA-AA11-00306543ECAC",
          "48465300-0000-11AA-AA11-00306543ECAG", "48465300-0000-11AA-AA11-00306543ECAC0"})
        EXPECT_FALSE(JTUUID::uuidFromString(bad)) << bad;
}

TEST(JTUUID, EqualityAndRandomValues) {
    JTUUID a = JTUUID::uuidFromBytesPtr(kHfsTypeOnDisk);
    JTUUID b = JTUUID::uuidFromBytes(a.bytes());
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_FALSE(a.isEqual(std::nullopt));
    EXPECT_EQ(qHash(a), qHash(b));
    // A default-constructed value is random too, like one from uuid().
    JTUUID r1, r2 = JTUUID::uuid();
    EXPECT_FALSE(r1 == r2);
    EXPECT_EQ(r1.bytes()[6] >> 4, 4); // version 4
    auto again = JTUUID::uuidFromString(r1.stringValue());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, r1);
}

} // namespace
