/*
 * Opens image files as volume holders, makes legacy volumes with command-line tools, and finds and
 * changes bytes in written images. A patch reads the whole image into a string, finds a record by
 * its exact bytes, overwrites some of them without changing the length, and writes the file back.
 * Offsets are indexes into that string and numbers are big-endian, as on disk.
 */
#include "volume/testing/VolumeTestSupport.h"

#include "fixture_support.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace volume_test {

std::shared_ptr<QVHFSVolumeHolder> openHolder(const std::string &path, const char *mode,
                                              std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "no image " + path;
        return nullptr;
    }
    // A "w" or "+" anywhere in the mode asks for a writable descriptor, so "r" and "r{" both open
    // read-only. The library still gets the whole mode string.
    const bool write = std::string(mode).find_first_of("w+") != std::string::npos;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), write ? O_RDWR : O_RDONLY);
    if (!fd) {
        *error = "cannot open " + path;
        return nullptr;
    }
    HFSVolume *volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    // Released before the check, so the failure path gives up this reference too.
    cache_release(fd);
    if (!volume) {
        *error = "hfs_open failed on " + path;
        return nullptr;
    }
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    return holder;
}

bool corruptInlineAttributeRecord(const std::string &image, const std::string &value) {
    std::string bytes = readImage(image);
    // Type 0x10, eight reserved bytes, the 32-bit size, then the value.
    std::string record(16, '\0');
    // The low bytes of the two big-endian numbers sit at 3 and 15: a 5-byte value gives 00 00 00
    // 10, eight zeros, 00 00 00 05.
    record[3] = 0x10;
    record[15] = char(value.size());
    record += value;
    const size_t at = bytes.find(record);
    // With two matches it would be open which one the volume reads, so the image is left untouched
    // unless the match is unique.
    if (at == std::string::npos || bytes.find(record, at + 1) != std::string::npos) return false;
    bytes[at + 3] = 0x20;
    writeImage(image, bytes);
    return true;
}

std::string readImage(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeImage(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Builds the key as it lies on disk and returns its first match. The length counts the parent (4),
// the character count (2) and two bytes per character, but not itself: parent 2 and "l1" give 00
// 0A, 00 00 00 02, 00 02, 00 6C 00 31. An empty name gives the key of a thread record.
size_t findCatalogKey(const std::string &image, uint32_t parent, const std::string &name) {
    std::string key;
    const uint16_t keyLength = uint16_t(6 + 2 * name.size());
    key += char(keyLength >> 8);
    key += char(keyLength);
    for (int i = 3; i >= 0; i--) key += char(parent >> (8 * i));
    key += char(name.size() >> 8);
    key += char(name.size());
    for (char c : name) {
        key += '\0';
        key += c;
    }
    return image.find(key);
}

size_t recordDataAfterKey(const std::string &image, size_t key) {
    // The casts keep a byte of 0x80 or more from being sign-extended where char is signed.
    const size_t keyLength = size_t(uint8_t(image[key])) << 8 | uint8_t(image[key + 1]);
    return key + 2 + keyLength;
}

void putBE32(std::string *image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) (*image)[at + i] = char(value >> (8 * (3 - i)));
}

uint32_t getBE32(const std::string &image, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | uint8_t(image[at + i]);
    return v;
}

std::string makeLegacyVolume(const std::string &dir, const std::string &macRomanName,
                             std::string *error) {
    if (hfs_test::find_tool("hformat").empty() || hfs_test::find_tool("hcopy").empty()) {
        *error = "hfsutils missing";
        return "";
    }
    const std::string img = dir + "/legacy.img", src = dir + "/data.txt";
    std::ofstream(img, std::ios::binary).write(std::string(1440 * 1024, '\0').data(), 1440 * 1024);
    std::ofstream(src) << "legacy data\n";
    // hfsutils keeps its mounted volume in $HOME/.hcwd: a home of our own.
    const std::string env = "HOME='" + dir + "' ";
    // The && chain stops at the first failing tool, whose status is then reported. Paths and name
    // stand in single quotes, so they must not contain one.
    hfs_test::ToolResult made = hfs_test::run_tool(
        {"sh", "-c",
         env + "hformat -l Legacy '" + img + "' >/dev/null && " + env + "hmount '" + img +
             "' >/dev/null && " + env + "hmkdir :Sub && " + env + "hcopy -r '" + src +
             "' ':" + macRomanName + "' && " + env + "humount"});
    if (made.status != 0) {
        *error = made.err;
        return "";
    }
    return img;
}

} // namespace volume_test
