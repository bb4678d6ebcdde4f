/*
 * Checks the encoders, decoders and in-place field readers for HFS and HFS+ structures, and the
 * conversion between HFS dates and Unix time. Offsets are pinned by encoding a structure with one
 * field set and finding the byte that changed; round trips then show that decoding and encoding
 * are inverses, which alone would miss two fields swapped in both directions. Decoders have to
 * refuse truncated input and overlong names, while the field readers answer 0 for missing bytes.
 * The tests use their own memory buffers, but the clock test changes the process's time zone and
 * the library's time override, then resets both.
 */
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The C++ standard fixes the output of mt19937 for a given seed, so a failing seed gives the same
// bytes on every platform.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Encodes a zeroed structure with one field set and answers the offset of
// the first non-zero byte.
template <class T>
long offset_of_field(const std::function<void(T &)> &set,
                     const std::function<void(const T &, uint8_t *)> &enc, size_t size) {
    // A local T starts with indeterminate values, and a leftover non-zero field would be encoded
    // too and could be found before the one under test. T has to be a plain structure that memset
    // may clear.
    T s;
    std::memset(&s, 0, sizeof s);
    set(s);
    // The 16 spare bytes keep a small overrun inside the vector. The scan below covers them too,
    // so a field encoded past `size` is reported at its wrong offset.
    std::vector<uint8_t> out(size + 16, 0);
    enc(s, out.data());
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i]) return long(i);
    // No row expects -1, so a field that the encoder leaves out fails its row instead of passing
    // for offset 0.
    return -1;
}

// The eight bytes all differ, so any wrong byte order shows. Reading the same buffer at + 4 and +
// 6 has to give its tail, 05 06 07 08 and 07 08, which ties the narrower reads to the 64-bit
// layout.
TEST(HfsFormat, BigEndianHelpers) {
    uint8_t b[8];
    hfs_put_be64(b, 0x0102030405060708ull);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(hfs_get_be64(b), 0x0102030405060708ull);
    EXPECT_EQ(hfs_get_be32(b + 4), 0x05060708u);
    EXPECT_EQ(hfs_get_be16(b + 6), 0x0708u);
    hfs_put_be16(b, 0xBEEF);
    EXPECT_EQ(b[0], 0xBE);
    EXPECT_EQ(b[1], 0xEF);
}

// Each value is chosen for where its non-zero byte falls. With just the top byte set, as in
// 0x01000000 for 32 bits or 1ull << 56 for 64, a big-endian field shows its first byte; a small
// value shows its last, so version = 4, a 16-bit field at 2, is found at 3.
TEST(HfsFormat, VolumeHeaderFieldOffsets) {
    using VH = HFSPlusVolumeHeader;
    auto enc = [](const VH &h, uint8_t *p) { hfs_encode_plus_volume_header(&h, p); };
    struct {
        const char *name;
        std::function<void(VH &)> set;
        // Where the first non-zero byte lands, which need not be where the field starts:
        // attributes starts at 4, but 0x2000 is stored as 00 00 20 00 and shows at 6. When
        // changing a row's value, work this number out again.
        long offset;
    } cases[] = {
        {"signature", [](VH &h) { h.signature = kHFSPlusSigWord; }, 0},
        {"version", [](VH &h) { h.version = 4; }, 3},
        {"attributes", [](VH &h) { h.attributes = 0x2000; }, 6},
        {"lastMountedVersion", [](VH &h) { h.lastMountedVersion = HFS_MOUNTED_VERSION; }, 8},
        {"journalInfoBlock", [](VH &h) { h.journalInfoBlock = 0x01000000; }, 12},
        {"checkedDate", [](VH &h) { h.checkedDate = 0x01000000; }, 28},
        {"blockSize", [](VH &h) { h.blockSize = 0x01000000; }, 40},
        {"totalBlocks", [](VH &h) { h.totalBlocks = 0x01000000; }, 44},
        {"nextCatalogID", [](VH &h) { h.nextCatalogID = 0x01000000; }, 64},
        {"writeCount", [](VH &h) { h.writeCount = 0x01000000; }, 68},
        {"encodingsBitmap", [](VH &h) { h.encodingsBitmap = 1ull << 56; }, 72},
        {"finderInfo[7]", [](VH &h) { h.finderInfo[7] = 0x01000000; }, 108},
        {"allocationFile", [](VH &h) { h.allocationFile.logicalSize = 1ull << 56; }, 112},
        {"extentsFile", [](VH &h) { h.extentsFile.totalBlocks = 0x01000000; }, 204},
        {"catalogFile", [](VH &h) { h.catalogFile.extents[0].startBlock = 0x01000000; }, 288},
        {"attributesFile", [](VH &h) { h.attributesFile.clumpSize = 0x01000000; }, 360},
        {"startupFile", [](VH &h) { h.startupFile.extents[7].blockCount = 1; }, 511},
    };
    // Offsets inside a fork add up from the fork's start: extentsFile at 192 plus 12 for
    // totalBlocks gives 204, and catalogFile at 272 plus 16 for the first extent gives 288. VH is
    // named explicitly because T cannot be deduced from the lambda `enc`.
    for (const auto &c : cases)
        EXPECT_EQ(offset_of_field<VH>(c.set, enc, kHFSPlusVolumeHeaderSize), c.offset) << c.name;
}

// The 16-bit fields take 0x100 where the 32-bit ones take 0x01000000, again to hit the first byte.
// drNxtCNID at 30 is a 32-bit field off a 4-byte boundary; natural alignment would move it to 32,
// so the encoded layout cannot be assumed to match an ordinary C structure.
TEST(HfsFormat, MasterDirectoryBlockFieldOffsets) {
    using MDB = HFSMasterDirectoryBlock;
    auto enc = [](const MDB &m, uint8_t *p) { hfs_encode_mdb(&m, p); };
    struct {
        const char *name;
        std::function<void(MDB &)> set;
        // The last row proves the end of the block: drCTExtRec starts at 150 with 4 bytes per
        // extent, so blockCount of extent 2 is at 150 + 8 + 2 = 160, and the value 1 sits in its
        // low byte, 161 of 0 to 161.
        long offset;
    } cases[] = {
        {"drSigWord", [](MDB &m) { m.drSigWord = kHFSSigWord; }, 0},
        {"drAtrb", [](MDB &m) { m.drAtrb = 0x100; }, 10},
        {"drVBMSt", [](MDB &m) { m.drVBMSt = 0x100; }, 14},
        {"drNmAlBlks", [](MDB &m) { m.drNmAlBlks = 0x100; }, 18},
        {"drAlBlkSiz", [](MDB &m) { m.drAlBlkSiz = 0x01000000; }, 20},
        {"drAlBlSt", [](MDB &m) { m.drAlBlSt = 0x100; }, 28},
        {"drNxtCNID", [](MDB &m) { m.drNxtCNID = 0x01000000; }, 30},
        {"drFreeBks", [](MDB &m) { m.drFreeBks = 0x100; }, 34},
        {"drVN", [](MDB &m) { m.drVN[0] = 5; }, 36},
        {"drVolBkUp", [](MDB &m) { m.drVolBkUp = 0x01000000; }, 64},
        {"drWrCnt", [](MDB &m) { m.drWrCnt = 0x01000000; }, 70},
        {"drNmRtDirs", [](MDB &m) { m.drNmRtDirs = 0x100; }, 82},
        {"drDirCnt", [](MDB &m) { m.drDirCnt = 0x01000000; }, 88},
        {"drEmbedSigWord", [](MDB &m) { m.drEmbedSigWord = kHFSPlusSigWord; }, 124},
        {"drEmbedExtent", [](MDB &m) { m.drEmbedExtent.blockCount = 0x100; }, 128},
        {"drXTFlSize", [](MDB &m) { m.drXTFlSize = 0x01000000; }, 130},
        {"drXTExtRec", [](MDB &m) { m.drXTExtRec[0].startBlock = 0x100; }, 134},
        {"drCTFlSize", [](MDB &m) { m.drCTFlSize = 0x01000000; }, 146},
        {"drCTExtRec[2]", [](MDB &m) { m.drCTExtRec[2].blockCount = 1; }, 161},
    };
    for (const auto &c : cases)
        EXPECT_EQ(offset_of_field<MDB>(c.set, enc, kHFSMasterDirectoryBlockSize), c.offset)
            << c.name;
}

// The number passed last is the encoded size of the record: 248 and 88 for the HFS+ file and
// folder, 102, 70 and 46 for the HFS file, folder and thread. Each record is probed at fields
// spread over its length, so a field of the wrong width shifts the ones after it and is noticed.
TEST(HfsFormat, CatalogRecordFieldOffsets) {
    using F = HFSPlusCatalogFile;
    auto enc_file = [](const F &f, uint8_t *p) { hfs_encode_catalog_file(&f, p); };
    EXPECT_EQ(offset_of_field<F>([](F &f) { f.fileID = 0x01000000; }, enc_file, 248), 8);
    // The permissions start at 32 and fileMode lies 10 bytes into them; 0x100 sets the high byte
    // of that 16-bit field, hence 42.
    EXPECT_EQ(offset_of_field<F>([](F &f) { f.permissions.fileMode = 0x100; }, enc_file, 248), 42);
    EXPECT_EQ(offset_of_field<F>([](F &f) { f.permissions.special = 0x01000000; }, enc_file, 248),
              44);
    EXPECT_EQ(
        offset_of_field<F>([](F &f) { f.userInfo.fileType = kHardLinkFileType; }, enc_file, 248),
        48);
    EXPECT_EQ(offset_of_field<F>([](F &f) { f.dataFork.logicalSize = 1ull << 56; }, enc_file, 248),
              88);
    // The resource fork follows the 80-byte data fork that starts at 88, so it starts at 168, and
    // totalBlocks is 12 bytes in: 180.
    EXPECT_EQ(
        offset_of_field<F>([](F &f) { f.resourceFork.totalBlocks = 0x01000000; }, enc_file, 248),
        180);

    using D = HFSPlusCatalogFolder;
    auto enc_folder = [](const D &d, uint8_t *p) { hfs_encode_catalog_folder(&d, p); };
    EXPECT_EQ(offset_of_field<D>([](D &d) { d.valence = 0x01000000; }, enc_folder, 88), 4);
    EXPECT_EQ(offset_of_field<D>([](D &d) { d.textEncoding = 0x01000000; }, enc_folder, 88), 80);
    // folderCount occupies 84 to 87, so the value 1 shows in the very last byte of the 88.
    EXPECT_EQ(offset_of_field<D>([](D &d) { d.folderCount = 1; }, enc_folder, 88), 87);

    using HF = HFSCatalogFile;
    auto enc_hfile = [](const HF &f, uint8_t *p) { hfs_encode_hfs_catalog_file(&f, p); };
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.fileID = 0x01000000; }, enc_hfile, 102), 20);
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.dataLogicalSize = 0x01000000; }, enc_hfile, 102),
              26);
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.rsrcStartBlock = 0x100; }, enc_hfile, 102), 34);
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.clumpSize = 0x100; }, enc_hfile, 102), 72);
    // The extents of the resource fork start at 86; extent 2 adds 8, its blockCount adds 2, and
    // the low byte of that field is one further: 97.
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.rsrcExtents[2].blockCount = 1; }, enc_hfile, 102),
              97);
    EXPECT_EQ(offset_of_field<HF>([](HF &f) { f.reserved = 1; }, enc_hfile, 102), 101);

    using HD = HFSCatalogFolder;
    auto enc_hfolder = [](const HD &d, uint8_t *p) { hfs_encode_hfs_catalog_folder(&d, p); };
    EXPECT_EQ(offset_of_field<HD>([](HD &d) { d.folderID = 0x01000000; }, enc_hfolder, 70), 6);
    // Four reserved words start at 54, so the last one covers 66 to 69 and its low byte closes the
    // record.
    EXPECT_EQ(offset_of_field<HD>([](HD &d) { d.reserved[3] = 1; }, enc_hfolder, 70), 69);

    using HT = HFSCatalogThread;
    auto enc_hthread = [](const HT &t, uint8_t *p) { hfs_encode_hfs_catalog_thread(&t, p); };
    EXPECT_EQ(offset_of_field<HT>([](HT &t) { t.parentID = 0x01000000; }, enc_hthread, 46), 10);
    // nodeName[0] is the length byte at 14, so index 31 is the last character of the longest name
    // and the last byte of the record, 14 + 31 = 45.
    EXPECT_EQ(offset_of_field<HT>([](HT &t) { t.nodeName[31] = 1; }, enc_hthread, 46), 45);
}

// Fixed-size structures cover every byte: decoding then encoding any bytes
// gives them back unchanged.
TEST(HfsFormat, FixedStructuresRoundTripEveryByte) {
    // The first five rows answer a constant size; the catalog and attribute rows answer what the
    // encoder returned, so that count is tested too. Their decoders have to accept random bytes as
    // the record type, which means that a successful decode says nothing about the kind of record:
    // callers must look at the type themselves.
    struct {
        const char *name;
        size_t size;
        std::function<size_t(const uint8_t *, uint8_t *)> round_trip;
    } cases[] = {
        {"HFSPlusVolumeHeader", 512,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusVolumeHeader h;
             hfs_decode_plus_volume_header(in, &h);
             hfs_encode_plus_volume_header(&h, out);
             return size_t(512);
         }},
        {"HFSMasterDirectoryBlock", 162,
         [](const uint8_t *in, uint8_t *out) {
             HFSMasterDirectoryBlock m;
             hfs_decode_mdb(in, &m);
             hfs_encode_mdb(&m, out);
             return size_t(162);
         }},
        {"HFSPlusForkData", 80,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusForkData f;
             hfs_decode_fork_data(in, &f);
             hfs_encode_fork_data(&f, out);
             return size_t(80);
         }},
        {"HFSPlusExtentRecord", 64,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusExtentRecord r;
             // An extent record is an array type, so it is passed without & and the decoder fills
             // it through a pointer to its first extent. Here that is 8 extents of 8 bytes; the
             // HFS record below has 3 of 4 bytes.
             hfs_decode_extent_record(in, r);
             hfs_encode_extent_record(r, out);
             return size_t(64);
         }},
        {"HFSExtentRecord", 12,
         [](const uint8_t *in, uint8_t *out) {
             HFSExtentRecord r;
             hfs_decode_hfs_extent_record(in, r);
             hfs_encode_hfs_extent_record(r, out);
             return size_t(12);
         }},
        {"HFSPlusCatalogFolder", 88,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusCatalogFolder f;
             EXPECT_TRUE(hfs_decode_catalog_folder(in, 88, &f));
             return hfs_encode_catalog_folder(&f, out);
         }},
        {"HFSPlusCatalogFile", 248,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusCatalogFile f;
             EXPECT_TRUE(hfs_decode_catalog_file(in, 248, &f));
             return hfs_encode_catalog_file(&f, out);
         }},
        {"HFSCatalogFolder", 70,
         [](const uint8_t *in, uint8_t *out) {
             HFSCatalogFolder f;
             EXPECT_TRUE(hfs_decode_hfs_catalog_folder(in, 70, &f));
             return hfs_encode_hfs_catalog_folder(&f, out);
         }},
        {"HFSCatalogFile", 102,
         [](const uint8_t *in, uint8_t *out) {
             HFSCatalogFile f;
             EXPECT_TRUE(hfs_decode_hfs_catalog_file(in, 102, &f));
             return hfs_encode_hfs_catalog_file(&f, out);
         }},
        {"HFSPlusAttrForkData", 88,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusAttrForkData a;
             EXPECT_TRUE(hfs_decode_attr_fork_data(in, 88, &a));
             return hfs_encode_attr_fork_data(&a, out);
         }},
        {"HFSPlusAttrExtents", 72,
         [](const uint8_t *in, uint8_t *out) {
             HFSPlusAttrExtents a;
             EXPECT_TRUE(hfs_decode_attr_extents(in, 72, &a));
             return hfs_encode_attr_extents(&a, out);
         }},
    };
    for (const auto &c : cases) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            std::vector<uint8_t> in = random_bytes(c.size, seed);
            // The filler makes a byte that the encoder leaves unwritten differ from the input,
            // unless the input happens to hold 0xA5 there. The 8 extra bytes take up a short
            // overrun, and the first of them is checked below.
            std::vector<uint8_t> out(c.size + 8, 0xA5);
            EXPECT_EQ(c.round_trip(in.data(), out.data()), c.size) << c.name;
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << c.name;
            EXPECT_EQ(out[c.size], 0xA5) << c.name << ": wrote past the structure";
        }
    }
}

// The buffer is far larger than any record here, so it is the length argument alone that makes a
// decoder refuse: one byte less than the record fails, although the memory behind it could be
// read.
TEST(HfsFormat, FixedRecordsNeedTheirSize) {
    std::vector<uint8_t> b(300, 0);
    HFSPlusCatalogFolder folder;
    HFSPlusCatalogFile file;
    HFSCatalogFolder hfolder;
    HFSCatalogFile hfile;
    HFSCatalogThread hthread;
    HFSPlusAttrForkData fork;
    HFSPlusAttrExtents ext;
    EXPECT_FALSE(hfs_decode_catalog_folder(b.data(), 87, &folder));
    EXPECT_TRUE(hfs_decode_catalog_folder(b.data(), 88, &folder));
    EXPECT_FALSE(hfs_decode_catalog_file(b.data(), 247, &file));
    // A null pointer is refused even when the length given would be enough.
    EXPECT_FALSE(hfs_decode_catalog_file(nullptr, 248, &file));
    EXPECT_FALSE(hfs_decode_hfs_catalog_folder(b.data(), 69, &hfolder));
    EXPECT_FALSE(hfs_decode_hfs_catalog_file(b.data(), 101, &hfile));
    EXPECT_FALSE(hfs_decode_hfs_catalog_thread(b.data(), 45, &hthread));
    b[14] = 32; // name longer than a Str31
    EXPECT_FALSE(hfs_decode_hfs_catalog_thread(b.data(), 46, &hthread));
    // The longest name that fits: the length byte at 14 and 31 characters after it end exactly at
    // 14 + 1 + 31 = 46.
    b[14] = 31;
    EXPECT_TRUE(hfs_decode_hfs_catalog_thread(b.data(), 46, &hthread));
    EXPECT_FALSE(hfs_decode_attr_fork_data(b.data(), 87, &fork));
    EXPECT_FALSE(hfs_decode_attr_extents(b.data(), 71, &ext));
}

// Works on UTF-16 code units, high byte first, so a character outside the basic plane comes out as
// two units, which is also how the name lengths in these keys count.
std::vector<uint8_t> utf16be(const std::u16string &s) {
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(uint8_t(c >> 8));
        v.push_back(uint8_t(c));
    }
    return v;
}

TEST(HfsFormat, CatalogKeyAndThreadRecordDecodeWithinBounds) {
    // Key of "a_file" in folder 18: parent, length, UTF-16 name.
    std::vector<uint8_t> key = {0, 0, 0, 18, 0, 6};
    auto name = utf16be(u"a_file");
    key.insert(key.end(), name.begin(), name.end());
    HFSPlusCatalogKey k;
    ASSERT_TRUE(hfs_decode_catalog_key(key.data(), key.size(), &k));
    // keyLength is not among the bytes given; it is 4 for the parent, 2 for the name length and 6
    // * 2 for the name. That it equals the parent ID in this sample is a coincidence.
    EXPECT_EQ(k.keyLength, 18);
    EXPECT_EQ(k.parentID, 18u);
    EXPECT_EQ(std::u16string(k.nodeName.unicode, k.nodeName.unicode + k.nodeName.length),
              u"a_file");
    std::vector<uint8_t> out(key.size());
    EXPECT_EQ(hfs_encode_catalog_key(&k, out.data()), key.size());
    EXPECT_EQ(out, key);
    // A fixed-length index key may be longer than its name needs.
    std::vector<uint8_t> padded = key;
    // 516 is the size of a key with a full name, 4 + 2 + 255 * 2. The length field still says 6
    // units, so the zeros after them are ignored rather than refused.
    padded.resize(516, 0);
    EXPECT_TRUE(hfs_decode_catalog_key(padded.data(), padded.size(), &k));

    struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } bad_keys[] = {
        {"shorter than 6", {0, 0, 0, 18, 0}},
        {"name runs past the key", {0, 0, 0, 18, 0, 2, 0, 'a'}},
        {"name of 256 units",
         [] {
             std::vector<uint8_t> b = {0, 0, 0, 18, 1, 0};
             // All 512 bytes of the name are present, so the bounds check has nothing to object to
             // and the key can be refused only for having more than 255 units.
             b.resize(6 + 512, 0);
             return b;
         }()},
    };
    for (const auto &c : bad_keys)
        EXPECT_FALSE(hfs_decode_catalog_key(c.bytes.data(), c.bytes.size(), &k)) << c.name;

    // Thread record of a folder: type 3, reserved, parent 2, name "d0".
    std::vector<uint8_t> thread = {0, 3, 0, 0, 0, 0, 0, 2, 0, 2, 0, 'd', 0, '0'};
    HFSPlusCatalogThread t;
    ASSERT_TRUE(hfs_decode_catalog_thread(thread.data(), thread.size(), &t));
    EXPECT_EQ(t.recordType, kHFSPlusFolderThreadRecord);
    EXPECT_EQ(t.parentID, 2u);
    EXPECT_EQ(t.nodeName.length, 2);
    EXPECT_EQ(t.nodeName.unicode[1], u'0');
    std::vector<uint8_t> tout(thread.size());
    EXPECT_EQ(hfs_encode_catalog_thread(&t, tout.data()), thread.size());
    EXPECT_EQ(tout, thread);
    // One byte less cuts the second name unit in half. Nine bytes end inside the name length,
    // which occupies 8 and 9, so the decoder has to check for the fixed 10 bytes before it reads
    // that field.
    EXPECT_FALSE(hfs_decode_catalog_thread(thread.data(), thread.size() - 1, &t));
    EXPECT_FALSE(hfs_decode_catalog_thread(thread.data(), 9, &t));
}

TEST(HfsFormat, LegacyCatalogKeys) {
    // reserved, parent 2, length 4, "Test"
    std::vector<uint8_t> key = {0, 0, 0, 0, 2, 4, 'T', 'e', 's', 't'};
    HFSCatalogKey k;
    ASSERT_TRUE(hfs_decode_hfs_catalog_key(key.data(), key.size(), &k));
    EXPECT_EQ(k.parentID, 2u);
    EXPECT_EQ(k.nodeName[0], 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(k.nodeName + 1), 4), "Test");
    std::vector<uint8_t> out(key.size());
    EXPECT_EQ(hfs_encode_hfs_catalog_key(&k, out.data()), key.size());
    EXPECT_EQ(out, key);
    // The name needs 6 + 4 = 10 bytes and 9 are offered.
    EXPECT_FALSE(hfs_decode_hfs_catalog_key(key.data(), key.size() - 1, &k));
    key[5] = 32;
    // The vector grows to hold all 32 characters, so the refusal comes from the 31-character limit
    // of the name and not from missing bytes.
    key.resize(6 + 32, 'x');
    EXPECT_FALSE(hfs_decode_hfs_catalog_key(key.data(), key.size(), &k));
}

// An HFS+ extent key has a fork type, a pad byte, a 32-bit file ID and a 32-bit start block, 10
// bytes in all. The HFS key has no pad and a 16-bit start block, so the file ID moves from 2 to 1
// and the key takes 7. Neither includes the key length that precedes it in a node.
TEST(HfsFormat, ExtentKeys) {
    std::vector<uint8_t> key = {0xFF, 0, 0, 0, 0, 23, 0, 0, 1, 2};
    HFSPlusExtentKey k;
    ASSERT_TRUE(hfs_decode_extent_key(key.data(), key.size(), &k));
    EXPECT_EQ(k.forkType, kHFSResourceForkType);
    EXPECT_EQ(k.fileID, 23u);
    // The bytes 1 and 2 differ, so a swapped order would give 0x201.
    EXPECT_EQ(k.startBlock, 0x102u);
    std::vector<uint8_t> out(10);
    EXPECT_EQ(hfs_encode_extent_key(&k, out.data()), 10u);
    EXPECT_EQ(out, key);
    EXPECT_FALSE(hfs_decode_extent_key(key.data(), 9, &k));

    std::vector<uint8_t> hkey = {0, 0, 0, 0, 23, 0, 9};
    HFSExtentKey hk;
    ASSERT_TRUE(hfs_decode_hfs_extent_key(hkey.data(), hkey.size(), &hk));
    EXPECT_EQ(hk.forkType, kHFSDataForkType);
    EXPECT_EQ(hk.fileID, 23u);
    EXPECT_EQ(hk.startBlock, 9u);
    std::vector<uint8_t> hout(7);
    EXPECT_EQ(hfs_encode_hfs_extent_key(&hk, hout.data()), 7u);
    EXPECT_EQ(hout, hkey);
    EXPECT_FALSE(hfs_decode_hfs_extent_key(hkey.data(), 6, &hk));
}

// The name length is at 10 and the name at 12, so "tag" makes a key of 12 + 3 * 2 = 18 bytes. In
// an inline record the data size is at 12 and the data at 16, which makes this one 16 + 3 = 19
// bytes.
TEST(HfsFormat, AttributeKeysAndInlineRecords) {
    std::vector<uint8_t> key = {0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 3};
    auto name = utf16be(u"tag");
    key.insert(key.end(), name.begin(), name.end());
    HFSPlusAttrKey k;
    ASSERT_TRUE(hfs_decode_attr_key(key.data(), key.size(), &k));
    EXPECT_EQ(k.fileID, 30u);
    EXPECT_EQ(k.attrNameLen, 3);
    EXPECT_EQ(k.attrName[2], u'g');
    std::vector<uint8_t> out(key.size());
    EXPECT_EQ(hfs_encode_attr_key(&k, out.data()), key.size());
    EXPECT_EQ(out, key);
    EXPECT_FALSE(hfs_decode_attr_key(key.data(), key.size() - 1, &k));
    // Eleven bytes stop halfway through the name length, which must not be read then.
    EXPECT_FALSE(hfs_decode_attr_key(key.data(), 11, &k));
    std::vector<uint8_t> long_name = key;
    // Room for 128 units, 256 bytes, so that only the limit of 127 units can refuse the name.
    long_name.resize(12 + 256, 0);
    long_name[10] = 0;
    long_name[11] = 128;
    EXPECT_FALSE(hfs_decode_attr_key(long_name.data(), long_name.size(), &k));

    std::vector<uint8_t> rec = {0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    HFSPlusAttrInlineData a;
    ASSERT_TRUE(hfs_decode_attr_inline_data(rec.data(), rec.size(), &a));
    EXPECT_EQ(a.recordType, kHFSPlusAttrInlineData);
    EXPECT_EQ(a.attrSize, 3u);
    EXPECT_FALSE(hfs_decode_attr_inline_data(rec.data(), rec.size() - 1, &a));
    rec[12] = 0xFF; // a size far past the record
    // The size now reads 0xFF000003. It comes straight from the record, so it has to be compared
    // with the bytes available before anyone uses it to find or copy the data.
    EXPECT_FALSE(hfs_decode_attr_inline_data(rec.data(), rec.size(), &a));
    // One byte short of the 16 that precede the data, so the size field itself is incomplete.
    EXPECT_FALSE(hfs_decode_attr_inline_data(rec.data(), 15, &a));
}

// Fork type, pad byte, 32-bit temperature, 32-bit file ID. The largest temperature checks that the
// value stays unsigned through the round trip.
TEST(HfsFormat, HotFileKeysAndHeader) {
    std::vector<uint8_t> key = {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 42};
    HotFileKey k;
    ASSERT_TRUE(hfs_decode_hotfile_key(key.data(), key.size(), &k));
    EXPECT_EQ(k.forkType, kHFSResourceForkType);
    EXPECT_EQ(k.temperature, 0xFFFFFFFFu);
    EXPECT_EQ(k.fileID, 42u);
    std::vector<uint8_t> out(kHotFileKeyLength);
    EXPECT_EQ(hfs_encode_hotfile_key(&k, out.data()), size_t(kHotFileKeyLength));
    EXPECT_EQ(out, key);
    EXPECT_FALSE(hfs_decode_hotfile_key(key.data(), 9, &k));
    const uint8_t record[4] = {0, 0, 1, 2};
    EXPECT_EQ(hfs_read_hotfile_temperature(record, 4), 0x102u);

    // The header's user record: magic and version first, then the rest.
    auto bytes = random_bytes(kHotFilesInfoSize, 11);
    HotFilesInfo info;
    hfs_decode_hotfiles_info(bytes.data(), &info);
    EXPECT_EQ(info.magic, hfs_get_be32(bytes.data()));
    EXPECT_EQ(info.version, hfs_get_be32(bytes.data() + 4));
    EXPECT_EQ(info.maxfilecnt, hfs_get_be32(bytes.data() + 28));
    std::vector<uint8_t> info_out(kHotFilesInfoSize);
    hfs_encode_hotfiles_info(&info, info_out.data());
    EXPECT_EQ(info_out, bytes);
}

// Each in-place field read answers what the decoder of its structure
// answers, and 0 when the bytes end before the field.
TEST(HfsFormat, FieldReadsAgreeWithTheDecodersAndStopAtTheEnd) {
    auto key = utf16be(u"name");
    key.insert(key.begin(), {0, 0, 1, 2, 0, 4});
    HFSPlusCatalogKey ck;
    ASSERT_TRUE(hfs_decode_catalog_key(key.data(), key.size(), &ck));
    EXPECT_EQ(hfs_read_catalog_key_parent(key.data(), key.size()), ck.parentID);
    EXPECT_EQ(hfs_read_catalog_key_name_length(key.data(), key.size()), ck.nodeName.length);
    // This reader takes no byte count, so the caller must keep the index below the name length.
    // The + 2 steps over that length: unit 3 is at 6 + 3 * 2 = 12, the 'e'.
    EXPECT_EQ(hfs_read_name_unit(key.data() + kHFSPlusCatalogKeyNameOffset + 2, 3), u'e');
    // The parent needs 4 bytes and the name length ends at 6. A caller cannot tell this 0 from a
    // stored 0, so where the difference matters it has to check the size itself.
    EXPECT_EQ(hfs_read_catalog_key_parent(key.data(), 3), 0u);
    EXPECT_EQ(hfs_read_catalog_key_name_length(key.data(), 5), 0u);

    const std::vector<uint8_t> hkey = {0, 0, 0, 0, 9, 2, 'a', 'b'};
    HFSCatalogKey hk;
    ASSERT_TRUE(hfs_decode_hfs_catalog_key(hkey.data(), hkey.size(), &hk));
    EXPECT_EQ(hfs_read_hfs_catalog_key_parent(hkey.data(), hkey.size()), hk.parentID);
    EXPECT_EQ(hfs_read_hfs_catalog_key_name_length(hkey.data(), hkey.size()), hk.nodeName[0]);
    // The length byte is at index 5, so five bytes end just before it.
    EXPECT_EQ(hfs_read_hfs_catalog_key_name_length(hkey.data(), 5), 0u);

    const std::vector<uint8_t> ekey = {0xFF, 0, 0, 0, 0, 23, 0, 0, 1, 2};
    EXPECT_EQ(hfs_read_extent_key_fork_type(ekey.data(), ekey.size()), kHFSResourceForkType);
    EXPECT_EQ(hfs_read_extent_key_file_id(ekey.data(), ekey.size()), 23u);
    EXPECT_EQ(hfs_read_extent_key_start_block(ekey.data(), ekey.size()), 0x102u);
    // The start block covers 6 to 9; with nine bytes its last one is missing, and the answer is 0
    // rather than a value made of the first three.
    EXPECT_EQ(hfs_read_extent_key_start_block(ekey.data(), 9), 0u);
    const std::vector<uint8_t> hekey = {0, 0, 0, 0, 23, 0, 9};
    EXPECT_EQ(hfs_read_hfs_extent_key_file_id(hekey.data(), hekey.size()), 23u);
    EXPECT_EQ(hfs_read_hfs_extent_key_start_block(hekey.data(), hekey.size()), 9u);
    EXPECT_EQ(hfs_read_extent_key_fork_type(hekey.data(), 0), 0u);

    auto akey = utf16be(u"tag");
    akey.insert(akey.begin(), {0, 0, 0, 0, 0, 30, 0, 0, 0, 5, 0, 3});
    EXPECT_EQ(hfs_read_attr_key_file_id(akey.data(), akey.size()), 30u);
    EXPECT_EQ(hfs_read_attr_key_start_block(akey.data(), akey.size()), 5u);
    EXPECT_EQ(hfs_read_attr_key_name_length(akey.data(), akey.size()), 3u);
    EXPECT_EQ(hfs_read_attr_key_name_length(akey.data(), 11), 0u);
    const uint8_t attr[4] = {0, 0, 0, 0x20};
    EXPECT_EQ(hfs_read_attr_record_type(attr, 4), uint32_t(kHFSPlusAttrForkData));
    EXPECT_EQ(hfs_read_attr_record_type(attr, 3), 0u);
    EXPECT_EQ(hfs_read_attr_record_type(nullptr, 4), 0u);

    // Built through the encoder instead of by hand, so these readers are checked against the
    // layout that the library writes. The buffer has room for the fixed part and two name units, 4
    // bytes.
    HFSPlusCatalogThread t{};
    t.recordType = kHFSPlusFileThreadRecord;
    t.parentID = 7;
    t.nodeName.length = 2;
    t.nodeName.unicode[0] = u'x';
    t.nodeName.unicode[1] = u'y';
    uint8_t thread[kHFSPlusThreadRecordMinSize + 4];
    const size_t tl = hfs_encode_catalog_thread(&t, thread);
    EXPECT_EQ(hfs_read_record_type(thread, tl), kHFSPlusFileThreadRecord);
    EXPECT_EQ(hfs_read_thread_name_length(thread, tl), 2u);
    EXPECT_EQ(hfs_read_record_type(thread, 1), 0);

    HFSCatalogThread ht{};
    ht.recordType = kHFSFolderThreadRecord;
    ht.nodeName[0] = 3;
    uint8_t hthread[kHFSThreadRecordSize];
    hfs_encode_hfs_catalog_thread(&ht, hthread);
    // The same reader serves both formats, because the record type is a 16-bit value at the start
    // of either record.
    EXPECT_EQ(hfs_read_record_type(hthread, sizeof hthread), kHFSFolderThreadRecord);
    EXPECT_EQ(hfs_read_hfs_thread_name_length(hthread, sizeof hthread), 3u);

    HFSPlusCatalogFolder f{};
    f.recordType = kHFSPlusFolderRecord;
    f.flags = kHFSHasLinkChainMask;
    uint8_t folder[kHFSPlusFolderRecordSize];
    hfs_encode_catalog_folder(&f, folder);
    EXPECT_EQ(hfs_read_record_flags(folder, sizeof folder), kHFSHasLinkChainMask);
}

TEST(HfsTime, ConversionsAreExactAtBothEndsOfTheRange) {
    // Independent reference points from the C library's own calendar.
    struct tm epoch1904 = {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 1 January 1904. timegm reads the
    // fields as UTC, which keeps the result independent of the local time zone.
    epoch1904.tm_year = 4;
    epoch1904.tm_mday = 1;
    EXPECT_EQ(int64_t(timegm(&epoch1904)), -HFS_EPOCH_OFFSET);
    struct tm last = {};
    last.tm_year = 140; // 2040-02-06 06:28:15
    last.tm_mon = 1;
    last.tm_mday = 6;
    last.tm_hour = 6;
    last.tm_min = 28;
    last.tm_sec = 15;
    int64_t last_unix = int64_t(timegm(&last));

    EXPECT_EQ(hfs_to_unix_time(0), -2082844800);
    EXPECT_EQ(hfs_unix_to_hfs_time(-2082844800), 0u);
    // 0xFFFFFFFF - 2082844800 is 2212122495, more than a signed 32-bit integer holds, so the Unix
    // side has to be 64 bits wide.
    EXPECT_EQ(hfs_to_unix_time(0xFFFFFFFF), last_unix);
    EXPECT_EQ(hfs_unix_to_hfs_time(last_unix), 0xFFFFFFFFu);
    EXPECT_EQ(hfs_unix_to_hfs_time(0), 2082844800u);
    EXPECT_EQ(hfs_to_unix_time(2082844800u), 0);
    // Besides both ends, the dates cover the step across the Unix epoch, where 2082844799 becomes
    // -1, and 0x80000000, which would turn negative if it were handled as a signed 32-bit number.
    for (uint32_t d : {0u, 1u, 2082844799u, 2082844800u, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_EQ(hfs_unix_to_hfs_time(hfs_to_unix_time(d)), d);
    // Out of range: clamped, never wrapped.
    EXPECT_EQ(hfs_unix_to_hfs_time(-2082844801), 0u);
    EXPECT_EQ(hfs_unix_to_hfs_time(INT64_MIN), 0u);
    EXPECT_EQ(hfs_unix_to_hfs_time(last_unix + 1), 0xFFFFFFFFu);
    // Adding the epoch offset to INT64_MAX would overflow a signed 64-bit sum, so a conversion
    // that adds first and compares afterwards could not be relied on to clamp here.
    EXPECT_EQ(hfs_unix_to_hfs_time(INT64_MAX), 0xFFFFFFFFu);
}

// The override is given in Unix seconds and answered as an HFS date. The checks are EXPECT and not
// ASSERT, so a failure does not leave the test before the time zone and the override are reset;
// both would otherwise carry over into later tests of the process.
TEST(HfsTime, ClockFollowsTheOverride) {
    hfs_set_time_override(1000000000);
    EXPECT_EQ(hfs_current_time(), 1000000000u + 2082844800u);

    const char *old_tz = std::getenv("TZ");
    // Copied because the text that getenv points to may change or go away with the next setenv.
    // After that, old_tz only tells whether TZ was set at all.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XST-2", 1); // two hours east of GMT, no daylight saving
    tzset();
    EXPECT_EQ(hfs_current_local_time(), hfs_current_time() + 7200);
    // POSIX counts the offset in TZ as positive to the west, so +5 means five hours behind GMT.
    // tzset makes the C library take up the new value.
    setenv("TZ", "XST+5", 1);
    tzset();
    EXPECT_EQ(hfs_current_local_time(), hfs_current_time() - 5 * 3600);
    // An unset TZ is not the same as an empty one: unset selects the system's default zone, so it
    // has to be removed again rather than set to "".
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // Zero ends the override and brings back the real clock.
    hfs_set_time_override(0);
    uint32_t now = hfs_unix_to_hfs_time(std::time(nullptr));
    // `now` is taken first, so the library's clock may not be behind it; the two seconds above
    // leave room for the time that passes between the calls.
    EXPECT_LE(now, hfs_current_time());
    EXPECT_LE(hfs_current_time(), now + 2);
}

} // namespace
