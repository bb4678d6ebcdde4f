// Damaged images: random changes to the volume header and the B-tree header
// nodes of a small real image never crash an open, a catalog walk or a read.
#include "fixture_support.h"
#include "image_headers.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace hfs_test {
namespace {

struct WalkState {
    HFSVolume *volume;
    unsigned visited;
    std::vector<uint32_t> folders;
};

int visit(const char *, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<WalkState *>(context);
    if (++w->visited > 10000) return -1;
    if (r->recordType == kHFSPlusFolderRecord) {
        w->folders.push_back(r->folder.folderID);
    } else if (r->recordType == kHFSPlusFileRecord) {
        HFSFile *f = hfs_open_with_cnid(w->volume, r->file.fileID, "r?");
        if (f) {
            char buffer[4096];
            // Damaged volumes: the reads may fail, only never crash or overread.
            for (int fork : {HFSDataFork, HFSRsrcFork})
                (void)hfs_read(f, fork, 0, buffer, sizeof buffer);
            char path[1024];
            (void)hfs_get_filesystem_path(w->volume, hfs_file_cnid(f), path, sizeof path);
            hfs_attr_iterator *ai = nullptr;
            if (hfs_attr_iter(w->volume, hfs_file_cnid(f), &ai) == 0) {
                bt_iterator *bi = nullptr;
                for (unsigned n = 0; n < 100 && hfs_attr_iter_next(ai, &bi) == 0 && bi; n++) {
                }
                hfs_attr_iter_release(ai);
            }
            hfs_close(f);
        }
    }
    return 0;
}

TEST(DamagedImage, RandomHeaderChangesNeverCrash) {
    FixtureImage image("macos-made");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string base;
    ASSERT_TRUE(read_file(image.path(), &base));
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(base.data());
    const uint32_t bs = vh.blockSize;
    // The bytes worth damaging: the volume header and the first nodes of
    // each tree (the header node and, on this small image, the others).
    std::vector<std::pair<size_t, size_t>> regions = {
        {kHFSVolumeHeaderOffset, kHFSPlusVolumeHeaderSize}};
    for (const HFSPlusForkData *fork : {&vh.extentsFile, &vh.catalogFile, &vh.attributesFile}) {
        size_t start = size_t(fork->extents[0].startBlock) * bs;
        if (start && start + 4 * bs <= base.size()) regions.push_back({start, 4 * bs});
    }
    TempDir dir;
    const std::string path = dir.path() + "/damaged.img";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(base.data(), std::streamsize(base.size()));
    }
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(file.is_open());
    std::mt19937 random(12345);
    unsigned opened = 0;
    for (unsigned round = 0; round < 300; round++) {
        std::map<size_t, char> damaged;
        unsigned changes = 1 + random() % 8;
        for (unsigned c = 0; c < changes; c++) {
            const auto &[start, length] = regions[random() % regions.size()];
            size_t at = start + random() % length;
            char now = damaged.count(at) ? damaged[at] : base[at];
            switch (random() % 3) {
            case 0:
                now = char(random());
                break;
            case 1:
                now ^= char(1 << (random() % 8));
                break;
            default:
                now = char(random() % 2 ? 0 : 0xFF);
                break;
            }
            damaged[at] = now;
        }
        for (const auto &[at, value] : damaged) {
            file.seekp(std::streamoff(at));
            file.put(value);
        }
        file.flush();
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        // A small chunk cache keeps each round cheap.
        cache_ref chunks = simple_cache_create(fd, 64);
        ASSERT_NE(chunks, nullptr);
        HFSVolume *v = hfs_open(chunks, 0, 0, base.size(), "r{");
        cache_release(chunks);
        if (v) {
            opened++;
            WalkState w{v, 0, {kHFSRootFolderID}};
            for (size_t i = 0; i < w.folders.size() && i < 1000; i++)
                (void)hfs_catalog_enumerate_folder_content(v, w.folders[i], visit, &w); // may fail
            char name[256];
            (void)hfs_get_volume_name(v, name, sizeof name); // may fail, never overrun
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(fd);
        hfs_error_clear();
        // Undo the damage for the next round.
        for (const auto &[at, value] : damaged) {
            file.seekp(std::streamoff(at));
            file.put(base[at]);
        }
        file.flush();
    }
    EXPECT_GT(opened, 20u);
    // Not a byte of the original was written.
    std::string after;
    ASSERT_TRUE(read_file(image.path(), &after));
    EXPECT_EQ(after, base);
}

} // namespace
} // namespace hfs_test
