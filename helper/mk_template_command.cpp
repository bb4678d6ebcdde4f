// The helper's "mk_template": a bootable template image built from a
// mounted system installation medium. The medium's catalog is scanned
// directly; the image is made, attached and blessed by the system's image
// tools. Messages go to standard error with "error: " or "warning: " (the
// standard output carries the replies).
#include "boot_disc.h"
#include "system_tools.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// From hooks.h, whose reporters clash with the B-tree header's.
void set_ahci_workaround_versions(const char *list);

namespace {

constexpr uint64_t kScanChunks = 1024;

struct media_scan {
    HFSVolume *volume = nullptr;
    uint32_t block_size = 0;
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t total_size = 0; // of the files not left out
    bool aborted = false;
    bool failed = false;
};

struct walk_context {
    media_scan *scan;
    std::string path;
    std::vector<std::pair<uint32_t, std::string>> folders;
};

int visit(const char *raw_name, const hfs_catalog_record *record, void *context) {
    auto *walk = static_cast<walk_context *>(context);
    if (invocation_aborted()) {
        walk->scan->aborted = true;
        return -2;
    }
    const auto name = media_name(raw_name);
    if (!name) return 0;
    const std::string path = walk->path + "/" + *name;
    if (record->recordType == kHFSPlusFolderRecord) {
        ++walk->scan->folders;
        if (!is_excluded_path(path + "/"))
            walk->folders.emplace_back(record->folder.folderID, path);
    } else if (record->recordType == kHFSPlusFileRecord) {
        ++walk->scan->files;
        if (!is_excluded_path(path))
            walk->scan->total_size += (uint64_t(record->file.dataFork.totalBlocks) +
                                       record->file.resourceFork.totalBlocks) *
                                      walk->scan->block_size;
    }
    return 0;
}

// Every folder below `folder` that is not left out, depth first.
bool scan_folder(media_scan *scan, uint32_t folder, const std::string &path) {
    walk_context walk{scan, path, {}};
    const int rc = hfs_catalog_enumerate_folder_content(scan->volume, folder, visit, &walk);
    if (rc != 0) {
        if (!scan->aborted) fputs("error: problem reading media\n", stderr);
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
    (void)hfs_fs_close(scan->volume); // read-only: closing writes nothing
    scan->volume = nullptr;
    cache_release(cache);
    return ok;
}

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
    const std::string size =
        std::to_string((scan.total_size + (1 << 20) - 1) / (1 << 20) + 128) + "m";
    if (media_mount_point(device).empty()) {
        fputs("error: couldn't find mount point for media\n", stderr);
        return send_reply(inv, -1);
    }
    send_progress("0 initialising");
    // The image tool: this system has none, so this is where it ends.
    std::string hdiutil = system_tool_path("hdiutil");
    char *const argv[] = {hdiutil.data(),
                          const_cast<char *>("create"),
                          const_cast<char *>(image.c_str()),
                          const_cast<char *>("-size"),
                          const_cast<char *>(size.c_str()),
                          const_cast<char *>("-fs"),
                          const_cast<char *>("HFS+"),
                          const_cast<char *>("-layout"),
                          const_cast<char *>("SPUD"),
                          const_cast<char *>("-ov"),
                          const_cast<char *>("-fsargs"),
                          const_cast<char *>("-c c=896"),
                          const_cast<char *>("-volname"),
                          const_cast<char *>("Veltrane Systems Utilities"),
                          nullptr};
    if (run_tool_beside_replies(argv) != 0) {
        fputs("error: problem creating image\n", stderr);
        return send_reply(inv, -1);
    }
    // An image tool that claims success leaves nothing this system can
    // attach or bless.
    fputs("error: problem attaching\n", stderr);
    send_reply(inv, -1);
}

helper_command_registration g_mk_template{{nullptr, "mk_template", mk_template_handler, 3, 3}};

} // namespace
