// The boot-disc builder's copy: the medium's folders and files written into
// the template image through the HFS+ library, with both forks, owners,
// groups, modes, flags, dates and Finder information.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct HFSVolume;

// One folder or file of the medium as the scan found it; `name` is already
// the copy's name (a slash became a colon), `path` the path from the root.
struct scanned_item {
    uint32_t id = 0;
    uint32_t parent = 0;
    bool folder = false;
    bool excluded = false;
    bool hard_link = false;
    uint64_t size = 0; // both forks, whole allocation blocks
    std::string name;
    std::string path;
};

// Copies every item that is not left out, folders first (in scan order,
// which puts a parent before its children). `progress` hears the
// percentage of bytes copied; `aborted` is asked between items. 0, or -1
// after an "error: " line on standard error. A hard-linked file is refused
// (the library cannot make links yet).
int copy_media_into_image(HFSVolume *medium, HFSVolume *image,
                          const std::vector<scanned_item> &items,
                          const std::function<void(double percent)> &progress,
                          const std::function<bool()> &aborted);
