// The on-disk structures of PC and GUID partition tables. All fields are
// little-endian; LBAs count the device's own (real) blocks.
//
// PC table sector `pc_partmap` (512 bytes; the MBR and every EBR):
//   0    440  boot code
//   440  4    disk signature
//   444  2    kept as read
//   446  4x16 `pc_partrec` entries
//   510  2    signature 0x55 0xAA
//
// `pc_partrec` (16 bytes):
//   0  1  status: 0x80 active, 0x00 inactive
//   1  3  start CHS (head; sector | cylinder bits 8-9 << 6; cylinder bits 0-7)
//   4  1  type code (0x00: empty entry)
//   5  3  end CHS
//   8  4  start LBA
//   12 4  sector count
//
// GPT header `gpt_header` (at LBA 1 and in the last LBA):
//   0  8  signature "EFI PART"      40 8  FirstUsableLBA
//   8  4  revision                  48 8  LastUsableLBA
//   12 4  header size               56 16 disk GUID (GPT byte order)
//   16 4  header CRC-32             72 8  PartitionEntryLBA
//   20 4  reserved                  80 4  NumberOfPartitionEntries
//   24 8  MyLBA                     84 4  SizeOfPartitionEntry
//   32 8  AlternateLBA              88 4  PartitionEntryArrayCRC32
//
// `guid_partition_entry` (128 bytes, the first 128 of each array entry):
//   0  16 type GUID                 40 8  last LBA (inclusive)
//   16 16 unique GUID               48 8  attribute bytes
//   32 8  first LBA                 56 72 name: 36 UTF-16LE units
#pragma once

#include "libpart/chs.h"

#include <array>
#include <cstdint>

inline constexpr uint32_t kPCSectorSize = 512;
inline constexpr uint32_t kPCBootCodeSize = 440;
inline constexpr uint32_t kPCDiskSignatureOffset = 440;
inline constexpr uint32_t kPCEntriesOffset = 446;
inline constexpr uint32_t kPCSignatureOffset = 510;

struct pc_partrec {
    uint8_t status = 0;
    chs_bytes startCHS{};
    uint8_t type = 0;
    chs_bytes endCHS{};
    uint32_t startLBA = 0;
    uint32_t sectorCount = 0;
};

// The four entries of a table sector, decoded and encoded in place.
pc_partrec pc_read_partrec(const uint8_t *sector, unsigned index);
void pc_write_partrec(uint8_t *sector, unsigned index, const pc_partrec &entry);
// Bytes 510 and 511 are 0x55 0xAA (or, with `allowMarker`, "Ha").
bool pc_has_signature(const uint8_t *sector, bool allowMarker = false);
// Extended (container) codes: 0x05, 0x0F, 0x3B, 0x85, 0x91, 0x9B, 0xC5.
bool pc_is_extended_type(uint32_t code);

inline constexpr uint32_t kGPTHeaderMinSize = 20;
inline constexpr uint32_t kGPTHeaderSize = 92;
inline constexpr uint32_t kGPTEntrySize = 128;
inline constexpr uint32_t kGPTMaxEntries = 1024;
inline constexpr uint32_t kGPTMaxArrayBytes = 1024 * 1024;
inline constexpr uint32_t kGPTNameUnits = 36;

struct gpt_header {
    std::array<uint8_t, 8> signature{};
    uint32_t revision = 0;
    uint32_t headerSize = 0;
    uint32_t headerCRC = 0;
    uint32_t reserved = 0;
    uint64_t myLBA = 0;
    uint64_t alternateLBA = 0;
    uint64_t firstUsableLBA = 0;
    uint64_t lastUsableLBA = 0;
    std::array<uint8_t, 16> diskGUID{};
    uint64_t partitionEntryLBA = 0;
    uint32_t numberOfPartitionEntries = 0;
    uint32_t sizeOfPartitionEntry = 0;
    uint32_t partitionEntryArrayCRC32 = 0;
};

struct guid_partition_entry {
    std::array<uint8_t, 16> typeGUID{};
    std::array<uint8_t, 16> uniqueGUID{};
    uint64_t firstLBA = 0;
    uint64_t lastLBA = 0;
    std::array<uint8_t, 8> attributes{};
    std::array<uint16_t, kGPTNameUnits> name{};
};

// Decodes the first `length` bytes of a header (the rest reads as zero);
// encodes the 92 defined bytes into a buffer of at least that many.
gpt_header gpt_read_header(const uint8_t *bytes, uint32_t length);
void gpt_write_header(uint8_t *bytes, const gpt_header &header);
guid_partition_entry gpt_read_entry(const uint8_t *bytes);
void gpt_write_entry(uint8_t *bytes, const guid_partition_entry &entry);
// zlib's CRC-32 from its initial value.
uint32_t gpt_crc32(const uint8_t *bytes, uint64_t length);
