// Copies the tree of a bare HFS+ or HFSX image (a downloaded ".dmg") into a
// folder: folders, data forks, symbolic links, hard-linked files (as copies),
// modes and dates; resource forks and extended attributes are dropped.
//
// The image is hostile input: every entry is created relative to its parent
// folder's descriptor with O_NOFOLLOW and O_EXCL (mkdirat, symlinkat), names
// that could leave the folder are refused, and nothing is ever written
// through a link taken from the image.
#pragma once

#include <cstdint>
#include <string>

// 0 on success; -1 with a message in *error on any failure (the folder may
// hold part of the tree).
int jtu_copy_hfs_image(const char *image_path, const char *folder, std::string *error);

// The same on an image already held in a descriptor (fuzzing, tests).
int jtu_copy_hfs_image_fd(int image_fd, uint64_t length, int folder_fd, std::string *error);
