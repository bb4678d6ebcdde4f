// Fuzz target of the volume open: the input replaces the volume header and
// the header nodes of the extents, catalog and attributes trees of a small
// real image, which is then opened read-only, walked, and its files read.
// The device refuses every write: an open must never write. The seeds are
// the volume headers of the testdata/hfsplus images (the base image's with
// its three tree header nodes), so that mutations start past the header
// checks.
//
// The base image is the raw (decompressed) file named by HFS_FUZZ_IMAGE, or
// the macos-made fixture of testdata/hfsplus decompressed with zstd.
#include "image_headers.h"
#include "libfsutils/cache.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_base;
std::vector<size_t> g_regions; // offsets of the 512-byte regions the input replaces

void quiet(const char *) {}

struct Walk {
    HFSVolume *volume;
    unsigned visited;
    std::vector<uint32_t> folders;
};

int visit(const char *, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<Walk *>(context);
    if (++w->visited > 5000) return -1;
    if (r->recordType == kHFSPlusFolderRecord) {
        w->folders.push_back(r->folder.folderID);
    } else if (r->recordType == kHFSPlusFileRecord) {
        HFSFile *f = hfs_open_with_cnid(w->volume, r->file.fileID, "r?");
        if (!f) return 0;
        static char buffer[1 << 16];
        // Reads of a damaged volume may fail; only crashes, hangs and writes matter.
        for (int fork : {HFSDataFork, HFSRsrcFork})
            (void)hfs_read(f, fork, 0, buffer, sizeof buffer);
        char path[1024];
        (void)hfs_get_filesystem_path(w->volume, hfs_file_cnid(f), path, sizeof path);
        hfs_attr_iterator *ai = nullptr;
        if (hfs_attr_iter(w->volume, hfs_file_cnid(f), &ai) == 0) {
            bt_iterator *bi = nullptr;
            for (unsigned n = 0; n < 64 && hfs_attr_iter_next(ai, &bi) == 0 && bi; n++) {
            }
            hfs_attr_iter_release(ai);
        }
        hfs_close(f);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hfs_set_log_handler(quiet);
    std::string command;
    if (const char *path = std::getenv("HFS_FUZZ_IMAGE"))
        command = std::string("cat '") + path + "'";
    else
        command = "zstd -dc --long=27 '" KORVANE_SOURCE_DIR "/testdata/hfsplus/macos-made.img.zst'";
    FILE *in = popen(command.c_str(), "r");
    if (!in) std::abort();
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) g_base.append(chunk, n);
    pclose(in);
    if (g_base.size() < 4096) std::abort();
    const HFSPlusVolumeHeader h = hfs_test::image_volume_header(g_base.data());
    g_regions.push_back(kHFSVolumeHeaderOffset);
    for (const HFSPlusForkData *fork : {&h.extentsFile, &h.catalogFile, &h.attributesFile}) {
        size_t start = size_t(fork->extents[0].startBlock) * h.blockSize;
        if (start && start + 512 <= g_base.size()) g_regions.push_back(start);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Patch the regions in place and put them back afterwards: copying the
    // whole image every run would dominate the time.
    std::string &image = g_base;
    std::vector<std::string> saved;
    for (size_t i = 0; i < g_regions.size() && i * 512 < size; i++) {
        size_t n = size - i * 512 < 512 ? size - i * 512 : 512;
        saved.push_back(image.substr(g_regions[i], n));
        std::memcpy(image.data() + g_regions[i], data + i * 512, n);
    }
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref device = fsu_testing::memory_device(&image, 512, -1, nullptr, &written);
    // A small chunk cache keeps each run cheap.
    cache_ref chunks = simple_cache_create(device, 16);
    cache_release(device);
    HFSVolume *v = chunks ? hfs_open(chunks, 0, 0, image.size(), "r{") : nullptr;
    cache_release(chunks);
    if (v) {
        Walk w{v, 0, {kHFSRootFolderID}};
        for (size_t i = 0; i < w.folders.size() && i < 500; i++)
            (void)hfs_catalog_enumerate_folder_content(v, w.folders[i], visit, &w);
        char name[256];
        (void)hfs_get_volume_name(v, name, sizeof name);
        (void)hfs_fs_close(v); // read-only: closing writes nothing
    }
    hfs_error_clear();
    if (!written.empty()) std::abort(); // a read-only open wrote
    for (size_t i = 0; i < saved.size(); i++)
        std::memcpy(image.data() + g_regions[i], saved[i].data(), saved[i].size());
    return 0;
}
