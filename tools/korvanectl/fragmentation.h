// The fragmentation of an HFS+ image, counted read-only with the HFS+
// library: files with a fork of more than one extent, and all the extents
// of all forks. The one rule of "fragmented" for the tools: a file whose
// data or resource fork has more than one extent, as the window's
// statistics count it (attribute forks are not files' forks there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Fragmentation {
    uint64_t files = 0;           // files with blocks
    uint64_t fragmentedFiles = 0; // with a fork of more than one extent
    uint64_t extents = 0;         // of every fork
};

struct HFSVolume;

// Of an open volume (the embedded one of a wrapper, say); null with `error`
// set when its catalog cannot be walked.
std::optional<Fragmentation> countVolumeFragmentation(HFSVolume *volume, std::string *error);

// Null with `error` set when the image cannot be read as HFS+.
std::optional<Fragmentation> countFragmentation(const std::string &image, std::string *error);
