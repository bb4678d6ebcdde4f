// What the volume model's tests share: a holder on an image file, builder
// images, and byte patches of a written image.
#pragma once

#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace volume_test {

// A holder on the image (the HFS+ volume inside a wrapper); null with the
// reason in `error`.
std::shared_ptr<QVHFSVolumeHolder> openHolder(const std::string &path, const char *mode,
                                              std::string *error);

// The raw bytes of an image file, and writing them back.
std::string readImage(const std::string &path);
void writeImage(const std::string &path, const std::string &bytes);

// The offset of an HFS+ catalog key (parent, ASCII name) in the image,
// std::string::npos when absent; the record's data follows the key.
size_t findCatalogKey(const std::string &image, uint32_t parent, const std::string &name);
size_t recordDataAfterKey(const std::string &image, size_t key);
void putBE32(std::string *image, size_t at, uint32_t value);
uint32_t getBE32(const std::string &image, size_t at);
// Turns the one inline attribute record holding `value` (at most 255
// bytes) into a fork-data record (type 0x20) far shorter than one: a bad
// record in the attributes file. False when the record is not found once.
bool corruptInlineAttributeRecord(const std::string &image, const std::string &value);

// A 1.4 MB legacy HFS volume made by hfsutils holding `macRomanName` in
// the root folder and a folder "Sub"; "" when the tools are missing.
std::string makeLegacyVolume(const std::string &dir, const std::string &macRomanName,
                             std::string *error);

} // namespace volume_test
