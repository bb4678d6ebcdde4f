// Windows registry hives, read in place. All fields are little-endian.
//
// Base block (the first 4096 bytes)
//   0x000  4  "regf"
//   0x024  4  root key cell offset
// Cells follow the base block: a cell offset o names the cell at 4096 + o,
// a u32 cell size then the cell's data at 4096 + o + 4.
//
// Key cell "nk" (offsets in the cell data; 76 fixed bytes, then the name)
//   0x00  2  "nk"               0x24  4  value count
//   0x14  4  subkey count       0x28  4  value list cell offset
//   0x1C  4  subkey list offset 0x48  2  name length
//                               0x4C  n  name (bytes)
// Subkey list "lf" / "lh"
//   0x00  2  signature   0x02  2  count   0x04  then count × {key cell u32, hash u32}
//   "lf" hashes are the name's first four bytes; "lh" hashes fold the
//   upper-cased bytes as h × 37 + c. Other list kinds are not followed.
// Value list: value count × u32 "vk" cell offsets.
// Value cell "vk"
//   0x00  2  "vk"           0x08  4  data cell offset (or the data itself)
//   0x02  2  name length    0x0C  4  type
//   0x04  4  data size; bit 31: at most 4 bytes stored in the offset field
//   0x10  2  flags; bit 0: the name is ASCII
//   0x14  n  name
//
// Every count read from the image is clamped to what the image can hold, and
// every cell is checked to lie inside it before it is read.
#include "libpart/winreg.h"

#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cctype>
#include <cstring>

struct winreg_hive {
    uint8_t *image;
    size_t size;
};

namespace {

constexpr size_t kBaseBlock = 4096;
constexpr size_t kKeyFixed = 0x4C;
constexpr size_t kValueFixed = 0x14;

uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The data of the cell at offset, when its first `bytes` lie inside the image.
uint8_t *cellData(const winreg_hive *h, uint32_t offset, uint64_t bytes) {
    const uint64_t start = kBaseBlock + uint64_t(offset) + 4;
    if (start > h->size || bytes > h->size - start) return nullptr;
    return h->image + start;
}

uint8_t *cellWithSignature(const winreg_hive *h, uint32_t offset, uint64_t bytes, const char *sig) {
    uint8_t *p = cellData(h, offset, bytes);
    return p && p[0] == uint8_t(sig[0]) && p[1] == uint8_t(sig[1]) ? p : nullptr;
}

uint8_t *keyCell(const winreg_hive *h, uint32_t offset) {
    uint8_t *key = cellWithSignature(h, offset, kKeyFixed, "nk");
    if (!key || !cellData(h, offset, kKeyFixed + le16(key + 0x48))) return nullptr;
    return key;
}

// The key's "lf"/"lh" list and its entry count, clamped to the image.
uint8_t *subkeyList(const winreg_hive *h, const uint8_t *key, uint32_t *count) {
    const uint32_t offset = le32(key + 0x1C);
    uint8_t *list = cellData(h, offset, 4);
    if (!list || list[0] != 'l' || (list[1] != 'f' && list[1] != 'h')) return nullptr;
    const uint64_t room = (h->image + h->size - list - 4) / 8;
    *count = uint32_t(std::min<uint64_t>(le16(list + 2), room));
    return list;
}

// The key's value list and its entry count, clamped to the image.
uint8_t *valueList(const winreg_hive *h, const uint8_t *key, uint32_t *count) {
    uint8_t *list = cellData(h, le32(key + 0x28), 0);
    if (!list) return nullptr;
    const uint64_t room = (h->image + h->size - list) / 4;
    *count = uint32_t(std::min<uint64_t>(le32(key + 0x24), room));
    return list;
}

uint8_t *valueCell(const winreg_hive *h, const uint8_t *list, uint32_t index) {
    const uint32_t offset = le32(list + 4 * uint64_t(index));
    uint8_t *value = cellWithSignature(h, offset, kValueFixed, "vk");
    if (!value || !cellData(h, offset, kValueFixed + le16(value + 2))) return nullptr;
    return value;
}

uint8_t *valueData(const winreg_hive *h, uint8_t *value, uint32_t *size) {
    uint32_t length = le32(value + 4);
    uint8_t *data;
    if (length & 0x80000000u) {
        length &= 0x7FFFFFFFu;
        if (length > 4) return nullptr;
        data = value + 8;
    } else {
        data = cellData(h, le32(value + 8), length);
        if (!data) return nullptr;
    }
    if (size) *size = length;
    return data;
}

uint32_t hint(const uint8_t *list, const char *name, size_t length) {
    uint32_t h = 0;
    if (list[1] == 'h') {
        for (size_t i = 0; i < length; i++) h = h * 37 + uint8_t(std::toupper(uint8_t(name[i])));
        return h;
    }
    for (size_t i = 0; i < 4 && i < length; i++) h |= uint32_t(uint8_t(name[i])) << (8 * i);
    return h;
}

uint8_t *findSubkey(const winreg_hive *h, const uint8_t *key, const char *name, size_t length) {
    uint32_t count = 0;
    const uint8_t *list = subkeyList(h, key, &count);
    if (!list || count == 0) return nullptr;
    const uint32_t wanted = hint(list, name, length);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = list + 4 + 8 * uint64_t(i);
        if (le32(entry + 4) != wanted) continue;
        uint8_t *child = keyCell(h, le32(entry));
        if (!child) return nullptr;
        if (le16(child + 0x48) == length && std::memcmp(child + kKeyFixed, name, length) == 0)
            return child;
    }
    return nullptr;
}

} // namespace

winreg_hive *winreg_open(uint8_t *image, size_t size) {
    if (!image || size < 4 || std::memcmp(image, "regf", 4) != 0) {
        fsu_log("winreg: header magic not recognised");
        return nullptr;
    }
    return new winreg_hive{image, size};
}

void winreg_close(winreg_hive *hive) {
    delete hive;
}

uint8_t *winreg_root_key(winreg_hive *hive) {
    if (hive->size < 0x28) return nullptr;
    return keyCell(hive, le32(hive->image + 0x24));
}

uint8_t *winreg_find_key(winreg_hive *hive, uint8_t *key, const char *path) {
    uint8_t *current = key ? key : winreg_root_key(hive);
    while (current && path && *path) {
        const char *end = std::strchr(path, '/');
        const size_t length = end ? size_t(end - path) : std::strlen(path);
        current = findSubkey(hive, current, path, length);
        path = end ? end + 1 : nullptr;
    }
    return current;
}

uint32_t winreg_subkey_count(const uint8_t *key) {
    return le32(key + 0x14);
}

uint8_t *winreg_subkey_at(winreg_hive *hive, uint8_t *key, uint32_t index) {
    uint32_t count = 0;
    const uint8_t *list = subkeyList(hive, key, &count);
    if (!list || index >= count) return nullptr;
    return keyCell(hive, le32(list + 4 + 8 * uint64_t(index)));
}

char *winreg_key_name(const uint8_t *key, char *buffer, size_t buffer_size) {
    const size_t length = le16(key + 0x48);
    if (buffer_size == 0 || length > buffer_size - 1) return nullptr;
    std::memcpy(buffer, key + kKeyFixed, length);
    buffer[length] = 0;
    return buffer;
}

uint32_t winreg_value_count(const uint8_t *key) {
    return le32(key + 0x24);
}

uint8_t *winreg_find_value(winreg_hive *hive, uint8_t *key, const char *name, uint32_t *size) {
    uint32_t count = 0;
    const uint8_t *list = valueList(hive, key, &count);
    if (!list) return nullptr;
    const size_t length = name ? std::strlen(name) : 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *value = valueCell(hive, list, i);
        if (!value) return nullptr;
        const bool matches =
            name ? le16(value + 2) == length && std::memcmp(value + kValueFixed, name, length) == 0
                 : !(le16(value + 0x10) & 1);
        if (matches) return valueData(hive, value, size);
    }
    return nullptr;
}

uint8_t *winreg_value_at(winreg_hive *hive, uint8_t *key, uint32_t index, char *name_buffer,
                         size_t buffer_size, uint32_t *type, uint32_t *size) {
    uint32_t count = 0;
    const uint8_t *list = valueList(hive, key, &count);
    if (!list || index >= count) return nullptr;
    uint8_t *value = valueCell(hive, list, index);
    if (!value) return nullptr;
    if (name_buffer) {
        const size_t length = (le16(value + 0x10) & 1) ? le16(value + 2) : 0;
        if (buffer_size == 0 || length > buffer_size - 1) return nullptr;
        std::memcpy(name_buffer, value + kValueFixed, length);
        name_buffer[length] = 0;
    }
    if (type) *type = le32(value + 0x0C);
    return valueData(hive, value, size);
}
