// The fragmentation of an HFS+ image, counted read-only with the HFS+
// library: files with a fork of more than one extent, and all the extents
// of all forks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Fragmentation {
    uint64_t files = 0;           // files with blocks
    uint64_t fragmentedFiles = 0; // with a fork of more than one extent
    uint64_t extents = 0;         // of every fork
};

// Null with `error` set when the image cannot be read as HFS+.
std::optional<Fragmentation> countFragmentation(const std::string &image, std::string *error);
