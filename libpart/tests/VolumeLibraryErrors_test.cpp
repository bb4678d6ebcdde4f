// The object layer describes the volume libraries' failures through one call
// (fsu_error_describe): a failure of each library on the calling thread shows
// there with its module, line, code and message, newest first.
#include "libfat/fat_volume.h"
#include "libfsutils/cache.h"
#include "libfsutils/fsu_error.h"
#include "libfsutils/testing/log_capture.h"
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "libntfs/ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Failure {
    const char *library = "";
    std::string module;
    uint32_t line = 0;
    uint32_t code = 0;
    std::string message;
    uint32_t libraryCode = 0; // what the library's own last-error call answers
};

// The calling thread's newest entry.
Failure newest(const char *library, uint32_t libraryCode) {
    Failure f;
    f.library = library;
    f.libraryCode = libraryCode;
    if (const fsu_error *e = fsu_error_entry(0)) {
        f.module = e->file ? e->file : "";
        f.line = e->line;
        f.code = e->code;
        f.message = e->message ? e->message : "";
    }
    return f;
}

TEST(VolumeLibraryErrors, EachLibrarysFailureIsDescribedWithModuleCodeAndMessage) {
    fsu_error_clear();
    fsu_testing::log_capture log; // the failures are logged too: kept off standard error
    // Zeros: no volume of any kind, so each library refuses to open it.
    std::vector<uint8_t> zeros(4 << 20, 0);
    cache_ref device = fsu_testing::memory_device(&zeros);
    ASSERT_NE(device, nullptr);
    std::vector<Failure> failures;

    HFSVolume *hfs = hfs_open(device, 0, 0, zeros.size(), "r");
    EXPECT_EQ(hfs, nullptr);
    failures.push_back(newest("libhfs", hfs_error_code()));

    ntfs_volume *ntfs = ntfs_volume_alloc();
    ASSERT_NE(ntfs, nullptr);
    EXPECT_EQ(ntfs_open(ntfs, device, 0, zeros.size(), "r"), -1);
    failures.push_back(newest("libntfs", ntfs_last_error(ntfs)));
    ntfs_free(ntfs);

    fat_volume *fat = fat_fs_open(device, 0, zeros.size(), "r");
    EXPECT_EQ(fat, nullptr);
    failures.push_back(newest("libfat", uint32_t(fat_last_error())));
    cache_release(device);

    const std::string text = fsu_error_describe();
    size_t previous = std::string::npos; // newest first: each older one after the last
    for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
        const Failure &f = *it;
        SCOPED_TRACE(f.library);
        EXPECT_EQ(f.module.rfind(std::string(f.library) + "/", 0) == 0 || f.module == f.library,
                  true)
            << f.module;
        EXPECT_GT(f.line, 0u);
        EXPECT_NE(f.code, 0u);
        EXPECT_EQ(f.code, f.libraryCode);
        EXPECT_FALSE(f.message.empty());
        const std::string head = f.module + ":" + std::to_string(f.line) + " (from ";
        const std::string body = "(" + std::to_string(f.code) + ") " + f.message + "\n";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(body, at), std::string::npos) << text;
        if (previous != std::string::npos) {
            EXPECT_GT(at, previous) << text;
        }
        previous = at;
    }
    fsu_error_clear();
}

} // namespace
