/*
 * Turns HFS+ structures in a raw image into structs and back. The journal functions decode the
 * volume header on every call to find their block, so changing that header moves where they look.
 * No length is passed, so the caller must know that the image reaches that far.
 */
#include "image_headers.h"

namespace hfs_test {

namespace {

const uint8_t *bytes(const void *image) {
    return static_cast<const uint8_t *>(image);
}
uint8_t *bytes(void *image) {
    return static_cast<uint8_t *>(image);
}

} // namespace

HFSPlusVolumeHeader image_volume_header(const void *image) {
    HFSPlusVolumeHeader h;
    hfs_decode_plus_volume_header(bytes(image) + kHFSVolumeHeaderOffset, &h);
    return h;
}

void put_image_volume_header(void *image, const HFSPlusVolumeHeader &header) {
    hfs_encode_plus_volume_header(&header, bytes(image) + kHFSVolumeHeaderOffset);
}

uint64_t image_journal_info_offset(const void *image) {
    const HFSPlusVolumeHeader h = image_volume_header(image);
    // The cast widens the product to 64 bits; block 3 of 4096 bytes gives 12288.
    return uint64_t(h.journalInfoBlock) * h.blockSize;
}

JournalInfoBlock image_journal_info(const void *image) {
    JournalInfoBlock info;
    hfs_decode_journal_info_block(bytes(image) + image_journal_info_offset(image), &info);
    return info;
}

void put_image_journal_info(void *image, const JournalInfoBlock &info) {
    hfs_encode_journal_info_block(&info, bytes(image) + image_journal_info_offset(image));
}

} // namespace hfs_test
