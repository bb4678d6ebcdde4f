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
    uint32_t link_target = 0; // a hard link's inode number on the medium
    uint32_t inode = 0;       // and the inode's CNID (which holds the forks)
    uint64_t size = 0;        // both forks, whole allocation blocks
    uint32_t copy = 0;        // a copied file's CNID in the image
    std::string name;
    std::string path;
};

// Copies every item that is not left out, folders first (in scan order,
// which puts a parent before its children). `progress` hears the
// percentage of bytes copied; `aborted` is asked between items; each
// copied file's `copy` is set (the boot caches find the copies by it, as a
// path may be longer than a lookup by path takes). 0, or -1
// after an "error: " line on standard error. Of the names of a hard-linked
// file the first is copied (with the inode's owner, mode and dates) and the
// others become hard links to that copy.
int copy_media_into_image(HFSVolume *medium, HFSVolume *image, std::vector<scanned_item> &items,
                          const std::function<void(double percent)> &progress,
                          const std::function<bool()> &aborted);

// The image's permissions and Finder flags: modes 0777 for
// "Library/Application Support", "Applications" (its file flags cleared)
// and "Library/Preferences", and the custom-icon bit of the root folder.
// 0, or -1 after an "error: " line.
int set_template_permissions(HFSVolume *image);

// The medium's blessed system folder and boot file (the ids of its volume
// header's Finder information), found again in the image by their paths.
struct template_blessing {
    uint32_t folder = 0;      // the blessed system folder in the image
    uint32_t boot_file = 0;   // its boot file, 0 when the medium names none
    uint32_t open_folder = 0; // "Applications", shown when the disc opens
};
// False after "error: unable to get boot information" when the medium
// names no blessed folder or the image lacks it.
bool find_blessing(HFSVolume *medium, HFSVolume *image, template_blessing *out);
// Writes the blessing into both volume headers of the image on `device`
// (the volume closed): Finder information words 0 and 5 the folder, 1 the
// boot file, 2 the folder to open. 0, or an errno.
int write_blessing(const std::string &device, const template_blessing &blessing);

// The template's system version, "ProductVersion" of the image's
// "/System/Library/CoreServices/SystemVersion.plist" read as "%u.%u";
// false after "error: unable to get OS X version on template (N)".
bool template_system_version(HFSVolume *image, unsigned *major, unsigned *minor);

// Writes `text` as the image's "/etc/rc.cdrom.postWS" (mode 0700; "/etc"
// may be a symbolic link inside the image, as it is on the medium). 0, or
// -1 after an "error: " line.
int write_startup_file(HFSVolume *image, const std::string &text);

// The boot cache's playlist file ("/var/db/BootCache.playlist", through the
// image's "/var" link) moved to where the copied files lie: every entry's
// range on the medium is cut at the medium's extents of the files copied,
// each run moved by its file's first block in the image (a fresh copy is
// taken as contiguous), the image's catalog added, and the list merged and
// written back; "BootCache.playlist32" beside it likewise. 0, 1 when the
// image has no playlist file, or -1 after an "error: " line.
int remap_playlist_file(HFSVolume *medium, HFSVolume *image,
                        const std::vector<scanned_item> &items);

// Without a playlist file: the playlist inside the BootCache extension of
// the image's "/System/Library/Extensions.mkext" (each architecture of a
// universal file), remapped as above within its old number of entries; the
// module compressed again, the parts behind it moved, lengths and Adler-32
// checksums rewritten. An archive that is not understood is passed over
// after its warning. 0, or -1 after an "error: " line ("error: unable to
// open Extensions.mkext", "error: unrecognised mach-o header").
int update_mkext_playlist(HFSVolume *medium, HFSVolume *image,
                          const std::vector<scanned_item> &items);
