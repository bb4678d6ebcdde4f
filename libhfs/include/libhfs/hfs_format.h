// The HFS Plus and HFS on-disk structures, and their decoding.
//
// Every integer on disk is big-endian. Nothing here is ever cast onto disk
// bytes: each structure below is the host-order form, and hfs_decode_* /
// hfs_encode_* convert field by field. Keys are handled as the B-tree engine
// hands them to us: without their key-length field.
//
// Volume header (HFS+ 'H+' / HFSX 'HX'), 512 bytes at volume offset 1024;
// a copy (the alternate header) lies 1024 bytes before the volume's end.
//   off size field                 off size field
//     0   2  signature               56   4  rsrcClumpSize
//     2   2  version (4; HFSX 5)     60   4  dataClumpSize
//     4   4  attributes              64   4  nextCatalogID
//     8   4  lastMountedVersion      68   4  writeCount
//    12   4  journalInfoBlock        72   8  encodingsBitmap
//    16   4  createDate (local)      80  32  finderInfo[8]
//    20   4  modifyDate             112  80  allocationFile  (HFSPlusForkData)
//    24   4  backupDate             192  80  extentsFile
//    28   4  checkedDate            272  80  catalogFile
//    32   4  fileCount              352  80  attributesFile
//    36   4  folderCount            432  80  startupFile
//    40   4  blockSize (bytes)
//    44   4  totalBlocks
//    48   4  freeBlocks
//    52   4  nextAllocation
//
// HFSPlusForkData, 80 bytes: logicalSize u64, clumpSize u32, totalBlocks u32,
// then extents[8]. HFSPlusExtentDescriptor, 8 bytes: startBlock u32,
// blockCount u32 (allocation blocks). A count of 0 ends a list of extents.
//
// Master directory block (HFS 'BD'), 162 bytes at volume offset 1024:
//   off size field          off size field          off size field
//     0   2  drSigWord        34   2  drFreeBks       92  32  drFndrInfo[8]
//     2   4  drCrDate         36  28  drVN (Str27)   124   2  drEmbedSigWord
//     6   4  drLsMod          64   4  drVolBkUp      126   4  drEmbedExtent
//    10   2  drAtrb           68   2  drVSeqNum      130   4  drXTFlSize
//    12   2  drNmFls          70   4  drWrCnt        134  12  drXTExtRec[3]
//    14   2  drVBMSt (sector) 74   4  drXTClpSiz     146   4  drCTFlSize
//    16   2  drAllocPtr       78   4  drCTClpSiz     150  12  drCTExtRec[3]
//    18   2  drNmAlBlks       82   2  drNmRtDirs
//    20   4  drAlBlkSiz       84   4  drFilCnt
//    24   4  drClpSiz         88   4  drDirCnt
//    28   2  drAlBlSt (sector of allocation block 0)
//    30   4  drNxtCNID
// HFSExtentDescriptor, 4 bytes: startBlock u16, blockCount u16. A wrapper
// holds an HFS+ volume in the extent drEmbedExtent when drEmbedSigWord is 'H+'.
//
// Catalog keys (as given to the tree):
//   HFS+ : parentID u32, nodeName {length u16, unicode[length] u16}  6 + 2n bytes, n <= 255
//   HFS  : reserved u8, parentID u32, nodeName {length u8, bytes}     6 + n bytes, n <= 31
// A thread record's key is (its own CNID, empty name); its data names the
// parent and the name of that CNID.
//
// HFS+ catalog records (recordType s16 first):
//   folder (1), 88 bytes                 file (2), 248 bytes
//     0 recordType      2 flags            0 recordType      2 flags
//     4 valence         8 folderID         4 reserved1       8 fileID
//    12 createDate     16 contentModDate  12 createDate     16 contentModDate
//    20 attributeModDate 24 accessDate    20 attributeModDate 24 accessDate
//    28 backupDate     32 permissions(16) 28 backupDate     32 permissions(16)
//    48 userInfo(16)   64 finderInfo(16)  48 userInfo(16)   64 finderInfo(16)
//    80 textEncoding   84 folderCount     80 textEncoding   84 reserved2
//                                         88 dataFork(80)  168 resourceFork(80)
//   thread (3 folder, 4 file), 10 + 2n bytes: recordType, reserved s16,
//     parentID u32, nodeName {length u16, unicode[n]}
//   permissions (HFSPlusBSDInfo, 16): ownerID u32, groupID u32, adminFlags u8,
//     ownerFlags u8, fileMode u16, special u32 (iNodeNum / linkCount / rawDevice)
//
// Legacy HFS catalog records (recordType s16 first):
//   folder (0x0100), 70 bytes: flags u16 @2, valence u16 @4, folderID @6,
//     createDate @10, modifyDate @14, backupDate @18, userInfo(16) @22,
//     finderInfo(16) @38, reserved u32[4] @54
//   file (0x0200), 102 bytes: flags u8 @2, fileType s8 @3, userInfo(16) @4,
//     fileID @20, dataStartBlock u16 @24, dataLogicalSize @26,
//     dataPhysicalSize @30, rsrcStartBlock u16 @34, rsrcLogicalSize @36,
//     rsrcPhysicalSize @40, createDate @44, modifyDate @48, backupDate @52,
//     finderInfo(16) @56, clumpSize u16 @72, dataExtents(12) @74,
//     rsrcExtents(12) @86, reserved u32 @98
//   thread (0x0300 folder, 0x0400 file), 46 bytes: reserved s32[2] @2,
//     parentID @10, nodeName (Str31, 32 bytes) @14
//
// Extents-overflow keys (as given to the tree):
//   HFS+ : forkType u8, pad u8, fileID u32, startBlock u32 (10 bytes)
//   HFS  : forkType u8, fileID u32, startBlock u16 (7 bytes)
// forkType 0x00 data, 0xFF resource. The record is HFSPlusExtentRecord
// (8 x 8 bytes) or HFSExtentRecord (3 x 4 bytes); startBlock is the file
// block at which the record's first extent begins.
//
// Attribute keys (as given to the tree): pad u16, fileID u32, startBlock u32,
// attrNameLen u16, attrName[attrNameLen] u16 (12 + 2n bytes, n <= 127).
// Attribute records (recordType u32 first):
//   inline data (0x10): reserved u32[2], attrSize u32 @12, data @16
//   fork data   (0x20): reserved u32, theFork (HFSPlusForkData, 80) @8   88 bytes
//   extents     (0x30): reserved u32, extents[8] @8                      72 bytes
//
// Finder info (16 bytes each, big-endian fields):
//   FileInfo            off size field       ExtendedFileInfo    off size field
//                         0   4  fileType                          0   8  reserved1 s16[4]
//                         4   4  fileCreator                       8   2  extendedFinderFlags
//                         8   2  finderFlags                      10   2  reserved2 s16
//                        10   4  location {v, h s16}              12   4  putAwayFolderID s32
//                        14   2  reservedField
//   FolderInfo          off size field       ExtendedFolderInfo  off size field
//                         0   8  windowBounds {top,                0   4  scrollPosition {v, h}
//                                left, bottom, right s16}          4   4  reserved1 s32
//                         8   2  finderFlags                       8   2  extendedFinderFlags
//                        10   4  location {v, h s16}              10   2  reserved2 s16
//                        14   2  reservedField                    12   4  putAwayFolderID s32
//
// Hot-files B-tree key (as given to the tree), 10 bytes: forkType u8, pad u8,
// temperature u32 @2, fileID u32 @6. A record is 4 bytes: the fork's
// temperature under a thread key (temperature 0xFFFFFFFF), else the first
// bytes of the file's name. The header node's user record begins with
// HotFilesInfo, 64 bytes: magic u32, version u32, duration u32, timebase u32,
// timeleft u32, threshold u32, maxfileblks u32, maxfilecnt u32, tag[32].
//
// Journal info block (JournalInfoBlock), 180 bytes, big-endian, in the
// allocation block the volume header's journalInfoBlock names:
//   off size field
//     0   4  flags: kJIJournalInFSMask 1, kJIJournalOnOtherDeviceMask 2,
//                   kJIJournalNeedInitMask 4
//     4  32  device_signature[8]
//    36   8  offset (bytes from the volume start to the journal)
//    44   8  size (bytes of the journal)
//    52  37  ext_jnl_uuid (text; a string only when byte 36 of it is NUL)
//    89  48  machine_serial_num
//   137  43  reserved
//
// Journal header (journal_header), the first 44 bytes of the journal, in the
// byte order of the system that wrote it: `endian` reads 0x12345678 in that
// order. The checksum is taken over the 44 bytes with the checksum zeroed.
//   off size field                 off size field
//     0   4  magic 0x4a4e4c78        24   8  size (bytes of the journal)
//     4   4  endian 0x12345678       32   4  blhdr_size (bytes of a block list)
//     8   8  start (oldest unread)   36   4  checksum
//    16   8  end (next to write)     40   4  jhdr_size (journal block unit)
//
// Block list header (block_list_header), 16 bytes at the start of each
// transaction, in the journal's byte order, followed by num_blocks block_info
// entries of 16 bytes; entry 0 stands for the list itself, and the checksum
// covers the first 32 bytes with the checksum zeroed.
//   off size field                 block_info: off size field
//     0   2  max_blocks                          0   8  bnum (all ones: cancelled)
//     2   2  num_blocks                          8   4  bsize (bytes)
//     4   4  bytes_used                         12   4  next
//     8   4  checksum
//    12   4  pad
//
// Dates are unsigned seconds since 1904-01-01 00:00:00 (GMT on HFS+, local
// time for the HFS+ createDate and every legacy HFS date).
#pragma once

#include <cstddef>
#include <cstdint>

// Big-endian access to disk bytes.
inline uint16_t hfs_get_be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t hfs_get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t hfs_get_be64(const uint8_t *p) {
    return uint64_t(hfs_get_be32(p)) << 32 | hfs_get_be32(p + 4);
}
inline void hfs_put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void hfs_put_be32(uint8_t *p, uint32_t v) {
    hfs_put_be16(p, uint16_t(v >> 16));
    hfs_put_be16(p + 2, uint16_t(v));
}
inline void hfs_put_be64(uint8_t *p, uint64_t v) {
    hfs_put_be32(p, uint32_t(v >> 32));
    hfs_put_be32(p + 4, uint32_t(v));
}

// Signatures and versions.
enum : uint16_t {
    kHFSSigWord = 0x4244,     // 'BD'
    kHFSPlusSigWord = 0x482B, // 'H+'
    kHFSXSigWord = 0x4858,    // 'HX'
    kHFSPlusVersion = 4,
    kHFSXVersion = 5,
};

// Volume attribute bits (HFSPlusVolumeHeader.attributes, HFS drAtrb).
enum : uint32_t {
    kHFSVolumeHardwareLockMask = 0x0080,
    kHFSVolumeUnmountedMask = 0x0100,
    kHFSVolumeSparedBlocksMask = 0x0200,
    kHFSVolumeNoCacheRequiredMask = 0x0400,
    kHFSBootVolumeInconsistentMask = 0x0800,
    kHFSCatalogNodeIDsReusedMask = 0x1000,
    kHFSVolumeJournaledMask = 0x2000,
    kHFSVolumeSoftwareLockMask = 0x8000,
};

// Catalog node IDs of the volume's own objects.
enum : uint32_t {
    kHFSRootParentID = 1,
    kHFSRootFolderID = 2,
    kHFSExtentsFileID = 3,
    kHFSCatalogFileID = 4,
    kHFSBadBlockFileID = 5,
    kHFSAllocationFileID = 6,
    kHFSStartupFileID = 7,
    kHFSAttributesFileID = 8,
    kHFSRepairCatalogFileID = 14,
    kHFSBogusExtentFileID = 15,
    kHFSFirstUserCatalogNodeID = 16,
};

// Catalog record types.
enum : int16_t {
    kHFSPlusFolderRecord = 0x0001,
    kHFSPlusFileRecord = 0x0002,
    kHFSPlusFolderThreadRecord = 0x0003,
    kHFSPlusFileThreadRecord = 0x0004,
    kHFSFolderRecord = 0x0100,
    kHFSFileRecord = 0x0200,
    kHFSFolderThreadRecord = 0x0300,
    kHFSFileThreadRecord = 0x0400,
};

// Catalog record sizes.
enum : uint32_t {
    kHFSPlusFolderRecordSize = 88,
    kHFSPlusFileRecordSize = 248,
    kHFSPlusThreadRecordMinSize = 10, // plus 2 bytes per name unit
    kHFSFolderRecordSize = 70,
    kHFSFileRecordSize = 102,
    kHFSThreadRecordSize = 46,
};

// Catalog record flags (HFSPlusCatalogFile/Folder.flags).
enum : uint16_t {
    kHFSFileLockedMask = 0x0001,
    kHFSThreadExistsMask = 0x0002,
    kHFSHasAttributesMask = 0x0004,
    kHFSHasSecurityMask = 0x0008,
    kHFSHasFolderCountMask = 0x0010,
    kHFSHasLinkChainMask = 0x0020,
    kHFSHasChildLinkMask = 0x0040,
    kHFSHasDateAddedMask = 0x0080,
};

// Fork types of extent keys.
enum : uint8_t {
    kHFSDataForkType = 0x00,
    kHFSResourceForkType = 0xFF,
};

// Catalog B-tree key compare types (B-tree header keyCompareType, HFSX).
enum : uint8_t {
    kHFSCaseFolding = 0xCF,
    kHFSBinaryCompare = 0xBC,
};

// Attribute record types.
enum : uint32_t {
    kHFSPlusAttrInlineData = 0x10,
    kHFSPlusAttrForkData = 0x20,
    kHFSPlusAttrExtents = 0x30,
};

// Finder types and creators that mark links.
enum : uint32_t {
    kHardLinkFileType = 0x686C6E6B, // 'hlnk'
    kHFSPlusCreator = 0x6866732B,   // 'hfs+'
    kSymLinkFileType = 0x736C6E6B,  // 'slnk'
    kSymLinkCreator = 0x72686170,   // 'rhap'
    kHFSAliasType = 0x66647270,     // 'fdrp', a folder hard link
    kHFSAliasCreator = 0x4D414353,  // 'MACS'
};

// lastMountedVersion stamped by this system on a writable open.
inline constexpr uint32_t HFS_MOUNTED_VERSION = 0x48613031; // 'Ha01'

// Sizes on disk.
enum : uint32_t {
    kHFSPlusVolumeHeaderSize = 512,
    kHFSMasterDirectoryBlockSize = 162,
    kHFSPlusForkDataSize = 80,
    kHFSPlusExtentDescriptorSize = 8,
    kHFSPlusExtentDensity = 8, // extents per HFS+ record
    kHFSExtentDescriptorSize = 4,
    kHFSExtentDensity = 3, // extents per HFS record
    kHFSPlusExtentKeyLength = 10,
    kHFSExtentKeyLength = 7,
    kHFSPlusCatalogKeyMinLength = 6,
    kHFSPlusAttrKeyMinLength = 12,
    kHFSPlusMaxNameLength = 255,     // UTF-16 units
    kHFSMaxNameLength = 31,          // Mac Roman bytes
    kHFSMaxVolumeNameLength = 27,    // drVN
    kHFSPlusAttrMaxNameLength = 127, // UTF-16 units
    kHFSPlusAttrInlineDataHeaderSize = 16,
    kHFSPlusAttrForkDataSize = 88,
    kHFSPlusAttrExtentsSize = 72,
    kHFSVolumeHeaderOffset = 1024,
    kHFSPlusFinderInfoOffset = 80, // finderInfo in the HFS+ header
    kHFSFinderInfoOffset = 92,     // drFndrInfo in the master directory block
};

// Names of the hidden folders of hard links, in the root folder. The file
// hard-link folder's name begins with four NUL characters.
inline constexpr char16_t kHFSPlusMetadataFolderName[] = u"\0\0\0\0HFS+ Private Data";
inline constexpr unsigned kHFSPlusMetadataFolderNameLength = 21;
inline constexpr char kHFSPlusDirMetadataFolderName[] = ".HFS+ Private Directory Data\r";

struct HFSExtentDescriptor {
    uint16_t startBlock;
    uint16_t blockCount;
};
typedef HFSExtentDescriptor HFSExtentRecord[3];

struct HFSPlusExtentDescriptor {
    uint32_t startBlock;
    uint32_t blockCount;
};
typedef HFSPlusExtentDescriptor HFSPlusExtentRecord[8];

struct HFSPlusForkData {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    HFSPlusExtentRecord extents;
};

struct HFSPlusVolumeHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint32_t finderInfo[8];
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};

struct HFSMasterDirectoryBlock {
    uint16_t drSigWord;
    uint32_t drCrDate;
    uint32_t drLsMod;
    uint16_t drAtrb;
    uint16_t drNmFls;
    uint16_t drVBMSt;
    uint16_t drAllocPtr;
    uint16_t drNmAlBlks;
    uint32_t drAlBlkSiz;
    uint32_t drClpSiz;
    uint16_t drAlBlSt;
    uint32_t drNxtCNID;
    uint16_t drFreeBks;
    uint8_t drVN[28]; // length byte, then up to 27 Mac Roman bytes
    uint32_t drVolBkUp;
    uint16_t drVSeqNum;
    uint32_t drWrCnt;
    uint32_t drXTClpSiz;
    uint32_t drCTClpSiz;
    uint16_t drNmRtDirs;
    uint32_t drFilCnt;
    uint32_t drDirCnt;
    uint32_t drFndrInfo[8];
    uint16_t drEmbedSigWord;
    HFSExtentDescriptor drEmbedExtent;
    uint32_t drXTFlSize;
    HFSExtentRecord drXTExtRec;
    uint32_t drCTFlSize;
    HFSExtentRecord drCTExtRec;
};

struct HFSUniStr255 {
    uint16_t length;
    uint16_t unicode[255];
};

struct HFSPoint {
    int16_t v;
    int16_t h;
};

struct HFSRect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

struct FileInfo {
    uint32_t fileType;
    uint32_t fileCreator;
    uint16_t finderFlags;
    HFSPoint location;
    uint16_t reservedField;
};

struct ExtendedFileInfo {
    int16_t reserved1[4];
    uint16_t extendedFinderFlags;
    int16_t reserved2;
    int32_t putAwayFolderID;
};

struct FolderInfo {
    HFSRect windowBounds;
    uint16_t finderFlags;
    HFSPoint location;
    uint16_t reservedField;
};

struct ExtendedFolderInfo {
    HFSPoint scrollPosition;
    int32_t reserved1;
    uint16_t extendedFinderFlags;
    int16_t reserved2;
    int32_t putAwayFolderID;
};

struct HFSPlusBSDInfo {
    uint32_t ownerID;
    uint32_t groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    uint16_t fileMode;
    uint32_t special; // iNodeNum (link), linkCount (inode) or rawDevice
};

struct HFSPlusCatalogKey {
    uint16_t keyLength; // bytes of the key after this field
    uint32_t parentID;
    HFSUniStr255 nodeName;
};

struct HFSPlusCatalogFolder {
    int16_t recordType;
    uint16_t flags;
    uint32_t valence;
    uint32_t folderID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HFSPlusBSDInfo permissions;
    FolderInfo userInfo;
    ExtendedFolderInfo finderInfo;
    uint32_t textEncoding;
    uint32_t folderCount; // sub-folders, kept when kHFSHasFolderCountMask is set
};

struct HFSPlusCatalogFile {
    int16_t recordType;
    uint16_t flags;
    uint32_t reserved1;
    uint32_t fileID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HFSPlusBSDInfo permissions;
    FileInfo userInfo;
    ExtendedFileInfo finderInfo;
    uint32_t textEncoding;
    uint32_t reserved2;
    HFSPlusForkData dataFork;
    HFSPlusForkData resourceFork;
};

struct HFSPlusCatalogThread {
    int16_t recordType;
    int16_t reserved;
    uint32_t parentID;
    HFSUniStr255 nodeName;
};

struct HFSCatalogKey {
    uint8_t keyLength; // bytes of the key after this field
    uint8_t reserved;
    uint32_t parentID;
    uint8_t nodeName[32]; // length byte, then up to 31 Mac Roman bytes
};

// Legacy Finder extended info of files and folders.
struct FXInfo {
    int16_t fdIconID;
    int16_t fdUnused[3];
    int8_t fdScript;
    int8_t fdXFlags;
    int16_t fdComment;
    int32_t fdPutAway;
};

struct DXInfo {
    HFSPoint frScroll;
    int32_t frOpenChain;
    int8_t frScript;
    int8_t frXFlags;
    int16_t frComment;
    int32_t frPutAway;
};

struct HFSCatalogFolder {
    int16_t recordType;
    uint16_t flags;
    uint16_t valence;
    uint32_t folderID;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    FolderInfo userInfo;
    DXInfo finderInfo;
    uint32_t reserved[4];
};

struct HFSCatalogFile {
    int16_t recordType;
    uint8_t flags;
    int8_t fileType;
    FileInfo userInfo;
    uint32_t fileID;
    uint16_t dataStartBlock;
    int32_t dataLogicalSize;
    int32_t dataPhysicalSize;
    uint16_t rsrcStartBlock;
    int32_t rsrcLogicalSize;
    int32_t rsrcPhysicalSize;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    FXInfo finderInfo;
    uint16_t clumpSize;
    HFSExtentRecord dataExtents;
    HFSExtentRecord rsrcExtents;
    uint32_t reserved;
};

struct HFSCatalogThread {
    int16_t recordType;
    int32_t reserved[2];
    uint32_t parentID;
    uint8_t nodeName[32]; // length byte, then up to 31 Mac Roman bytes
};

struct HFSPlusExtentKey {
    uint16_t keyLength; // 10
    uint8_t forkType;
    uint8_t pad;
    uint32_t fileID;
    uint32_t startBlock;
};

struct HFSExtentKey {
    uint8_t keyLength; // 7
    uint8_t forkType;
    uint32_t fileID;
    uint16_t startBlock;
};

struct HFSPlusAttrKey {
    uint16_t keyLength; // bytes of the key after this field
    uint16_t pad;
    uint32_t fileID;
    uint32_t startBlock;
    uint16_t attrNameLen;
    uint16_t attrName[127];
};

// The fixed part of an inline attribute; its attrSize bytes of data follow
// at offset 16 of the record.
struct HFSPlusAttrInlineData {
    uint32_t recordType;
    uint32_t reserved[2];
    uint32_t attrSize;
};

struct HFSPlusAttrForkData {
    uint32_t recordType;
    uint32_t reserved;
    HFSPlusForkData theFork;
};

struct HFSPlusAttrExtents {
    uint32_t recordType;
    uint32_t reserved;
    HFSPlusExtentRecord extents;
};

struct HotFileKey {
    uint16_t keyLength; // 10
    uint8_t forkType;
    uint8_t pad;
    uint32_t temperature;
    uint32_t fileID;
};

struct HotFilesInfo {
    uint32_t magic;
    uint32_t version;
    uint32_t duration;
    uint32_t timebase;
    uint32_t timeleft;
    uint32_t threshold;
    uint32_t maxfileblks;
    uint32_t maxfilecnt;
    uint8_t tag[32];
};

enum : uint32_t {
    kHotFileKeyLength = 10,
    kHotFilesInfoSize = 64,
};

// Journal flags (JournalInfoBlock.flags).
enum : uint32_t {
    kJIJournalInFSMask = 1,
    kJIJournalOnOtherDeviceMask = 2,
    kJIJournalNeedInitMask = 4,
};

// Journal constants and sizes on disk.
enum : uint32_t {
    kJournalHeaderMagic = 0x4a4e4c78, // 'JNLx'
    kJournalEndian = 0x12345678,
    kJournalEndianSwapped = 0x78563412,
    kJournalInfoBlockSize = 180,
    kJournalHeaderSize = 44,
    kBlockListHeaderSize = 16,
    kBlockInfoSize = 16,
};

struct JournalInfoBlock {
    uint32_t flags;
    uint32_t device_signature[8];
    uint64_t offset;
    uint64_t size;
    char ext_jnl_uuid[37];
    char machine_serial_num[48];
    char reserved[43];
};

struct journal_header {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdr_size;
    uint32_t checksum;
    uint32_t jhdr_size;
};

struct block_list_header {
    uint16_t max_blocks;
    uint16_t num_blocks;
    uint32_t bytes_used;
    uint32_t checksum;
    uint32_t pad;
};

struct block_info {
    uint64_t bnum;
    uint32_t bsize;
    uint32_t next;
};

// Fixed-size structures: `p` holds (decode) or receives (encode) exactly the
// structure's size in bytes.
void hfs_decode_extent_descriptor(const uint8_t *p, HFSPlusExtentDescriptor *out);
void hfs_encode_extent_descriptor(const HFSPlusExtentDescriptor *in, uint8_t *p);
void hfs_decode_hfs_extent_descriptor(const uint8_t *p, HFSExtentDescriptor *out);
void hfs_encode_hfs_extent_descriptor(const HFSExtentDescriptor *in, uint8_t *p);
void hfs_decode_extent_record(const uint8_t *p, HFSPlusExtentDescriptor out[8]);
void hfs_encode_extent_record(const HFSPlusExtentDescriptor in[8], uint8_t *p);
void hfs_decode_hfs_extent_record(const uint8_t *p, HFSExtentDescriptor out[3]);
void hfs_encode_hfs_extent_record(const HFSExtentDescriptor in[3], uint8_t *p);
void hfs_decode_fork_data(const uint8_t *p, HFSPlusForkData *out);
void hfs_encode_fork_data(const HFSPlusForkData *in, uint8_t *p);
void hfs_decode_plus_volume_header(const uint8_t *p, HFSPlusVolumeHeader *out);
void hfs_encode_plus_volume_header(const HFSPlusVolumeHeader *in, uint8_t *p);
void hfs_decode_mdb(const uint8_t *p, HFSMasterDirectoryBlock *out);
void hfs_encode_mdb(const HFSMasterDirectoryBlock *in, uint8_t *p);
void hfs_decode_journal_info_block(const uint8_t *p, JournalInfoBlock *out);
void hfs_encode_journal_info_block(const JournalInfoBlock *in, uint8_t *p);
// The journal's own structures lie in the byte order of the system that
// wrote them: host order, or the other one when `swapped`.
void hfs_decode_journal_header(const uint8_t *p, bool swapped, journal_header *out);
void hfs_encode_journal_header(const journal_header *in, bool swapped, uint8_t *p);
void hfs_decode_block_list_header(const uint8_t *p, bool swapped, block_list_header *out);
void hfs_encode_block_list_header(const block_list_header *in, bool swapped, uint8_t *p);
void hfs_decode_block_info(const uint8_t *p, bool swapped, block_info *out);
void hfs_encode_block_info(const block_info *in, bool swapped, uint8_t *p);

// Records and keys read from a tree: each decoder checks the length it is
// given and answers false, touching nothing it cannot read, when the bytes
// are too short or a name length is out of bounds. Record decoders need at
// least the record's fixed size; whether a size is exactly right is for the
// caller to judge. Encoders answer the number of bytes written (the buffer
// must hold it).
[[nodiscard]] bool hfs_decode_catalog_folder(const uint8_t *p, size_t len,
                                             HFSPlusCatalogFolder *out);
size_t hfs_encode_catalog_folder(const HFSPlusCatalogFolder *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_catalog_file(const uint8_t *p, size_t len, HFSPlusCatalogFile *out);
size_t hfs_encode_catalog_file(const HFSPlusCatalogFile *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_catalog_thread(const uint8_t *p, size_t len,
                                             HFSPlusCatalogThread *out);
size_t hfs_encode_catalog_thread(const HFSPlusCatalogThread *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_hfs_catalog_folder(const uint8_t *p, size_t len,
                                                 HFSCatalogFolder *out);
size_t hfs_encode_hfs_catalog_folder(const HFSCatalogFolder *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_hfs_catalog_file(const uint8_t *p, size_t len, HFSCatalogFile *out);
size_t hfs_encode_hfs_catalog_file(const HFSCatalogFile *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_hfs_catalog_thread(const uint8_t *p, size_t len,
                                                 HFSCatalogThread *out);
size_t hfs_encode_hfs_catalog_thread(const HFSCatalogThread *in, uint8_t *p);

// Keys: `p` and `len` are the key without its length field; keyLength is
// set to `len` on decode and is not written on encode.
[[nodiscard]] bool hfs_decode_catalog_key(const uint8_t *p, size_t len, HFSPlusCatalogKey *out);
size_t hfs_encode_catalog_key(const HFSPlusCatalogKey *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_hfs_catalog_key(const uint8_t *p, size_t len, HFSCatalogKey *out);
size_t hfs_encode_hfs_catalog_key(const HFSCatalogKey *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_extent_key(const uint8_t *p, size_t len, HFSPlusExtentKey *out);
size_t hfs_encode_extent_key(const HFSPlusExtentKey *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_hfs_extent_key(const uint8_t *p, size_t len, HFSExtentKey *out);
size_t hfs_encode_hfs_extent_key(const HFSExtentKey *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_attr_key(const uint8_t *p, size_t len, HFSPlusAttrKey *out);
size_t hfs_encode_attr_key(const HFSPlusAttrKey *in, uint8_t *p);

[[nodiscard]] bool hfs_decode_hotfile_key(const uint8_t *p, size_t len, HotFileKey *out);
size_t hfs_encode_hotfile_key(const HotFileKey *in, uint8_t *p);
// `p` holds kHotFilesInfoSize bytes (a header's user record holds 128).
void hfs_decode_hotfiles_info(const uint8_t *p, HotFilesInfo *out);
void hfs_encode_hotfiles_info(const HotFilesInfo *in, uint8_t *p);

// Attribute records. The inline decoder also checks that attrSize bytes of
// data follow the fixed part within `len`.
[[nodiscard]] bool hfs_decode_attr_inline_data(const uint8_t *p, size_t len,
                                               HFSPlusAttrInlineData *out);
size_t hfs_encode_attr_inline_data(const HFSPlusAttrInlineData *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_attr_fork_data(const uint8_t *p, size_t len,
                                             HFSPlusAttrForkData *out);
size_t hfs_encode_attr_fork_data(const HFSPlusAttrForkData *in, uint8_t *p);
[[nodiscard]] bool hfs_decode_attr_extents(const uint8_t *p, size_t len, HFSPlusAttrExtents *out);
size_t hfs_encode_attr_extents(const HFSPlusAttrExtents *in, uint8_t *p);

// Single fields read in place from a key or record of `len` bytes, for walks,
// compares and printers that look at one field of many keys or records and
// need no whole decoded structure. A field the bytes end before reads as 0.
inline uint8_t hfs_read_u8(const uint8_t *p, size_t len, size_t offset) {
    return p && offset + 1 <= len ? p[offset] : 0;
}
inline uint16_t hfs_read_be16(const uint8_t *p, size_t len, size_t offset) {
    return p && offset + 2 <= len ? hfs_get_be16(p + offset) : 0;
}
inline uint32_t hfs_read_be32(const uint8_t *p, size_t len, size_t offset) {
    return p && offset + 4 <= len ? hfs_get_be32(p + offset) : 0;
}

// Where the names of keys and thread records begin: a length field (u16 for
// HFS+, u8 for HFS), then the units or bytes.
enum : uint32_t {
    kHFSPlusCatalogKeyNameOffset = 4,
    kHFSCatalogKeyNameOffset = 5,
    kHFSPlusAttrKeyNameOffset = 10,
    kHFSPlusThreadNameOffset = 8,
    kHFSThreadNameOffset = 14,
};

// The signature every volume header begins with ('BD', 'H+' or 'HX'), read
// before the header's kind is known.
inline uint16_t hfs_read_volume_signature(const uint8_t *p, size_t len) {
    return hfs_read_be16(p, len, 0);
}

// The type every catalog record begins with (HFS+ and HFS).
inline int16_t hfs_read_record_type(const uint8_t *d, size_t len) {
    return int16_t(hfs_read_be16(d, len, 0));
}
// The flags of an HFS+ file or folder record.
inline uint16_t hfs_read_record_flags(const uint8_t *d, size_t len) {
    return hfs_read_be16(d, len, 2);
}
// The name length of a thread record: UTF-16 units (HFS+) or bytes (HFS).
inline uint16_t hfs_read_thread_name_length(const uint8_t *d, size_t len) {
    return hfs_read_be16(d, len, kHFSPlusThreadNameOffset);
}
inline uint8_t hfs_read_hfs_thread_name_length(const uint8_t *d, size_t len) {
    return hfs_read_u8(d, len, kHFSThreadNameOffset);
}
// The parent folder an HFS+ thread record names.
inline uint32_t hfs_read_thread_parent(const uint8_t *d, size_t len) {
    return hfs_read_be32(d, len, 4);
}

// Catalog keys: the parent folder and the name's length.
inline uint32_t hfs_read_catalog_key_parent(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 0);
}
inline uint16_t hfs_read_catalog_key_name_length(const uint8_t *k, size_t len) {
    return hfs_read_be16(k, len, kHFSPlusCatalogKeyNameOffset);
}
inline uint32_t hfs_read_hfs_catalog_key_parent(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 1);
}
inline uint8_t hfs_read_hfs_catalog_key_name_length(const uint8_t *k, size_t len) {
    return hfs_read_u8(k, len, kHFSCatalogKeyNameOffset);
}

// Extents-overflow keys: fork type, file and first file block.
inline uint8_t hfs_read_extent_key_fork_type(const uint8_t *k, size_t len) {
    return hfs_read_u8(k, len, 0);
}
inline uint32_t hfs_read_extent_key_file_id(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 2);
}
inline uint32_t hfs_read_extent_key_start_block(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 6);
}
inline uint32_t hfs_read_hfs_extent_key_file_id(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 1);
}
inline uint16_t hfs_read_hfs_extent_key_start_block(const uint8_t *k, size_t len) {
    return hfs_read_be16(k, len, 5);
}

// Attribute keys: file, first block of the attribute's fork, name length.
inline uint32_t hfs_read_attr_key_file_id(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 2);
}
inline uint32_t hfs_read_attr_key_start_block(const uint8_t *k, size_t len) {
    return hfs_read_be32(k, len, 6);
}
inline uint16_t hfs_read_attr_key_name_length(const uint8_t *k, size_t len) {
    return hfs_read_be16(k, len, kHFSPlusAttrKeyNameOffset);
}
// The type every attribute record begins with.
inline uint32_t hfs_read_attr_record_type(const uint8_t *d, size_t len) {
    return hfs_read_be32(d, len, 0);
}

// The temperature a hot-file thread record holds.
inline uint32_t hfs_read_hotfile_temperature(const uint8_t *d, size_t len) {
    return hfs_read_be32(d, len, 0);
}
inline void hfs_encode_hotfile_temperature(uint32_t temperature, uint8_t d[4]) {
    hfs_put_be32(d, temperature);
}

// Unit `i` of a name of big-endian UTF-16 units.
inline uint16_t hfs_read_name_unit(const uint8_t *units, size_t i) {
    return hfs_get_be16(units + 2 * i);
}
