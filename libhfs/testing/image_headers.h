// Test support: the volume header and journal info block of an HFS+ image
// held in memory, decoded to change a field and encoded back, so that tests
// that craft or inspect images name fields, not byte offsets.
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>

namespace hfs_test {

// The primary volume header, at byte 1024 of the image.
HFSPlusVolumeHeader image_volume_header(const void *image);
void put_image_volume_header(void *image, const HFSPlusVolumeHeader &header);

// The journal info block the volume header names: its byte offset in the
// image, its fields, and the fields written back.
uint64_t image_journal_info_offset(const void *image);
JournalInfoBlock image_journal_info(const void *image);
void put_image_journal_info(void *image, const JournalInfoBlock &info);

} // namespace hfs_test
