/*
 * Lays journal transactions into the circular area behind the journal header, and reads that
 * header back. journal_layout_of finds the place; write_journal appends each block list and its
 * data, then writes the header last, once the end position is known. Whoever changes header fields
 * afterwards must call reseal_journal_header, since the checksum covers them.
 */
#include "journal_writer.h"

#include "image_headers.h"

#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"

#include <cstring>

namespace hfs_test {
namespace {

// Swapping is its own inverse, so put and get share this.
template <typename T> T order(T x, bool swapped) {
    if (!swapped) return x;
    if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(x));
    if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(x));
    return T(__builtin_bswap64(x));
}

template <typename T> void put(uint8_t *p, T x, bool swapped) {
    x = order(x, swapped);
    std::memcpy(p, &x, sizeof x);
}

template <typename T> T get(const uint8_t *p, bool swapped) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return order(x, swapped);
}

// Appends bytes at `pos` of the journal's circular area.
void append(std::string *image, const JournalLayout &l, uint64_t *pos, const uint8_t *bytes,
            uint64_t n) {
    while (n) {
        // After an exact fit the position rests at the end and wraps only when more bytes come.
        // With size 8192 and jhdr_size 512, 1024 bytes at 7680 split into 512 there and 512 at
        // offset 512, which spares the header.
        if (*pos >= l.size) *pos = l.jhdr_size;
        uint64_t slice = std::min<uint64_t>(n, l.size - *pos);
        std::memcpy(image->data() + l.offset + *pos, bytes, slice);
        *pos += slice;
        bytes += slice;
        n -= slice;
    }
}

} // namespace

bool journal_layout_of(const std::string &image, JournalLayout *out) {
    const auto *b = reinterpret_cast<const uint8_t *>(image.data());
    // The volume header must fit before it is decoded to find the info block.
    if (image.size() < 2048) return false;
    if (image_journal_info_offset(b) + 180 > image.size()) return false;
    const JournalInfoBlock info = image_journal_info(b);
    out->offset = info.offset;
    out->size = info.size;
    return out->offset + out->size <= image.size();
}

std::vector<uint64_t> write_journal(std::string *image, const JournalLayout &l,
                                    const std::vector<std::vector<JournalBlock>> &transactions) {
    const bool sw = l.swapped;
    uint64_t start = l.start ? l.start : l.jhdr_size, pos = start;
    std::vector<uint64_t> lists;
    for (const auto &t : transactions) {
        // Wraps as append will, so that the answer is where the list really lands.
        lists.push_back(pos >= l.size ? l.jhdr_size : pos);
        std::vector<uint8_t> list(l.blhdr_size, 0);
        uint32_t used = l.blhdr_size;
        for (const auto &b : t) used += uint32_t(b.data.size());
        put<uint16_t>(list.data(), uint16_t((l.blhdr_size - 16) / 16), sw);
        put<uint16_t>(list.data() + 2, uint16_t(t.size() + 1), sw);
        put<uint32_t>(list.data() + 4, used, sw);
        for (size_t i = 0; i < t.size(); i++) {
            put<uint64_t>(list.data() + 16 * (i + 1), t[i].bnum, sw);
            put<uint32_t>(list.data() + 16 * (i + 1) + 8, uint32_t(t[i].data.size()), sw);
        }
        // Taken over the bytes as stored, while the checksum field is still zero; the blocks' data
        // is not covered.
        put<uint32_t>(list.data() + 8, hfs_journal_checksum(list.data(), 32), sw);
        append(image, l, &pos, list.data(), list.size());
        for (const auto &b : t)
            append(image, l, &pos, reinterpret_cast<const uint8_t *>(b.data.data()), b.data.size());
    }
    uint8_t *h = reinterpret_cast<uint8_t *>(image->data() + l.offset);
    std::memset(h, 0, 44);
    put<uint32_t>(h, 0x4a4e4c78, sw);
    put<uint32_t>(h + 4, 0x12345678, sw);
    put<uint64_t>(h + 8, start, sw);
    // With no transactions this equals the start, which marks an empty journal.
    put<uint64_t>(h + 16, pos >= l.size ? l.jhdr_size : pos, sw);
    put<uint64_t>(h + 24, l.size, sw);
    put<uint32_t>(h + 32, l.blhdr_size, sw);
    put<uint32_t>(h + 40, l.jhdr_size, sw);
    reseal_journal_header(image, l);
    return lists;
}

void reseal_journal_header(std::string *image, const JournalLayout &l) {
    uint8_t *h = reinterpret_cast<uint8_t *>(image->data() + l.offset);
    // The checksum counts its own field as zero, so the old value must go first.
    std::memset(h + 36, 0, 4);
    put<uint32_t>(h + 36, hfs_journal_checksum(h, 44), l.swapped);
}

StoredJournalHeader read_journal_header(const std::string &image, const JournalLayout &l) {
    const auto *h = reinterpret_cast<const uint8_t *>(image.data() + l.offset);
    // The stored marker decides the byte order here, not l.swapped.
    const bool sw = get<uint32_t>(h + 4, false) == 0x78563412;
    StoredJournalHeader s;
    s.magic = get<uint32_t>(h, sw);
    // Kept undecoded, so that 0x78563412 shows a swapped header.
    s.endian = get<uint32_t>(h + 4, false);
    s.start = get<uint64_t>(h + 8, sw);
    s.end = get<uint64_t>(h + 16, sw);
    s.size = get<uint64_t>(h + 24, sw);
    s.blhdr_size = get<uint32_t>(h + 32, sw);
    s.checksum = get<uint32_t>(h + 36, sw);
    s.jhdr_size = get<uint32_t>(h + 40, sw);
    return s;
}

} // namespace hfs_test
