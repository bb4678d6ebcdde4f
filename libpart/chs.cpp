/*
 * Converts between block numbers, cylinder/head/sector triples and their packed three-byte form,
 * and derives a geometry whose cylinder count fits ten bits. A geometry uses the same struct as an
 * address but holds counts, not positions. Nothing here keeps state.
 */
#include "libpart/chs.h"

namespace {
bool usable(const chs_address &g) {
    return g.cylinder && g.head && g.sector;
}
} // namespace

chs_address chs_unpack(const chs_bytes &b) {
    // The top two bits of the middle byte are cylinder bits 8 and 9, so 0xC1 with a last byte of
    // 0xFF gives cylinder 1023, sector 1.
    return chs_address{uint32_t((b[1] & 0xC0) << 2) + b[2], b[0], uint32_t(b[1] & 0x3F)};
}

chs_bytes chs_pack(const chs_address &a) {
    if (a.cylinder >= 1024) return {0xFE, 0xFF, 0xFF};
    return {uint8_t(a.head & 0xFF), uint8_t(((a.cylinder >> 2) & 0xC0) | (a.sector & 0xFF)),
            uint8_t(a.cylinder & 0xFF)};
}

chs_address chs_add(const chs_address &a, const chs_address &offset, const chs_address &g) {
    if (offset == chs_address{}) return a;
    if (!g.head || !g.sector) return a;
    const uint64_t s = uint64_t(a.sector) + offset.sector;
    const uint64_t h = s / g.sector + a.head + offset.head;
    return chs_address{uint32_t(h / g.head + a.cylinder + offset.cylinder), uint32_t(h % g.head),
                       uint32_t(s % g.sector)};
}

chs_address chs_from_lba(uint64_t block, const chs_address &g) {
    if (!g.head || !g.sector) return {};
    const uint64_t t = block / g.sector;
    // Sectors count from 1: with 255 heads and 63 sectors, block 63 is 0/1/1.
    return chs_address{uint32_t(t / g.head), uint32_t(t % g.head), uint32_t(block % g.sector + 1)};
}

chs_address chs_translated_geometry(const chs_address *ata, bool isLogical, uint64_t blocks) {
    if (ata && usable(*ata)) {
        const chs_address given = *ata;
        const uint32_t c0 = given.cylinder, h0 = given.head, s0 = given.sector;
        if (isLogical) return given;
        const uint32_t product = c0 * h0 * s0; // 32-bit, as the BIOS computes it
        if (product >= 16450561u) return {1024, 255, 63};
        uint32_t c = c0, h = h0;
        if (c0 >= 1025 && h0 < 256) {
            do {
                h *= 2;
                c /= 2;
            } while (c >= 1025 && h < 256);
        }
        // 256 heads become 255, so cylinders are recomputed from the total: 16000/16/63 doubles to
        // 256 heads and yields 1003/255/63.
        if (h == 256) return {product / 255 / s0, 255, s0};
        return {c, h, s0};
    }
    if (blocks >= 16450561) return {1024, 255, 63};
    const uint64_t c = blocks / 252;
    if (c <= 1024) return {uint32_t(c), 4, 63};
    // Bounds sit just under twice 1025, so the truncated quotient never exceeds 1024.
    if (c < 2050) return {uint32_t(c / 2), 8, 63};
    if (c < 4100) return {uint32_t(c / 4), 16, 63};
    if (c < 8200) return {uint32_t(c / 8), 32, 63};
    if (c < 16400) return {uint32_t(c / 16), 64, 63};
    if (c < 32800) return {uint32_t(c / 32), 128, 63};
    return {uint32_t(blocks / 16065), 255, 63};
}
