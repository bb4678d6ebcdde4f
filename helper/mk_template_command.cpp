// The helper's "mk_template": a bootable template image built from a
// mounted system installation medium. The medium's catalog is scanned
// directly; the image is made by our own image layer (an image file
// formatted HFS+ by our library, attached as a loop device). Messages go to
// standard error with "error: " or "warning: " (the standard output carries
// the replies).
#include "boot_disc.h"
#include "system_tools.h"
#include "template_copy.h"
#include "template_extras.h"
#include "template_image.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

// From hooks.h, whose reporters clash with the B-tree header's.
void set_ahci_workaround_versions(const char *list);

namespace {

constexpr uint64_t kScanChunks = 1024;

struct media_scan {
    cache_ref cache = nullptr;
    HFSVolume *volume = nullptr;
    uint32_t block_size = 0;
    std::vector<scanned_item> items;
    std::set<uint32_t> seen;            // folders walked
    std::set<uint32_t> targets_counted; // hard-link inodes whose size is in total_size
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t total_size = 0; // of the files not left out
    bool aborted = false;
    bool failed = false;
    ~media_scan() {
        (void)hfs_fs_close(volume); // read-only: closing writes nothing
        if (cache) cache_release(cache);
    }
};

// The file system's own files in the root, which the kernel never shows.
bool internal_file(const std::string &path) {
    return path == "/.journal" || path == "/.journal_info_block" || path == "/.hotfiles.btree";
}

struct walk_context {
    media_scan *scan;
    uint32_t parent;
    std::string path;
    std::vector<std::pair<uint32_t, std::string>> folders;
};

int visit(const char *raw_name, const hfs_catalog_record *record, void *context) {
    auto *walk = static_cast<walk_context *>(context);
    if (invocation_aborted()) {
        walk->scan->aborted = true;
        return -2;
    }
    // The hidden folders of hard-link inodes belong to the file system: the
    // links are copied through their names.
    if (record->recordType == kHFSPlusFolderRecord &&
        (record->folder.folderID == hfs_file_link_folder(walk->scan->volume) ||
         record->folder.folderID == hfs_dir_link_folder(walk->scan->volume)))
        return 0;
    const auto name = media_name(raw_name);
    if (!name) return 0;
    const std::string path = walk->path + "/" + *name;
    scanned_item item;
    item.parent = walk->parent;
    item.name = *name;
    item.path = path;
    if (record->recordType == kHFSPlusFolderRecord) {
        ++walk->scan->folders;
        item.id = record->folder.folderID;
        item.folder = true;
        item.excluded = is_excluded_path(path + "/");
        if (!item.excluded) walk->folders.emplace_back(record->folder.folderID, path);
    } else if (record->recordType == kHFSPlusFileRecord) {
        ++walk->scan->files;
        item.id = record->file.fileID;
        item.excluded = is_excluded_path(path) || internal_file(path);
        item.hard_link = hfs_is_file_hard_link(record);
        const HFSPlusCatalogFile *forks = &record->file;
        hfs_catalog_record inode;
        if (item.hard_link) {
            // The forks are the inode's, in the medium's hidden link folder;
            // they are counted with the first name that is copied.
            item.link_target = record->file.permissions.special;
            const std::string name = "iNode" + std::to_string(item.link_target);
            const uint32_t folder = hfs_file_link_folder(walk->scan->volume);
            if (!folder ||
                hfs_catalog_get_record(walk->scan->volume, folder, name.c_str(), &inode, true) !=
                    0 ||
                inode.recordType != kHFSPlusFileRecord) {
                fprintf(stderr, "error: problem reading media (no %s for %s)\n", name.c_str(),
                        path.c_str());
                walk->scan->failed = true;
                return -2;
            }
            item.inode = inode.file.fileID;
            forks = &inode.file;
        }
        item.size = (uint64_t(forks->dataFork.totalBlocks) + forks->resourceFork.totalBlocks) *
                    walk->scan->block_size;
        if (!item.excluded &&
            (!item.hard_link || walk->scan->targets_counted.insert(item.link_target).second))
            walk->scan->total_size += item.size;
    } else {
        return 0;
    }
    walk->scan->items.push_back(std::move(item));
    return 0;
}

// Every folder below `folder` that is not left out, depth first. A folder
// met twice (a damaged catalog whose folders loop) ends the scan.
bool scan_folder(media_scan *scan, uint32_t folder, const std::string &path) {
    if (!scan->seen.insert(folder).second) {
        fprintf(stderr, "error: problem reading media (folder %u met twice at %s)\n", folder,
                path.c_str());
        return false;
    }
    walk_context walk{scan, folder, path, {}};
    const int rc = hfs_catalog_enumerate_folder_content(scan->volume, folder, visit, &walk);
    if (rc != 0) {
        if (!scan->aborted && !scan->failed) fputs("error: problem reading media\n", stderr);
        return false;
    }
    for (const auto &[id, child] : walk.folders)
        if (!scan_folder(scan, id, child)) return false;
    return true;
}

// Opens the medium read-only and walks its catalog. False after a message.
bool scan_media(const std::string &device, media_scan *scan) {
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "error: failed to open %s\n", device.c_str());
        return false;
    }
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    cache_ref cache = descriptor ? simple_cache_create(descriptor, kScanChunks) : nullptr;
    const uint64_t length = descriptor ? cache_size(descriptor) : 0;
    if (descriptor) cache_release(descriptor);
    if (!cache) {
        fprintf(stderr, "error: failed to open %s\n", device.c_str());
        return false;
    }
    cache_set_read_only(cache, true);
    scan->cache = cache;
    scan->volume = hfs_open(cache, 0, 0, length, "r");
    bool ok = false;
    if (!scan->volume) {
        fprintf(stderr, "error: no HFS volume on %s\n", device.c_str());
    } else if (!hfs_is_hfs_plus(scan->volume)) {
        fputs("error: volume isn't HFS+\n", stderr);
    } else {
        scan->block_size = hfs_block_size(scan->volume);
        ok = scan_folder(scan, kHFSRootFolderID, "");
        if (ok && scan->folders + scan->files == 0) {
            fputs("error: nothing on media\n", stderr);
            ok = false;
        }
    }
    // The volume stays open for the copy; the scan's end closes it.
    return ok;
}

// The attached image's volume, open for writing.
struct image_volume {
    cache_ref cache = nullptr;
    HFSVolume *volume = nullptr;
    bool open(const std::string &device) {
        cache_ref descriptor = open_template_device(device);
        cache = descriptor ? simple_cache_create(descriptor, kScanChunks) : nullptr;
        const uint64_t length = descriptor ? cache_size(descriptor) : 0;
        if (descriptor) cache_release(descriptor);
        volume = cache ? hfs_open(cache, 0, 0, length, "r+") : nullptr;
        return volume != nullptr;
    }
    // False when the last writes did not reach the device.
    bool close() {
        bool ok = !volume || hfs_fs_close(volume) == 0;
        volume = nullptr;
        if (cache) {
            ok = cache_sync(cache) == 0 && ok;
            cache_release(cache);
        }
        cache = nullptr;
        return ok;
    }
    ~image_volume() { close(); }
};

// Where the medium is mounted: the kernel's mounts, then our own table.
std::string media_mount_point(const std::string &device) {
    std::vector<diskarb::MountInfo> kernel;
    if (diskarb::mountinfo_read(kernel, "/proc/self/mountinfo", device) == 0)
        for (const auto &m : kernel)
            if (m.source == device) return m.mount_point;
    std::vector<diskarb::MountEntry> ours;
    if (diskarb::mt_read(diskarb::mt_default_state_dir(), ours) == 0)
        for (const auto &e : ours)
            if (e.device == device) return e.mount_point;
    return {};
}

void mk_template_handler(invocation *inv) {
    if (const int status = authorise_right(nullptr, 1)) return send_reply(inv, status);
    set_ahci_workaround_versions("1.0.8-");
    const std::string &device = inv->words[1], &image = inv->words[2];
    send_progress("-1 reading");
    media_scan scan;
    if (!scan_media(device, &scan)) return send_reply(inv, -1);
    fprintf(stderr, "total size: %llu\n", static_cast<unsigned long long>(scan.total_size));
    const std::string media_root = media_mount_point(device);
    if (media_root.empty()) {
        fputs("error: couldn't find mount point for media\n", stderr);
        return send_reply(inv, -1);
    }
    send_progress("0 initialising");
    const uint64_t bytes = ((scan.total_size + (1 << 20) - 1) / (1 << 20) + 128) << 20;
    const auto percent = [](double done) { send_progress("%f", done); };
    // An image tool of the original platform, when this machine has one;
    // else our own layer.
    int made = create_template_image_with_tool(image, bytes >> 20, percent,
                                               [] { return invocation_aborted(); });
    if (made == 1) made = create_template_image(image, bytes, percent);
    if (made != 0) return send_reply(inv, -1);
    if (invocation_aborted()) return send_reply(inv, -1);
    const std::string attached = attach_template_image(image);
    if (attached.empty()) return send_reply(inv, -1);
    // From here an early end, or the helper's exit, lets go of the device.
    set_invocation_state(inv, new std::string(attached),
                         [](void *state) { delete static_cast<std::string *>(state); });
    set_invocation_cleanup(inv, [](invocation *request) {
        detach_template_image(*static_cast<std::string *>(request->state));
    });
    send_progress("0 copying");
    image_volume target;
    if (!target.open(attached)) {
        fprintf(stderr, "error: problem opening the image on %s\n", attached.c_str());
        return send_reply(inv, -1);
    }
    const int copied = copy_media_into_image(
        scan.volume, target.volume, scan.items,
        [](double percent) { send_progress("%f", percent); }, [] { return invocation_aborted(); });
    if (copied != 0 || unpack_template_extras(target.volume) != 0) return send_reply(inv, -1);
    template_blessing blessing;
    unsigned major = 0, minor = 0;
    if (!template_system_version(target.volume, &major, &minor) ||
        write_startup_file(target.volume, startup_script(major, minor)) != 0 ||
        set_template_permissions(target.volume) != 0 ||
        !find_blessing(scan.volume, target.volume, &blessing) ||
        copy_missing_system_parts(target.volume, media_root) != 0)
        return send_reply(inv, -1);
    // The boot caches: the playlist files, or else the playlist inside the
    // extension archive.
    int caches = remap_playlist_file(scan.volume, target.volume, scan.items);
    if (caches == 1) caches = update_mkext_playlist(scan.volume, target.volume, scan.items);
    if (caches != 0) return send_reply(inv, -1);
    if (!target.close()) {
        fputs("error: problem writing the image\n", stderr);
        return send_reply(inv, -1);
    }
    if (const int error = write_blessing(attached, blessing)) {
        fprintf(stderr, "error: problem running bless (%s)\n", strerror(error));
        return send_reply(inv, -1);
    }
    if (detach_template_image(attached) != 0) {
        fputs("error: problem detaching image\n", stderr);
        return send_reply(inv, -1);
    }
    set_invocation_cleanup(inv, nullptr);
    send_reply(inv, 0);
}

helper_command_registration g_mk_template{{nullptr, "mk_template", mk_template_handler, 3, 3}};

} // namespace
