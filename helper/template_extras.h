// The boot-disc builder's extras: the application's template extras
// archive unpacked with tar, and missing system parts taken with pax from
// the medium's base package. Each tool writes into a scratch folder whose
// tree is then copied into the image through the HFS+ library (folders,
// files, symbolic links, owners, modes and dates).
#pragma once

#include <string>

struct HFSVolume;

// The extras archive, "../Resources/template-extras.tar.bz2" from the
// helper program's folder (the table of system tools can point
// "template-extras" elsewhere).
std::string template_extras_path();

// Step of the template: unpacks the extras archive over the image's root.
// 0, or -1 after "error: problem running tar (status %d)" (or another
// "error: " line).
int unpack_template_extras(HFSVolume *image);

// When the image lacks "System/Library/Frameworks/OpenGL.framework" and the
// medium (mounted at `media_root`) has its base package, takes the
// framework from it with pax ("error: problem copying OpenGL.framework":
// -1). When the image lacks "System/Library/Colors", copies this machine's
// "/System/Library/Colors" with pax ("error: problem copying colors", not
// fatal); a machine without that folder has nothing to copy, and the step
// is passed over without a word. 0 or -1.
int copy_missing_system_parts(HFSVolume *image, const std::string &media_root);

// Copies the tree below the host folder `from` into the image's root:
// folders are made or kept, files and links replaced. 0, or -1 after an
// "error: " line.
int copy_host_tree(HFSVolume *image, const std::string &from);
