/*
 * Walks an HFS+ catalog breadth first from the root folder and totals the files, their extents and
 * the files with a split fork. Opening an image yields a read-only volume, which
 * countVolumeFragmentation walks by enumerating one folder after another with visit as the
 * callback. A Walk ties the two together: visit appends the subfolders it meets and adds to the
 * totals, while the loop takes the next folder from the same list. A failure anywhere discards the
 * totals.
 */
#include "fragmentation.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace {

// Initialised by position in countVolumeFragmentation, so the order of the fields matters there.
struct Walk {
    HFSVolume *volume;
    uint32_t perRecord;
    std::vector<uint32_t> folders;
    Fragmentation counts;
    bool failed = false;
};

int visit(const char *, const hfs_catalog_record *record, void *context) {
    auto *walk = static_cast<Walk *>(context);
    if (record->recordType == kHFSPlusFolderRecord) {
        walk->folders.push_back(record->folder.folderID);
        return 0;
    }
    if (record->recordType != kHFSPlusFileRecord) return 0;
    if (record->file.dataFork.totalBlocks == 0 && record->file.resourceFork.totalBlocks == 0)
        return 0;
    // Most forks end within the extents of their catalog record; only the
    // others open the file for its overflow records, as hfs_extents counts.
    uint32_t counts[2] = {0, 0};
    // Stays true while the extents in the record cover both forks. A fork of 100 blocks with
    // extents of 60, 30 and 10 reaches 100 after three, so its count is 3; an empty fork is
    // covered with none.
    bool whole = true;
    const HFSPlusForkData *forks[2] = {&record->file.dataFork, &record->file.resourceFork};
    for (int i = 0; i < 2; i++) {
        uint64_t sum = 0;
        for (uint32_t e = 0; e < walk->perRecord && sum < forks[i]->totalBlocks; e++) {
            if (forks[i]->extents[e].blockCount == 0) break;
            counts[i]++;
            sum += forks[i]->extents[e].blockCount;
        }
        whole = whole && sum >= forks[i]->totalBlocks;
    }
    if (!whole) {
        HFSFile *file = hfs_open_with_cnid(walk->volume, record->file.fileID, "r");
        if (!file) {
            walk->failed = true;
            return -1;
        }
        for (int i = 0; i < 2; i++) {
            // The partial count from the record is dropped first, as hfs_extents counts the fork
            // from its start.
            counts[i] = 0;
            if (hfs_extents(file, i == 0 ? HFSDataFork : HFSRsrcFork, nullptr, &counts[i]) != 0)
                walk->failed = true;
        }
        hfs_close(file);
    }
    bool fragmented = false;
    for (uint32_t count : counts) {
        walk->counts.extents += count;
        // Judged per fork: one extent in each fork adds 2 to the extents but leaves the file
        // unfragmented.
        fragmented = fragmented || count > 1;
    }
    walk->counts.files++;
    if (fragmented) walk->counts.fragmentedFiles++;
    return walk->failed ? -1 : 0;
}

} // namespace

std::optional<Fragmentation> countVolumeFragmentation(HFSVolume *volume, std::string *error) {
    Walk walk{volume, hfs_extents_per_record(volume), {kHFSRootFolderID}, {}, false};
    std::set<uint32_t> entered;
    // The list grows during the loop, hence the index instead of iterators. The set keeps a folder
    // ID that turns up twice from being walked again, so a looping catalog still comes to an end.
    for (size_t i = 0; i < walk.folders.size() && !walk.failed; i++)
        if (entered.insert(walk.folders[i]).second &&
            hfs_catalog_enumerate_folder_content(volume, walk.folders[i], visit, &walk) < 0)
            walk.failed = true;
    if (!walk.failed) return walk.counts;
    *error = "the catalog could not be read";
    return std::nullopt;
}

std::optional<Fragmentation> countFragmentation(const std::string &image, std::string *error) {
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) {
        *error = "no image at " + image;
        return std::nullopt;
    }
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    if (!fd) {
        *error = "cannot open " + image;
        return std::nullopt;
    }
    // A chunk cache of our own, as fsck_hfs has: the walk reads each catalog
    // node about once.
    cache_ref cache = simple_cache_create(fd, 64);
    // Our own reference to the descriptor is dropped here, also when no cache was made; the rest
    // works through the cache.
    cache_release(fd);
    if (!cache) {
        *error = "cannot read " + image;
        return std::nullopt;
    }
    cache_set_read_only(cache, true);
    HFSVolume *volume = hfs_open(cache, 0, 0, uint64_t(st.st_size), "r{");
    std::optional<Fragmentation> result;
    if (!volume) {
        *error = "not a readable HFS+ volume";
    } else {
        result = countVolumeFragmentation(volume, error);
        (void)hfs_fs_close(volume); // read-only: closing writes nothing
    }
    // The volume reads through the cache, so this comes after hfs_fs_close.
    cache_release(cache);
    return result;
}
