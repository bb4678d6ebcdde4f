/*
 * Reads and replaces the eight identifier bytes kept in the volume header, for legacy HFS and HFS+
 * alike. The UUID is not stored: each call computes it from a fixed namespace and those bytes, so
 * a new identifier also gives a new UUID. Both functions work on the header copy in memory;
 * writing it to disk is left to the caller.
 */
#include "libhfs/hfs_volume_id.h"

#include "hfs_volume_internal.h"

#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

// B3E20F39-F292-11D6-97A4-00306543ECAC
constexpr uint8_t kNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                    0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// The identifier is Finder information words 6 and 7 of the header.
constexpr unsigned kIdWord = 6;

uint32_t id_offset(const HFSVolume *v) {
    return (hfs_is_hfs_plus(v) ? kHFSPlusFinderInfoOffset : kHFSFinderInfoOffset) + kIdWord * 4;
}

// Zero stands for a failed draw too, so the result is nonzero.
uint32_t random_word() {
    uint32_t w = 0;
    while (w == 0)
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&w), sizeof w) != 1) w = 0;
    return w;
}

} // namespace

void hfs_volume_uuid(HFSVolume *v, uint8_t uuid[16]) {
    uint8_t input[24];
    std::memcpy(input, kNamespace, 16);
    std::memcpy(input + 16, v->header + id_offset(v), 8);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(input, sizeof input, digest, &length, EVP_md5(), nullptr);
    std::memcpy(uuid, digest, 16);
    // Version 3 (name-based, MD5) goes in the high nibble of byte 6, the variant bits 10 in the
    // top of byte 8: 0xC7 there becomes 0x87.
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x30);
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
}

void hfs_random_volume_id(HFSVolume *v) {
    uint32_t first = random_word();
    uint32_t second = random_word();
    if (hfs_is_hfs_plus(v)) {
        HFSPlusVolumeHeader h;
        hfs_decode_plus_volume_header(v->header, &h);
        h.finderInfo[kIdWord] = second;
        h.finderInfo[kIdWord + 1] = first;
        hfs_encode_plus_volume_header(&h, v->header);
    } else {
        HFSMasterDirectoryBlock m;
        hfs_decode_mdb(v->header, &m);
        m.drFndrInfo[kIdWord] = second;
        m.drFndrInfo[kIdWord + 1] = first;
        hfs_encode_mdb(&m, v->header);
    }
}
