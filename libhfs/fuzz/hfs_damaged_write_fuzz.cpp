// Fuzz target of the write paths on a damaged real volume (hfs_damage.h):
// the input's first 24 bytes are six changes of hfs_changes.h, the rest is
// XORed onto the volume's metadata. The volume is opened writable, changed,
// closed and opened again. No run may crash, hang or write outside the
// volume and the room it may grow into; a volume our check passed before
// the changes must pass it after them.
#include "hfs_changes.h"
#include "hfs_damage.h"

#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"

#include <cstdlib>

namespace {

constexpr uint64_t kRoom = 2 << 20;
constexpr size_t kChanges = 24;

const fuzz::Damage &base() {
    static const fuzz::Damage d = fuzz::load_damage_base(kRoom);
    return d;
}

void quiet(const char *) {}

int collect_folder(const char *, const hfs_catalog_record *record, void *context) {
    auto *r = static_cast<hfs_fuzz::Run *>(context);
    if (record->recordType == kHFSPlusFolderRecord && r->folders.size() < 16)
        r->folders.push_back(record->folder.folderID);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    hfs_set_log_handler(quiet);
    const fuzz::Damage &d = base();
    static std::vector<uint8_t> image = d.image;
    uint8_t changes[kChanges] = {};
    std::copy(data, data + std::min(size, kChanges), changes);
    if (size > kChanges) fuzz::damage(image, d, data + kChanges, size - kChanges);
    std::vector<std::pair<uint64_t, uint64_t>> written;
    hfs_fuzz::Run r{fsu_testing::memory_device(&image, &written), nullptr, fuzz::kGuard,
                    d.length + kRoom};
    r.names = {"a_directory",
               "a_file",
               "another_file",
               "passwords.txt",
               "a_resourcefork",
               "a_link",
               "f0",
               "f1",
               "f2",
               "f3"};
    r.volume = hfs_open(r.device, fuzz::kGuard, 0, d.length, "r+");
    // Only a volume our check passes is held to it afterwards; on any other,
    // crashes, hangs and stray writes are what count.
    const bool consistent = r.volume && hfs_check_volume(r.volume, 0, 0) == 0;
    if (r.volume)
        (void)hfs_catalog_enumerate_folder_content(r.volume, kHFSRootFolderID, collect_folder, &r);
    hfs_error_clear();
    for (size_t at = 0; r.volume && at + 4 <= kChanges; at += 4)
        if (!hfs_fuzz::apply(r, changes[at], changes[at + 1], changes[at + 2], changes[at + 3]) &&
            consistent)
            std::abort(); // a sound volume was lost
    if (r.volume) {
        const uint64_t now = hfs_volume_length(r.volume);
        const bool closed = hfs_fs_close(r.volume) == 0;
        if (consistent) {
            if (!closed) std::abort();
            HFSVolume *again = hfs_open(r.device, fuzz::kGuard, 0, now, "r");
            if (!again || hfs_check_volume(again, 0, 0) != 0) std::abort();
            if (hfs_fs_close(again) != 0) std::abort(); // read-only: nothing to fail
        }
    }
    hfs_error_clear();
    cache_release(r.device);
    for (const auto &[offset, bytes] : written)
        if (offset < fuzz::kGuard || offset + bytes > fuzz::kGuard + d.length + kRoom) std::abort();
    fuzz::restore(image, d, written);
    return 0;
}
