// The FAT on-disk structures. Every integer is little-endian.
//
// Boot sector, sector 0 of the volume (the first 512 bytes are read):
//   off size field                 off size field
//     0   3  jump                   19   2  total sectors (0: see 32)
//     3   8  OEM name               21   1  media
//    11   2  bytes per sector       22   2  sectors per FAT (0 on FAT32)
//    13   1  sectors per cluster    24   2  sectors per track
//    14   2  reserved sectors       26   2  heads
//    16   1  number of FATs         28   4  hidden sectors
//    17   2  root entries           32   4  total sectors (when 19 is 0)
//   510   2  0x55 0xAA
// FAT12/FAT16 extended fields      FAT32 fields
//    36   1  drive number           36   4  sectors per FAT
//    37   1  reserved               40   2  extended flags
//    38   1  signature 0x29         42   2  version (0)
//    39   4  serial                 44   4  root directory cluster
//    43  11  label                  48   2  FSInfo sector
//    54   8  type text              50   2  backup boot sector
//                                   64   1  drive number
//                                   65   1  reserved
//                                   66   1  signature 0x29
//                                   67   4  serial
//                                   71  11  label
//                                   82   8  type text
//
// FSInfo sector (FAT32):
//     0   4  lead signature 0x41615252
//   484   4  structure signature 0x61417272
//   488   4  free cluster count (0xFFFFFFFF unknown)
//   492   4  next free cluster
//   508   4  trail signature 0xAA550000
//
// Layout: reserved sectors | FAT x number of FATs | root directory (FAT12/16,
// root entries x 32 bytes) | data area, cluster 2 first. FAT entries are 12,
// 16 or 32 (low 28 used) bits; entry n is cluster n's next cluster, 0 free,
// ...F7 bad, ...F8 and above end of chain.
//
// Directory entry, 32 bytes:
//     0  11  name (8) and extension (3), blank-padded; first byte 0x00 ends
//            the directory, 0xE5 deleted, 0x05 stands for 0xE5
//    11   1  attributes           20   2  first cluster, high 16 bits (FAT32)
//    12   1  reserved             22   2  modification time
//    13   1  creation hundredths  24   2  modification date
//    14   2  creation time        26   2  first cluster, low 16 bits
//    16   2  creation date        28   4  size
//    18   2  access date
#pragma once

#include "libfat/fat_volume.h"

#include <cstdint>

inline constexpr uint32_t FAT_FSINFO_LEAD = 0x41615252;
inline constexpr uint32_t FAT_FSINFO_STRUCT = 0x61417272;
inline constexpr uint32_t FAT_FSINFO_TRAIL = 0xAA550000;
inline constexpr uint8_t FAT_EXTENDED_SIGNATURE = 0x29;

// The BPB fields common to every type, the total and FAT sizes excepted.
void fat_decode_bpb(const uint8_t sector[512], fat_info *info);
// FAT32 fields (at 36 to 50 and 64 on) or FAT12/FAT16 extended fields (36
// on); serial, label and type text only when the extended signature is 0x29.
void fat_decode_extended(const uint8_t sector[512], bool fat32, fat_info *info);
// Stores every parsed field back in place; the jump, signature and boot code
// stay as they are.
void fat_encode_boot_sector(const fat_info *info, bool fat32, uint8_t sector[512]);

struct fat_fsinfo_fields {
    uint32_t lead_signature;
    uint32_t struct_signature;
    uint32_t free_count;
    uint32_t next_free;
    uint32_t trail_signature;
};
void fat_decode_fsinfo(const uint8_t sector[512], fat_fsinfo_fields *f);
void fat_encode_fsinfo(const fat_fsinfo_fields *f, uint8_t sector[512]);

struct fat_dir_entry_fields {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved;
    uint8_t create_hundredths;
    uint16_t create_time;
    uint16_t create_date;
    uint16_t access_date;
    uint16_t high_cluster;
    uint16_t mod_time;
    uint16_t mod_date;
    uint16_t low_cluster;
    uint32_t size;
};
void fat_decode_dir_entry(const uint8_t raw[32], fat_dir_entry_fields *e);
void fat_encode_dir_entry(const fat_dir_entry_fields *e, uint8_t raw[32]);
