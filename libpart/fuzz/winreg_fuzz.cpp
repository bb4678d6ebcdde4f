// The hive reader over random images: the first input byte picks how many
// path bytes follow (a "/"-separated key path, NUL-free), the rest is the
// image. Each run finds the key, walks its subkeys and values, and looks up a
// value by the path's last component and by the null name.
#include "libpart/winreg.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t pathLength = std::min<size_t>(data[0], size - 1);
    std::string path(reinterpret_cast<const char *>(data + 1), pathLength);
    path.erase(std::remove(path.begin(), path.end(), '\0'), path.end());
    // An exact-size copy, so that any read past the image is caught.
    std::vector<uint8_t> image(data + 1 + pathLength, data + size);
    winreg_hive *hive = winreg_open(image.data(), image.size());
    if (!hive) return 0;
    for (uint8_t *key : {winreg_root_key(hive), winreg_find_key(hive, nullptr, path.c_str())}) {
        if (!key) continue;
        char name[64];
        winreg_key_name(key, name, sizeof name);
        const uint32_t subkeys = std::min<uint32_t>(winreg_subkey_count(key), 64);
        for (uint32_t i = 0; i < subkeys; i++)
            if (uint8_t *child = winreg_subkey_at(hive, key, i))
                winreg_key_name(child, name, sizeof name);
        const uint32_t values = std::min<uint32_t>(winreg_value_count(key), 64);
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < values; i++) {
            uint32_t type = 0, length = 0;
            const uint8_t *value = winreg_value_at(hive, key, i, name, sizeof name, &type, &length);
            if (value && length) sink = sink + value[0] + value[length - 1];
        }
        const char *slash = std::strrchr(path.c_str(), '/');
        uint32_t length = 0;
        if (const uint8_t *value =
                winreg_find_value(hive, key, slash ? slash + 1 : path.c_str(), &length))
            if (length) sink = sink + value[length - 1];
        if (const uint8_t *value = winreg_find_value(hive, key, nullptr, &length))
            if (length) sink = sink + value[length - 1];
    }
    winreg_close(hive);
    return 0;
}
