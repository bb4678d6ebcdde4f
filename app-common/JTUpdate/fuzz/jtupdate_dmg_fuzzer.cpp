// Fuzzes the disk-image tree walk: the input is an HFS+ image (seed it with
// images from testdata/hfsplus/, decompressed), copied into a fresh folder
// that is removed afterwards. Nothing may be written outside that folder.
// Run: jtupdate_dmg_fuzzer -max_total_time=600 CORPUS
#include "JTUpdate/JTUDiskImageCopy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int image = memfd_create("image", MFD_CLOEXEC);
    if (image < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(image, data + done, size - done);
        if (n <= 0) {
            close(image);
            return 0;
        }
        done += std::size_t(n);
    }
    char name[] = "/tmp/jtupdate-dmg-fuzz-XXXXXX";
    if (!mkdtemp(name)) {
        close(image);
        return 0;
    }
    const int folder = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string error;
    // The walk owns the image's descriptor.
    if (folder >= 0)
        jtu_copy_hfs_image_fd(image, size, folder, &error);
    else
        close(image);
    if (folder >= 0) close(folder);
    std::error_code ignored;
    std::filesystem::remove_all(name, ignored);
    return 0;
}
